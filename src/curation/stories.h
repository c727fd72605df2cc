// Stories: small themed selections of the library made on request (this
// day in earlier years, recent highlights, a person or a tag of late).
#pragma once

#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"

namespace mavlet::curation {

struct Story {
    std::string Type, Title, Subtitle, Icon;
    std::vector<int64_t> MediaIDs;
};

// The story types listed in the setting's comma-separated value, trimmed.
std::set<std::string> DisabledStoryTypes(std::string_view settingValue);

// The stories of the moment `now` (local time) in their fixed order:
// on_this_day, recent_highlights, person_spotlight, tag_cluster; a type that
// is disabled, has too few items or cannot be read is left out.
std::vector<Story> MakeStories(db::Database& database, const std::tm& now, const std::set<std::string>& disabled);

struct StoryMedia {
    int64_t ID = 0;
    std::string ThumbPath;  // "" for a missing row, no thumbnail, or a failed look-up
};
// One entry per id, in the order given.
std::vector<StoryMedia> StoryThumbs(db::Database& database, const std::vector<int64_t>& ids);

}  // namespace mavlet::curation
