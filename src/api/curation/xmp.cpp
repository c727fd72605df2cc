#include "api/curation/xmp.h"

#include <cerrno>
#include <ctime>
#include <sys/stat.h>

#include "api/core/reply.h"
#include "applog/applog.h"
#include "audit/audit.h"
#include "library/names.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mavlet::api {
namespace {

// The columns of a live media row that the sidecar is made of.
struct SidecarSource {
    std::string path;
    std::string originalName;
    std::optional<std::string> displayTitle, notes, dateCreated, createdAt, chiffre, mediaType, language, rights,
        publisher;
};

Result<std::optional<SidecarSource>> loadSidecarSource(db::Database& database, int64_t id) {
    std::optional<SidecarSource> found;
    Status st = database.Query(
        "SELECT path, COALESCE(original_name, ''), display_title, notes, date_created, created_at, chiffre, "
        "media_type, language, rights, publisher FROM media WHERE id = ? AND deleted_at IS NULL",
        [&](const db::Row& r) {
            found = SidecarSource{r.text(0),     r.text(1),     r.optText(2), r.optText(3),
                                  r.optText(4),  r.optText(5),  r.optText(6), r.optText(7),
                                  r.optText(8),  r.optText(9),  r.optText(10)};
            return false;
        },
        id);
    if (!st) return st.error();
    return found;
}

// The first column of every row; a failing query gives no names at all.
std::vector<std::string> namesOf(db::Database& database, std::string_view sql, int64_t mediaID) {
    std::vector<std::string> names;
    Status st = database.Query(sql, [&](const db::Row& r) { names.push_back(r.text(0)); }, mediaID);
    if (!st) names.clear();
    return names;
}

bool nonEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

xmp::Time nowUTC() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

xmp::Metadata sidecarRecord(db::Database& database, int64_t id, const SidecarSource& s) {
    xmp::Metadata m;
    m.Title = nonEmpty(s.displayTitle) ? *s.displayTitle : s.originalName;
    m.Description = s.notes.value_or("");
    m.Subject = namesOf(database,
                        "SELECT t.name FROM tags t JOIN media_tags mt ON mt.tag_id = t.id WHERE mt.media_id = ?", id);
    m.Publisher = s.publisher.value_or("");
    m.Contributor = namesOf(
        database, "SELECT p.name FROM persons p JOIN media_persons mp ON mp.person_id = p.id WHERE mp.media_id = ?",
        id);
    if (s.dateCreated) m.Date = parseCaptureTime(*s.dateCreated);
    m.Type = s.mediaType.value_or("") == "video" ? "MovingImage" : "StillImage";
    m.Format = mimeType(s.path);
    m.Identifier = s.chiffre.value_or("");
    m.Source = s.path;
    m.Language = s.language.value_or("");
    m.Rights = s.rights.value_or("");
    if (s.createdAt) m.CreateDate = parseAnyTime(*s.createdAt);
    m.ModifyDate = m.MetadataDate = nowUTC();
    return m;
}

// Audit rows of these routes are plain inserts; the chain writer links them
// later. The sidecar write's reply reports the file and the batch's its
// counts, so there a row that cannot be stored is logged.
void auditOrLog(db::Database& database, std::string_view action, std::optional<int64_t> mediaID,
                const std::string& details) {
    if (Status st = audit::InsertUnchained(database, action, "media", mediaID, details); !st)
        LOGF("XMP: audit row %.*s not stored: %s", static_cast<int>(action.size()), action.data(),
             st.error().message.c_str());
}

bool existsFollowingLinks(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string trimmed(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(blanks) - first + 1));
}

// Tags and persons are looked up by exact name (the oldest of equal names)
// and created when missing.
struct NamedTable {
    Result<int64_t> (*findOrCreate)(db::Connection&, std::string_view name, library::LookupFailure onFailure);
    const char* link;
};
constexpr NamedTable kTags{
    [](db::Connection& conn, std::string_view name, library::LookupFailure onFailure) {
        return library::FindOrCreateTag(conn, name, library::NameMatch::Exact, std::nullopt, onFailure);
    },
    "INSERT OR IGNORE INTO media_tags (media_id, tag_id) VALUES (?, ?)"};
constexpr NamedTable kPersons{
    [](db::Connection& conn, std::string_view name, library::LookupFailure onFailure) {
        return library::FindOrCreatePerson(conn, name, library::NameMatch::Exact, onFailure);
    },
    "INSERT OR IGNORE INTO media_persons (media_id, person_id) VALUES (?, ?)"};

// Links every trimmed, non-empty name to the media item, finding or creating
// its row; returns how many were linked (a link that existed counts too). A
// failed write fails the whole, which the caller's transaction then undoes.
Result<int> linkAll(db::Connection& conn, const NamedTable& table, int64_t mediaID,
                    const std::vector<std::string>& names, library::LookupFailure onFailure) {
    int linked = 0;
    for (const auto& raw : names) {
        const std::string name = trimmed(raw);
        if (name.empty()) continue;
        auto id = table.findOrCreate(conn, name, onFailure);
        if (!id) return id.error();
        if (*id <= 0) continue;
        if (auto link = conn.Exec(table.link, mediaID, *id); !link) return link.error();
        ++linked;
    }
    return linked;
}

