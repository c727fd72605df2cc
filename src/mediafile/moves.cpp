#include "mediafile/moves.h"

#include "applog/applog.h"
#include "db/writer.h"
#include "mediafile/sidecars.h"
#include "pathutil/pathutil.h"
#include "platform/crash_point.h"
#include "platform/files.h"

namespace mavlet::mediafile {
namespace {

Status record(db::Database& database, const PlannedMove& move) {
    auto r = database.Writer().Exec(
        "INSERT OR REPLACE INTO pending_renames (media_id, old_path, new_path, new_original_name, touch) "
        "VALUES (?, ?, ?, ?, ?)",
        move.mediaId, move.oldStored, move.newStored, move.newOriginalName, move.touch);
    return r ? OkStatus() : Status(r.error());
}

Status forget(db::Connection& conn, int64_t mediaId) {
    auto r = conn.Exec("DELETE FROM pending_renames WHERE media_id = ?", mediaId);
    return r ? OkStatus() : Status(r.error());
}

// For a record whose file did not move: one that stays is dropped by the next
// start, which finds the file under its old name.
void forget(db::Database& database, int64_t mediaId) {
    (void)database.Writer().Exec("DELETE FROM pending_renames WHERE media_id = ?", mediaId);
}

// The row's new values and the end of the record, all or nothing. A
// statement that changes no row is a failure: the file would be lost to the
// library.
Status store(db::Database& database, const PlannedMove& move) {
    return database.Writer().WriteTx([&](db::Connection& c) -> Status {
        auto oldName = c.QueryText("SELECT original_name FROM media WHERE id = ?", move.mediaId);
        if (!oldName) return oldName.error();
        auto up = c.Exec(
            "UPDATE media SET path = ?, original_name = COALESCE(?, original_name), "
            "updated_at = CASE WHEN ? THEN strftime('%Y-%m-%dT%H:%M:%SZ','now') ELSE updated_at END WHERE id = ?",
            move.newStored, move.newOriginalName, move.touch, move.mediaId);
        if (!up) return up.error();
        if (up->changes == 0) return Error("media row changed no row");
        if (move.newOriginalName) {
            auto log = c.Exec(
                "INSERT INTO metadata_changelog (media_id, field_name, old_value, new_value, changed_by) "
                "VALUES (?, 'original_name', ?, ?, 'batch_rename')",
                move.mediaId, oldName->value_or(""), *move.newOriginalName);
            if (!log) return log.error();
        }
        if (move.alsoStore) {
            if (Status also = move.alsoStore(c); !also) return also;
        }
        return forget(c, move.mediaId);
    });
}

}  // namespace

std::optional<MoveFailure> MoveMediaFile(db::Database& database, const PlannedMove& move, const std::string& from,
                                         const std::string& to) {
    if (auto taken = SidecarNameTaken(from, to)) return MoveFailure{.sidecarStuck = true, .error = taken->error};
    if (Status recorded = record(database, move); !recorded) return MoveFailure{.error = recorded.error()};
    if (Status moved = platform::RenameNoReplace(from, to); !moved) {
        forget(database, move.mediaId);
        return MoveFailure{.error = moved.error()};
    }
    platform::CrashPoint("media-move:renamed");
    std::vector<StuckSidecar> stuck;
    const auto sidecars = MoveSidecars(from, to, kSidecarExtensions, stuck);
    // A name taken since the check (or a sidecar that cannot be renamed):
    // the item goes back whole. Should the file itself not go back, it keeps
    // the new name and the sidecars that followed, as the row will say.
    if (!stuck.empty()) {
        Status back = platform::RenameNoReplace(to, from);
        if (back) {
            MoveBack(sidecars);
            forget(database, move.mediaId);
            return MoveFailure{.sidecarStuck = true, .error = stuck.front().error};
        }
        LOGF("WARNING: media %lld stays at %s without its sidecar %s: %s", static_cast<long long>(move.mediaId),
             to.c_str(), stuck.front().path.c_str(), back.error().message.c_str());
    }
    platform::CrashPoint("media-move:sidecars-moved");
    if (Status stored = store(database, move); !stored) {
        MoveBack(sidecars);
        if (Status back = platform::RenameNoReplace(to, from); !back) {
            // The record stays: the next start finds the file under its new
            // name and stores that path.
            LOGF("WARNING: media %lld stays at %s until the next start: %s", static_cast<long long>(move.mediaId),
                 to.c_str(), back.error().message.c_str());
            return MoveFailure{.atStore = true, .error = stored.error()};
        }
        forget(database, move.mediaId);
        return MoveFailure{.atStore = true, .error = stored.error()};
    }
    return std::nullopt;
}

int64_t FinishInterruptedMoves(db::Database& database, const std::vector<std::string>& roots) {
    struct Recorded {
        PlannedMove move;
        std::string rowPath;
    };
    std::vector<Recorded> recorded;
    Status listed = database.Query(
        "SELECT p.media_id, p.old_path, p.new_path, p.new_original_name, p.touch, m.path "
        "FROM pending_renames p JOIN media m ON m.id = p.media_id",
        [&](const db::Row& r) {
            recorded.push_back({{r.int64(0), r.text(1), r.text(2), r.optText(3), r.int64(4) != 0}, r.text(5)});
        });
    if (!listed) {
        LOGF("WARNING: interrupted renames not checked: %s", listed.error().message.c_str());
        return 0;
    }
    int64_t finished = 0;
    for (const auto& [move, rowPath] : recorded) {
        const std::string from = pathutil::ToAbsolute(move.oldStored, roots);
        const std::string to = pathutil::ToAbsolute(move.newStored, roots);
        const bool atOld = platform::PathExists(from), atNew = platform::IsRegularFile(to);
        // Neither name exists while the root is offline: decided at a later start.
        if (rowPath == move.oldStored && !atOld && !atNew) continue;
        // Only a file that moved while the row never learnt it needs the move finished.
        if (rowPath != move.oldStored || atOld) {
            forget(database, move.mediaId);
            continue;
        }
        // The file has the new name but the row the old: a sidecar that
        // cannot follow sends the file back to the name the row knows.
        if (auto taken = SidecarNameTaken(from, to)) {
            if (Status back = platform::RenameNoReplace(to, from); back) {
                LOGF("WARNING: interrupted rename of media %lld undone: its sidecar %s cannot follow (%s)",
                     static_cast<long long>(move.mediaId), taken->path.c_str(), taken->error.message.c_str());
                forget(database, move.mediaId);
                continue;
            }
            LOGF("WARNING: media %lld stays at %s without its sidecar %s", static_cast<long long>(move.mediaId),
                 to.c_str(), taken->path.c_str());
        }
        if (Status st = store(database, move); !st) {
            // Kept for the next start: forgetting it would split the item.
            LOGF("WARNING: interrupted rename of media %lld not finished: %s", static_cast<long long>(move.mediaId),
                 st.error().message.c_str());
            continue;
        }
        (void)MoveSidecars(from, to);  // a sidecar that cannot follow stays by the old name, as on every move
        ++finished;
    }
    // Records whose item is gone altogether; one that stays is harmless and
    // meets this statement again at the next start.
    (void)database.Writer().Exec("DELETE FROM pending_renames WHERE media_id NOT IN (SELECT id FROM media)");
    if (finished > 0) LOGF("Finished %lld interrupted renames", static_cast<long long>(finished));
    return finished;
}

}  // namespace mavlet::mediafile
