/*
 * Gathers the present fields of an edit as column and value pairs, then writes them to one row,
 * and offers small helpers for checks and results around such writes. The helpers open no
 * transaction: after an error, statements that already ran stay in effect until the caller rolls
 * back. A missing row is reported twice, as an error that ends the work and as a refusal text.
 */
#include "library/field_edits.h"

#include <sqlite3.h>

namespace mavlet::library {

// An empty string is a present value and is written; only nullopt is skipped.
void FieldEdits::text(const char* column, const std::optional<std::string>& v) {
    if (v) fields_.push_back({column, Field::Kind::Text, 0, *v});
}

void FieldEdits::integer(const char* column, const std::optional<int64_t>& v) {
    if (v) fields_.push_back({column, Field::Kind::Integer, *v, {}});
}

void FieldEdits::reference(const char* column, const std::optional<int64_t>& v) {
    if (!v) return;
    if (*v == 0)
        fields_.push_back({column, Field::Kind::Null, 0, {}});
    else
        fields_.push_back({column, Field::Kind::Integer, *v, {}});
}

void FieldEdits::flag(const char* column, const std::optional<bool>& v) {
    if (v) fields_.push_back({column, Field::Kind::Integer, *v ? 1 : 0, {}});
}

Status FieldEdits::apply(db::Connection& conn, const char* table, int64_t id) const {
    for (const auto& f : fields_) {
        // SQL cannot bind table or column names, so these are joined into the text while the value
        // and the id are bound.
        auto st = conn.Prepare(std::string("UPDATE ") + table + " SET " + f.column + " = ? WHERE id = ?");
        if (!st) return st.error();
        switch (f.kind) {
            case Field::Kind::Null:
                st->bind(1, db::Null{});
                break;
            case Field::Kind::Integer:
                st->bind(1, f.number);
                break;
            case Field::Kind::Text:
                st->bind(1, f.text);
                break;
        }
        st->bind(2, id);
        if (auto r = st->step(); !r) return r.error().wrap(std::string("update ") + f.column);
    }
    return OkStatus();
}

// This is an extended SQLite code: an error carrying just the primary SQLITE_CONSTRAINT does not
// match, nor does a UNIQUE or CHECK failure.
bool isForeignKeyFailure(const Error& err) { return err.code == SQLITE_CONSTRAINT_FOREIGNKEY; }

// Stops at the first failure, so list the rows that depend on others before the rows they refer
// to.
Status execAll(db::Connection& conn, std::initializer_list<const char*> statements, int64_t id) {
    for (const char* sql : statements) {
        if (auto r = conn.Exec(sql, id); !r) return r.error();
    }
    return OkStatus();
}

Result<int64_t> insertedID(const Result<db::ExecResult>& r) {
    if (!r) return r.error();
    return r->lastInsertId;
}

Status statusOf(const Result<db::ExecResult>& r) {
    if (!r) return r.error();
    return OkStatus();
}

Result<bool> rowExists(db::Connection& conn, const char* table, int64_t id) {
    auto found = conn.QueryInt(std::string("SELECT 1 FROM ") + table + " WHERE id = ?", id);
    if (!found) return found.error();
    return found->has_value();
}

// `refusal` is set only when the lookup worked and found no row. A database error leaves it
// untouched, which lets the caller tell the two apart.
Status requireRow(db::Connection& conn, const char* table, int64_t id, const char* message, std::string& refusal) {
    auto found = rowExists(conn, table, id);
    if (!found) return found.error();
    if (*found) return OkStatus();
    refusal = message;
    return Error(message);
}

std::optional<int64_t> storedReference(const std::optional<int64_t>& id) { return id && *id != 0 ? id : std::nullopt; }

Status requireReference(db::Connection& conn, const char* table, const std::optional<int64_t>& id, const char* message,
                        std::string& refusal) {
    // Returns before the lookup, since a search for id 0 would refuse an edit that means to
    // detach.
    if (!id || *id == 0) return OkStatus();
    return requireRow(conn, table, *id, message, refusal);
}

}  // namespace mavlet::library