Result<bool> setTitleWhenEmpty(db::Connection& conn, int64_t id, const std::string& title) {
    auto r = conn.Exec(
        "UPDATE media SET display_title = ? WHERE id = ? AND (display_title IS NULL OR display_title = '')", title, id);
    if (!r) return r.error();
    return r->changes > 0;
}

// The sidecar held open for writing at its real path under the media roots;
// a folder it needs is made first. Refused by the roots rule or changed on
// the way: EACCES, ENOENT, ELOOP or ESTALE.
Result<platform::HeldFile> openForWrite(const Handler& h, const std::string& sidecar) {
    auto target = h.openSidecar(sidecar, pathutil::Missing::Allow);
    if (target || target.error().code != ENOENT) return target;
    auto real = h.sidecarFile(sidecar, pathutil::Missing::Allow);
    if (!real) return real.error();
    if (Status made = platform::MakeDirs(platform::FolderOf(*real), 0755); !made) return made.error();
    return h.openSidecar(sidecar, pathutil::Missing::Allow);
}

std::string sidecarOf(const Handler& h, const std::string& storedPath) {
    return xmp::SidecarPath(h.resolvePath(storedPath));
}

// The five stored forms, read as UTC; `wallClock` tells whether the text held
// a time of day without an explicit offset.
struct ReadTime {
    xmp::Time time;
    bool wallClock = false;
};

std::optional<ReadTime> readStoredTime(std::string_view text) {
    if (auto t = xmp::ParseRFC3339(text)) return ReadTime{*t, text.ends_with('Z')};
    if (text.size() >= 19 && text[10] == ' ') {
        std::string asRFC3339(text);
        asRFC3339[10] = 'T';
        asRFC3339 += 'Z';
        if (auto t = xmp::ParseRFC3339(asRFC3339)) return ReadTime{*t, true};
    }
    if (text.size() == 10) {
        if (auto t = xmp::ParseRFC3339(std::string(text) + "T00:00:00Z")) return ReadTime{*t, false};
    }
    return std::nullopt;
}

// The same wall-clock fields taken as local time.
xmp::Time wallClockAsLocal(xmp::Time asUTC) {
    using namespace std::chrono;
    const auto whole = floor<seconds>(asUTC);
    const std::time_t utcSeconds = whole.time_since_epoch().count();
    std::tm fields{};
    if (!gmtime_r(&utcSeconds, &fields)) return asUTC;
    fields.tm_isdst = -1;
    errno = 0;
    const std::time_t local = std::mktime(&fields);
    if (local == -1 && errno != 0) return asUTC;  // not representable: keep the fields as UTC
    return xmp::Time{seconds{local}} + (asUTC - whole);
}

}  // namespace

std::optional<xmp::Time> parseAnyTime(std::string_view text) {
    auto t = readStoredTime(text);
    if (!t) return std::nullopt;
    return t->time;
}

std::optional<xmp::Time> parseCaptureTime(std::string_view text) {
    auto t = readStoredTime(text);
    if (!t) return std::nullopt;
    return t->wallClock ? wallClockAsLocal(t->time) : t->time;
}

std::string mimeType(std::string_view path) {
    static const std::pair<const char*, const char*> table[] = {
        {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},     {".png", "image/png"},   {".heic", "image/heic"},
        {".webp", "image/webp"}, {".mp4", "video/mp4"},       {".mov", "video/quicktime"}, {".webm", "video/webm"},
    };
    const std::string lower = toLower(path);
    for (const auto& [suffix, type] : table) {
        if (endsWith(lower, suffix)) return type;
    }
    return "application/octet-stream";
}

void WriteXMPSidecar(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto source = loadSidecarSource(*h.db, *id);
    if (!source) return internalError(w, "WriteXMPSidecar/query", source.error());
    if (!source->has_value()) return w.error(404, "media not found");

    const xmp::Metadata record = sidecarRecord(*h.db, *id, **source);
    const std::string sidecar = sidecarOf(h, (*source)->path);
    const auto target = openForWrite(h, sidecar);
    if (!target) {
        const int code = target.error().code;
        if (code == EACCES || code == ENOENT || code == ELOOP || code == ESTALE) {
            return w.error(404, "sidecar outside the media roots");
        }
        return internalError(w, "WriteXMPSidecar/write", target.error());  // a folder in its place, say
    }
    if (Status st = xmp::Write(*target, record); !st) {
        LOGF("XMP sidecar write error for media %lld: %s", static_cast<long long>(*id), st.error().message.c_str());
        if (replyFileChanged(w, st.error())) return;
        // A sidecar of another program that cannot be merged with is kept
        // as it is rather than replaced.
        if (st.error().code == EBADMSG) return w.error(409, st.error().message);
        return internalError(w, "WriteXMPSidecar/write", st.error());
    }
    auditOrLog(*h.db, "xmp_sidecar_written", *id, "XMP sidecar: " + sidecar);
    writeJSON(w, {{"format", "ISO 16684 XMP"}, {"path", sidecar}, {"status", "written"}, {"version", "1.0"}});
}

