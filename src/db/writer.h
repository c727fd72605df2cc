// The one write path of the database: single writes from anywhere queue up
// here and share one COMMIT per batch.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "db/db.h"

namespace mavlet::db {

// Serialises the write transactions made through it: one at a time, from
// BEGIN to COMMIT or ROLLBACK. Each Database owns one (Database::Writer()),
// and every write of the system goes through it.
//
// Callers that arrive while transactions run queue up; one of them runs the
// queued callers' functions together in one SQLite transaction, each in its
// own savepoint, and wakes their callers once it committed: the queue pays
// one COMMIT per batch, not one per caller, and waiting callers hold no
// connection of the pool. A failing function still undoes only its own
// changes and gets its own error.
class DBWriter {
public:
    explicit DBWriter(Database& database) : db_(database) {}
    DBWriter(const DBWriter&) = delete;
    DBWriter& operator=(const DBWriter&) = delete;

    // Runs fn inside one transaction; an error from fn (or an exception) undoes
    // its changes. Returns the first failure of begin, fn or commit, and
    // success only once the changes are committed. A call from inside one of
    // this writer's functions fails at once: it would wait for itself.
    Status WriteTx(const std::function<Status(Connection&)>& fn);

    // One statement as its own write; changes and lastInsertId are the
    // statement's own, whatever else the batch holds.
    template <typename... A>
    Result<ExecResult> Exec(std::string_view sql, A&&... args) {
        ExecResult out;
        Status st = WriteTx([&](Connection& c) -> Status {
            auto r = c.Exec(sql, args...);
            if (!r) return r.error();
            out = *r;
            return OkStatus();
        });
        if (!st) return st.error();
        return out;
    }

private:
    struct Request;
    // Whether the calling thread is running one of this writer's functions.
    bool insideWrite() const;
    // Runs the functions of `batch` in order in one transaction.
    void runBatch(const std::deque<Request*>& batch);

    std::mutex mu_;  // held from begin to commit or rollback
    Database& db_;
    std::mutex queueMu_;
    std::deque<Request*> queue_;
    bool running_ = false;  // some caller runs a batch
};

}  // namespace mavlet::db
