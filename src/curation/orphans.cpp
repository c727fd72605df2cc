/*
 * Moves a batch of media rows to the trash inside one write transaction, with a savepoint around
 * each item. When an item's soft delete or trash row fails, its own writes are rolled back and the
 * loop goes on. An error from a savepoint statement or from the audit insert is returned from the
 * transaction body and fails the whole batch.
 */
#include "curation/orphans.h"

#include <optional>

#include "applog/applog.h"
#include "audit/audit.h"
#include "platform/text.h"

namespace mavlet::curation {
namespace {

// One orphan to the trash in a savepoint of its own. False when it stays.
Result<bool> trashOne(db::Connection& c, const StoredMedia& o, const std::string& deletedAt,
                      const std::string& purgeAt) {
    if (Status begun = c.ExecScript("SAVEPOINT orphan"); !begun) return begun.error();
    std::optional<std::string> failed;
    if (auto up = c.Exec("UPDATE media SET deleted_at = ? WHERE id = ?", deletedAt, o.ID); !up) {
        failed = strprintf("soft-delete %lld: %s", static_cast<long long>(o.ID), up.error().message.c_str());
    } else if (auto trash =
                   c.Exec("INSERT OR REPLACE INTO trash (media_id, original_path, auto_purge_at) VALUES (?, ?, ?)",
                          o.ID, o.Path, purgeAt);
               !trash) {
        failed = strprintf("trash insert %lld: %s", static_cast<long long>(o.ID), trash.error().message.c_str());
    }
    if (failed) {
        LOGF("scanOrphans: %s", failed->c_str());
        // ROLLBACK TO undoes the item's writes but leaves the savepoint open, so the RELEASE below
        // has to run on this path too; otherwise each failed item would nest the next savepoint
        // one deeper.
        if (Status undone = c.ExecScript("ROLLBACK TO orphan"); !undone) return undone.error();
    }
    if (Status released = c.ExecScript("RELEASE orphan"); !released) return released.error();
    return !failed;
}

}  // namespace

Result<int64_t> TrashOrphans(db::DBWriter& writer, const std::vector<StoredMedia>& orphans, int64_t scanned,
                             const std::string& deletedAt, const std::string& purgeAt) {
    int64_t moved = 0;
    Status st = writer.WriteTx([&](db::Connection& c) -> Status {
        moved = 0;
        for (const auto& o : orphans) {
            auto trashed = trashOne(c, o, deletedAt, purgeAt);
            // An error means that a savepoint statement failed and ends the batch, while a plain
            // false is one item that stayed live.
            if (!trashed) return trashed.error();
            if (*trashed) ++moved;
        }
        return audit::InsertUnchained(c, "orphan_cleanup", "media", std::nullopt,
                                      strprintf("soft-deleted=%lld scanned=%lld", static_cast<long long>(moved),
                                                static_cast<long long>(scanned)));
    });
    if (!st) return st.error();
    return moved;
}

}  // namespace mavlet::curation
