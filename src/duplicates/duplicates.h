// Duplicate detection: pairs of live media items that look like copies of the
// same content, each recorded once in `duplicates` with the level that found
// it and a similarity from 0 to 1.
//
// Levels, tested per pair in this order (A the lower id); the first that
// matches records the pair:
//   0  equal non-empty file hashes                        1.0
//   1  equal size > 0, A's duration > 0, |dA - dB| < 1 s  0.95
//   2  pHash distance d <= 5                              1 - d/64
//   5  pHash distance 6..10                               1 - d/64
//   4  original names equal under case folding            1.0
//   3  stringSimilarity of the names >= 0.9               that similarity
// Levels 5, 4 and 3 belong to the full (manual) scan only.
//
// Testing every pair is quadratic; instead each level has a generator that
// yields every pair its test accepts (and no others), so the union holds every
// pair the chain would record. The chain then decides each candidate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"
#include "thumbnailer/thumbnailer.h"

namespace mavlet::duplicates {

// One live media item as the scans hold it.
struct MediaEntry {
    int64_t id = 0;
    std::string path;
    std::string originalName;
    int64_t fileSize = 0;
    double duration = 0;
    std::optional<int64_t> phash;
    std::string fileHash;  // empty: not computed or unreadable
};

// A pair to record: a < b.
struct Pair {
    int64_t a = 0;
    int64_t b = 0;
    int level = 0;
    double similarity = 0;
    bool operator==(const Pair&) const = default;
};

enum class Levels {
    All,         // 0, 1, 2, 5, 4, 3
    PostImport,  // 0, 1, 2
};

// The lower-case hex SHA-256 of the whole file; empty when it cannot be read.
std::string fileHash(const std::string& path);
// Edit distance over the bytes, full table.
int64_t levenshtein(std::string_view a, std::string_view b);
// 1 - levenshtein / longer byte length, both over the Unicode lower-cased
// texts; equal lower-cased texts (two empty ones included) give 1.0.
double stringSimilarity(std::string_view a, std::string_view b);

// The level chain on one pair, lower id first.
std::optional<Pair> TestPair(const MediaEntry& a, const MediaEntry& b, Levels levels);

// Unordered pairs already recorded, any status, level or order.
class PairSet {
public:
    void add(int64_t x, int64_t y);
    bool contains(int64_t x, int64_t y) const;
    size_t size() const { return keys_.size(); }
    // Call after the last add and before contains.
    void seal();

private:
    std::vector<std::pair<int64_t, int64_t>> keys_;
};

// Every pair of `items` (ascending id) that is not in `recorded` and that the
// chain records, in ascending (a, b) order.
std::vector<Pair> FindPairs(const std::vector<MediaEntry>& items, const PairSet& recorded, Levels levels);

// Live media in ascending id order. A row that cannot be read is skipped.
Result<std::vector<MediaEntry>> LoadLiveMedia(db::Database& database);
// Every recorded pair.
Result<PairSet> LoadRecordedPairs(db::Database& database);
// Inserts the pairs as open rows (INSERT OR IGNORE), in batched transactions;
// failures are not reported.
void RecordPairs(db::Database& database, const std::vector<Pair>& pairs);

// One pair of the duplicates listing with both sides' names, thumbnails and
// sizes; a side whose row is gone has empty texts and size 0. The texts are
// valid only during the call that hands the pair over.
struct ListedPair {
    int64_t ID = 0, MediaA = 0, MediaB = 0, Level = 0;
    double Similarity = 0;  // the stored fraction
    std::string_view Status;
    std::string_view NameA, ThumbA;
    int64_t SizeA = 0;
    std::string_view NameB, ThumbB;
    int64_t SizeB = 0;
};
// Hands the pairs of `status`, most similar first (equal ones in the order
// they were recorded), one by one to `each`; `each` returns false to stop.
// Only the order is gathered first (an id and a number per pair), so a
// million pairs take a few megabytes. True when every pair was handed over,
// false when `each` stopped.
Result<bool> ListPairs(db::Database& database, std::string_view status,
                       const std::function<bool(const ListedPair&)>& each);

// Where a set stands in the set order: its level and its newest item.
struct SetKey {
    int64_t Level = 0;
    int64_t Newest = 0;
};

// One window of the pairs of `status` (of one level, when given) in the set
// order. A set is the items that the level's pairs join, directly or through
// others; its pairs come together, levels in the order the scan tests them,
// the sets of a level by the id of their newest item (ascending), and within
// a set the pairs of its newest item first (by the newer id descending, then
// most similar first). So a reader knows a set has ended when a pair of a
// newer item than the set's first one comes, or another level; and pairs
// that leave the sets before a window only split those sets into pieces that
// stay before it, so the next window starts that many pairs earlier.
// The open pairs leave out every pair with an item in the trash (the review
// can show no set of them); they come back when the item is restored.
// `After` starts the order after the set of that key, whether or not such a
// set still exists, so a reader goes on after the last set it took whatever
// left the list before it. `SetPairs` lists a set of more than that many
// pairs by one fewer pairs than its items, which still join them all: in
// the set order, each pair whose two items the pairs before it have not
// joined yet.
// `counted`, when given, gets the number of pairs in the whole order before
// the first pair of the window is handed on.
struct PairWindow {
    std::string_view Status;
    std::optional<int64_t> Level;
    std::optional<SetKey> After;
    std::optional<size_t> SetPairs;
    size_t Offset = 0;
    std::optional<size_t> Limit;  // none: to the end
};

class SetOrder;

// The set orders that windows are cut from, kept between requests. One per
// database: an order is kept while the pairs and the trash stay as they were
// when it was built, so a window costs what its own pairs cost. It keeps the
// orders of the newest state it saw only, at most one for each status the
// table allows, about 12 bytes a pair and 24 a set.
class PairOrders {
public:
    PairOrders();
    ~PairOrders();
    PairOrders(const PairOrders&) = delete;
    PairOrders& operator=(const PairOrders&) = delete;

