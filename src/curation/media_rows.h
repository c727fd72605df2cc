// Small look-ups of media rows and their linked names that several curation
// routes share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::curation {

// A live media item by its stored path.
struct StoredMedia {
    int64_t ID = 0;
    std::string Path;  // as stored
};

// Every live item; rows without an id or a path are passed over.
Result<std::vector<StoredMedia>> LiveMediaPaths(db::Database& database);
// The ids of every live item.
Result<std::vector<int64_t>> LiveMediaIDs(db::Database& database);
// How many items are live (not in the trash).
Result<int64_t> CountLiveMedia(db::Database& database);
// The stored path of a media row, live or trashed; nullopt when there is none.
Result<std::optional<std::string>> MediaPath(db::Database& database, int64_t mediaID);
// The stored path of a live media item; nullopt when there is none.
Result<std::optional<std::string>> LiveMediaPath(db::Database& database, int64_t mediaID);

struct MediaFileRow {
    std::string Path;  // as stored
    std::string MediaType;
};
// The stored path and type of a live media item; nullopt when there is none.
Result<std::optional<MediaFileRow>> LiveMediaFile(db::Database& database, int64_t mediaID);

// The names of the tags and persons linked to a media item, at most `limit`
// when given, in the order the database yields them.
Result<std::vector<std::string>> LinkedTagNames(db::Connection& conn, int64_t mediaID,
                                                std::optional<int> limit = std::nullopt);
Result<std::vector<std::string>> LinkedPersonNames(db::Connection& conn, int64_t mediaID,
                                                   std::optional<int> limit = std::nullopt);
Result<std::vector<std::string>> LinkedTagNames(db::Database& database, int64_t mediaID,
                                                std::optional<int> limit = std::nullopt);
Result<std::vector<std::string>> LinkedPersonNames(db::Database& database, int64_t mediaID,
                                                   std::optional<int> limit = std::nullopt);

// The names of all tags and of all persons.
Result<std::vector<std::string>> AllTagNames(db::Database& database);
Result<std::vector<std::string>> AllPersonNames(db::Database& database);
// The original name of a media row, live or trashed; nullopt when there is
// no row or the name is NULL.
Result<std::optional<std::string>> OriginalName(db::Database& database, int64_t mediaID);

}  // namespace mavlet::curation
