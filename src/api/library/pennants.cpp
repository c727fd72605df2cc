#include "api/library/pennants.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "library/media_item.h"
#include "library/pennants.h"
#include "api/core/reply.h"
#include "api/core/write_or_404.h"
#include "platform/json_text.h"

namespace mavlet::api {
namespace {

// Path ids of the pennant lists: anything but a decimal integer is 0, which
// lists nothing. The routes that write answer 400 "invalid id" instead.
int64_t idOrZero(const http::Request& req, std::string_view name = "id") {
    return parseID(req.pathParam(name)).value_or(0);
}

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

// A conversion in one transaction: the new row, its links and the removal of
// the old row happen together or not at all. Answers 404 `missing` when there
// is nothing to convert, and a failure to make the new row with its own text.
template <typename Convert>
std::optional<library::Conversion> convert(Handler& h, http::ResponseWriter& w, std::string_view tag,
                                           const char* missing, Convert&& run) {
    library::Conversion done;
    std::optional<Error> createFailure;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        auto c = run(conn, createFailure);
        if (!c) return c.error();
        done = *c;
        return OkStatus();
    });
    if (createFailure) {
        w.error(500, createFailure->message);
        return std::nullopt;
    }
    if (!st) {
        internalError(w, tag, st.error());
        return std::nullopt;
    }
    if (!done.Found) {
        w.error(404, missing);
        return std::nullopt;
    }
    return done;
}

}  // namespace

void ListPennants(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto pennants = library::ListPennants(*h.db);
    if (!pennants) return w.error(500, pennants.error().message);
    ordered_json list = ordered_json::array();
    for (const auto& pennant : *pennants) {
        ordered_json p;
        p["id"] = pennant.ID;
        p["name"] = pennant.Name;
        p["short_label"] = pennant.ShortLabel;
        p["color"] = pennant.Color;
        p["text_color"] = pennant.TextColor;
        p["sort_order"] = pennant.SortOrder;
        list.push_back(std::move(p));
    }
    writeJSON(w, list);
}

void CreatePennant(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto read = lenientBody(req, w);
    if (!read) return;
    const json& body = *read;
    library::NewPennant pennant{textMember(body, "name").value_or(""), textMember(body, "short_label").value_or(""),
                                textMember(body, "color").value_or(""), textMember(body, "text_color").value_or("")};
    if (pennant.Name.empty() || pennant.ShortLabel.empty()) return w.error(400, "name and short_label required");
    if (auto problem = labelProblem(pennant.ShortLabel)) return w.error(400, *problem);
    int64_t id = 0;
    bool done = writeOr404(
        h, w,
        [&](db::Connection& conn, std::string&) -> Status {
            auto made = library::CreatePennant(conn, pennant);
            if (!made) return made.error();
            id = *made;
            return OkStatus();
        },
        [&](const Error& err) { w.error(500, err.message); });
    if (done) writeJSON(w, {{"id", id}, {"status", "ok"}});
}

// The label is checked before anything is written, and the present fields are
// stored together, so a refused request leaves the pennant as it was.
void UpdatePennant(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto id = pathID(req, w);
    if (!id) return;
    const auto read = lenientBody(req, w);
    if (!read) return;
    const json& body = *read;
    const library::PennantEdit edit{textMember(body, "name"), textMember(body, "short_label"),
                                    textMember(body, "color"), textMember(body, "text_color"),
                                    intMember(body, "sort_order")};
    if (edit.ShortLabel) {
        if (auto problem = labelProblem(*edit.ShortLabel)) return w.error(400, *problem);
    }
    bool done = writeOr404(h, w, "UpdatePennant", [&](db::Connection& conn, std::string& refusal) {
        return library::UpdatePennant(conn, *id, edit, refusal);
    });
    if (done) replyStatus(w, "ok");
}

void DeletePennant(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto id = pathID(req, w);
    if (!id) return;
    bool done = writeOr404(h, w, "DeletePennant", [&](db::Connection& conn, std::string& refusal) {
        return library::DeletePennant(conn, *id, refusal);
    });
    if (done) replyStatus(w, "ok");
}

void GetMediaPennants(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto pennants = library::MediaPennants(*h.db, idOrZero(req));
    if (!pennants) return internalError(w, "GetMediaPennants", pennants.error());
    ordered_json list = ordered_json::array();
    for (const auto& pennant : *pennants) list.push_back(toJSON(pennant));
    writeJSON(w, list);
}

void AddMediaPennant(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto mediaID = pathID(req, w);
    if (!mediaID) return;
    const auto body = lenientBody(req, w);
    if (!body) return;
    const int64_t pennantID = intMember(*body, "pennant_id").value_or(0);
    // A link to a media item or pennant that does not exist is refused.
    bool done = writeOr404(h, w, "AddMediaPennant", [&](db::Connection& conn, std::string& refusal) {
        return library::AddMediaPennant(conn, *mediaID, pennantID, refusal);
    });
    if (done) replyStatus(w, "ok");
}

// A link that is not there changes nothing; a media item or pennant that does
// not exist is refused.
void RemoveMediaPennant(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto mediaID = pathID(req, w);
    if (!mediaID) return;
    const auto pennantID = pathID(req, w, "pennantId");
    if (!pennantID) return;
    bool done = writeOr404(h, w, "RemoveMediaPennant", [&](db::Connection& conn, std::string& refusal) {
        return library::RemoveMediaPennant(conn, *mediaID, *pennantID, refusal);
    });
    if (done) replyStatus(w, "ok");
}

void ReorderMediaPennants(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto mediaID = pathID(req, w);
    if (!mediaID) return;
    std::vector<int64_t> ids;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("pennant_ids", ids); })) return;
    bool done = writeOr404(h, w, "ReorderMediaPennants", [&](db::Connection& conn, std::string& refusal) {
        return library::ReorderMediaPennants(conn, *mediaID, ids, refusal);
    });
    if (done) replyStatus(w, "ok");
}

void ConvertTagToPennant(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto tagID = pathID(req, w);
    if (!tagID) return;
    auto done = convert(h, w, "ConvertTagToPennant", "tag not found", [&](db::Connection& conn, auto& createFailure) {
        return library::ConvertTagToPennant(conn, *tagID, createFailure);
    });
    if (done) writeJSON(w, {{"pennant_id", done->ID}, {"migrated", done->Migrated}, {"status", "ok"}});
}

void ConvertPennantToTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const auto pennantID = pathID(req, w);
    if (!pennantID) return;
    auto done =
        convert(h, w, "ConvertPennantToTag", "pennant not found", [&](db::Connection& conn, auto& createFailure) {
            return library::ConvertPennantToTag(conn, *pennantID, createFailure);
        });
    if (done) writeJSON(w, {{"tag_id", done->ID}, {"migrated", done->Migrated}, {"status", "ok"}});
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
    bool done = writeOr404(h, w, "UpdateOverlayLayout", [&](db::Connection& conn, std::string& refusal) {
        return library::SetOverlayLayout(conn, *id, layout, refusal);
    });
    if (done) replyStatus(w, "ok");
}

}  // namespace mavlet::api
