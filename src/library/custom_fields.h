// Custom fields of media items, persons, tags, markers and media groups, with
// one text value per field and object. Values are stored as text, never
// interpreted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::library {

struct CustomField {
    int64_t ID = 0;
    std::string Name;
    std::string FieldType;
    std::string ObjectType;
};

// A field of an object's type with the object's value, if it has one.
struct FieldValue {
    int64_t FieldID = 0;
    std::string Name;
    std::string FieldType;
    std::optional<std::string> Value;
};

// By name, then id; those of one object type when `objectType` is not "".
Result<std::vector<CustomField>> ListCustomFields(db::Database& database, const std::string& objectType);
// The kinds are checked by the caller (the table's CHECKs hold the same lists).
Result<int64_t> CreateCustomField(db::Connection& conn, const std::string& name, const std::string& fieldType,
                                  const std::string& objectType);
// With its values; a missing field is refused with "custom field not found"
// in `refusal`.
Status DeleteCustomField(db::Connection& conn, int64_t id, std::string& refusal);
// Every field of the object type, each with this object's value or none.
Result<std::vector<FieldValue>> CustomFieldValues(db::Database& database, const std::string& objectType,
                                                  int64_t objectID);
// Stores the object's value of the field: the one row of the field and object
// is updated (rows doubled by older versions fold into the oldest) or made.
// A missing field is refused as DeleteCustomField does.
Status SetCustomFieldValue(db::Connection& conn, int64_t fieldID, const std::string& objectType, int64_t objectID,
                           const std::string& value, std::string& refusal);

}  // namespace mavlet::library