    struct Kept;

private:
    friend Result<bool> ListPairWindow(PairOrders&, db::Database&, const PairWindow&,
                                       const std::function<bool(const ListedPair&)>&,
                                       const std::function<void(size_t)>&);
    Result<std::shared_ptr<const SetOrder>> orderOf(db::Connection& conn, const PairWindow& window, size_t& total);

    std::mutex mu_;
    std::unique_ptr<Kept> kept_;
};

Result<bool> ListPairWindow(PairOrders& orders, db::Database& database, const PairWindow& window,
                            const std::function<bool(const ListedPair&)>& each,
                            const std::function<void(size_t)>& counted = {});

// Records the user's decision on a pair; an unknown id changes nothing.
Status SetPairStatus(db::Connection& conn, int64_t pairID, std::string_view status);

// Which of the two scans runs: it decides the levels, whether files are
// hashed and the words of the scan's log lines.
enum class ScanKind {
    Manual,      // all six levels; file hashes of items without one are made
    PostImport,  // levels 0 to 2 on the file hashes already stored
};

// What one scan works with. The thumbnailer may be null (no pHash step);
// resolvePath gives the absolute path of a stored media path over the
// configured roots (null: the stored path is read as it is).
struct ScanInputs {
    db::Database& database;
    thumbnailer::Service* thumbnailer = nullptr;
    std::function<std::string(const std::string&)> resolvePath;
};

// How a scan ended: every pair recorded, stopped by the shutdown between its
// steps, or failed (with the reason).
struct [[nodiscard]] ScanOutcome {
    enum class Kind { Done, Stopped, Failed } kind = Kind::Done;
    std::string message;  // Failed only
};

// One scan of either kind on the caller's thread: the missing pHashes, for a
// manual scan the missing file hashes, then the live media are loaded, the
// pairs not yet recorded are found at the kind's levels and recorded. Each
// step and its outcome is told in the process log; `stop` ends the scan
// between its steps, with one line saying so.
ScanOutcome RunScan(ScanKind kind, const ScanInputs& inputs, const std::stop_token& stop);

// The manual scan's services, held for as long as it runs.
struct ManualScanDeps {
    db::DB database;
    std::shared_ptr<thumbnailer::Service> thumbnailer;  // may be null
    // Absolute path of a stored media path over the configured roots.
    std::function<std::string(const std::string&)> resolvePath;
};
// A manual scan on the caller's thread, stopped by the stop of the run it serves.
ScanOutcome RunManualScan(const ManualScanDeps& deps);

inline constexpr std::chrono::milliseconds kPostImportDelay = std::chrono::seconds(30);

class ScanState;

// The post-import scan on the caller's thread: after `delay`, and once it
// has its turn, a scan of kind PostImport. Holds the database weakly and
// ends without work once it is closed.
void runDuplicateScan(ScanState& scans, std::weak_ptr<db::Database> database,
                      std::shared_ptr<thumbnailer::Service> thumbnailer,
                      std::chrono::milliseconds delay = kPostImportDelay);

// runDuplicateScan in a background run of its own, named
// "duplicate_scan_post_import"; false, and nothing runs, once the shutdown
// has begun.
bool StartPostImportScan(const std::shared_ptr<ScanState>& scans, std::weak_ptr<db::Database> database,
                         std::shared_ptr<thumbnailer::Service> thumbnailer,
                         std::chrono::milliseconds delay = kPostImportDelay);

// Starts a manual scan in a background run named "duplicate_scan". A request
// while a manual scan runs queues one more to follow, and further requests
// add nothing.
void StartManualScan(const std::shared_ptr<ScanState>& scans, ManualScanDeps deps);

// Blocks until no scan runs or waits (tests, shutdown).
void WaitForScansIdle(ScanState& scans);

// The task under which the scans show in the progress registry.
inline constexpr const char* kScanTaskID = "duplicates_scan";
inline constexpr const char* kScanTaskType = "duplicates";
inline constexpr const char* kScanTaskLabel = "Duplicate scan";

// The turns of the duplicate scans: one scan of either kind runs at a time,
// and the manual scan that waits for its turn. Built once by the service
// wiring and handed to the scan route and the start-up pipeline; each scan is
// a run of `runs`, which stops and joins it before the database closes.
//
// With a registry, the scans show there as one task (kScanTaskID): running
// from the moment a manual scan is asked for, or a post-import scan takes its
// turn, until no scan runs or waits; then done, stopped or failed as the last
// scan ended. Nothing about pairs is known before a scan records them at its
// end, so the task is what tells a reader that the pairs are complete.
class ScanState {
public:
    explicit ScanState(taskprogress::BackgroundRuns& runs, taskprogress::Registry* tasks = nullptr)
        : runs_(runs), tasks_(tasks) {}
    ScanState(const ScanState&) = delete;
    ScanState& operator=(const ScanState&) = delete;

private:
    friend void runDuplicateScan(ScanState&, std::weak_ptr<db::Database>, std::shared_ptr<thumbnailer::Service>,
                                 std::chrono::milliseconds);
    friend bool StartPostImportScan(const std::shared_ptr<ScanState>&, std::weak_ptr<db::Database>,
                                    std::shared_ptr<thumbnailer::Service>, std::chrono::milliseconds);
    friend void StartManualScan(const std::shared_ptr<ScanState>&, ManualScanDeps);
    friend void WaitForScansIdle(ScanState&);

    // False, and the turn not taken, once `stop` is requested.
    bool takeTurn(std::unique_lock<std::mutex>& lock, const std::stop_token& stop);
    void giveTurn();
    // Called with the lock held, by a scan's thread as it ends.
    void leave();
    // Called with the lock held after each change of the flags below: starts
    // or ends the registry's task as scans begin or none is left.
    void showTask();
    void manualScanLoop(const ManualScanDeps& deps, const std::stop_token& stop);

    taskprogress::BackgroundRuns& runs_;
    taskprogress::Registry* tasks_;
    std::mutex mu_;
    // _any: a scan waiting for its turn also wakes for the shutdown's stop.
    std::condition_variable_any changed_;
    bool busy_ = false;           // a scan holds the turn
    bool manualPending_ = false;  // a manual scan's thread exists and has not begun
    bool manualRunning_ = false;
    bool manualQueued_ = false;  // one more manual scan follows the running one
    int threads_ = 0;
    bool taskShown_ = false;
    ScanOutcome last_;  // of the scan that ended last, for the task's end
};

}  // namespace mavlet::duplicates
