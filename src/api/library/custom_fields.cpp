/*
 * Serves the HTTP routes for custom fields, their values per object and the saved filters as thin
 * handlers over the library functions. A read queries `*h.db` directly and goes out through
 * answerList. A write takes its path id or body first, then runs inside write or create, and sends
 * its success reply only once that reports done. A handler returns at once when pathID or
 * decodeJSON gives nothing, because the error reply has gone out by then.
 */
#include "api/library/custom_fields.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "api/core/or_null.h"
#include "api/core/write_or_404.h"
#include "library/custom_fields.h"
#include "library/saved_filters.h"

namespace mavlet::api {
namespace {

// These routes answer database failures with the database's own text.
void dbError(http::ResponseWriter& w, const Error& err) { w.error(500, err.message); }

// The kinds the table takes (its CHECKs hold the same lists).
constexpr std::array<std::string_view, 5> kFieldTypes = {"text", "number", "date", "bool", "select"};
constexpr std::array<std::string_view, 5> kObjectTypes = {"media", "person", "tag", "marker", "group"};

// The parameter type fixes the length at five, which fits both lists only while they are equally
// long. Adding a sixth kind to one of them means changing this signature too.
bool oneOf(std::string_view value, const std::array<std::string_view, 5>& kinds) {
    return std::find(kinds.begin(), kinds.end(), value) != kinds.end();
}

// writeOr404 with the database's text for other failures.
template <typename Fn>
bool write(Handler& h, http::ResponseWriter& w, Fn&& fn) {
    return writeOr404(h, w, std::forward<Fn>(fn), [&](const Error& err) { dbError(w, err); });
}

// A create answered {"id"} once committed; `make(conn)` gives the new row's id.
template <typename Make>
void create(Handler& h, http::ResponseWriter& w, Make&& make) {
    int64_t id = 0;
    // The unnamed parameter is the refusal text. A create never sets it, so its failures come back
    // as errors and are answered through dbError.
    bool done = write(h, w, [&](db::Connection& conn, std::string&) -> Status {
        Result<int64_t> made = make(conn);
        if (!made) return made.error();
        // The id leaves the callback through this variable and is read only after write reports
        // done, so the id of a row that was not committed never reaches the client.
        id = *made;
        return OkStatus();
    });
    if (done) writeJSON(w, json{{"id", id}});
}

// Answers a list read, or the database's failure.
template <typename T>
void answerList(http::ResponseWriter& w, const Result<std::vector<T>>& list) {
    if (!list) return dbError(w, list.error());
    // toJSON names a set of overloads here and the element type of the list picks one. A new kind
    // of list needs its own overload.
    writeJSON(w, listJSON(*list, toJSON));
}

}  // namespace

ordered_json toJSON(const CustomField& f) {
    ordered_json j;
    j["id"] = f.ID;
    j["name"] = f.Name;
    j["field_type"] = f.FieldType;
    j["object_type"] = f.ObjectType;
    return j;
}

ordered_json toJSON(const FieldValue& v) {
    ordered_json j;
    j["field_id"] = v.FieldID;
    j["name"] = v.Name;
    j["field_type"] = v.FieldType;
    // A field this object has no value for is sent as null, not left out, so each entry has the
    // same four members.
    j["value"] = orNull(v.Value);
    return j;
}

ordered_json toJSON(const SavedFilter& f) {
    ordered_json j;
    j["id"] = f.ID;
    j["name"] = f.Name;
    j["filter_json"] = f.FilterJSON;
    j["sort_field"] = orNull(f.SortField);
    j["sort_direction"] = f.SortDirection;
    j["is_default"] = f.IsDefault;
    return j;
}

// ---- custom fields -------------------------------------------------------------

void ListCustomFields(Handler& h, http::Request& req, http::ResponseWriter& w) {
    answerList(w, library::ListCustomFields(*h.db, req.query("object_type")));
}

void CreateCustomField(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string name, fieldType, objectType;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", name).get("field_type", fieldType).get("object_type", objectType);
        }))
        return;
    // A missing member leaves its string empty, and the empty text is in neither list, so an
    // absent type also ends in a 400. Testing here gives the client a 400 where the CHECK of the
    // table would come back as a 500.
    if (!oneOf(fieldType, kFieldTypes)) return w.error(400, "invalid field_type");
    if (!oneOf(objectType, kObjectTypes)) return w.error(400, "invalid object_type");
    // The lambda holds the three strings by reference. That works because create runs it before
    // returning.
    create(h, w, [&](db::Connection& conn) { return library::CreateCustomField(conn, name, fieldType, objectType); });
}

void DeleteCustomField(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) {
        return library::DeleteCustomField(conn, *id, refusal);
    });
    if (done) replyStatus(w, "deleted");
}

void GetCustomFieldValues(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const std::string objectType = req.pathParam("objectType");
    // An objectId that does not parse becomes 0 and is looked up like any other id, so this route
    // does not answer 400 for it.
    const int64_t objectID = parseID(req.pathParam("objectId")).value_or(0);
    answerList(w, library::CustomFieldValues(*h.db, objectType, objectID));
}

void SetCustomFieldValue(Handler& h, http::Request& req, http::ResponseWriter& w) {
    // Members missing from the body leave these at 0 or empty. They go on to the library call as
    // they are.
    int64_t fieldID = 0, objectID = 0;
    std::string objectType, value;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("custom_field_id", fieldID).get("object_type", objectType).get("object_id", objectID);
            f.get("value", value);
        }))
        return;
    // One write transaction, so concurrent requests leave one row per field and object.
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) {
        return library::SetCustomFieldValue(conn, fieldID, objectType, objectID, value, refusal);
    });
    if (done) replyStatus(w, "set");
}

// ---- saved filters -------------------------------------------------------------

void ListSavedFilters(Handler& h, http::Request&, http::ResponseWriter& w) {
    answerList(w, library::ListSavedFilters(*h.db));
}

void CreateSavedFilter(Handler& h, http::Request& req, http::ResponseWriter& w) {
    // Missing members are stored as the empty text, exactly as received.
    library::NewSavedFilter filter;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", filter.Name).get("filter_json", filter.FilterJSON).get("sort_field", filter.SortField);
            f.get("sort_direction", filter.SortDirection);
        }))
        return;
    create(h, w, [&](db::Connection& conn) { return library::CreateSavedFilter(conn, filter); });
}

void DeleteSavedFilter(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    // The library call has two ways to fail: an error it returns, which dbError answers, and the
    // refusal text, which is left to writeOr404.
    bool done = write(h, w, [&](db::Connection& conn, std::string& refusal) {
        return library::DeleteSavedFilter(conn, *id, refusal);
    });
    if (done) replyStatus(w, "deleted");
}

}  // namespace mavlet::api
