#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "applog/applog.h"
#include "db/transaction.h"
#include "duplicates/duplicates.h"
#include "duplicates/internal.h"
#include "taskprogress/background.h"

namespace mavlet::duplicates {
namespace {

constexpr size_t kWriteBatch = 5000;

// Runs `sql` once per element of `rows` with the values `bind` gives, in
// transactions of kWriteBatch; a failing batch is tried row by row outside a
// transaction. The scan goes on past rows that still fail (a pair refused
// for a media row deleted meanwhile, say), and logs how many there were.
template <typename T, typename Bind>
void writeBatched(db::Database& database, const char* sql, const std::vector<T>& rows, Bind bind) {
    for (size_t from = 0; from < rows.size(); from += kWriteBatch) {
        const size_t to = std::min(rows.size(), from + kWriteBatch);
        Status st = database.Transaction([&](db::Connection& c) -> Status {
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
            auto lease = database.Acquire();
            if (!lease) {
                LOGF("Duplicate scan: %zu rows not written: %s", to - i + failed, lease.error().message.c_str());
                return;
            }
            auto stmt = (*lease)->Prepare(sql);
            if (!stmt) {
                ++failed;
                last = stmt.error();
                continue;
            }
            bind(*stmt, rows[i]);
            if (auto done = stmt->step(); !done) {
                ++failed;
                last = done.error();
            }
        }
        if (failed > 0) LOGF("Duplicate scan: %zu rows not written: %s", failed, last.message.c_str());
    }
}

// The one scan of either kind that may run, and the manual scan that waits
// for its turn.
struct ScanState {
    std::mutex mu;
    // _any: a scan waiting for its turn also wakes for the shutdown's stop.
    std::condition_variable_any changed;
    bool busy = false;          // a scan holds the turn
    bool manualPending = false;  // a manual scan's thread exists and has not begun
    bool manualRunning = false;
    bool manualQueued = false;  // one more manual scan follows the running one
    int threads = 0;
};

ScanState& state() {
    static ScanState s;
    return s;
}

// False, and the turn not taken, once `stop` is requested.
bool takeTurn(std::unique_lock<std::mutex>& lock, const std::stop_token& stop) {
    if (!state().changed.wait(lock, stop, [] { return !state().busy; })) return false;
    state().busy = true;
    return true;
}

// True, with one log line, when the shutdown cut the scan short.
bool cutShort(const std::stop_token& stop, const char* scan) {
    if (!stop.stop_requested()) return false;
    LOGF("%s stopped by shutdown before it finished", scan);
    return true;
}

void giveTurn(std::unique_lock<std::mutex>&) {
    state().busy = false;
    state().changed.notify_all();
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

void manualScanLoop(const ManualScanDeps& deps, const std::stop_token& stop) {
    std::unique_lock lock(state().mu);
    while (true) {
        if (!takeTurn(lock, stop)) {
            state().manualPending = false;
            state().manualQueued = false;
            break;
        }
        state().manualPending = false;
        state().manualRunning = true;
        lock.unlock();
        try {
            RunManualScan(deps);
        } catch (const std::exception& e) {
            LOGF("Duplicate scan error: %s", e.what());
        }
        lock.lock();
        state().manualRunning = false;
        giveTurn(lock);
        if (!state().manualQueued || stop.stop_requested()) {
            state().manualQueued = false;
            break;
        }
        state().manualQueued = false;
        state().manualPending = true;
    }
    --state().threads;
    state().changed.notify_all();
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

// A stop request to the run this serves ends it between its steps.
void RunManualScan(const ManualScanDeps& deps) {
    const std::stop_token stop = taskprogress::CurrentStop();
    LOGF("Starting duplicate scan...");
    if (deps.thumbnailer) {
        auto computed = deps.thumbnailer->ComputeAllPHashes();
        if (computed && *computed > 0) {
            LOGF("pHash computed for %lld media during duplicate scan", static_cast<long long>(*computed));
        }
    }
    if (cutShort(stop, "Duplicate scan")) return;
    auto items = LoadLiveMedia(*deps.database);
    if (!items) {
        LOGF("Duplicate scan error: %s", items.error().message.c_str());
        return;
    }
    storeFileHashes(*deps.database, *items, deps.resolvePath, stop);
    if (cutShort(stop, "Duplicate scan")) return;
    auto recorded = LoadRecordedPairs(*deps.database);
    if (!recorded) {
        LOGF("Duplicate scan error: %s", recorded.error().message.c_str());
        return;
    }
    const std::vector<Pair> pairs = FindPairs(*items, *recorded, Levels::All);
    if (cutShort(stop, "Duplicate scan")) return;
    RecordPairs(*deps.database, pairs);
    LOGF("Duplicate scan complete: %lld duplicates found", static_cast<long long>(pairs.size()));
}

namespace {

// Levels 0 to 2 on stored hashes, with the turn held.
void postImportScan(db::Database& database, thumbnailer::Service* thumbnailer, const std::stop_token& stop) {
    LOGF("Starting post-import duplicate scan...");
    if (thumbnailer) {
        auto computed = thumbnailer->ComputeAllPHashes();
        if (computed && *computed > 0) {
            LOGF("pHash computed for %lld media during post-import duplicate scan", static_cast<long long>(*computed));
        }
    }
    if (cutShort(stop, "Post-import duplicate scan")) return;
    auto items = LoadLiveMedia(database);
    auto recorded = items ? LoadRecordedPairs(database) : Result<PairSet>(items.error());
    if (!recorded) {
        LOGF("Post-import duplicate scan error: %s", recorded.error().message.c_str());
        return;
    }
    const std::vector<Pair> pairs = FindPairs(*items, *recorded, Levels::PostImport);
    if (cutShort(stop, "Post-import duplicate scan")) return;
    RecordPairs(database, pairs);
    if (pairs.empty()) {
        LOGF("Post-import duplicate scan complete: no duplicates found");
    } else {
        LOGF("Post-import duplicate scan: %lld duplicates found", static_cast<long long>(pairs.size()));
    }
}

}  // namespace

// A stop request to the run this serves ends the delay, or the scan between
// its steps.
void runDuplicateScan(std::weak_ptr<db::Database> weakDB, std::shared_ptr<thumbnailer::Service> thumbnailer,
                      std::chrono::milliseconds delay) {
    const std::stop_token stop = taskprogress::CurrentStop();
    {
        std::lock_guard lock(state().mu);
        ++state().threads;
    }
    const bool stopped = taskprogress::WaitStopped(stop, delay);
    std::unique_lock lock(state().mu);
    if (!stopped && takeTurn(lock, stop)) {
        lock.unlock();
        if (auto database = weakDB.lock(); database && !database->closed()) {
            postImportScan(*database, thumbnailer.get(), stop);
        }
        lock.lock();
        giveTurn(lock);
    }
    --state().threads;
    state().changed.notify_all();
}

void StartManualScan(ManualScanDeps deps) {
    std::lock_guard lock(state().mu);
    if (state().manualRunning) {
        state().manualQueued = true;
        return;
    }
    if (state().manualPending) return;
    state().manualPending = true;
    ++state().threads;
    // Owned by the background runs: the shutdown stops and joins it before
    // the database closes. None starts once the shutdown has begun.
    const bool started = taskprogress::backgroundRuns().Start(
        "duplicate_scan", [deps = std::move(deps)](std::stop_token stop) { manualScanLoop(deps, stop); });
    if (!started) {
        state().manualPending = false;
        --state().threads;
        state().changed.notify_all();
    }
}

void WaitForScansIdle() {
    std::unique_lock lock(state().mu);
    state().changed.wait(lock, [] { return state().threads == 0 && !state().busy; });
}

}  // namespace mavlet::duplicates
