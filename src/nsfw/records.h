// The stored side of content classification: the score and time per media
// item with the tag suggestions it leaves, the items still to classify, and
// a person's media filtered and counted by score.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::nsfw {

// Stores the overall score and the time, and one pending suggestion (source
// "nsfw") per tag name, the tag made when missing. An item that carries the
// tag already gets none; an existing suggestion of the pair stays as it is.
Status StoreClassification(db::Connection& conn, int64_t mediaID, double overall, const std::vector<std::string>& tags);

// The ids of unclassified live items that have a thumbnail, in id order.
Result<std::vector<int64_t>> UnclassifiedIDs(db::Database& database);

// The item's thumbnail name, trashed items included; nullopt when there is
// no row or no thumbnail.
Result<std::optional<std::string>> ThumbnailOf(db::Database& database, int64_t mediaID);

struct PhotoCounts {
    int64_t Total = 0;       // live photos
    int64_t Classified = 0;  // of them with a score
};
Result<PhotoCounts> CountClassifiedPhotos(db::Database& database);

// A score from this value up counts as explicit; unclassified items count as safe.
inline constexpr double kExplicitFrom = 0.6;

struct PersonMediaItem {
    int64_t ID = 0;
    std::string Name;  // display title, else original name, else ""
    std::string Type;
    std::string ThumbPath;  // "" when none
    double Score = 0;       // 0 when unclassified
};
struct PersonMedia {
    std::vector<PersonMediaItem> Items;
    int64_t All = 0;       // every live item of the person
    int64_t Explicit = 0;  // of them from kExplicitFrom up
};
// The person's live items. Mode "sfw": safe ones, newest first; "nsfw":
// explicit ones, highest score first; any other: all, newest first. The
// counts hold whatever the mode.
Result<PersonMedia> PersonMediaByScore(db::Database& database, int64_t personID, const std::string& mode);

}  // namespace mavlet::nsfw
