#include "api/curation/xmp.h"

#include <cerrno>
#include <ctime>
#include <sys/stat.h>

#include "api/core/reply.h"
#include "applog/applog.h"
#include "audit/audit.h"
#include "curation/media_rows.h"
#include "curation/sidecar.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mavlet::api {
namespace {

using curation::SidecarSource;

// The names linked to the item; a failing query gives no names at all.
std::vector<std::string> namesOr(Result<std::vector<std::string>> names) {
    return names ? std::move(*names) : std::vector<std::string>();
}

bool nonEmpty(const std::optional<std::string>& v) { return v && !v->empty(); }

xmp::Time nowUTC() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

xmp::Metadata sidecarRecord(db::Database& database, int64_t id, const SidecarSource& s) {
    xmp::Metadata m;
    m.Title = nonEmpty(s.DisplayTitle) ? *s.DisplayTitle : s.OriginalName;
    m.Description = s.Notes.value_or("");
    m.Subject = namesOr(curation::LinkedTagNames(database, id));
    m.Publisher = s.Publisher.value_or("");
    m.Contributor = namesOr(curation::LinkedPersonNames(database, id));
    if (s.DateCreated) m.Date = parseCaptureTime(*s.DateCreated);
    m.Type = s.MediaType.value_or("") == "video" ? "MovingImage" : "StillImage";
    m.Format = mimeType(s.Path);
    m.Identifier = s.Chiffre.value_or("");
    m.Source = s.Path;
    m.Language = s.Language.value_or("");
    m.Rights = s.Rights.value_or("");
    if (s.CreatedAt) m.CreateDate = parseAnyTime(*s.CreatedAt);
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

// What the sidecar brings into the library.
curation::SidecarFields importedFields(const xmp::Metadata& meta) {
    return curation::SidecarFields{.Title = meta.Title,
                                   .Description = meta.Description,
                                   .Language = meta.Language,
                                   .Tags = meta.Subject,
                                   .Persons = meta.Contributor};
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
        {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".png", "image/png"},       {".heic", "image/heic"},
        {".webp", "image/webp"}, {".mp4", "video/mp4"},   {".mov", "video/quicktime"}, {".webm", "video/webm"},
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
    auto source = curation::LoadSidecarSource(*h.db, *id);
    if (!source) return internalError(w, "WriteXMPSidecar/query", source.error());
    if (!source->has_value()) return w.error(404, "media not found");

    const xmp::Metadata record = sidecarRecord(*h.db, *id, **source);
    const std::string sidecar = sidecarOf(h, (*source)->Path);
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
    auto stored = curation::LiveMediaPath(*h.db, *id);
    if (!stored) return internalError(w, "ReadXMPSidecar/query", stored.error());
    if (!stored->has_value()) return w.error(404, "media not found");

    const std::string sidecar = sidecarOf(h, **stored);
    // A missing sidecar keeps its name, so the reply says what was looked for.
    const auto source = h.openSidecar(sidecar, pathutil::Missing::Allow);
    if (!source) return w.error(404, "no XMP sidecar found: " + source.error().message);
    auto meta = xmp::Read(*source);
    if (!meta) return w.error(404, "no XMP sidecar found: " + meta.error().message);

    // Title and description fill only what the user has left empty; the
    // language always takes the sidecar's. The whole import, with its audit
    // row, is one transaction: a failed write leaves the item as it was.
    auto imported = curation::ImportSidecar(h.writer, *id, importedFields(*meta), sidecar);
    if (!imported) return internalError(w, "ReadXMPSidecar/import", imported.error());
    json counts = {{"fields", imported->Fields}, {"persons", imported->Persons}, {"tags", imported->Tags}};
    writeJSON(w, {{"imported", counts}, {"path", sidecar}, {"status", "imported"}});
}

void BatchImportXMP(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto items = curation::LiveMediaPaths(*h.db);
    if (!items) return internalError(w, "BatchImportXMP/query", items.error());

    int imported = 0, skipped = 0, failed = 0;
    for (const auto& [id, path] : *items) {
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
        auto changed = curation::MergeSidecar(h.writer, id, importedFields(*meta));
        if (!changed) {
            LOGF("BatchImportXMP: media %lld not imported: %s", static_cast<long long>(id),
                 changed.error().message.c_str());
            ++failed;
            continue;
        }
        ++(*changed ? imported : skipped);
    }
    auditOrLog(*h.db, "batch_xmp_import", std::nullopt,
               strprintf("imported=%d skipped=%d failed=%d", imported, skipped, failed));
    writeJSON(w, {{"failed", failed}, {"imported", imported}, {"skipped", skipped}});
}

}  // namespace mavlet::api
