#include "api/library/pennants.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "library/field_edits.h"
#include "library/media_item.h"
#include "library/names.h"
#include "api/core/reply.h"
#include "api/core/write_or_404.h"
#include "platform/json_text.h"

namespace mavlet::api {
namespace {

constexpr const char* kDefaultColor = "#e50914";
constexpr const char* kDefaultTextColor = "#ffffff";
constexpr uint32_t kFlagFirst = 0x1F1E6;  // regional indicator A
constexpr uint32_t kFlagLast = 0x1F1FF;   // regional indicator Z

struct CodePoint {
    uint32_t value;
    size_t offset;  // byte offset in the text
};

// Decodes UTF-8 leniently: a byte that does not begin a well-formed sequence
// stands for one character of its own.
std::vector<CodePoint> codePoints(std::string_view s) {
    std::vector<CodePoint> out;
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        uint32_t value = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            ok = (c & 0xC0) == 0x80;
            value = (value << 6) | (c & 0x3F);
        }
        if (!ok) {
            len = 1;
            value = b;
        }
        out.push_back({value, i});
        i += len;
    }
    return out;
}

bool isRegionalIndicator(uint32_t cp) { return cp >= kFlagFirst && cp <= kFlagLast; }

// The block of the enclosed alphanumeric supplement that holds the regional
// indicators; a label keeps any two leading characters of it together.
bool inFlagBlock(uint32_t cp) { return cp >= 0x1F1E0 && cp <= kFlagLast; }

// Path ids of the pennant lists: anything but a decimal integer is 0, which
// lists nothing. The routes that write answer 400 "invalid id" instead.
int64_t idOrZero(const http::Request& req, std::string_view name = "id") {
    return parseID(req.pathParam(name)).value_or(0);
}

constexpr const char* kPennantMissing = "pennant not found";
constexpr const char* kMediaMissing = "media not found";

// These routes read what they can of a body and go on with the rest: a body
// that is not an object reads as empty, a member of the wrong type as absent.
// Only a body nested too deeply is refused (400, nullopt).
std::optional<json> lenientBody(const http::Request& req, http::ResponseWriter& w) {
    auto value = parseJSON(req.body());
    if (value.tooDeep()) {
        w.error(400, kJSONTooDeep);
        return std::nullopt;
    }
    return value && value->is_object() ? *value : json::object();
}

std::optional<std::string> textMember(const json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<int64_t> intMember(const json& body, const char* name) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

// The label rule of creates and updates; nullopt when the label is fine.
std::optional<std::string_view> labelProblem(const std::string& label) {
    if (label.empty()) return "short_label required";
    if (CodePointCount(label) > kMaxShortLabel) return "short_label max 6 characters";
    return std::nullopt;
}

// A failure of one step of a conversion: whether its text goes to the client.
struct StepError {
    Error error;
    bool showText = false;
};

// What a conversion takes over from the row it converts.
struct ConvertedRow {
    std::string name;
    std::string color;
    std::optional<int64_t> group;
};

// The row a query selecting name, colour and tag group finds; nullopt when
// there is none.
template <typename... Args>
Result<std::optional<ConvertedRow>> readConvertedRow(db::Connection& conn, const char* sql, const Args&... args) {
    std::optional<ConvertedRow> row;
    Status st = conn.Query(
        sql, [&](const db::Row& r) { row = ConvertedRow{r.text(0), r.text(1), r.optInt64(2)}; }, args...);
    if (!st) return st.error();
    return row;
}

// The statements that hand the media links of a converted row to the row
// made from it, and remove the converted row.
struct LinkHandover {
    const char* copyLinks;  // parameters: the new row's id, the old row's id
    const char* dropLinks;  // parameter: the old row's id
    const char* dropRow;    // parameter: the old row's id
};

constexpr LinkHandover kTagToPennant{
    "INSERT OR IGNORE INTO media_pennants (media_id, pennant_id) SELECT media_id, ? FROM media_tags WHERE tag_id = ?",
    "DELETE FROM media_tags WHERE tag_id = ?", "DELETE FROM tags WHERE id = ?"};
constexpr LinkHandover kPennantToTag{
    "INSERT OR IGNORE INTO media_tags (media_id, tag_id) SELECT media_id, ? FROM media_pennants WHERE pennant_id = ?",
    "DELETE FROM media_pennants WHERE pennant_id = ?", "DELETE FROM pennants WHERE id = ?"};

// Links the media of row `fromID` to row `toID` and removes `fromID`; returns
// how many media were newly linked.
Result<int64_t> handOverLinks(db::Connection& conn, const LinkHandover& statements, int64_t fromID, int64_t toID) {
    auto linked = conn.Exec(statements.copyLinks, toID, fromID);
    if (!linked) return linked.error();
    if (auto r = conn.Exec(statements.dropLinks, fromID); !r) return r.error();
    if (auto r = conn.Exec(statements.dropRow, fromID); !r) return r.error();
    return linked->changes;
}

}  // namespace

