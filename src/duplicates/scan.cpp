#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "applog/applog.h"
#include "db/transaction.h"
#include "db/writer.h"
#include "duplicates/duplicates.h"
#include "duplicates/internal.h"
#include "taskprogress/background.h"

namespace mavlet::duplicates {
namespace {

constexpr size_t kWriteBatch = 5000;

// Runs `sql` once per element of `rows` with the values `bind` gives, in
// transactions of kWriteBatch; a failing batch is tried row by row. The scan goes on past rows that still fail (a pair
// refused for a media row deleted meanwhile, say), and logs how many there were.
template <typename T, typename Bind>
void writeBatched(db::Database& database, const char* sql, const std::vector<T>& rows, Bind bind) {
    for (size_t from = 0; from < rows.size(); from += kWriteBatch) {
        const size_t to = std::min(rows.size(), from + kWriteBatch);
        Status st = database.Writer().WriteTx([&](db::Connection& c) -> Status {
            auto stmt = c.Prepare(sql);
            if (!stmt) return stmt.error();
            for (size_t i = from; i < to; ++i) {
                bind(*stmt, rows[i]);
                if (auto done = stmt->step(); !done) return done.error();
                if (Status r = stmt->reset(); !r) return r;
            }
            return OkStatus();
        });
        if (st) continue;
        size_t failed = 0;
        Error last = st.error();
        for (size_t i = from; i < to; ++i) {
            Status one = database.Writer().WriteTx([&](db::Connection& c) -> Status {
                auto stmt = c.Prepare(sql);
                if (!stmt) return stmt.error();
                bind(*stmt, rows[i]);
                auto done = stmt->step();
                return done ? OkStatus() : Status(done.error());
            });
            if (!one) {
                ++failed;
                last = one.error();
            }
        }
        if (failed > 0) LOGF("Duplicate scan: %zu rows not written: %s", failed, last.message.c_str());
    }
}

// True, with one log line, when the shutdown cut the scan short.
bool cutShort(const std::stop_token& stop, const char* scan) {
    if (!stop.stop_requested()) return false;
    LOGF("%s stopped by shutdown before it finished", scan);
    return true;
}

void storeFileHashes(db::Database& database, std::vector<MediaEntry>& items,
                     const std::function<std::string(const std::string&)>& resolvePath, const std::stop_token& stop) {
    std::vector<const MediaEntry*> computed;
    for (auto& item : items) {
        if (stop.stop_requested()) break;  // the hashes made so far are kept
        if (!item.fileHash.empty()) continue;
        item.fileHash = fileHash(resolvePath ? resolvePath(item.path) : item.path);
        if (!item.fileHash.empty()) computed.push_back(&item);
    }
    writeBatched(database, "UPDATE media SET file_hash = ? WHERE id = ?", computed,
                 [](db::Statement& st, const MediaEntry* e) { st.bindAll(e->fileHash, e->id); });
}

}  // namespace

Status MediaIds::refresh(db::Connection& tx) {
    std::optional<int64_t> version;
    if (Status st = tx.Query("PRAGMA data_version", [&](const db::Row& r) { version = r.int64(0); }); !st) return st;
    if (version && version == version_) return OkStatus();
    ids_.clear();
    if (Status st = tx.Query("SELECT id FROM media ORDER BY id", [&](const db::Row& r) { ids_.push_back(r.int64(0)); });
        !st) {
        return st;
    }
    version_ = version;
    // Row ids are mostly dense: then one bit per id answers in one read,
    // where a search of the sorted ids took a cache miss per step.
    present_.clear();
    if (!ids_.empty() && ids_.back() - ids_.front() < 64 * static_cast<int64_t>(ids_.size())) {
        present_.assign(static_cast<size_t>(ids_.back() - ids_.front() + 1), false);
        for (int64_t id : ids_) present_[static_cast<size_t>(id - ids_.front())] = true;
    }
    return OkStatus();
}

bool MediaIds::contains(int64_t id) const {
    if (present_.empty()) return std::binary_search(ids_.begin(), ids_.end(), id);
    return id >= ids_.front() && id <= ids_.back() && present_[static_cast<size_t>(id - ids_.front())];
}

Result<std::vector<MediaEntry>> LoadLiveMedia(db::Database& database) {
    std::vector<MediaEntry> items;
    Status st = database.Query(
        "SELECT id, path, original_name, file_size, duration_seconds, phash, file_hash FROM media "
        "WHERE deleted_at IS NULL ORDER BY id",
        [&](const db::Row& r) {
            items.push_back(MediaEntry{.id = r.int64(0),
                                       .path = r.text(1),
                                       .originalName = r.text(2),
                                       .fileSize = r.optInt64(3).value_or(0),
                                       .duration = r.optReal(4).value_or(0),
                                       .phash = r.optInt64(5),
                                       .fileHash = r.text(6)});
        });
    if (!st) return st.error();
    return items;
}

Result<PairSet> LoadRecordedPairs(db::Database& database) {
    PairSet pairs;
    Status st = database.Query("SELECT media_id_a, media_id_b FROM duplicates",
                               [&](const db::Row& r) { pairs.add(r.int64(0), r.int64(1)); });
    if (!st) return st.error();
    pairs.seal();
    return pairs;
}

namespace {

constexpr const char* kInsertPair =
    "INSERT OR IGNORE INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status) VALUES ";
constexpr const char* kPairValues = "(?, ?, ?, ?, 'open')";
// Rows per INSERT: one statement of many rows costs a fraction per row of a
// statement per row (one run of the program, one AUTOINCREMENT update).
constexpr size_t kPairsPerInsert = 200;
constexpr size_t kPairsPerTransaction = 100000;

std::string insertPairsSQL(size_t rows) {
    std::string sql = kInsertPair;
    for (size_t i = 0; i < rows; ++i) {
        if (i) sql += ", ";
        sql += kPairValues;
    }
    return sql;
}

// SQLite's foreign-key check looks up both media rows of every row, which
// costs as much as the insert itself; the pairs go in on a connection with
// the check off, which is turned on again when this ends.
class ForeignKeysOff {
public:
    explicit ForeignKeysOff(db::Connection& c) : c_(c), status_(c.ExecScript("PRAGMA foreign_keys=OFF")) {}
    ~ForeignKeysOff() {
        // Outside a transaction the pragma does not fail but for a broken
        // connection; worth a line all the same, as the check matters.
        if (Status on = c_.ExecScript("PRAGMA foreign_keys=ON"); !on)
            LOGF("CRITICAL: foreign-key check not turned on again: %s", on.error().message.c_str());
    }
    const Status& status() const { return status_; }

private:
    db::Connection& c_;
    Status status_;
};

// Inserts pairs[from, to) in one transaction: whole statements of
// kPairsPerInsert rows through one prepared statement, the rest one by one.
// With the foreign-key check off, pairs whose media row went away since the
// items were read are left out here, as the check would have refused them.
Status insertPairs(db::Connection& c, MediaIds& known, const std::vector<Pair>& pairs, size_t from, size_t to) {
    return db::RunTransaction(c, [&](db::Connection& tx) -> Status {
        if (Status st = known.refresh(tx); !st) return st;
        std::vector<const Pair*> part;
        part.reserve(to - from);
        for (size_t i = from; i < to; ++i) {
            if (known.contains(pairs[i].a) && known.contains(pairs[i].b)) part.push_back(&pairs[i]);
        }
        auto many = tx.Prepare(insertPairsSQL(kPairsPerInsert));
        auto one = tx.Prepare(insertPairsSQL(1));
        if (!many) return many.error();
        if (!one) return one.error();
        size_t at = 0;
        auto run = [&](db::Statement& st, size_t rows) -> Status {
            int idx = 1;
            for (size_t k = 0; k < rows; ++k, ++at) {
                const Pair& p = *part[at];
                st.bind(idx++, p.a);
                st.bind(idx++, p.b);
                st.bind(idx++, p.level);
                st.bind(idx++, p.similarity);
            }
            if (auto done = st.step(); !done) return done.error();
            return st.reset();
        };
        while (part.size() - at >= kPairsPerInsert) {
            if (Status st = run(*many, kPairsPerInsert); !st) return st;
        }
        while (at < part.size()) {
            if (Status st = run(*one, 1); !st) return st;
        }
        return OkStatus();
    });
}

// A part that failed goes in row by row, each row on its own and with the
// foreign-key check on.
void insertRowByRow(db::Database& database, const std::vector<Pair>& pairs, size_t from, size_t to) {
    const std::vector<Pair> part(pairs.begin() + static_cast<std::ptrdiff_t>(from),
                                 pairs.begin() + static_cast<std::ptrdiff_t>(to));
    writeBatched(database, insertPairsSQL(1).c_str(), part,
                 [](db::Statement& st, const Pair& p) { st.bindAll(p.a, p.b, p.level, p.similarity); });
}

}  // namespace

// The pairs go in on a connection of their own rather than through the
// database's writer: the foreign-key check can only be turned off outside a
// transaction, on the connection that writes.
void RecordPairs(db::Database& database, const std::vector<Pair>& pairs) {
    if (pairs.empty()) return;
    std::vector<std::pair<size_t, size_t>> failed;
    {
        auto lease = database.Acquire();
        MediaIds known;
        std::optional<ForeignKeysOff> unchecked;
        if (lease) unchecked.emplace(**lease);
        for (size_t from = 0; from < pairs.size(); from += kPairsPerTransaction) {
            const size_t to = std::min(pairs.size(), from + kPairsPerTransaction);
            if (lease && unchecked->status() && insertPairs(**lease, known, pairs, from, to)) continue;
            failed.emplace_back(from, to);
        }
    }
    // Only now: the fallback borrows connections of its own.
    for (const auto& [from, to] : failed) insertRowByRow(database, pairs, from, to);
}

namespace {

// The name a scan's lines begin with, and the words of its pHash line.
const char* scanName(ScanKind kind) {
    return kind == ScanKind::Manual ? "Duplicate scan" : "Post-import duplicate scan";
}
const char* scanWords(ScanKind kind) {
    return kind == ScanKind::Manual ? "duplicate scan" : "post-import duplicate scan";
}

void logFound(ScanKind kind, size_t found) {
    if (kind == ScanKind::Manual) {
        LOGF("Duplicate scan complete: %lld duplicates found", static_cast<long long>(found));
    } else if (found == 0) {
        LOGF("Post-import duplicate scan complete: no duplicates found");
    } else {
        LOGF("Post-import duplicate scan: %lld duplicates found", static_cast<long long>(found));
    }
}

void logError(ScanKind kind, const Error& err) { LOGF("%s error: %s", scanName(kind), err.message.c_str()); }

}  // namespace

ScanOutcome RunScan(ScanKind kind, const ScanInputs& inputs, const std::stop_token& stop) {
    const char* name = scanName(kind);
    const ScanOutcome stopped{.kind = ScanOutcome::Kind::Stopped};
    const auto failed = [&](const Error& err) {
        logError(kind, err);
        return ScanOutcome{.kind = ScanOutcome::Kind::Failed, .message = err.message};
    };
    LOGF("Starting %s...", scanWords(kind));
    if (inputs.thumbnailer) {
        // A failed pHash step is not told: the scan goes on with the hashes it has.
        auto computed = inputs.thumbnailer->ComputeAllPHashes();
        if (computed && *computed > 0) {
            LOGF("pHash computed for %lld media during %s", static_cast<long long>(*computed), scanWords(kind));
        }
    }
    if (cutShort(stop, name)) return stopped;
    auto items = LoadLiveMedia(inputs.database);
    if (!items) return failed(items.error());
    if (kind == ScanKind::Manual) {
        storeFileHashes(inputs.database, *items, inputs.resolvePath, stop);
        if (cutShort(stop, name)) return stopped;
    }
    auto recorded = LoadRecordedPairs(inputs.database);
    if (!recorded) return failed(recorded.error());
    const std::vector<Pair> pairs =
        FindPairs(*items, *recorded, kind == ScanKind::Manual ? Levels::All : Levels::PostImport);
    if (cutShort(stop, name)) return stopped;
    RecordPairs(inputs.database, pairs);
    logFound(kind, pairs.size());
    return {};
}

namespace {

ScanOutcome runManual(const ManualScanDeps& deps, const std::stop_token& stop) {
    return RunScan(ScanKind::Manual,
                   {.database = *deps.database, .thumbnailer = deps.thumbnailer.get(), .resolvePath = deps.resolvePath},
                   stop);
}

}  // namespace

ScanOutcome RunManualScan(const ManualScanDeps& deps) { return runManual(deps, taskprogress::CurrentStop()); }

bool ScanState::takeTurn(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
    if (!changed_.wait(lock, stop, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
}

void ScanState::giveTurn() {
    busy_ = false;
    changed_.notify_all();
}

void ScanState::leave() {
    --threads_;
    changed_.notify_all();
}

void ScanState::showTask() {
    if (!tasks_) return;
    const bool active = busy_ || manualPending_ || manualRunning_ || manualQueued_;
    if (active == taskShown_) return;
    taskShown_ = active;
    if (active) {
        last_ = {};
        tasks_->Start(kScanTaskID, kScanTaskType, kScanTaskLabel, 0);
        return;
    }
    switch (last_.kind) {
        case ScanOutcome::Kind::Done:
            return tasks_->Finish(kScanTaskID);
        case ScanOutcome::Kind::Stopped:
            return tasks_->Stop(kScanTaskID);
        case ScanOutcome::Kind::Failed:
            return tasks_->Error(kScanTaskID, last_.message);
    }
}

void ScanState::manualScanLoop(const ManualScanDeps& deps, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (true) {
        if (!takeTurn(lock, stop)) {
            manualPending_ = false;
            manualQueued_ = false;
            last_ = {.kind = ScanOutcome::Kind::Stopped};
            break;
        }
        manualPending_ = false;
        manualRunning_ = true;
        lock.unlock();
        ScanOutcome outcome;
        try {
            outcome = runManual(deps, stop);
        } catch (const std::exception& e) {
            LOGF("Duplicate scan error: %s", e.what());
            outcome = {.kind = ScanOutcome::Kind::Failed, .message = e.what()};
        }
        lock.lock();
        last_ = std::move(outcome);
        manualRunning_ = false;
        giveTurn();
        if (!manualQueued_ || stop.stop_requested()) {
            manualQueued_ = false;
            break;
        }
        manualQueued_ = false;
        manualPending_ = true;
    }
    showTask();
    leave();
}

// A stop request to the run this serves ends the delay, or the scan between
// its steps.
void runDuplicateScan(ScanState& scans, std::weak_ptr<db::Database> weakDB,
                      std::shared_ptr<thumbnailer::Service> thumbnailer, std::chrono::milliseconds delay) {
    const std::stop_token stop = taskprogress::CurrentStop();
    {
        std::lock_guard lock(scans.mu_);
        ++scans.threads_;
    }
    const bool stopped = taskprogress::WaitStopped(stop, delay);
    std::unique_lock lock(scans.mu_);
    if (!stopped && scans.takeTurn(lock, stop)) {
        scans.showTask();
        lock.unlock();
        ScanOutcome outcome{.kind = ScanOutcome::Kind::Stopped};
        if (auto database = weakDB.lock(); database && !database->closed()) {
            try {
                outcome =
                    RunScan(ScanKind::PostImport, {.database = *database, .thumbnailer = thumbnailer.get()}, stop);
            } catch (const std::exception& e) {
                LOGF("Post-import duplicate scan error: %s", e.what());
                outcome = {.kind = ScanOutcome::Kind::Failed, .message = e.what()};
            }
        }
        lock.lock();
        scans.last_ = std::move(outcome);
        scans.giveTurn();
        scans.showTask();
    }
    scans.leave();
}

// The runs hold the state: one left going after the shutdown's grace still
// finds it.
bool StartPostImportScan(const std::shared_ptr<ScanState>& scans, std::weak_ptr<db::Database> database,
                         std::shared_ptr<thumbnailer::Service> thumbnailer, std::chrono::milliseconds delay) {
    // The caller's work ends here: the scan waits its delay in a run of its
    // own and then takes its turn among the duplicate scans.
    return scans->runs_.Start("duplicate_scan_post_import",
                              [scans, database = std::move(database), thumbnailer = std::move(thumbnailer),
                               delay](std::stop_token) { runDuplicateScan(*scans, database, thumbnailer, delay); });
}

void StartManualScan(const std::shared_ptr<ScanState>& held, ManualScanDeps deps) {
    ScanState& scans = *held;
    std::lock_guard lock(scans.mu_);
    if (scans.manualRunning_) {
        scans.manualQueued_ = true;
        return;
    }
    if (scans.manualPending_) return;
    scans.manualPending_ = true;
    ++scans.threads_;
    // Shown from the request on, so a reader who asks right after it finds
    // the scan running (or waiting for its turn).
    scans.showTask();
    // The shutdown stops and joins the run before the database closes. None
    // starts once the shutdown has begun.
    const bool started = scans.runs_.Start(
        "duplicate_scan", [held, deps = std::move(deps)](std::stop_token stop) { held->manualScanLoop(deps, stop); });
    if (!started) {
        scans.manualPending_ = false;
        scans.last_ = {.kind = ScanOutcome::Kind::Stopped};
        scans.showTask();
        scans.leave();
    }
}

void WaitForScansIdle(ScanState& scans) {
    std::unique_lock lock(scans.mu_);
    scans.changed_.wait(lock, [&scans] { return scans.threads_ == 0 && !scans.busy_; });
}

}  // namespace mavlet::duplicates
