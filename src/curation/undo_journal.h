// The undo journal: undo reverts the newest action_log row and removes it;
// redo applies an undone row again and journals it anew.
#pragma once

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/writer.h"
#include "platform/result.h"

namespace mavlet::curation {

// One journal row as undo and redo read it.
struct JournalEntry {
    std::string Action;
    std::string ObjectType;
    int64_t ObjectID = 0;
    std::optional<std::string> OldValue;
    std::optional<std::string> NewValue;
};

// The times a re-applied trashing stores: it counts as a fresh one.
struct TrashStamp {
    std::string TrashedAt;
    std::string PurgeAt;
};

// Undo and redo over the action_log with the redo stack (newest last): Undo
// pushes, Redo pops. Both run under one lock, so one journal row is never
// undone twice. The stack lives as long as its owner and is never cleared by
// new edits.
//
// A statement of a revert or re-apply that the database refuses by its own
// constraint (a tag deleted since) changes nothing and is passed over, so
// one such row never blocks the journal; any other failure undoes the step
// and is returned, leaving journal and stack as they were. That includes
// the undo of a trashing while an emptying of the trash removes the item's
// file (library::kRestoreRefused): the entry stays to be undone.
//
// The code of the error an undo ends with when the item of the newest entry
// no longer exists: that entry can never be undone, so it leaves the journal
// (and reaches no redo stack), and the next undo goes on with the one before.
constexpr int kUndoItemGone = EIDRM;  // outside SQLite's codes

class UndoJournal {
public:
    // Reverts the newest journal row and removes it, in one transaction; the
    // entry undone, nullopt when the journal is empty.
    Result<std::optional<JournalEntry>> Undo(db::DBWriter& writer);
    // Applies the last undone entry again and journals it; the entry redone,
    // nullopt when nothing was undone.
    Result<std::optional<JournalEntry>> Redo(db::DBWriter& writer, const TrashStamp& stamp);

    // A copy of the redo stack, newest last.
    std::vector<JournalEntry> RedoEntries() const;

private:
    mutable std::mutex mu_;
    std::vector<JournalEntry> redo_;
};

}  // namespace mavlet::curation
