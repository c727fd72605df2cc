/*
 * Turns each query's failure into a plain value, so callers get a result but no error.
 */
#include "db/health.h"

namespace mavlet::db {
namespace {

int64_t countOf(Database& database, const char* sql) {
    auto n = database.QueryInt(sql);
    return n && n->has_value() ? **n : 0;
}

}  // namespace

bool PassesIntegrityCheck(Database& database) {
    auto check = database.QueryText("PRAGMA integrity_check");
    return check && check->value_or("") == "ok";
}

HealthCounts CountForHealth(Database& database) {
    // These are three separate statements, so a write between them can show in one count and not
    // another.
    return {countOf(database, "SELECT COUNT(*) FROM media WHERE deleted_at IS NULL"),
            countOf(database, "SELECT COUNT(*) FROM tags"), countOf(database, "SELECT COUNT(*) FROM persons")};
}

}  // namespace mavlet::db
