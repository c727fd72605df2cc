// The one write path of the database: single writes from anywhere queue up
// here and share one COMMIT per batch.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "db/db.h"

namespace mavlet::db {

// Serialises the write transactions made through it: one at a time, from
// BEGIN to COMMIT or ROLLBACK. Other writers use the pool directly.
//
// Callers that arrive while transactions run queue up; one of them runs the
// queued callers' functions together in one SQLite transaction, each in its
// own savepoint, and wakes their callers once it committed: the queue pays
// one COMMIT per batch, not one per caller, and waiting callers hold no
// connection of the pool. A failing function still undoes only its own
// changes and gets its own error.
class DBWriter {
public:
    explicit DBWriter(DB database) : db_(std::move(database)) {}

    // Runs fn inside one transaction; an error from fn (or an exception) undoes
    // its changes. Returns the first failure of begin, fn or commit, and
    // success only once the changes are committed.
    Status WriteTx(const std::function<Status(Connection&)>& fn);

private:
    struct Request;
    // Runs the functions of `batch` in order in one transaction.
    void runBatch(const std::deque<Request*>& batch);

    std::mutex mu_;  // held from begin to commit or rollback
    DB db_;
    std::mutex queueMu_;
    std::deque<Request*> queue_;
    bool running_ = false;  // some caller runs a batch
};

}  // namespace mavlet::db
