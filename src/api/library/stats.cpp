#include "api/library/stats.h"

#include <string>
#include <string_view>

#include "api/core/reply.h"

namespace mavlet::api {
namespace {

// The statistics never fail: a query that fails reads as 0.
int64_t countOf(db::Database& database, std::string_view sql) {
    auto v = database.QueryInt(sql);
    return v && *v ? **v : 0;
}

double realOf(db::Database& database, std::string_view sql) {
    double out = 0;
    // A read only; as countOf, a failure reads as 0.
    (void)database.Query(sql, [&](const db::Row& r) {
        out = r.real(0);
        return false;
    });
    return out;
}

// A list of {count, <key>} objects; a failed query leaves it as read so far.
json countList(db::Database& database, std::string_view sql, const char* key) {
    json list = json::array();
    // A read only, never failing the statistics (see countOf).
    (void)database.Query(sql, [&](const db::Row& r) {
        list.push_back(json{{key, r.text(0)}, {"count", r.int64(1)}});
    });
    return list;
}

constexpr std::string_view kLiveCount = "SELECT COUNT(*) FROM media WHERE deleted_at IS NULL";
constexpr std::string_view kVideoCount = "SELECT COUNT(*) FROM media WHERE media_type='video' AND deleted_at IS NULL";
constexpr std::string_view kPhotoCount = "SELECT COUNT(*) FROM media WHERE media_type='photo' AND deleted_at IS NULL";
constexpr std::string_view kTotalSize = "SELECT COALESCE(SUM(file_size),0) FROM media WHERE deleted_at IS NULL";

json overview(db::Database& database) {
    const int64_t videos = countOf(database, kVideoCount);
    const int64_t photos = countOf(database, kPhotoCount);
    const int64_t curated = countOf(database, "SELECT COUNT(*) FROM media WHERE organized=1 AND deleted_at IS NULL");
    json o;
    o["total_videos"] = videos;
    o["total_photos"] = photos;
    o["total_markers"] = countOf(database, "SELECT COUNT(*) FROM markers");
    o["total_persons"] = countOf(database, "SELECT COUNT(*) FROM persons");
    o["total_duration"] =
        realOf(database, "SELECT COALESCE(SUM(duration_seconds),0) FROM media WHERE deleted_at IS NULL");
    o["total_size"] = countOf(database, kTotalSize);
    o["curated_pct"] = videos + photos > 0 ? curated * 100 / (videos + photos) : 0;
    return o;
}

void addTagsTab(db::Database& database, json& out) {
    out["tag_usage"] = countList(database,
                                 "SELECT t.name, COUNT(mt.media_id) as cnt FROM tags t "
                                 "LEFT JOIN media_tags mt ON mt.tag_id = t.id GROUP BY t.id ORDER BY cnt DESC LIMIT 20",
                                 "name");
    out["no_tags"] = countOf(database,
                             "SELECT COUNT(*) FROM media WHERE deleted_at IS NULL "
                             "AND id NOT IN (SELECT DISTINCT media_id FROM media_tags)");
    out["no_persons"] = countOf(database,
                                "SELECT COUNT(*) FROM media WHERE deleted_at IS NULL "
                                "AND id NOT IN (SELECT DISTINCT media_id FROM media_persons)");
}

void addFormatsTab(db::Database& database, json& out) {
    out["video_formats"] = countList(database,
                                     "SELECT container, COUNT(*) as cnt FROM media WHERE media_type='video' "
                                     "AND deleted_at IS NULL AND container IS NOT NULL "
                                     "GROUP BY container ORDER BY cnt DESC LIMIT 10",
                                     "format");
    out["resolutions"] = countList(database,
                                   "SELECT resolution, COUNT(*) as cnt FROM media WHERE resolution IS NOT NULL "
                                   "AND deleted_at IS NULL GROUP BY resolution ORDER BY cnt DESC LIMIT 10",
                                   "resolution");
}

void addPersonsTab(db::Database& database, json& out) {
    out["person_ranking"] = countList(database,
                                      "SELECT p.name, COUNT(DISTINCT mp.media_id) as cnt FROM persons p "
                                      "LEFT JOIN media_persons mp ON mp.person_id = p.id "
                                      "GROUP BY p.id ORDER BY cnt DESC LIMIT 20",
                                      "name");
}

void addPlaybackTab(db::Database& database, json& out) {
    out["most_watched"] = countList(database,
                                    "SELECT original_name, play_count FROM media WHERE play_count > 0 "
                                    "AND deleted_at IS NULL ORDER BY play_count DESC LIMIT 10",
                                    "name");
    // Trashed media count too: the time was spent watching them all the same.
    out["total_watch_time"] = countOf(database, "SELECT COALESCE(SUM(total_watch_time),0) FROM media");
    out["avg_duration"] = realOf(database,
                                 "SELECT COALESCE(AVG(duration_seconds),0) FROM media "
                                 "WHERE media_type='video' AND deleted_at IS NULL");
}

void addTimelineTab(db::Database& database, json& out) {
    out["years"] = countList(database,
                             "SELECT substr(date_created,1,4) as year, COUNT(*) as cnt FROM media "
                             "WHERE date_created IS NOT NULL AND deleted_at IS NULL GROUP BY year ORDER BY year",
                             "year");
}

// The period condition of the feed; the dates are UTC, as the stored times.
std::string_view periodCondition(std::string_view period) {
    if (period == "week") return " WHERE timestamp >= date('now', '-7 days')";
    if (period == "month") return " WHERE timestamp >= date('now', '-30 days')";
    return " WHERE timestamp >= date('now')";
}

int64_t todayCount(db::Database& database, std::string_view action) {
    auto v = database.QueryInt("SELECT COUNT(*) FROM activity_log WHERE timestamp >= date('now') AND action = ?", action);
    return v && *v ? **v : 0;
}

}  // namespace

void GetStats(Handler& h, http::Request&, http::ResponseWriter& w) {
    db::Database& database = *h.db;
    json out;
    out["total_media"] = countOf(database, kLiveCount);
    out["total_videos"] = countOf(database, kVideoCount);
    out["total_photos"] = countOf(database, kPhotoCount);
    out["total_size"] = countOf(database, kTotalSize);
    writeJSON(w, out);
}

void GetDetailedStats(Handler& h, http::Request& req, http::ResponseWriter& w) {
    db::Database& database = *h.db;
    json out;
    out["overview"] = overview(database);
    const std::string tab = req.query("tab");
    if (tab == "tags") addTagsTab(database, out);
    else if (tab == "formats") addFormatsTab(database, out);
    else if (tab == "persons") addPersonsTab(database, out);
    else if (tab == "playback") addPlaybackTab(database, out);
    else if (tab == "timeline") addTimelineTab(database, out);
    writeJSON(w, out);
}

void GetActivityFeed(Handler& h, http::Request& req, http::ResponseWriter& w) {
    if (!h.hasConsent("usage_stats")) return writeJSON(w, json::array());
    ordered_json activities = ordered_json::array();
    const std::string sql = "SELECT id, action, object_type, object_id, details, timestamp FROM activity_log" +
                            std::string(periodCondition(req.query("period"))) + " ORDER BY timestamp DESC, id DESC LIMIT 100";
    Status st = h.db->Query(sql, [&](const db::Row& r) {
        ordered_json a;
        a["id"] = r.int64(0);
        a["action"] = r.text(1);
        a["object_type"] = r.text(2);
        auto objectID = r.optInt64(3);
        a["object_id"] = objectID ? ordered_json(*objectID) : ordered_json(nullptr);
        auto details = r.optText(4);
        a["details"] = details ? ordered_json(*details) : ordered_json(nullptr);
        a["timestamp"] = r.text(5);
        activities.push_back(std::move(a));
    });
    if (!st) return w.error(500, st.error().message);
    // Keys ascending at both levels; the entries keep their record order.
    ordered_json summary;
    summary["faces"] = todayCount(*h.db, "face_scan");
    summary["rated"] = todayCount(*h.db, "rating");
    summary["tagged"] = todayCount(*h.db, "tag");
    ordered_json out;
    out["activities"] = std::move(activities);
    out["summary"] = std::move(summary);
    writeJSON(w, out);
}

}  // namespace mavlet::api
