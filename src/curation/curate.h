// Automatic curation (the best items by a fixed score) and the library's
// counts at a glance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::curation {

struct CuratedItem {
    int64_t ID = 0;
    std::string Name;   // the original name
    std::string Title;  // "" when there is none
    std::string MediaType, Path;
    int64_t Rating = 0;
    bool Favorite = false;
    double QualityScore = 0;
    int64_t PlayCount = 0;
    int64_t PersonCount = 0;
    double Score = 0;
};

// Live items (of `ids`, when not empty) by descending score: rating x 20,
// 20 for a favourite, the quality score, plays x 2 and 10 with persons.
Result<std::vector<CuratedItem>> AutoCurate(db::Database& database, const std::vector<int64_t>& ids, int64_t limit);

struct TagCount {
    std::string Name;
    int64_t Count = 0;
};

// Live items unless said otherwise; a count that cannot be read is 0.
struct MediaStats {
    int64_t Total = 0, Photos = 0, Videos = 0, Audios = 0, Favorites = 0, Organized = 0, Rated = 0, Tagged = 0,
            WithPersons = 0;
    int64_t TotalTags = 0, TotalPersons = 0, TotalPennants = 0;  // all rows
    double AvgRating = 0;                                        // of the rated items
    std::vector<TagCount> TopTags;  // the most used on live items; empty when they cannot be read
};
MediaStats ReadMediaStats(db::Database& database, int64_t topTags);

}  // namespace mavlet::curation
