#include "api/library/stats.h"

#include <string>
#include <string_view>

#include "api/core/reply.h"
#include "db/change_stamp.h"
#include "db/id_set.h"

namespace mavlet::api {
namespace {

// The statistics' statements still live here, beside the reply they make:
// they were rewritten for speed (covering indexes, figures kept until the
// next change) before the move into a library component, which is next.
// The SQL placement test lists this file with its count.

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

// The live rows by type in one pass over idx_media_type_summary, which holds
// every column read here. The overview runs before every tab, so the figures
// are kept with the connection until the database changes.
struct LiveSummary {
    int64_t items = 0, videos = 0, photos = 0, organized = 0, size = 0;
    double duration = 0;
};

Result<LiveSummary> readLiveSummary(db::Connection& conn) {
    LiveSummary read;
    Status st = conn.Query(
        "SELECT media_type, COUNT(*), COALESCE(SUM(organized = 1), 0), COALESCE(SUM(file_size), 0), "
        "COALESCE(SUM(duration_seconds), 0) FROM media WHERE deleted_at IS NULL GROUP BY media_type",
        [&](const db::Row& r) {
            const std::string type = r.text(0);
            const int64_t count = r.int64(1);
            read.items += count;
            if (type == "video") read.videos += count;
            else if (type == "photo") read.photos += count;
            read.organized += r.int64(2);
            read.size += r.int64(3);
            read.duration += r.real(4);
        });
    if (!st) return st.error();
    return read;
}

// As countOf: a failed read gives zeros, never a failed reply.
LiveSummary liveSummary(db::Database& database) {
    auto lease = database.Acquire();
    if (!lease) return {};
    auto summary = db::Remembered<LiveSummary>(**lease, "stats.live_summary", [&] { return readLiveSummary(**lease); });
    return summary ? *summary : LiveSummary{};
}

json overview(db::Database& database) {
    const LiveSummary live = liveSummary(database);
    json o;
    o["total_videos"] = live.videos;
    o["total_photos"] = live.photos;
    o["total_markers"] = countOf(database, "SELECT COUNT(*) FROM markers");
    o["total_persons"] = countOf(database, "SELECT COUNT(*) FROM persons");
    o["total_duration"] = live.duration;
    o["total_size"] = live.size;
    o["curated_pct"] = live.videos + live.photos > 0 ? live.organized * 100 / (live.videos + live.photos) : 0;
    return o;
}

// Live media without a tag and without a person: the live ids are read once
// into a set, and each table's distinct linked ids are checked against it,
// where NOT IN would build a temporary index of the links for each figure.
struct Unlinked {
    int64_t noTags = 0, noPersons = 0;
};

Result<Unlinked> readUnlinked(db::Connection& conn) {
    db::IdSet live;
    Status st = conn.Query("SELECT id FROM media WHERE deleted_at IS NULL",
                           [&](const db::Row& r) { live.insert(r.int64(0)); });
    if (!st) return st.error();
    auto withoutLinks = [&](std::string_view sql) -> Result<int64_t> {
        int64_t linked = 0;
        Status read = conn.Query(sql, [&](const db::Row& r) { linked += live.contains(r.int64(0)); });
        if (!read) return read.error();
        return static_cast<int64_t>(live.size()) - linked;
    };
    auto noTags = withoutLinks("SELECT DISTINCT media_id FROM media_tags");
    if (!noTags) return noTags.error();
    auto noPersons = withoutLinks("SELECT DISTINCT media_id FROM media_persons");
    if (!noPersons) return noPersons.error();
    return Unlinked{*noTags, *noPersons};
}

// As countOf: a failed read gives zeros. Kept as the summary is.
Unlinked unlinkedCounts(db::Database& database) {
    auto lease = database.Acquire();
    if (!lease) return {};
    auto unlinked = db::Remembered<Unlinked>(**lease, "stats.unlinked", [&] { return readUnlinked(**lease); });
    return unlinked ? *unlinked : Unlinked{};
}

void addTagsTab(db::Database& database, json& out) {
    // Counting the tag column lets the tag index answer without the link rows.
    out["tag_usage"] = countList(database,
                                 "SELECT t.name, COUNT(mt.tag_id) as cnt FROM tags t "
                                 "LEFT JOIN media_tags mt ON mt.tag_id = t.id GROUP BY t.id ORDER BY cnt DESC LIMIT 20",
                                 "name");
    const Unlinked unlinked = unlinkedCounts(database);
    out["no_tags"] = unlinked.noTags;
    out["no_persons"] = unlinked.noPersons;
}

// Equal counts come in name order, as the indexes group them.
void addFormatsTab(db::Database& database, json& out) {
    out["video_formats"] = countList(database,
                                     "SELECT container, COUNT(*) as cnt FROM media WHERE media_type='video' "
                                     "AND deleted_at IS NULL AND container IS NOT NULL "
                                     "GROUP BY container ORDER BY cnt DESC, container LIMIT 10",
                                     "format");
    out["resolutions"] = countList(database,
                                   "SELECT resolution, COUNT(*) as cnt FROM media WHERE resolution IS NOT NULL "
                                   "AND deleted_at IS NULL GROUP BY resolution ORDER BY cnt DESC, resolution LIMIT 10",
                                   "resolution");
}

void addPersonsTab(db::Database& database, json& out) {
    out["person_ranking"] = countList(database,
                                      // A person is linked to an item at most once, and
                                      // the person index answers without the link rows.
                                      "SELECT p.name, COUNT(mp.person_id) as cnt FROM persons p "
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
                             // The year is null exactly when the date is, and the
                             // condition on it lets idx_media_year_live answer alone.
                             "SELECT substr(date_created,1,4) as year, COUNT(*) as cnt FROM media "
                             "WHERE deleted_at IS NULL AND substr(date_created,1,4) IS NOT NULL "
                             "GROUP BY year ORDER BY year",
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
    const LiveSummary live = liveSummary(database);
    json out;
    out["total_media"] = live.items;
    out["total_videos"] = live.videos;
    out["total_photos"] = live.photos;
    out["total_size"] = live.size;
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
