// The media roots table (media_paths) with the live items under each root,
// and the move of stored paths from one folder prefix to another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/writer.h"
#include "platform/result.h"

namespace mavlet::library {

// One row of media_paths with its live items: each live item counts once,
// under the longest root that holds its file.
struct MediaRoot {
    int64_t ID = 0;
    std::string Path;
    bool Active = false, Online = false, Recursive = false, WatchMode = false;
    std::optional<std::string> LastScanAt;
    int64_t MediaCount = 0;
    int64_t TotalSize = 0;
};
// Every root in path order. A relative stored path is resolved over the
// `configured` roots before it is matched.
Result<std::vector<MediaRoot>> ListMediaRoots(db::Database& database, const std::vector<std::string>& configured);

// The live items under each of the `configured` roots, in their order,
// counted as ListMediaRoots counts them.
Result<std::vector<int64_t>> CountUnderRoots(db::Database& database, const std::vector<std::string>& configured);

// The root's id, and whether this call added its row (false: it was there).
struct AddedRoot {
    int64_t ID = 0;
    bool Added = false;
};
Result<AddedRoot> AddMediaRoot(db::DBWriter& writer, const std::string& path);
// The stored path of root `id`; nullopt when there is no such row.
Result<std::optional<std::string>> MediaRootPath(db::Database& database, int64_t id);
Status DeleteMediaRoot(db::DBWriter& writer, int64_t id);

// Stored paths that begin with `oldPrefix` (compared as plain, case-sensitive
// text) begin with `newPrefix` instead: the live media rows and the trash
// rows' original paths, in one transaction.
struct MovedPaths {
    int64_t Media = 0, Trash = 0;
};
Result<MovedPaths> MovePathPrefix(db::DBWriter& writer, const std::string& oldPrefix, const std::string& newPrefix);

}  // namespace mavlet::library
