// The trash's rows: moving items to it and back, its listing, the two
// automatic purges and the removal of items for good. A purged row's path
// goes to ignored_paths in the same transaction, since its file stays on disk
// and the next scan would import it again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/writer.h"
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

// When an item went to the trash and when its purge is due, in the stored
// UTC form ("...T...Z").
struct TrashStamp {
    std::string TrashedAt, PurgeAt;
};

// Moves one item to the trash in the caller's transaction: its trash time,
// its trash row (replacing an earlier one) holding `storedPath`, and the undo
// record (action_log "trash" with the stored path as the old value).
Status MoveToTrash(db::Connection& conn, int64_t id, const std::string& storedPath, const TrashStamp& stamp);

// Moves the listed items to the trash in the caller's transaction, in the
// order given, each with its trash time and trash row; ids without a media
// row are skipped. No undo record: the bulk move has none.
Status MoveManyToTrash(db::Connection& conn, const std::vector<int64_t>& ids, const TrashStamp& stamp);

// Back to the library in the caller's transaction: the trash time cleared and
// the trash row gone together (a live item keeping its trash row would lose
// its file at the next emptying). Any id is accepted.
Status RestoreFromTrash(db::Connection& conn, int64_t id);

// One element of the trash listing. Trash rows whose item has no file size
// or no purge time are not listed.
struct TrashListing {
    int64_t ID = 0;
    std::string Chiffre, OriginalName;
    std::optional<std::string> DisplayTitle;
    std::string MediaType, Path;
    int64_t FileSize = 0;
    std::optional<std::string> ThumbPath;
    std::string DeletedAt, AutoPurgeAt, OriginalPath;
};
// The trashed items, the newest trashing first.
Result<std::vector<TrashListing>> ListTrashItems(db::Database& database);

// The media ids of every trash row, in the table's order.
Result<std::vector<int64_t>> TrashedIDs(db::Database& database);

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
// One item's entry; none without a media row.
Result<std::optional<TrashEntry>> ReadTrashEntry(db::Database& database, int64_t id);

// Removes a batch for good in the caller's transaction, as DeleteItemRows
// does for each item, by one statement per table for the whole batch; and
// the trash rows of `stale` ids (items gone or live again) alone. The
// ignored path of a kept file is the item's stored path.
Status DeleteItemsRows(db::Connection& conn, const std::vector<RemovedItem>& items, const std::vector<int64_t>& stale);

// How an emptying treats each trashed item's files, and where it reports.
struct EmptyTrashRun {
    bool KeepFiles = false;  // the media files stay on disk (their paths are then ignored)
    // Removes the files of a batch's trashed items (each one's media file
    // unless kept, its thumbnail), one status per entry in their order. A
    // failure keeps that item in the trash.
    std::function<std::vector<Status>(const std::vector<TrashEntry>&)> RemoveFiles;
    // After each batch: how many of the ids have been dealt with.
    std::function<void(int64_t done)> Progress;
};
struct EmptyOutcome {
    int64_t Deleted = 0, Failed = 0;
};
// Removes the trashed items of `ids` for good, kEmptyBatch at a time: each
// batch's files, then its rows in one write transaction. Trash rows of items
// gone or live again are dropped and count as neither.
EmptyOutcome EmptyTrash(db::Database& database, db::DBWriter& writer, const std::vector<int64_t>& ids,
                        const EmptyTrashRun& run);

}  // namespace mavlet::library
