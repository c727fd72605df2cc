// A media file's move to a new name, with its sidecars, that a crash cannot
// split into two items. The move is recorded in the database before the file
// moves; the new path is stored in the transaction that drops the record. A
// record left by a kill between the two tells the next start, before any
// scan, which name the file has, and the start finishes or forgets the move.
//
//   mediafile::MediaLock lock(id);
//   if (auto failed = mediafile::MoveMediaFile(db, {.mediaId = id, ...}, from, to)) ...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::mediafile {

struct PlannedMove {
    int64_t mediaId = 0;
    std::string oldStored, newStored;  // the row's path before and after
    // Set when the item is renamed too (a pattern rename): stored as its
    // original name, with the old one kept in the change log.
    std::optional<std::string> newOriginalName;
    bool touch = false;  // the move sets the item's change time
    // The caller's own statements that belong to the move (the chiffre
    // registry), run in the transaction that stores the new path. Not part
    // of the record: a move that the next start finishes goes without them.
    std::function<Status(db::Connection&)> alsoStore;
};

struct MoveFailure {
    bool atStore = false;  // the file moved, storing the path did not (it moved back)
    // A sidecar could not follow (its new name taken): the item keeps its
    // name and its sidecars; the error says which name.
    bool sidecarStuck = false;
    Error error;
};

// Records the move, renames `from` to `to` without ever replacing a file,
// moves the sidecars along and stores the new row values; when they cannot
// be stored, the files go back. A sidecar whose new name is taken stops the
// move before anything moves: the file would otherwise leave it behind and
// take the other file's under its new name. The caller holds the item's
// MediaLock.
std::optional<MoveFailure> MoveMediaFile(db::Database& database, const PlannedMove& move, const std::string& from,
                                         const std::string& to);

// Settles the moves a crash left recorded: one whose file lies under the new
// name (and no longer under the old) gets its row values stored and the rest
// of its sidecars moved, unless one of those sidecars cannot follow: then the
// file goes back to its old name, as the row has it. Any other record is
// dropped. Run at start-up before the first scan. Returns the moves finished.
int64_t FinishInterruptedMoves(db::Database& database, const std::vector<std::string>& roots);

}  // namespace mavlet::mediafile
