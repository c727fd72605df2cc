/*
 * Reverts and re-applies logged edits of media rows. Undo takes the newest action_log row, applies
 * its opposite through revert, deletes the row and pushes the entry on the redo stack; Redo pops
 * that stack, applies the entry through reapply and logs it as a new row. The database part of
 * either step is one transaction, and the stack in memory is brought into line with its outcome
 * under the same lock.
 */
#include "curation/undo_journal.h"

#include <string_view>

#include "db/row_refusal.h"
#include "library/trash.h"

namespace mavlet::curation {
namespace {

// Runs one statement of a revert or re-apply; a row refusal passes.
template <typename... A>
Status apply(db::Connection& c, std::string_view sql, A&&... args) {
    auto r = c.Exec(sql, std::forward<A>(args)...);
    if (r || db::IsRowRefusal(r.error())) return OkStatus();
    return r.error();
}

// The column a flag or rating row changes; nullptr for the other actions.
const char* columnUpdate(std::string_view action) {
    if (action == "rating") return "UPDATE media SET rating = ? WHERE id = ?";
    if (action == "favorite") return "UPDATE media SET favorite = ? WHERE id = ?";
    if (action == "organized") return "UPDATE media SET organized = ? WHERE id = ?";
    return nullptr;
}

// Both statements take the media id first and the tag id second, so revert and reapply can swap
// one for the other with the same arguments.
constexpr const char* kLink = "INSERT OR IGNORE INTO media_tags (media_id, tag_id) VALUES (?, ?)";
constexpr const char* kUnlink = "DELETE FROM media_tags WHERE media_id = ? AND tag_id = ?";

// Which value matters depends on the action: a column update goes back to OldValue, add_tag keeps
// its tag id in NewValue and remove_tag in OldValue. For a rating changed from 3 to 5, revert
// binds 3 and reapply binds 5. A missing value or an unknown action writes nothing and counts as
// success, so the journal can move on.
Status revert(db::Connection& c, const JournalEntry& e) {
    const int64_t id = e.ObjectID;
    // Refused while an emptying removes the item's file (kRestoreRefused).
    if (e.Action == "trash") return library::RestoreFromTrash(c, id);
    if (const char* sql = columnUpdate(e.Action)) return e.OldValue ? apply(c, sql, *e.OldValue, id) : OkStatus();
    if (e.Action == "add_tag") return e.NewValue ? apply(c, kUnlink, id, *e.NewValue) : OkStatus();
    if (e.Action == "remove_tag") return e.OldValue ? apply(c, kLink, id, *e.OldValue) : OkStatus();
    return OkStatus();
}

Status reapply(db::Connection& c, const JournalEntry& e, const TrashStamp& stamp) {
    const int64_t id = e.ObjectID;
    if (e.Action == "trash") {
        if (Status st = apply(c, "UPDATE media SET deleted_at = ? WHERE id = ?", stamp.TrashedAt, id); !st) return st;
        // For a trashing OldValue holds the original path. Without it the item is still
        // soft-deleted, but no trash row is written.
        if (!e.OldValue) return OkStatus();
        return apply(c, "INSERT OR REPLACE INTO trash (media_id, original_path, auto_purge_at) VALUES (?, ?, ?)", id,
                     *e.OldValue, stamp.PurgeAt);
    }
    if (const char* sql = columnUpdate(e.Action)) return e.NewValue ? apply(c, sql, *e.NewValue, id) : OkStatus();
    if (e.Action == "add_tag") return e.NewValue ? apply(c, kLink, id, *e.NewValue) : OkStatus();
    if (e.Action == "remove_tag") return e.OldValue ? apply(c, kUnlink, id, *e.OldValue) : OkStatus();
    return OkStatus();
}

}  // namespace

Result<std::optional<JournalEntry>> UndoJournal::Undo(db::DBWriter& writer) {
    std::lock_guard lock(mu_);
    std::optional<JournalEntry> undone;
    bool itemGone = false;
    // The revert and the removal of its journal row commit together; the
    // entry reaches the redo stack only after that.
    Status st = writer.WriteTx([&](db::Connection& c) -> Status {
        undone.reset();
        itemGone = false;
        int64_t rowID = 0;
        Status read = c.Query(
            "SELECT id, action, object_type, object_id, old_value, new_value FROM action_log ORDER BY id DESC LIMIT 1",
            [&](const db::Row& r) {
                rowID = r.int64(0);
                undone = JournalEntry{r.text(1), r.text(2), r.int64(3), r.optText(4), r.optText(5)};
            });
        if (!read) return read;
        if (!undone) return OkStatus();
        auto exists = c.QueryInt("SELECT COUNT(*) FROM media WHERE id = ?", undone->ObjectID);
        if (!exists) return exists.error();
        // A missing item skips the revert but not the delete below. The body must still succeed
        // here, because returning an error would roll that delete back and leave the same row
        // blocking every later undo; the error is therefore raised after the commit.
        itemGone = exists->value_or(0) == 0;
        if (!itemGone) {
            if (Status st = revert(c, *undone); !st) return st;
        }
        auto removed = c.Exec("DELETE FROM action_log WHERE id = ?", rowID);
        return removed ? OkStatus() : Status(removed.error());
    });
    if (!st) return st.error();
    if (itemGone) return Error("media not found", kUndoItemGone);
    // An empty journal leaves undone unset, so nothing is pushed and nullopt is returned.
    if (undone) redo_.push_back(*undone);
    return undone;
}

Result<std::optional<JournalEntry>> UndoJournal::Redo(db::DBWriter& writer, const TrashStamp& stamp) {
    std::lock_guard lock(mu_);
    if (redo_.empty()) return std::optional<JournalEntry>();
    // The entry leaves the stack before the write and is put back on failure, so it keeps its
    // place as the next one to redo.
    JournalEntry entry = std::move(redo_.back());
    redo_.pop_back();
    Status st = writer.WriteTx([&](db::Connection& c) -> Status {
        if (Status st = reapply(c, entry, stamp); !st) return st;
        // The row is inserted without its former id, and a later Undo can then find the redone
        // step in the journal again.
        auto logged = c.Exec(
            "INSERT INTO action_log (action, object_type, object_id, old_value, new_value) VALUES (?, ?, ?, ?, ?)",
            entry.Action, entry.ObjectType, entry.ObjectID, entry.OldValue, entry.NewValue);
        return logged ? OkStatus() : Status(logged.error());
    });
    if (!st) {
        redo_.push_back(std::move(entry));  // nothing changed: it stays to be redone
        return st.error();
    }
    return std::optional<JournalEntry>(std::move(entry));
}

std::vector<JournalEntry> UndoJournal::RedoEntries() const {
    std::lock_guard lock(mu_);
    return redo_;
}

}  // namespace mavlet::curation
