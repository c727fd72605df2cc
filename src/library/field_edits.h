// Shared pieces of the library's edit operations: the present fields
// of an edit written column by column, the constraint failures that the
// routes answer as client errors, and removals spanning several tables.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::library {

// The fields of an edit body that are present, in the order of the request
// record. An absent or null field is not listed and leaves its column as it is.
class FieldEdits {
public:
    void text(const char* column, const std::optional<std::string>& v);
    void integer(const char* column, const std::optional<int64_t>& v);
    // A reference id of 0 detaches (NULL).
    void reference(const char* column, const std::optional<int64_t>& v);
    void flag(const char* column, const std::optional<bool>& v);

    bool empty() const { return fields_.empty(); }

    // One UPDATE per field on the row `id` of `table`, on the caller's
    // connection (inside its transaction). `table` and the columns are
    // literals of the calling code, never request text.
    Status apply(db::Connection& conn, const char* table, int64_t id) const;

private:
    struct Field {
        const char* column;
        enum class Kind { Null, Integer, Text } kind;
        int64_t number = 0;
        std::string text;
    };
    std::vector<Field> fields_;
};

// A statement failed on a foreign key (the row it names does not exist).
bool isForeignKeyFailure(const Error& err);

// Runs the statements in order, each with the one id, on the caller's
// connection (inside its transaction).
Status execAll(db::Connection& conn, std::initializer_list<const char*> statements, int64_t id);

// The id of the row an INSERT made, or its failure.
Result<int64_t> insertedID(const Result<db::ExecResult>& r);
// A statement's outcome without its counts.
Status statusOf(const Result<db::ExecResult>& r);

// Whether a row with this id exists in `table` (a literal of the calling code).
Result<bool> rowExists(db::Connection& conn, const char* table, int64_t id);

// Refuses when no row of `table` has this id: sets `refusal` to `message` (a
// text for the client, naming what is missing) and returns an error, so the
// caller's transaction undoes what it wrote.
Status requireRow(db::Connection& conn, const char* table, int64_t id, const char* message, std::string& refusal);
// A reference of a request as it is stored: 0 stands for none (NULL).
std::optional<int64_t> storedReference(const std::optional<int64_t>& id);

// The same for a reference of an edit or create: none, or 0 (which stands
// for none), needs no row.
Status requireReference(db::Connection& conn, const char* table, const std::optional<int64_t>& id, const char* message,
                        std::string& refusal);

}  // namespace mavlet::library
