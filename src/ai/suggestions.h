// The AI's proposals under review: tag suggestions (with their tag and media
// details, counted by status, accepted or rejected one by one or all pending
// at once) and the scene-marker suggestions of a video. Accepting a tag links
// it to the media item; accepting a marker suggestion creates a time marker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::ai {

struct StoredTagSuggestion {
    int64_t ID = 0;
    int64_t MediaID = 0;
    int64_t TagID = 0;
    double Confidence = 0;
    std::string Source, Status, CreatedAt;
    std::string TagName;
    std::optional<std::string> TagColor;
    bool TagSolid = false;
    std::optional<std::string> TagTextColor;
    std::string MediaTitle;  // display title, else original name
    std::optional<std::string> ThumbPath;
};

// The suggestions of that status, most confident first.
Result<std::vector<StoredTagSuggestion>> ListTagSuggestions(db::Database& database, const std::string& status);

// The number of suggestions of that status.
Result<int64_t> CountTagSuggestions(db::Database& database, const std::string& status);

// Links the suggestion's tag to its item (an existing link stays) and marks
// it accepted, whatever its status was. False, writing nothing, when there is
// no such suggestion.
Result<bool> AcceptTagSuggestion(db::Connection& conn, int64_t id);
// Accepts every pending suggestion; the number accepted.
Result<int64_t> AcceptPendingTagSuggestions(db::Connection& conn);

// False when there is no such suggestion.
Result<bool> RejectTagSuggestion(db::Database& database, int64_t id);
// Rejects every pending suggestion; the number rejected.
Result<int64_t> RejectPendingTagSuggestions(db::Database& database);

struct StoredMarkerSuggestion {
    int64_t ID = 0;
    double Timestamp = 0;
    double Confidence = 0;
    std::string Source, Status, CreatedAt;
};

// Every suggestion of the item, whatever its status, in time order.
Result<std::vector<StoredMarkerSuggestion>> ListMarkerSuggestions(db::Database& database, int64_t mediaID);

// The marker label when the user gives none: "Scene @ %.0fs" with the time
// rounded to whole seconds, a tie to the even number (94.5 s gives 94).
std::string DefaultSceneLabel(double timestampSeconds);

// Creates the marker at the suggestion's time, labelled `label` (the default
// scene label when empty), and marks the suggestion accepted. One already
// accepted creates nothing more. False when there is no such suggestion.
Result<bool> AcceptMarkerSuggestion(db::Connection& conn, int64_t id, const std::string& label);

// False when there is no such suggestion.
Result<bool> RejectMarkerSuggestion(db::Database& database, int64_t id);

}  // namespace mavlet::ai