size_t CodePointCount(std::string_view text) { return codePoints(text).size(); }

std::string ShortLabelFor(std::string_view name) {
    auto cps = codePoints(name);
    if (cps.size() >= 2 && inFlagBlock(cps[0].value) && inFlagBlock(cps[1].value)) {
        const size_t end = cps.size() > 2 ? cps[2].offset : name.size();
        return std::string(name.substr(0, end));
    }
    if (cps.size() > kMaxShortLabel) return std::string(name.substr(0, cps[kMaxShortLabel].offset));
    return std::string(name);
}

void ListPennants(Handler& h, http::Request&, http::ResponseWriter& w) {
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT id, name, short_label, color, text_color, COALESCE(sort_order, 0) FROM pennants "
        "ORDER BY COALESCE(sort_order, 0), id",
        [&](const db::Row& r) {
            ordered_json p;
            p["id"] = r.int64(0);
            p["name"] = r.text(1);
            p["short_label"] = r.text(2);
            p["color"] = r.text(3);
            p["text_color"] = r.text(4);
            p["sort_order"] = r.int64(5);
            list.push_back(std::move(p));
        });
    if (!st) return w.error(500, st.error().message);
    writeJSON(w, list);
}

void CreatePennant(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto read = lenientBody(req, w);
    if (!read) return;
    const json& body = *read;
    const std::string name = textMember(body, "name").value_or("");
    const std::string label = textMember(body, "short_label").value_or("");
    std::string color = textMember(body, "color").value_or("");
    std::string textColor = textMember(body, "text_color").value_or("");
    if (name.empty() || label.empty()) return w.error(400, "name and short_label required");
    if (auto problem = labelProblem(label)) return w.error(400, *problem);
    if (color.empty()) color = kDefaultColor;
    if (textColor.empty()) textColor = kDefaultTextColor;
    auto r = h.db->Exec("INSERT INTO pennants (name, short_label, color, text_color) VALUES (?, ?, ?, ?)", name, label,
                        color, textColor);
    if (!r) return w.error(500, r.error().message);
    writeJSON(w, {{"id", r->lastInsertId}, {"status", "ok"}});
}

// The label is checked before anything is written, and the present fields are
// stored together, so a refused request leaves the pennant as it was.
void UpdatePennant(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto path = pathID(req, w);
    if (!path) return;
    const int64_t id = *path;
    const auto read = lenientBody(req, w);
    if (!read) return;
    const json& body = *read;
    const auto name = textMember(body, "name");
    const auto label = textMember(body, "short_label");
    const auto color = textMember(body, "color");
    const auto textColor = textMember(body, "text_color");
    const auto sortOrder = intMember(body, "sort_order");
    if (label) {
        if (auto problem = labelProblem(*label)) return w.error(400, *problem);
    }
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"UPDATE pennants SET name = ? WHERE id = ?", &name},
        {"UPDATE pennants SET short_label = ? WHERE id = ?", &label},
        {"UPDATE pennants SET color = ? WHERE id = ?", &color},
        {"UPDATE pennants SET text_color = ? WHERE id = ?", &textColor},
    };
    bool done = writeOr404(h, w, "UpdatePennant", [&](db::Connection& conn, std::string& refusal) -> Status {
        if (Status s = library::requireRow(conn, "pennants", id, kPennantMissing, refusal); !s) return s;
        for (const auto& [sql, value] : texts) {
            if (!*value) continue;
            if (auto r = conn.Exec(sql, **value, id); !r) return r.error();
        }
        if (sortOrder) {
            if (auto r = conn.Exec("UPDATE pennants SET sort_order = ? WHERE id = ?", *sortOrder, id); !r)
                return r.error();
        }
        return OkStatus();
    });
    if (done) replyStatus(w, "ok");
}

