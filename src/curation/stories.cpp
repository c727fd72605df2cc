/*
 * Builds themed selections of media from live rows, and looks up the thumbnails that go with them.
 * MakeStories runs one builder for each type that is not disabled; a builder returns nullopt when
 * its query fails or finds too little, so one missing story never stops the others. Each selection
 * is capped at 20 ids by its SQL. StoryThumbs is a separate step that turns a list of ids into id
 * and path pairs.
 */
#include "curation/stories.h"

#include <algorithm>
#include <map>
#include <optional>

#include "platform/text.h"

namespace mavlet::curation {
namespace {

// Indexed directly by tm_mon, which runs from 0 for January to 11 for December.
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return "";
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(first, last - first + 1));
}

// The first column of every row as ids; nullopt when the query fails.
template <typename... A>
std::optional<std::vector<int64_t>> queryIDs(db::Database& database, std::string_view sql, A&&... args) {
    std::vector<int64_t> ids;
    Status st = database.Query(
        sql, [&](const db::Row& r) { ids.push_back(r.int64(0)); }, std::forward<A>(args)...);
    if (!st) return std::nullopt;
    return ids;
}

// Matches on the text of date_created, which has to begin as YYYY-MM-DD. SQLite's substr counts
// from 1, so for "2021-05-01" the call (6, 5) gives "05-01" and (1, 4) gives "2021". The current
// year is left out, and a single match is enough for a story.
std::optional<Story> onThisDay(db::Database& database, const std::tm& now) {
    std::vector<int64_t> ids;
    std::vector<std::string> years;
    Status st = database.Query(
        "SELECT id, date_created FROM media WHERE deleted_at IS NULL AND date_created IS NOT NULL "
        "AND substr(date_created, 6, 5) = ? AND substr(date_created, 1, 4) != ? "
        "ORDER BY date_created DESC LIMIT 20",
        [&](const db::Row& r) {
            ids.push_back(r.int64(0));
            const std::string date = r.text(1);
            if (date.size() < 4) return;
            const std::string year = date.substr(0, 4);
            // Rows come newest first, so the years are gathered in that order, each once. Dates
            // from 2023, 2021 and 2021 give "2023, 2021" in the subtitle.
            if (std::find(years.begin(), years.end(), year) == years.end()) years.push_back(year);
        },
        strprintf("%02d-%02d", now.tm_mon + 1, now.tm_mday), strprintf("%04d", now.tm_year + 1900));
    if (!st || ids.empty()) return std::nullopt;
    std::string joined;
    for (const auto& y : years) joined += (joined.empty() ? "" : ", ") + y;
    return Story{.Type = "on_this_day",
                 .Title = strprintf("An diesem Tag (%d. %s)", now.tm_mday, kMonths[now.tm_mon]),
                 .Subtitle = strprintf("%zu Medien aus %s", ids.size(), joined.c_str()),
                 .Icon = "📅",
                 .MediaIDs = ids};
}

std::optional<Story> recentHighlights(db::Database& database) {
    // SQLite sorts NULL as the smallest value, so in descending order a favorite without a rating
    // comes after the rated items.
    auto ids = queryIDs(database,
                        "SELECT id FROM media WHERE deleted_at IS NULL AND created_at >= datetime('now', '-30 days') "
                        "AND (rating >= 4 OR favorite = 1) ORDER BY rating DESC, favorite DESC LIMIT 20");
    if (!ids || ids->size() < 3) return std::nullopt;
    return Story{.Type = "recent_highlights",
                 .Title = "Highlights der letzten 30 Tage",
                 .Subtitle = strprintf("%zu Top-bewertete Medien", ids->size()),
                 .Icon = "⭐",
                 .MediaIDs = *ids};
}

// Works in two steps: the first query picks the person with the most live items created in the
// last 90 days, the second collects that person's newest items. The second has no time limit, so
// with 3 recent items and 10 older ones the subtitle says 3 and MediaIDs holds 13.
std::optional<Story> personSpotlight(db::Database& database) {
    int64_t person = 0, count = 0;
    std::string name;
    Status st = database.Query(
        "SELECT p.id, p.name, COUNT(*) AS c FROM media_persons mp JOIN persons p ON p.id = mp.person_id "
        "JOIN media m ON m.id = mp.media_id WHERE m.deleted_at IS NULL "
        "AND m.created_at >= datetime('now', '-90 days') GROUP BY p.id ORDER BY c DESC LIMIT 1",
        [&](const db::Row& r) {
            person = r.int64(0);
            name = r.text(1);
            count = r.int64(2);
        });
    // With no matching row the callback never runs and count stays 0, so this one test covers an
    // empty result as well as fewer than three items.
    if (!st || count <= 2) return std::nullopt;
    auto ids = queryIDs(database,
                        "SELECT m.id FROM media m JOIN media_persons mp ON mp.media_id = m.id "
                        "WHERE mp.person_id = ? AND m.deleted_at IS NULL ORDER BY m.created_at DESC LIMIT 20",
                        person);
    if (!ids) return std::nullopt;
    return Story{.Type = "person_spotlight",
                 .Title = name,
                 .Subtitle = strprintf("%lld Medien in den letzten 90 Tagen", static_cast<long long>(count)),
                 .Icon = "👤",
                 .MediaIDs = *ids};
}

