/*
 * Keeps field definitions in custom_fields and their values in custom_field_values, where a value
 * is found by field, object type and object id together. Changes to an existing field first check
 * that it exists, then run several statements on the caller's connection, so they need the
 * caller's transaction to take effect as a whole. Reads start from the definitions, which is why a
 * field without a value still appears.
 */
#include "library/custom_fields.h"

#include "library/field_edits.h"

namespace mavlet::library {

namespace {
constexpr const char* kFieldMissing = "custom field not found";
}  // namespace

Result<std::vector<CustomField>> ListCustomFields(db::Database& database, const std::string& objectType) {
    std::vector<CustomField> list;
    // Shared by both queries below, which must therefore select the same columns in the same
    // order.
    auto add = [&](const db::Row& r) { list.push_back(CustomField{r.int64(0), r.text(1), r.text(2), r.text(3)}); };
    Status st =
        objectType.empty()
            ? database.Query("SELECT id, name, field_type, object_type FROM custom_fields ORDER BY name, id", add)
            : database.Query(
                  "SELECT id, name, field_type, object_type FROM custom_fields "
                  "WHERE object_type = ? ORDER BY name, id",
                  add, objectType);
    if (!st) return st.error();
    return list;
}

Result<int64_t> CreateCustomField(db::Connection& conn, const std::string& name, const std::string& fieldType,
                                  const std::string& objectType) {
    return insertedID(conn.Exec("INSERT INTO custom_fields (name, field_type, object_type) VALUES (?, ?, ?)", name,
                                fieldType, objectType));
}

Status DeleteCustomField(db::Connection& conn, int64_t id, std::string& refusal) {
    if (Status s = requireRow(conn, "custom_fields", id, kFieldMissing, refusal); !s) return s;
    // The values go first, while the field they refer to still exists; a failure there leaves the
    // field's row in place.
    return execAll(
        conn, {"DELETE FROM custom_field_values WHERE custom_field_id = ?", "DELETE FROM custom_fields WHERE id = ?"},
        id);
}

Result<std::vector<FieldValue>> CustomFieldValues(db::Database& database, const std::string& objectType,
                                                  int64_t objectID) {
    std::vector<FieldValue> list;
    // The object is matched in the join and not in the WHERE, which would drop the fields that
    // have no value for it. ?1 is used twice but bound once, so two arguments fill the statement.
    Status st = database.Query(
        "SELECT f.id, f.name, f.field_type, v.value FROM custom_fields f "
        "LEFT JOIN custom_field_values v ON v.custom_field_id = f.id AND v.object_type = ?1 AND v.object_id = ?2 "
        "WHERE f.object_type = ?1 ORDER BY f.name, f.id, v.id",
        [&](const db::Row& r) {
            list.push_back(FieldValue{r.int64(0), r.text(1), r.text(2), r.optText(3)});
        },
        objectType, objectID);
    if (!st) return st.error();
    return list;
}

Status SetCustomFieldValue(db::Connection& conn, int64_t fieldID, const std::string& objectType, int64_t objectID,
                           const std::string& value, std::string& refusal) {
    if (Status s = requireRow(conn, "custom_fields", fieldID, kFieldMissing, refusal); !s) return s;
    auto updated = conn.Exec(
        "UPDATE custom_field_values SET value = ?4 WHERE custom_field_id = ?1 AND object_type = ?2 "
        "AND object_id = ?3",
        fieldID, objectType, objectID, value);
    if (!updated) return updated.error();
    // SQLite counts the rows an UPDATE matches even if the value stays the same, so 0 means that
    // there is no row yet.
    if (updated->changes == 0) {
        return statusOf(conn.Exec(
            "INSERT INTO custom_field_values (custom_field_id, object_type, object_id, value) VALUES (?, ?, ?, ?)",
            fieldID, objectType, objectID, value));
    }
    // With rows 4 and 9 for one field and object, the UPDATE has written the new value to both, so
    // deleting 9 loses nothing. With a single row, no id is above the minimum and nothing is
    // deleted.
    return statusOf(
        conn.Exec("DELETE FROM custom_field_values WHERE custom_field_id = ?1 AND object_type = ?2 AND object_id = ?3 "
                  "AND id > (SELECT MIN(id) FROM custom_field_values "
                  "  WHERE custom_field_id = ?1 AND object_type = ?2 AND object_id = ?3)",
                  fieldID, objectType, objectID));
}

}  // namespace mavlet::library
