/*
 * Answers the statistics requests: library totals, a detailed view by tab, and the activity feed.
 * The figures come from library reads on h.db; the helpers only shape them, the tab helpers by
 * adding keys to an object the handler owns. Plain json sorts its keys by name while ordered_json
 * keeps the order of assignment, so the type chosen decides the order in the reply.
 */
#include "api/library/stats.h"

#include <string>
#include <vector>

#include "api/core/reply.h"
#include "library/stats.h"

namespace mavlet::api {
namespace {

// A list of {count, <key>} objects.
json countList(const std::vector<library::StatCount>& counts, const char* key) {
    // Made an array explicitly, because a default json value is null and an empty list would then
    // be sent as null instead of [].
    json list = json::array();
    // With key "format", an entry of Key "mp4" and Count 12 becomes {"count":12,"format":"mp4"}.
    // Entries keep the order the library returned, which the ranking relies on.
    for (const library::StatCount& c : counts) list.push_back(json{{key, c.Key}, {"count", c.Count}});
    return list;
}

json overview(db::Database& database) {
    const library::StatsOverview s = library::ReadStatsOverview(database);
    json o;
    o["total_videos"] = s.TotalVideos;
    o["total_photos"] = s.TotalPhotos;
    o["total_markers"] = s.TotalMarkers;
    o["total_persons"] = s.TotalPersons;
    o["total_duration"] = s.TotalDuration;
    o["total_size"] = s.TotalSize;
    o["curated_pct"] = s.CuratedPct;
    return o;
}

// Like the other tab helpers, writes beside the "overview" key already in out, so a tab must not
// use that name.
void addTagsTab(db::Database& database, json& out) {
    out["tag_usage"] = countList(library::TagUsage(database), "name");
    const library::UnlinkedMedia unlinked = library::CountUnlinkedMedia(database);
    out["no_tags"] = unlinked.NoTags;
    out["no_persons"] = unlinked.NoPersons;
}

void addFormatsTab(db::Database& database, json& out) {
    out["video_formats"] = countList(library::VideoFormats(database), "format");
    out["resolutions"] = countList(library::Resolutions(database), "resolution");
}

void addPersonsTab(db::Database& database, json& out) {
    out["person_ranking"] = countList(library::PersonRanking(database), "name");
}

void addPlaybackTab(db::Database& database, json& out) {
    out["most_watched"] = countList(library::MostWatched(database), "name");
    out["total_watch_time"] = library::TotalWatchTime(database);
    out["avg_duration"] = library::AverageVideoDuration(database);
}

void addTimelineTab(db::Database& database, json& out) {
    out["years"] = countList(library::YearCounts(database), "year");
}

ordered_json activityJSON(const library::Activity& a) {
    ordered_json j;
    j["id"] = a.ID;
    j["action"] = a.Action;
    j["object_type"] = a.ObjectType;
    // A missing id is sent as null and keeps its key. Both branches are wrapped in ordered_json
    // because the conditional operator needs one common type.
    j["object_id"] = a.ObjectID ? ordered_json(*a.ObjectID) : ordered_json(nullptr);
    j["details"] = a.Details ? ordered_json(*a.Details) : ordered_json(nullptr);
    j["timestamp"] = a.Timestamp;
    return j;
}

}  // namespace

void GetStats(Handler& h, http::Request&, http::ResponseWriter& w) {
    const library::LiveMediaSummary live = library::ReadLiveMediaSummary(*h.db);
    json out;
    out["total_media"] = live.Items;
    out["total_videos"] = live.Videos;
    out["total_photos"] = live.Photos;
    out["total_size"] = live.Size;
    writeJSON(w, out);
}

void GetDetailedStats(Handler& h, http::Request& req, http::ResponseWriter& w) {
    db::Database& database = *h.db;
    json out;
    out["overview"] = overview(database);
    // A tab that matches no name below is not an error: the reply then holds the overview alone.
    const std::string tab = req.query("tab");
    if (tab == "tags")
        addTagsTab(database, out);
    else if (tab == "formats")
        addFormatsTab(database, out);
    else if (tab == "persons")
        addPersonsTab(database, out);
    else if (tab == "playback")
        addPlaybackTab(database, out);
    else if (tab == "timeline")
        addTimelineTab(database, out);
    writeJSON(w, out);
}

void GetActivityFeed(Handler& h, http::Request& req, http::ResponseWriter& w) {
    // Checked before anything is read. Without consent the reply is a bare empty array, not the
    // object with activities and summary, so clients have to accept both shapes.
    if (!h.hasConsent("usage_stats")) return writeJSON(w, json::array());
    auto listed = library::ListActivity(*h.db, req.query("period"));
    if (!listed) return w.error(500, listed.error().message);
    ordered_json activities = ordered_json::array();
    for (const library::Activity& a : *listed) activities.push_back(activityJSON(a));
    // Keys ascending at both levels; the entries keep their record order.
    const library::ActivityToday today = library::CountActivityToday(*h.db);
    // ordered_json does not sort, so the ascending order rests on these assignments; a new key has
    // to be put in its alphabetical place.
    ordered_json summary;
    summary["faces"] = today.Faces;
    summary["rated"] = today.Rated;
    summary["tagged"] = today.Tagged;
    ordered_json out;
    out["activities"] = std::move(activities);
    out["summary"] = std::move(summary);
    writeJSON(w, out);
}

}  // namespace mavlet::api
