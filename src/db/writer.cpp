#include "db/writer.h"

#include <sqlite3.h>
#include <condition_variable>

#include "db/transaction.h"

namespace mavlet::db {
namespace {

// The writer whose functions the calling thread runs, if any.
thread_local const DBWriter* runningWriter = nullptr;

// Marks the calling thread as running `writer`'s functions while it lives.
class RunningMark {
public:
    explicit RunningMark(const DBWriter* writer) : previous_(runningWriter) { runningWriter = writer; }
    ~RunningMark() { runningWriter = previous_; }
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;

private:
    const DBWriter* previous_;
};

}  // namespace

bool DBWriter::insideWrite() const { return runningWriter == this; }

struct DBWriter::Request {
    const std::function<Status(Connection&)>* fn;
    Status result;
    bool done = false;
    bool runNext = false;  // runs the next batch
    std::condition_variable wake;
};

Status DBWriter::WriteTx(const std::function<Status(Connection&)>& fn) {
    if (insideWrite()) return Error("write begun inside a write of the same database", SQLITE_MISUSE);
    Request mine{&fn};
    std::unique_lock lock(queueMu_);
    queue_.push_back(&mine);
    if (running_) {
        mine.wake.wait(lock, [&] { return mine.done || mine.runNext; });
        if (mine.done) return mine.result;
    }
    running_ = true;
    std::deque<Request*> batch;
    batch.swap(queue_);  // holds this caller's own request too
    lock.unlock();
    runBatch(batch);
    lock.lock();
    for (Request* r : batch) {
        r->done = true;
        if (r != &mine) r->wake.notify_one();
    }
    // Whoever queued meanwhile runs the next batch, so no caller waits for
    // more than the batch before its own.
    if (queue_.empty()) {
        running_ = false;
    } else {
        queue_.front()->runNext = true;
        queue_.front()->wake.notify_one();
    }
    return mine.result;
}

void DBWriter::runBatch(const std::deque<Request*>& batch) {
    const RunningMark running(this);
    auto lease = db_.Acquire();
    if (!lease) {
        for (Request* r : batch) r->result = lease.error();
        return;
    }
    std::vector<const TxFn*> fns;
    fns.reserve(batch.size());
    for (Request* r : batch) fns.push_back(r->fn);
    std::lock_guard one(mu_);
    std::vector<Status> results = RunGrouped(**lease, fns);
    for (size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(results[i]);
}

}  // namespace mavlet::db