void DeletePennant(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto id = pathID(req, w);
    if (!id) return;
    auto r = h.db->Exec("DELETE FROM pennants WHERE id = ?", *id);
    if (!r) return internalError(w, "DeletePennant", r.error());
    if (r->changes == 0) return w.error(404, kPennantMissing);
    replyStatus(w, "ok");
}

void GetMediaPennants(Handler& h, http::Request& req, http::ResponseWriter& w) {
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT p.id, p.name, p.short_label, p.color, p.text_color FROM media_pennants mp "
        "JOIN pennants p ON p.id = mp.pennant_id WHERE mp.media_id = ? ORDER BY mp.sort_order, p.id",
        [&](const db::Row& r) { list.push_back(toJSON(library::MediaPennant{r.int64(0), r.text(1), r.text(2), r.text(3), r.text(4)})); },
        idOrZero(req));
    if (!st) return internalError(w, "GetMediaPennants", st.error());
    writeJSON(w, list);
}

void AddMediaPennant(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto mediaID = pathID(req, w);
    if (!mediaID) return;
    const auto body = lenientBody(req, w);
    if (!body) return;
    const int64_t pennantID = intMember(*body, "pennant_id").value_or(0);
    auto r = h.db->Exec("INSERT INTO media_pennants (media_id, pennant_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
                        *mediaID, pennantID);
    // A link to a media item or pennant that does not exist is refused.
    if (!r && r.error().code == SQLITE_CONSTRAINT_FOREIGNKEY) return w.error(404, "not found");
    if (!r) return internalError(w, "AddMediaPennant", r.error());
    replyStatus(w, "ok");
}

// A link that is not there changes nothing; a media item or pennant that does
// not exist is refused.
void RemoveMediaPennant(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto mediaID = pathID(req, w);
    if (!mediaID) return;
    const auto pennantID = pathID(req, w, "pennantId");
    if (!pennantID) return;
    bool done = writeOr404(h, w, "RemoveMediaPennant", [&](db::Connection& conn, std::string& refusal) -> Status {
        if (Status s = library::requireRow(conn, "media", *mediaID, kMediaMissing, refusal); !s) return s;
        if (Status s = library::requireRow(conn, "pennants", *pennantID, kPennantMissing, refusal); !s) return s;
        auto r = conn.Exec("DELETE FROM media_pennants WHERE media_id = ? AND pennant_id = ?", *mediaID, *pennantID);
        return r ? OkStatus() : Status(r.error());
    });
    if (done) replyStatus(w, "ok");
}

void ReorderMediaPennants(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto path = pathID(req, w);
    if (!path) return;
    const int64_t mediaID = *path;
    std::vector<int64_t> ids;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("pennant_ids", ids); })) return;
    bool done = writeOr404(h, w, "ReorderMediaPennants", [&](db::Connection& conn, std::string& refusal) -> Status {
        if (Status s = library::requireRow(conn, "media", mediaID, kMediaMissing, refusal); !s) return s;
        for (size_t i = 0; i < ids.size(); ++i) {
            auto r = conn.Exec("UPDATE media_pennants SET sort_order = ? WHERE media_id = ? AND pennant_id = ?",
                               static_cast<int64_t>(i), mediaID, ids[i]);
            if (!r) return r.error();
        }
        return OkStatus();
    });
    if (done) replyStatus(w, "ok");
}

