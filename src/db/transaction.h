// A write transaction on a connection the caller already holds.
#pragma once

#include <functional>
#include <vector>

#include "db/db.h"

namespace mavlet::db {

using TxFn = std::function<Status(Connection&)>;

// Runs fn inside BEGIN IMMEDIATE ... COMMIT on `conn`; any error (or
// exception) rolls back. Returns the first failure of begin, fn or commit.
Status RunTransaction(Connection& conn, const TxFn& fn);

// Runs every fn in order inside one BEGIN IMMEDIATE ... COMMIT, each in its
// own savepoint, and returns each fn's outcome. A failing fn (an error, an
// exception or a deferred foreign key it left broken) has only its own
// changes undone; the others stay. A success counts only once the COMMIT
// holding it succeeded: a failed COMMIT, or an error that ended the whole
// transaction, fails every fn whose changes it took with it.
std::vector<Status> RunGrouped(Connection& conn, const std::vector<const TxFn*>& fns);

}  // namespace mavlet::db
