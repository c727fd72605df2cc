// The trash's rows: moving items to it and back, its listing, the two
// automatic purges and the removal of items for good. A purged row's path
// goes to ignored_paths in the same transaction, since its file stays on disk
// and the next scan would import it again.
#pragma once

#include <cerrno>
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
// row are skipped. No undo record: the bulk move has none. `bulkMark` is the
// bulk batch's mark beside the trash time (see bulk.h).
Status MoveManyToTrash(db::Connection& conn, const std::vector<int64_t>& ids, const TrashStamp& stamp,
                       std::optional<int64_t> bulkMark = std::nullopt);

// The code of the error that refuses a restore: the item's file is gone, or
// an emptying of the trash is removing it. Outside SQLite's codes, which a
// database failure of the same restore carries.
constexpr int kRestoreRefused = EALREADY;

// Refuses (kRestoreRefused, naming the file) when an emptying of the trash
// is removing one of the items of `ids` (a JSON array of media ids): none of
// them may come back to the library then.
Status RefuseItemsBeingEmptied(db::Connection& conn, const std::string& ids);

// Back to the library in the caller's transaction: the trash time cleared and
// the trash row gone together (a live item keeping its trash row would lose
// its file at the next emptying). Any id is accepted; an item whose file an
// emptying is removing is refused (kRestoreRefused), and then nothing changes.
// `bulkMark` as for MoveManyToTrash.
Status RestoreFromTrash(db::Connection& conn, int64_t id);
Status RestoreManyFromTrash(db::Connection& conn, const std::vector<int64_t>& ids,
                            std::optional<int64_t> bulkMark = std::nullopt);

// The media files of the listed trashed items that are gone for certain
// (pathutil::MediaFileGone), as absolute paths in the order given: such an
// item is not restored.
Result<std::vector<std::string>> MissingTrashedFiles(db::Database& database, const std::vector<int64_t>& ids,
                                                     const std::vector<std::string>& roots);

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
    // The emptying: in the trash, but left alone, since a kept batch of a bulk
    // edit names it (its put-back may bring the item back).
    bool Held = false;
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

// Removes a media file for good: overwritten first where that is safe
// (pathutil::SecureDelete), else unlinked; only under the media roots, and a
// link goes as a link. A file already gone counts as removed, unless a media
// root it may lie under is offline (pathutil::OfflineRoot): it is not
// reached then, and the error says so.
Status RemoveMediaFile(const std::string& stored, const std::vector<std::string>& roots);
// The thumbnail of an item that goes for good; a failure is ignored.
void RemoveThumbnail(const std::string& dataDir, int64_t id);
// The files of a batch of an emptying: the media files (unless kept)
// overwritten together and then removed, then the thumbnails of the items
// whose file went. One status per entry, in their order; a file not reached
// because its root is offline fails, as for RemoveMediaFile.
std::vector<Status> RemoveTrashedFiles(const std::vector<TrashEntry>& entries, bool keepFiles,
                                       const std::vector<std::string>& roots, const std::string& dataDir);

// How an emptying treats each trashed item's files, and where it reports.
struct EmptyTrashRun {
    bool KeepFiles = false;  // the media files stay on disk (their paths are then ignored)
    // Removes the files of a batch's trashed items (each one's media file
    // unless kept, its thumbnail), one status per entry in their order. A
    // failure keeps that item in the trash.
    std::function<std::vector<Status>(const std::vector<TrashEntry>&)> RemoveFiles;
    // After each batch: how many of the ids have been dealt with.
    std::function<void(int64_t done)> Progress;
    // Asked before each batch; the items not reached stay in the trash.
    std::stop_token Stop;
};
struct EmptyOutcome {
    int64_t Deleted = 0, Failed = 0;
    bool Stopped = false;  // the stop came before the last batch
};
// Removes the trashed items of `ids` for good, kEmptyBatch at a time: each
// batch's items recorded as being emptied, their files removed, then their
// rows in one write transaction, of those still in the trash only. Trash rows
// of items gone or live again are dropped and count as neither; items a bulk
// edit holds (TrashEntry::Held) stay as they are and count as neither.
EmptyOutcome EmptyTrash(db::DBWriter& writer, const std::vector<int64_t>& ids, const EmptyTrashRun& run);

// Finishes the batches of an emptying that a kill cut short between their
// files and their rows, before anything else reads the trash: the items
// recorded as being emptied lose their files (again) and their rows; the
// record of an item that is live is dropped, the item left as it is. The
// number of items removed.
int64_t FinishInterruptedEmptying(db::Database& database, const std::vector<std::string>& roots,
                                  const std::string& dataDir);

}  // namespace mavlet::library
