#include "library/stats.h"

#include <algorithm>

#include "db/change_stamp.h"
#include "db/id_set.h"

namespace mavlet::library {
namespace {

int64_t countOf(db::Database& database, std::string_view sql) {
    auto v = database.QueryInt(sql);
    return v && *v ? **v : 0;
}

// {key, count} rows; a failed query leaves the list as read so far.
std::vector<StatCount> countList(db::Database& database, std::string_view sql) {
    std::vector<StatCount> list;
    // A read only, never failing the statistics.
    (void)database.Query(sql, [&](const db::Row& r) { list.push_back(StatCount{r.text(0), r.int64(1)}); });
    return list;
}

// One pass over idx_media_type_summary, which holds every column read here;
// a filtered count costs less per row than a sum of comparisons.
// The videos' sum is added up in the order of the same index as AVG's would
// be, so the mean taken from it equals AVG's to the last bit.
struct KeptSummary {
    LiveMediaSummary live;
    double videoDuration = 0;
    int64_t videoDurations = 0;  // live videos with a duration
};

Result<KeptSummary> readLiveSummary(db::Connection& conn) {
    KeptSummary kept;
    auto& read = kept.live;
    Status st = conn.Query(
        "SELECT media_type, COUNT(*), COUNT(*) FILTER (WHERE organized = 1), COALESCE(SUM(file_size), 0), "
        "COALESCE(SUM(duration_seconds), 0), COUNT(duration_seconds) FROM media WHERE deleted_at IS NULL "
        "GROUP BY media_type",
        [&](const db::Row& r) {
            const std::string type = r.text(0);
            const int64_t count = r.int64(1);
            read.Items += count;
            if (type == "video") {
                read.Videos += count;
                kept.videoDuration = r.real(4);
                kept.videoDurations = r.int64(5);
            } else if (type == "photo") {
                read.Photos += count;
            }
            read.Organized += r.int64(2);
            read.Size += r.int64(3);
            read.Duration += r.real(4);
        });
    if (!st) return st.error();
    return kept;
}

// As the statistics never fail, a failed read gives zeros.
KeptSummary keptSummary(db::Database& database) {
    auto lease = database.Acquire();
    if (!lease) return {};
    auto summary = db::RememberedWhileFigure<KeptSummary>(**lease, "stats.live_summary", "live_summary",
                                                          [&] { return readLiveSummary(**lease); });
    return summary ? *summary : KeptSummary{};
}

// The live ids are read once into a set, and each table's distinct linked ids
// are checked against it, where NOT IN would build a temporary index of the
// links for each figure.
Result<UnlinkedMedia> readUnlinked(db::Connection& conn) {
    db::IdSet live;
    Status st =
        conn.Query("SELECT id FROM media WHERE deleted_at IS NULL", [&](const db::Row& r) { live.insert(r.int64(0)); });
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
    return UnlinkedMedia{*noTags, *noPersons};
}

// Past this many distinct values a walk of seeks costs more than one
// grouped pass, which is taken instead.
constexpr size_t kMostRanges = 2000;

// The statements of a count per distinct value over an index that orders
// the counted rows by that value: the first value, the next one above a
// value, and the count of one value. Each value reads as typeof and value.
struct ValueRanges {
    std::string_view first, next, count;
};

// The rows counted value by value, each value one range of the index that
// is counted without reading the table; values without rows are left out.
// None when a value is not text or the values are too many, so the caller
// groups the rows as SQL does.
using CountList = std::optional<std::vector<StatCount>>;
Result<CountList> countsByRanges(db::Connection& conn, const ValueRanges& q) {
    std::vector<StatCount> counts;
    std::optional<std::string> value;
    for (size_t ranges = 0;; ++ranges) {
        if (ranges > kMostRanges) return CountList();
        bool text = true;
        auto found = [&](const db::Row& r) {
            text = r.text(0) == "text";
            value = r.text(1);
            return false;
        };
        const std::optional<std::string> previous = std::move(value);
        value.reset();
        Status st = previous ? conn.Query(q.next, found, *previous) : conn.Query(q.first, found);
        if (!st) return st.error();
        if (!value) return CountList(std::move(counts));
        if (!text) return CountList();
        auto count = conn.QueryInt(q.count, *value);
        if (!count) return count.error();
        if (count->value_or(0) > 0) counts.push_back(StatCount{*value, count->value_or(0)});
    }
}

// The `limit` largest counts, equal counts in value order (as SQL orders text).
std::vector<StatCount> topCounts(std::vector<StatCount> counts, size_t limit) {
    std::stable_sort(counts.begin(), counts.end(), [](const StatCount& a, const StatCount& b) {
        return a.Count != b.Count ? a.Count > b.Count : a.Key < b.Key;
    });
    if (counts.size() > limit) counts.resize(limit);
    return counts;
}

// The ranked list by ranges when they serve, else by the grouped statement.
std::vector<StatCount> rankedCounts(db::Database& database, const ValueRanges& q, size_t limit,
                                    std::string_view grouped) {
    {
        auto lease = database.Acquire();  // given back before the grouping takes one
        auto counted = lease ? countsByRanges(**lease, q) : Result<CountList>(lease.error());
        if (counted && *counted) return topCounts(std::move(**counted), limit);
    }
    return countList(database, grouped);
}

// The smallest text above every text that starts with `prefix`, or none when
// no byte of it can grow.
std::optional<std::string> prefixBound(std::string prefix) {
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
    if (prefix.empty()) return std::nullopt;
    prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

// The live media by year (the first four characters of the date), counted a
// year at a time over idx_media_live_date_created: texts that share their
// first characters lie side by side in its order, so each year is one range
// of the index, counted without reading the table, and the next year starts
// where it ends. None when a date is not text (a blob sorts after every
// text), so the caller groups the rows as SQL does.
using YearList = std::optional<std::vector<StatCount>>;
Result<YearList> yearsByRanges(db::Connection& conn) {
    std::vector<StatCount> years;
    std::string from;     // the lower bound of the next year's dates
    bool strict = false;  // whether that bound is excluded
    for (bool first = true;; first = false) {
        if (years.size() > kMostRanges) return YearList();
        std::optional<std::string> year;
        bool text = true;
        int64_t chars = 0;
        auto found = [&](const db::Row& r) {
            text = r.text(0) == "text";
            year = r.text(1);
            chars = r.int64(2);
            return false;
        };
        constexpr std::string_view kNext =
            "SELECT typeof(date_created), substr(date_created,1,4), length(substr(date_created,1,4)) FROM media "
            "WHERE deleted_at IS NULL AND ";
        constexpr std::string_view kOrder = " ORDER BY date_created LIMIT 1";
        Status st = first    ? conn.Query(std::string(kNext) + "date_created IS NOT NULL" + std::string(kOrder), found)
                    : strict ? conn.Query(std::string(kNext) + "date_created > ?" + std::string(kOrder), found, from)
                             : conn.Query(std::string(kNext) + "date_created >= ?" + std::string(kOrder), found, from);
        if (!st) return st.error();
        if (!year) return YearList(std::move(years));
        if (!text) return YearList();
        // A shorter date is its own year: only equal dates share it.
        std::optional<std::string> bound;
        if (chars >= 4) {
            bound = prefixBound(*year);
            if (!bound) return YearList();
            // Continuation bytes beyond a fourth character of several bytes
            // belong to it, so such a date in this range has a year of its own.
            auto stray = conn.QueryInt(
                "SELECT COUNT(*) FROM (SELECT 1 FROM media WHERE deleted_at IS NULL AND date_created >= ? "
                "AND date_created < ? LIMIT 1)",
                *year + '\x80', *year + '\xC0');
            if (!stray) return stray.error();
            if (stray->value_or(0) > 0) return YearList();
        }
        auto count =
            bound ? conn.QueryInt(
                        "SELECT COUNT(*) FROM media WHERE deleted_at IS NULL "
                        "AND date_created >= ? AND date_created < ?",
                        *year, *bound)
                  : conn.QueryInt("SELECT COUNT(*) FROM media WHERE deleted_at IS NULL AND date_created = ?", *year);
        if (!count) return count.error();
        from = bound ? *bound : *year;
        strict = !bound;
        years.push_back(StatCount{*year, count->value_or(0)});
    }
}

// The dates are UTC, as the stored times.
std::string_view periodCondition(std::string_view period) {
    if (period == "week") return " WHERE timestamp >= date('now', '-7 days')";
    if (period == "month") return " WHERE timestamp >= date('now', '-30 days')";
    return " WHERE timestamp >= date('now')";
}

int64_t todayCount(db::Database& database, std::string_view action) {
    auto v =
        database.QueryInt("SELECT COUNT(*) FROM activity_log WHERE timestamp >= date('now') AND action = ?", action);
    return v && *v ? **v : 0;
}

}  // namespace

LiveMediaSummary ReadLiveMediaSummary(db::Database& database) { return keptSummary(database).live; }

StatsOverview ReadStatsOverview(db::Database& database) {
    const LiveMediaSummary live = ReadLiveMediaSummary(database);
    StatsOverview o;
    o.TotalVideos = live.Videos;
    o.TotalPhotos = live.Photos;
    o.TotalMarkers = countOf(database, "SELECT COUNT(*) FROM markers");
    o.TotalPersons = countOf(database, "SELECT COUNT(*) FROM persons");
    o.TotalDuration = live.Duration;
    o.TotalSize = live.Size;
    o.CuratedPct = live.Videos + live.Photos > 0 ? live.Organized * 100 / (live.Videos + live.Photos) : 0;
    return o;
}

std::vector<StatCount> TagUsage(db::Database& database) {
    // Counting the tag column lets the tag index answer without the link rows.
    return countList(database,
                     "SELECT t.name, COUNT(mt.tag_id) as cnt FROM tags t "
                     "LEFT JOIN media_tags mt ON mt.tag_id = t.id GROUP BY t.id ORDER BY cnt DESC LIMIT 20");
}

UnlinkedMedia CountUnlinkedMedia(db::Database& database) {
    auto lease = database.Acquire();
    if (!lease) return {};
    auto unlinked = db::RememberedWhileFigure<UnlinkedMedia>(**lease, "stats.unlinked", "unlinked",
                                                             [&] { return readUnlinked(**lease); });
    return unlinked ? *unlinked : UnlinkedMedia{};
}

std::vector<StatCount> VideoFormats(db::Database& database) {
    static constexpr ValueRanges kContainers{
        "SELECT typeof(container), container FROM media WHERE media_type='video' AND deleted_at IS NULL "
        "AND container IS NOT NULL ORDER BY container LIMIT 1",
        "SELECT typeof(container), container FROM media WHERE media_type='video' AND deleted_at IS NULL "
        "AND container > ? ORDER BY container LIMIT 1",
        "SELECT COUNT(*) FROM media WHERE media_type='video' AND deleted_at IS NULL AND container = ?"};
    return rankedCounts(database, kContainers, 10,
                        "SELECT container, COUNT(*) as cnt FROM media WHERE media_type='video' "
                        "AND deleted_at IS NULL AND container IS NOT NULL "
                        "GROUP BY container ORDER BY cnt DESC, container LIMIT 10");
}

std::vector<StatCount> Resolutions(db::Database& database) {
    // The walk passes trashed rows' values too; they count 0 and are left out.
    static constexpr ValueRanges kResolutions{
        "SELECT typeof(resolution), resolution FROM media WHERE resolution IS NOT NULL "
        "ORDER BY resolution LIMIT 1",
        "SELECT typeof(resolution), resolution FROM media WHERE resolution > ? ORDER BY resolution LIMIT 1",
        "SELECT COUNT(*) FROM media WHERE resolution = ? AND deleted_at IS NULL"};
    return rankedCounts(database, kResolutions, 10,
                        "SELECT resolution, COUNT(*) as cnt FROM media WHERE resolution IS NOT NULL "
                        "AND deleted_at IS NULL GROUP BY resolution ORDER BY cnt DESC, resolution LIMIT 10");
}

std::vector<StatCount> PersonRanking(db::Database& database) {
    // A person is linked to an item at most once, and the person index
    // answers without the link rows.
    return countList(database,
                     "SELECT p.name, COUNT(mp.person_id) as cnt FROM persons p "
                     "LEFT JOIN media_persons mp ON mp.person_id = p.id "
                     "GROUP BY p.id ORDER BY cnt DESC LIMIT 20");
}

std::vector<StatCount> MostWatched(db::Database& database) {
    return countList(database,
                     "SELECT original_name, play_count FROM media WHERE play_count > 0 "
                     "AND deleted_at IS NULL ORDER BY play_count DESC LIMIT 10");
}

int64_t TotalWatchTime(db::Database& database) {
    return countOf(database, "SELECT COALESCE(SUM(total_watch_time),0) FROM media");
}

// AVG of the live videos' durations, from the kept summary: its sum over the
// videos and their count of durations, divided as AVG divides them.
double AverageVideoDuration(db::Database& database) {
    const KeptSummary kept = keptSummary(database);
    return kept.videoDurations > 0 ? kept.videoDuration / static_cast<double>(kept.videoDurations) : 0;
}

std::vector<StatCount> YearCounts(db::Database& database) {
    {
        auto lease = database.Acquire();  // given back before the grouping takes one
        auto counted = lease ? yearsByRanges(**lease) : Result<YearList>(lease.error());
        if (counted && *counted) return std::move(**counted);
    }
    // The grouping itself, for dates that are not all text; it reads every
    // live row from the table.
    return countList(database,
                     "SELECT substr(date_created,1,4) as year, COUNT(*) as cnt FROM media "
                     "WHERE deleted_at IS NULL AND substr(date_created,1,4) IS NOT NULL "
                     "GROUP BY year ORDER BY year");
}

Result<std::vector<Activity>> ListActivity(db::Database& database, std::string_view period) {
    std::vector<Activity> activities;
    const std::string sql = "SELECT id, action, object_type, object_id, details, timestamp FROM activity_log" +
                            std::string(periodCondition(period)) + " ORDER BY timestamp DESC, id DESC LIMIT 100";
    Status st = database.Query(sql, [&](const db::Row& r) {
        activities.push_back(Activity{r.int64(0), r.text(1), r.text(2), r.optInt64(3), r.optText(4), r.text(5)});
    });
    if (!st) return st.error();
    return activities;
}

ActivityToday CountActivityToday(db::Database& database) {
    return ActivityToday{todayCount(database, "face_scan"), todayCount(database, "rating"),
                         todayCount(database, "tag")};
}

}  // namespace mavlet::library
