// A write transaction on a connection the caller already holds.
#pragma once

#include <functional>

#include "db/db.h"

namespace mavlet::db {

// Runs fn inside BEGIN IMMEDIATE ... COMMIT on `conn`; any error (or
// exception) rolls back. Returns the first failure of begin, fn or commit.
Status RunTransaction(Connection& conn, const std::function<Status(Connection&)>& fn);

}  // namespace mavlet::db
