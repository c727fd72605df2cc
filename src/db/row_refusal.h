// Telling a statement that the database refused for one row (its own
// constraint: an unknown media id or tag, a missing name) from a failure that
// must stop the whole request (a trigger, a full disk, a busy database).
#pragma once

#include <sqlite3.h>

#include "platform/result.h"

namespace mavlet::db {

inline bool IsRowRefusal(const Error& err) {
    switch (err.code) {
        case SQLITE_CONSTRAINT_FOREIGNKEY:
        case SQLITE_CONSTRAINT_NOTNULL:
        case SQLITE_CONSTRAINT_CHECK:
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
        case SQLITE_MISMATCH:
            return true;
        default:
            return false;
    }
}

}  // namespace mavlet::db
