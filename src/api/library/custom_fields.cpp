#include "api/library/custom_fields.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "api/core/or_null.h"
#include "api/core/write_or_404.h"
#include "library/field_edits.h"

namespace mavlet::api {
namespace {

// These routes answer database failures with the database's own text.
void dbError(http::ResponseWriter& w, const Error& err) { w.error(500, err.message); }

// The kinds the table takes (its CHECKs hold the same lists).
constexpr std::array<std::string_view, 5> kFieldTypes = {"text", "number", "date", "bool", "select"};
constexpr std::array<std::string_view, 5> kObjectTypes = {"media", "person", "tag", "marker", "group"};

bool oneOf(std::string_view value, const std::array<std::string_view, 5>& kinds) {
    return std::find(kinds.begin(), kinds.end(), value) != kinds.end();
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
    const std::string objectType = req.query("object_type");
    ordered_json list = ordered_json::array();
    auto add = [&](const db::Row& r) {
        list.push_back(toJSON(CustomField{r.int64(0), r.text(1), r.text(2), r.text(3)}));
    };
    Status st = objectType.empty()
                    ? h.db->Query("SELECT id, name, field_type, object_type FROM custom_fields ORDER BY name, id", add)
                    : h.db->Query(
                          "SELECT id, name, field_type, object_type FROM custom_fields "
                          "WHERE object_type = ? ORDER BY name, id",
                          add, objectType);
    if (!st) return dbError(w, st.error());
    writeJSON(w, list);
}

void CreateCustomField(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string name, fieldType, objectType;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", name).get("field_type", fieldType).get("object_type", objectType);
        }))
        return;
    if (!oneOf(fieldType, kFieldTypes)) return w.error(400, "invalid field_type");
    if (!oneOf(objectType, kObjectTypes)) return w.error(400, "invalid object_type");
    auto r = h.db->Exec("INSERT INTO custom_fields (name, field_type, object_type) VALUES (?, ?, ?)", name, fieldType,
                        objectType);
    if (!r) return dbError(w, r.error());
    writeJSON(w, json{{"id", r->lastInsertId}});
}

void DeleteCustomField(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    bool done = writeOr404(
        h, w,
        [&](db::Connection& conn, std::string& refusal) -> Status {
            if (Status s = library::requireRow(conn, "custom_fields", *id, "custom field not found", refusal); !s)
                return s;
            return library::execAll(conn,
                                    {"DELETE FROM custom_field_values WHERE custom_field_id = ?",
                                     "DELETE FROM custom_fields WHERE id = ?"},
                                    *id);
        },
        [&](const Error& err) { dbError(w, err); });
    if (done) replyStatus(w, "deleted");
}

void GetCustomFieldValues(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const std::string objectType = req.pathParam("objectType");
    const int64_t objectID = parseID(req.pathParam("objectId")).value_or(0);
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT f.id, f.name, f.field_type, v.value FROM custom_fields f "
        "LEFT JOIN custom_field_values v ON v.custom_field_id = f.id AND v.object_type = ?1 AND v.object_id = ?2 "
        "WHERE f.object_type = ?1 ORDER BY f.name, f.id, v.id",
        [&](const db::Row& r) {
            list.push_back(toJSON(FieldValue{r.int64(0), r.text(1), r.text(2), r.optText(3)}));
        },
        objectType, objectID);
    if (!st) return dbError(w, st.error());
    writeJSON(w, list);
}

void SetCustomFieldValue(Handler& h, http::Request& req, http::ResponseWriter& w) {
    int64_t fieldID = 0, objectID = 0;
    std::string objectType, value;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("custom_field_id", fieldID).get("object_type", objectType).get("object_id", objectID);
            f.get("value", value);
        }))
        return;
    // One write transaction: the update of the existing row or the insert of
    // the first one, so concurrent requests leave one row per field and object.
    bool missingField = false;
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        auto found = library::rowExists(conn, "custom_fields", fieldID);
        if (!found) return found.error();
        if (!*found) {
            missingField = true;
            return Error("custom field not found");
        }
        auto updated = conn.Exec(
            "UPDATE custom_field_values SET value = ?4 WHERE custom_field_id = ?1 AND object_type = ?2 "
            "AND object_id = ?3",
            fieldID, objectType, objectID, value);
        if (!updated) return updated.error();
        if (updated->changes == 0) {
            auto inserted = conn.Exec(
                "INSERT INTO custom_field_values (custom_field_id, object_type, object_id, value) VALUES (?, ?, ?, ?)",
                fieldID, objectType, objectID, value);
            if (!inserted) return inserted.error();
            return OkStatus();
        }
        // Rows doubled by older versions fold into the oldest one.
        auto folded = conn.Exec(
            "DELETE FROM custom_field_values WHERE custom_field_id = ?1 AND object_type = ?2 AND object_id = ?3 "
            "AND id > (SELECT MIN(id) FROM custom_field_values "
            "  WHERE custom_field_id = ?1 AND object_type = ?2 AND object_id = ?3)",
            fieldID, objectType, objectID);
        return folded ? OkStatus() : Status(folded.error());
    });
    if (missingField) return w.error(404, "custom field not found");
    if (!st) return dbError(w, st.error());
    replyStatus(w, "set");
}

// ---- saved filters -------------------------------------------------------------

void ListSavedFilters(Handler& h, http::Request&, http::ResponseWriter& w) {
    ordered_json list = ordered_json::array();
    Status st = h.db->Query(
        "SELECT id, name, filter_json, sort_field, sort_direction, is_default FROM saved_filters ORDER BY name, id",
        [&](const db::Row& r) {
            list.push_back(
                toJSON(SavedFilter{r.int64(0), r.text(1), r.text(2), r.optText(3), r.text(4), r.optInt64(5) == 1}));
        });
    if (!st) return dbError(w, st.error());
    writeJSON(w, list);
}

void CreateSavedFilter(Handler& h, http::Request& req, http::ResponseWriter& w) {
    // Missing members are stored as the empty text, exactly as received.
    std::string name, filterJSON, sortField, sortDirection;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("name", name).get("filter_json", filterJSON).get("sort_field", sortField);
            f.get("sort_direction", sortDirection);
        }))
        return;
    auto r = h.db->Exec("INSERT INTO saved_filters (name, filter_json, sort_field, sort_direction) VALUES (?, ?, ?, ?)",
                        name, filterJSON, sortField, sortDirection);
    if (!r) return dbError(w, r.error());
    writeJSON(w, json{{"id", r->lastInsertId}});
}

void DeleteSavedFilter(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto r = h.db->Exec("DELETE FROM saved_filters WHERE id = ?", *id);
    if (!r) return dbError(w, r.error());
    if (r->changes == 0) return w.error(404, "filter not found");
    replyStatus(w, "deleted");
}

}  // namespace mavlet::api
