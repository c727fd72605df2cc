// The library's statistics and the activity feed: counts, sums and short
// ranked lists over the media and their links.
//
// The statistics never fail: a read that fails gives 0, and a list whose read
// fails holds the rows read so far. Only the activity list reports a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::library {

// The live media by type, read in one pass and kept with the connection
// until a write changes an item's type, organised flag, size, duration or
// trash state, or adds or removes an item.
struct LiveMediaSummary {
    int64_t Items = 0, Videos = 0, Photos = 0, Organized = 0, Size = 0;
    double Duration = 0;
};
LiveMediaSummary ReadLiveMediaSummary(db::Database& database);

// The overview shown above every tab of the statistics page.
struct StatsOverview {
    int64_t TotalVideos = 0, TotalPhotos = 0, TotalMarkers = 0, TotalPersons = 0;
    double TotalDuration = 0;
    int64_t TotalSize = 0;
    int64_t CuratedPct = 0;  // organised live media in percent of videos and photos, rounded down
};
StatsOverview ReadStatsOverview(db::Database& database);

// One entry of a ranked list: a name, format, resolution or year and its count.
struct StatCount {
    std::string Key;
    int64_t Count = 0;
};

// The 20 most used tags (links to trashed media count).
std::vector<StatCount> TagUsage(db::Database& database);
// Live media without any tag and without any person.
struct UnlinkedMedia {
    int64_t NoTags = 0, NoPersons = 0;
};
UnlinkedMedia CountUnlinkedMedia(db::Database& database);
// The 10 commonest containers of live videos and resolutions of live media;
// equal counts in name order.
std::vector<StatCount> VideoFormats(db::Database& database);
std::vector<StatCount> Resolutions(db::Database& database);
// The 20 persons with the most media (links to trashed media count).
std::vector<StatCount> PersonRanking(db::Database& database);
// The 10 most played live items by original name.
std::vector<StatCount> MostWatched(db::Database& database);
// Seconds watched over all media, trashed ones included.
int64_t TotalWatchTime(db::Database& database);
// The mean duration of the live videos in seconds.
double AverageVideoDuration(db::Database& database);
// Live media by the year they were created, years ascending.
std::vector<StatCount> YearCounts(db::Database& database);

// ---- activity feed ----
struct Activity {
    int64_t ID = 0;
    std::string Action;
    std::string ObjectType;
    std::optional<int64_t> ObjectID;
    std::optional<std::string> Details;
    std::string Timestamp;
};
// The newest 100 entries since the start of the period: "week" the last seven
// days, "month" the last thirty, anything else today (UTC dates).
Result<std::vector<Activity>> ListActivity(db::Database& database, std::string_view period);
// Today's entries of the face scan, ratings and tagging.
struct ActivityToday {
    int64_t Faces = 0, Rated = 0, Tagged = 0;
};
ActivityToday CountActivityToday(db::Database& database);

}  // namespace mavlet::library
