// The trash's rows: the two automatic purges and the removal of one item for
// good. A purged row's path goes to ignored_paths in the same transaction,
// since its file stays on disk and the next scan would import it again.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::library {

// Which trashed rows an automatic purge removes.
enum class PurgeRule {
    // The hourly purge: trash rows past their auto_purge_at go and, when any
    // went, every trashed media row left without a trash row. One
    // transaction; the count is of the trash rows removed.
    PurgeTimePassed,
    // The start-up purge: media rows trashed more than `days` ago, in
    // batches of kPurgeBatch rows so requests beside it wait little; a stop
    // between batches leaves the rest for the next start. The count is of
    // the media rows removed.
    TrashedDaysAgo,
};

// Rows purged per transaction by TrashedDaysAgo: the purge runs beside
// requests, whose writes wait while it holds the write lock (a row with its
// indexes and links costs about a millisecond to delete).
constexpr int kPurgeBatch = 500;

Result<int64_t> PurgeExpiredTrash(db::Database& database, PurgeRule rule, int64_t days = 0,
                                  const std::stop_token& stop = {});

// A media item removed for good by the user: its row, links, trash row and
// chiffre release; a kept file's path is remembered in ignored_paths (reason
// "user_removed": the user removed it from the library, not from the disk).
struct RemovedItem {
    int64_t ID = 0;
    std::string Path, Chiffre;
    bool FileKept = false;
};
Status DeleteItemRows(db::Connection& conn, const RemovedItem& item);

// Items removed from the trash per write transaction by the emptying: few
// enough that writes queued beside it wait little, many enough that the
// commits cost little beside the deletes.
constexpr size_t kEmptyBatch = 500;

// One trash row as the emptying meets it: the item's stored path and
// chiffre, and whether its media row exists and is still trashed.
struct TrashEntry {
    int64_t ID = 0;
    std::string Path, Chiffre;
    bool Trashed = false;  // false: no media row, or the item is live again
};
// The entries of `ids`, in the order of `ids`.
Result<std::vector<TrashEntry>> ReadTrashEntries(db::Database& database, const std::vector<int64_t>& ids);

// Removes a batch for good in the caller's transaction: each item as
// DeleteItemRows does, and the trash rows of `stale` ids (items gone or live
// again) alone.
Status DeleteItemsRows(db::Connection& conn, const std::vector<RemovedItem>& items, const std::vector<int64_t>& stale);

}  // namespace mavlet::library
