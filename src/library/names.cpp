/*
 * Turns a name into the id of its row in tags, pennants or persons, inserting a row when the
 * lookup finds none. The Database form of each function borrows a connection for the length of the
 * call and runs the Connection form on it. That form hands its table, match rule and insert to one
 * shared routine, so the three kinds treat matches and failures alike. Nothing here opens a
 * transaction; the Connection forms run inside whatever transaction the caller has open.
 */
#include "library/names.h"

namespace mavlet::library {
namespace {

// The WHERE condition of a name lookup in `table`, whose one value is the name.
std::string lookupSQL(std::string_view table, NameMatch match) {
    std::string sql = "SELECT id FROM ";
    sql += table;
    switch (match) {
        case NameMatch::Exact:
            sql += " WHERE name = ?";
            break;
        case NameMatch::AsciiCaseInsensitive:
            sql += " WHERE LOWER(name) = LOWER(?)";
            break;
        case NameMatch::UnicodeCaseInsensitive:
            // lower_unicode is not built into SQLite, so it must be registered on the connection
            // or the statement fails.
            sql += " WHERE lower_unicode(name) = lower_unicode(?)";
            break;
    }
    // With rows 3 "rock" and 7 "Rock", an exact lookup of "Rock" gives 7 and a case-insensitive
    // one gives 3.
    return sql + " ORDER BY id LIMIT 1";
}

// The id the lookup finds, or the one `create` makes.
template <typename Create>
Result<int64_t> findOrCreate(db::Connection& conn, std::string_view table, std::string_view name, NameMatch match,
                             LookupFailure onFailure, Create&& create) {
    auto found = conn.QueryInt(lookupSQL(table, match), name);
    // With CountsAsNotFound the error is dropped here and control goes on to the insert, whose own
    // failure is still returned.
    if (!found && onFailure == LookupFailure::Fails) return found.error();
    if (found && *found) return **found;
    Result<db::ExecResult> made = create();
    if (!made) return made.error();
    return made->lastInsertId;
}

template <typename F>
Result<int64_t> onLease(db::Database& database, F&& fn) {
    // The lease stays in scope until fn returns, so one connection serves both the lookup and the
    // insert.
    auto lease = database.Acquire();
    if (!lease) return lease.error();
    return fn(**lease);
}

}  // namespace

Result<int64_t> FindOrCreateTag(db::Connection& conn, std::string_view name, NameMatch match,
                                const std::optional<std::string>& color, LookupFailure onFailure) {
    return findOrCreate(conn, "tags", name, match, onFailure, [&] {
        // The colour counts only for a new row; a tag that is found keeps its own. Without one the
        // column is left out, so the table's default applies.
        return color ? conn.Exec("INSERT INTO tags (name, color) VALUES (?, ?)", name, *color)
                     : conn.Exec("INSERT INTO tags (name) VALUES (?)", name);
    });
}

Result<int64_t> FindOrCreateTag(db::Database& database, std::string_view name, NameMatch match,
                                const std::optional<std::string>& color, LookupFailure onFailure) {
    return onLease(database,
                   [&](db::Connection& conn) { return FindOrCreateTag(conn, name, match, color, onFailure); });
}

Result<int64_t> FindOrCreatePennant(db::Connection& conn, std::string_view name, NameMatch match,
                                    const PennantLook& look, LookupFailure onFailure) {
    return findOrCreate(conn, "pennants", name, match, onFailure, [&] {
        return conn.Exec("INSERT INTO pennants (name, short_label, color, text_color) VALUES (?, ?, ?, ?)", name,
                         look.ShortLabel, look.Color, look.TextColor);
    });
}

Result<int64_t> FindOrCreatePennant(db::Database& database, std::string_view name, NameMatch match,
                                    const PennantLook& look, LookupFailure onFailure) {
    return onLease(database,
                   [&](db::Connection& conn) { return FindOrCreatePennant(conn, name, match, look, onFailure); });
}

Result<int64_t> FindOrCreatePerson(db::Connection& conn, std::string_view name, NameMatch match,
                                   LookupFailure onFailure) {
    return findOrCreate(conn, "persons", name, match, onFailure,
                        [&] { return conn.Exec("INSERT INTO persons (name) VALUES (?)", name); });
}

Result<int64_t> FindOrCreatePerson(db::Database& database, std::string_view name, NameMatch match,
                                   LookupFailure onFailure) {
    return onLease(database, [&](db::Connection& conn) { return FindOrCreatePerson(conn, name, match, onFailure); });
}

}  // namespace mavlet::library