// Follows the same two steps as personSpotlight, over 60 days and with at least five items. The
// tag is carried to the second query by name, not by id.
std::optional<Story> tagCluster(db::Database& database) {
    int64_t count = 0;
    std::string tag;
    Status st = database.Query(
        "SELECT t.name, COUNT(*) AS c FROM media_tags mt JOIN tags t ON t.id = mt.tag_id "
        "JOIN media m ON m.id = mt.media_id WHERE m.deleted_at IS NULL "
        "AND m.created_at >= datetime('now', '-60 days') GROUP BY t.id ORDER BY c DESC LIMIT 1",
        [&](const db::Row& r) {
            tag = r.text(0);
            count = r.int64(1);
        });
    if (!st || count <= 4) return std::nullopt;
    // EXISTS yields a media item once even if several of its tag rows match the name; a plain join
    // would repeat its id and use up the limit.
    auto ids = queryIDs(database,
                        "SELECT m.id FROM media m WHERE m.deleted_at IS NULL AND EXISTS (SELECT 1 FROM media_tags mt "
                        "JOIN tags t ON t.id = mt.tag_id WHERE mt.media_id = m.id AND t.name = ?) "
                        "ORDER BY m.created_at DESC LIMIT 20",
                        tag);
    if (!ids) return std::nullopt;
    return Story{.Type = "tag_cluster",
                 .Title = "Sammlung: " + tag,
                 .Subtitle = strprintf("%lld Medien mit diesem Tag", static_cast<long long>(count)),
                 .Icon = "\U0001F3F7",
                 .MediaIDs = *ids};
}

}  // namespace

std::set<std::string> DisabledStoryTypes(std::string_view value) {
    std::set<std::string> out;
    size_t from = 0;
    // The bound is <= so that an empty last entry ends the loop cleanly. For "a, b" (size 4) the
    // first pass takes "a" and sets from to 2, the second finds no comma, takes " b" up to 4 and
    // sets from to 5, which stops it. Blank entries, as in "a,,b" or an empty value, are dropped.
    while (from <= value.size()) {
        const size_t comma = std::min(value.find(',', from), value.size());
        if (std::string entry = trimmed(value.substr(from, comma - from)); !entry.empty()) out.insert(entry);
        from = comma + 1;
    }
    return out;
}

std::vector<Story> MakeStories(db::Database& database, const std::tm& now, const std::set<std::string>& disabled) {
    // The names passed here must equal the Type strings set in the builders, since the setting is
    // matched against these literals alone.
    auto enabled = [&](const char* type) { return !disabled.count(type); };
    std::vector<Story> stories;
    auto add = [&](std::optional<Story> s) {
        if (s) stories.push_back(std::move(*s));
    };
    if (enabled("on_this_day")) add(onThisDay(database, now));
    if (enabled("recent_highlights")) add(recentHighlights(database));
    if (enabled("person_spotlight")) add(personSpotlight(database));
    if (enabled("tag_cluster")) add(tagCluster(database));
    return stories;
}

std::vector<StoryMedia> StoryThumbs(db::Database& database, const std::vector<int64_t>& ids) {
    std::map<int64_t, std::string> thumbs;
    std::string sql = "SELECT id, thumb_path FROM media WHERE id IN (";
    // Writes one placeholder per id, so three ids give "IN (?,?,?)". For no ids the list is "()",
    // which SQLite accepts and matches to nothing.
    for (size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    auto lease = database.Acquire();
    if (lease) {
        if (auto stmt = (*lease)->Prepare(sql)) {
            // SQLite numbers its parameters from 1, hence i + 1.
            for (size_t i = 0; i < ids.size(); ++i) stmt->bind(static_cast<int>(i + 1), ids[i]);
            while (true) {
                auto more = stmt->step();
                // A failed step ends the loop just as the last row does; the paths read so far are
                // kept and the other ids get "".
                if (!more || !*more) break;
                thumbs[stmt->row().int64(0)] = stmt->row().text(1);
            }
        }
    }
    std::vector<StoryMedia> out;
    out.reserve(ids.size());
    // Walks the ids rather than the map because IN returns rows in no promised order; an id given
    // twice gets two entries.
    for (int64_t id : ids) {
        auto found = thumbs.find(id);
        out.push_back(StoryMedia{id, found == thumbs.end() ? "" : found->second});
    }
    return out;
}

}  // namespace mavlet::curation