void ReadXMPSidecar(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto stored = h.db->QueryText("SELECT path FROM media WHERE id = ? AND deleted_at IS NULL", *id);
    if (!stored) return internalError(w, "ReadXMPSidecar/query", stored.error());
    if (!stored->has_value()) return w.error(404, "media not found");

    const std::string sidecar = sidecarOf(h, **stored);
    // A missing sidecar keeps its name, so the reply says what was looked for.
    const auto source = h.openSidecar(sidecar, pathutil::Missing::Allow);
    if (!source) return w.error(404, "no XMP sidecar found: " + source.error().message);
    auto meta = xmp::Read(*source);
    if (!meta) return w.error(404, "no XMP sidecar found: " + meta.error().message);

    int fields = 0, tags = 0, persons = 0;
    // Title and description fill only what the user has left empty; the
    // language always takes the sidecar's. A field counts as imported
    // whether or not its row changed. The whole import, with its audit row,
    // is one transaction: a failed write leaves the item as it was.
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        fields = tags = persons = 0;
        if (!meta->Title.empty()) {
            if (auto set = setTitleWhenEmpty(conn, *id, meta->Title); !set) return set.error();
            ++fields;
        }
        if (!meta->Description.empty()) {
            auto r = conn.Exec("UPDATE media SET notes = ? WHERE id = ? AND (notes IS NULL OR notes = '')",
                               meta->Description, *id);
            if (!r) return r.error();
            ++fields;
        }
        if (!meta->Language.empty()) {
            auto r = conn.Exec("UPDATE media SET language = ? WHERE id = ?", meta->Language, *id);
            if (!r) return r.error();
            ++fields;
        }
        auto linkedTags = linkAll(conn, kTags, *id, meta->Subject, library::LookupFailure::Fails);
        if (!linkedTags) return linkedTags.error();
        auto linkedPersons = linkAll(conn, kPersons, *id, meta->Contributor, library::LookupFailure::Fails);
        if (!linkedPersons) return linkedPersons.error();
        tags = *linkedTags;
        persons = *linkedPersons;
        return audit::InsertUnchained(conn, "xmp_sidecar_imported", "media", *id,
                                      strprintf("tags=%d persons=%d fields=%d from %s", tags, persons, fields,
                                                sidecar.c_str()));
    });
    if (!st) return internalError(w, "ReadXMPSidecar/import", st.error());
    json imported = {{"fields", fields}, {"persons", persons}, {"tags", tags}};
    writeJSON(w, {{"imported", imported}, {"path", sidecar}, {"status", "imported"}});
}

void BatchImportXMP(Handler& h, http::Request&, http::ResponseWriter& w) {
    std::vector<std::pair<int64_t, std::string>> items;
    Status listed = h.db->Query("SELECT id, path FROM media WHERE deleted_at IS NULL", [&](const db::Row& r) {
        if (!r.isNull(0) && !r.isNull(1)) items.emplace_back(r.int64(0), r.text(1));
    });
    if (!listed) return internalError(w, "BatchImportXMP/query", listed.error());

    int imported = 0, skipped = 0, failed = 0;
    for (const auto& [id, path] : items) {
        const std::string sidecar = sidecarOf(h, path);
        if (!existsFollowingLinks(sidecar)) {
            ++skipped;
            continue;
        }
        const auto source = h.openSidecar(sidecar);
        auto meta = source ? xmp::Read(*source) : Result<xmp::Metadata>(source.error());
        if (!meta) {
            ++failed;
            continue;
        }
        // One transaction an item: one whose writes fail counts as failed
        // and keeps nothing of its sidecar.
        bool changed = false;
        Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
            changed = false;
            if (!meta->Title.empty()) {
                auto set = setTitleWhenEmpty(conn, id, meta->Title);
                if (!set) return set.error();
                changed = *set;
            }
            auto linkedTags = linkAll(conn, kTags, id, meta->Subject, library::LookupFailure::CountsAsNotFound);
            if (!linkedTags) return linkedTags.error();
            auto linkedPersons =
                linkAll(conn, kPersons, id, meta->Contributor, library::LookupFailure::CountsAsNotFound);
            if (!linkedPersons) return linkedPersons.error();
            changed = changed || *linkedTags > 0 || *linkedPersons > 0;
            return OkStatus();
        });
        if (!st) {
            LOGF("BatchImportXMP: media %lld not imported: %s", static_cast<long long>(id), st.error().message.c_str());
            ++failed;
            continue;
        }
        ++(changed ? imported : skipped);
    }
    auditOrLog(*h.db, "batch_xmp_import", std::nullopt,
               strprintf("imported=%d skipped=%d failed=%d", imported, skipped, failed));
    writeJSON(w, {{"failed", failed}, {"imported", imported}, {"skipped", skipped}});
}

}  // namespace mavlet::api