// The whole conversion is one transaction: the new pennant, its links and the
// removal of the tag happen together or not at all.
void ConvertTagToPennant(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto path = pathID(req, w);
    if (!path) return;
    const int64_t tagID = *path;
    bool found = false;
    int64_t pennantID = 0;
    int64_t migrated = 0;
    std::optional<StepError> failed;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        auto tag = readConvertedRow(conn, "SELECT name, COALESCE(color, ?), tag_group_id FROM tags WHERE id = ?",
                                    kDefaultColor, tagID);
        if (!tag) return tag.error();
        found = tag->has_value();
        if (!found) return OkStatus();
        const auto& [name, color, group] = **tag;
        auto inserted = conn.Exec(
            "INSERT INTO pennants (name, short_label, color, text_color, source_tag_group_id) VALUES (?, ?, ?, ?, ?)",
            name, ShortLabelFor(name), color, kDefaultTextColor, group);
        if (!inserted) {
            failed = StepError{inserted.error(), true};
            return inserted.error();
        }
        pennantID = inserted->lastInsertId;
        auto moved = handOverLinks(conn, kTagToPennant, tagID, pennantID);
        if (!moved) return moved.error();
        migrated = *moved;
        return OkStatus();
    });
    if (failed && failed->showText) return w.error(500, failed->error.message);
    if (!st) return internalError(w, "ConvertTagToPennant", st.error());
    if (!found) return w.error(404, "tag not found");
    writeJSON(w, {{"pennant_id", pennantID}, {"migrated", migrated}, {"status", "ok"}});
}

namespace {

// The group a pennant without a source group goes back to when its name is a
// flag: that of the oldest grouped tag whose name begins with a flag too.
Result<std::optional<int64_t>> flagTagGroup(db::Connection& conn, const std::string& pennantName) {
    auto cps = codePoints(pennantName);
    if (cps.size() < 2 || !isRegionalIndicator(cps[0].value) || !isRegionalIndicator(cps[1].value))
        return std::optional<int64_t>{};
    return conn.QueryInt(
        "SELECT tag_group_id FROM tags WHERE tag_group_id IS NOT NULL "
        "AND unicode(substr(name, 1, 1)) BETWEEN ?1 AND ?2 AND unicode(substr(name, 2, 1)) BETWEEN ?1 AND ?2 "
        "ORDER BY id LIMIT 1",
        static_cast<int64_t>(kFlagFirst), static_cast<int64_t>(kFlagLast));
}

}  // namespace

void ConvertPennantToTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto path = pathID(req, w);
    if (!path) return;
    const int64_t pennantID = *path;
    bool found = false;
    int64_t tagID = 0;
    int64_t migrated = 0;
    std::optional<StepError> failed;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        auto pennant =
            readConvertedRow(conn, "SELECT name, color, source_tag_group_id FROM pennants WHERE id = ?", pennantID);
        if (!pennant) return pennant.error();
        found = pennant->has_value();
        if (!found) return OkStatus();
        auto [name, color, group] = **pennant;
        if (!group) {
            auto flagGroup = flagTagGroup(conn, name);
            if (!flagGroup) return flagGroup.error();
            group = *flagGroup;
        }
        auto tag = library::FindOrCreateTag(conn, name, library::NameMatch::AsciiCaseInsensitive, color);
        if (!tag) {
            failed = StepError{tag.error(), true};
            return tag.error();
        }
        tagID = *tag;
        if (group) {
            if (auto r = conn.Exec("UPDATE tags SET tag_group_id = ? WHERE id = ?", *group, tagID); !r)
                return r.error();
        }
        auto moved = handOverLinks(conn, kPennantToTag, pennantID, tagID);
        if (!moved) return moved.error();
        migrated = *moved;
        return OkStatus();
    });
    if (failed && failed->showText) return w.error(500, failed->error.message);
    if (!st) return internalError(w, "ConvertPennantToTag", st.error());
    if (!found) return w.error(404, kPennantMissing);
    writeJSON(w, {{"tag_id", tagID}, {"migrated", migrated}, {"status", "ok"}});
}

// The layout is stored re-encoded: compact, keys ascending, <, > and &
// escaped. Every value must be a text; a JSON null body is stored as "null".
void UpdateOverlayLayout(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto id = pathID(req, w);
    if (!id) return;
    auto body = parseJSON(req.body());
    bool valid = body && (body->is_null() || body->is_object());
    if (valid && body->is_object()) {
        for (const auto& [key, value] : body->items()) valid = valid && value.is_string();
    }
    if (!valid) return w.error(400, body.tooDeep() ? kJSONTooDeep : "invalid json");
    const std::string layout = platform::DumpJSON(*body);
    auto r = h.db->Exec("UPDATE media SET overlay_layout = ? WHERE id = ?", layout, *id);
    if (!r) return internalError(w, "UpdateOverlayLayout", r.error());
    if (r->changes == 0) return w.error(404, kMediaMissing);
    replyStatus(w, "ok");
}

}  // namespace mavlet::api
