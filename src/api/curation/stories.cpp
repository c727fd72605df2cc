#include "api/curation/stories.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "api/core/reply.h"
#include "platform/text.h"

namespace mavlet::api {
namespace {

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

struct Story {
    std::string type, title, subtitle, icon;
    std::vector<int64_t> mediaIDs;
};

std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return "";
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(first, last - first + 1));
}

std::set<std::string> disabledTypes(Handler& h) {
    std::set<std::string> out;
    const std::string value = h.getSettingValue("stories_disabled_types");
    size_t from = 0;
    while (from <= value.size()) {
        const size_t comma = std::min(value.find(',', from), value.size());
        if (std::string entry = trimmed(std::string_view(value).substr(from, comma - from)); !entry.empty()) {
            out.insert(entry);
        }
        from = comma + 1;
    }
    return out;
}

// The first column of every row as ids; nullopt when the query fails.
template <typename... A>
std::optional<std::vector<int64_t>> queryIDs(Handler& h, std::string_view sql, A&&... args) {
    std::vector<int64_t> ids;
    Status st = h.db->Query(sql, [&](const db::Row& r) { ids.push_back(r.int64(0)); }, std::forward<A>(args)...);
    if (!st) return std::nullopt;
    return ids;
}

std::optional<Story> onThisDay(Handler& h, const std::tm& now) {
    std::vector<int64_t> ids;
    std::vector<std::string> years;
    Status st = h.db->Query(
        "SELECT id, date_created FROM media WHERE deleted_at IS NULL AND date_created IS NOT NULL "
        "AND substr(date_created, 6, 5) = ? AND substr(date_created, 1, 4) != ? "
        "ORDER BY date_created DESC LIMIT 20",
        [&](const db::Row& r) {
            ids.push_back(r.int64(0));
            const std::string date = r.text(1);
            if (date.size() < 4) return;
            const std::string year = date.substr(0, 4);
            if (std::find(years.begin(), years.end(), year) == years.end()) years.push_back(year);
        },
        strprintf("%02d-%02d", now.tm_mon + 1, now.tm_mday), strprintf("%04d", now.tm_year + 1900));
    if (!st || ids.empty()) return std::nullopt;
    std::string joined;
    for (const auto& y : years) joined += (joined.empty() ? "" : ", ") + y;
    return Story{.type = "on_this_day",
                 .title = strprintf("An diesem Tag (%d. %s)", now.tm_mday, kMonths[now.tm_mon]),
                 .subtitle = strprintf("%zu Medien aus %s", ids.size(), joined.c_str()),
                 .icon = "📅",
                 .mediaIDs = ids};
}

std::optional<Story> recentHighlights(Handler& h) {
    auto ids = queryIDs(h,
                        "SELECT id FROM media WHERE deleted_at IS NULL AND created_at >= datetime('now', '-30 days') "
                        "AND (rating >= 4 OR favorite = 1) ORDER BY rating DESC, favorite DESC LIMIT 20");
    if (!ids || ids->size() < 3) return std::nullopt;
    return Story{.type = "recent_highlights",
                 .title = "Highlights der letzten 30 Tage",
                 .subtitle = strprintf("%zu Top-bewertete Medien", ids->size()),
                 .icon = "⭐",
                 .mediaIDs = *ids};
}

std::optional<Story> personSpotlight(Handler& h) {
    int64_t person = 0, count = 0;
    std::string name;
    Status st = h.db->Query(
        "SELECT p.id, p.name, COUNT(*) AS c FROM media_persons mp JOIN persons p ON p.id = mp.person_id "
        "JOIN media m ON m.id = mp.media_id WHERE m.deleted_at IS NULL "
        "AND m.created_at >= datetime('now', '-90 days') GROUP BY p.id ORDER BY c DESC LIMIT 1",
        [&](const db::Row& r) {
            person = r.int64(0);
            name = r.text(1);
            count = r.int64(2);
        });
    if (!st || count <= 2) return std::nullopt;
    auto ids = queryIDs(h,
                        "SELECT m.id FROM media m JOIN media_persons mp ON mp.media_id = m.id "
                        "WHERE mp.person_id = ? AND m.deleted_at IS NULL ORDER BY m.created_at DESC LIMIT 20",
                        person);
    if (!ids) return std::nullopt;
    return Story{.type = "person_spotlight",
                 .title = name,
                 .subtitle = strprintf("%lld Medien in den letzten 90 Tagen", static_cast<long long>(count)),
                 .icon = "👤",
                 .mediaIDs = *ids};
}

std::optional<Story> tagCluster(Handler& h) {
    int64_t count = 0;
    std::string tag;
    Status st = h.db->Query(
        "SELECT t.name, COUNT(*) AS c FROM media_tags mt JOIN tags t ON t.id = mt.tag_id "
        "JOIN media m ON m.id = mt.media_id WHERE m.deleted_at IS NULL "
        "AND m.created_at >= datetime('now', '-60 days') GROUP BY t.id ORDER BY c DESC LIMIT 1",
        [&](const db::Row& r) {
            tag = r.text(0);
            count = r.int64(1);
        });
    if (!st || count <= 4) return std::nullopt;
    auto ids = queryIDs(h,
                        "SELECT m.id FROM media m WHERE m.deleted_at IS NULL AND EXISTS (SELECT 1 FROM media_tags mt "
                        "JOIN tags t ON t.id = mt.tag_id WHERE mt.media_id = m.id AND t.name = ?) "
                        "ORDER BY m.created_at DESC LIMIT 20",
                        tag);
    if (!ids) return std::nullopt;
    return Story{.type = "tag_cluster",
                 .title = "Sammlung: " + tag,
                 .subtitle = strprintf("%lld Medien mit diesem Tag", static_cast<long long>(count)),
                 .icon = "\U0001F3F7",
                 .mediaIDs = *ids};
}

// {"id", "thumb_path"} per id in the story's order; "" for a row that is
// missing, has no thumbnail, or when the lookup fails.
ordered_json mediaOf(Handler& h, const std::vector<int64_t>& ids) {
    std::map<int64_t, std::string> thumbs;
    std::string sql = "SELECT id, thumb_path FROM media WHERE id IN (";
    for (size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    auto lease = h.db->Acquire();
    if (lease) {
        if (auto stmt = (*lease)->Prepare(sql)) {
            for (size_t i = 0; i < ids.size(); ++i) stmt->bind(static_cast<int>(i + 1), ids[i]);
            while (true) {
                auto more = stmt->step();
                if (!more || !*more) break;
                thumbs[stmt->row().int64(0)] = stmt->row().text(1);
            }
        }
    }
    ordered_json media = ordered_json::array();
    for (int64_t id : ids) {
        ordered_json item;
        item["id"] = id;
        item["thumb_path"] = thumbs.count(id) ? thumbs[id] : "";
        media.push_back(item);
    }
    return media;
}

ordered_json storyJSON(Handler& h, const Story& s) {
    ordered_json j;
    j["type"] = s.type;
    j["title"] = s.title;
    if (!s.subtitle.empty()) j["subtitle"] = s.subtitle;
    j["media_ids"] = s.mediaIDs.empty() ? ordered_json(nullptr) : ordered_json(s.mediaIDs);
    j["media"] = s.mediaIDs.empty() ? ordered_json(nullptr) : mediaOf(h, s.mediaIDs);
    j["icon"] = s.icon;
    return j;
}

}  // namespace

void GenerateStories(Handler& h, http::Request&, http::ResponseWriter& w) {
    const std::time_t t = std::time(nullptr);
    std::tm now{};
    localtime_r(&t, &now);
    const std::set<std::string> disabled = disabledTypes(h);
    auto enabled = [&](const char* type) { return !disabled.count(type); };

    ordered_json stories = ordered_json::array();
    auto add = [&](const std::optional<Story>& s) {
        if (s) stories.push_back(storyJSON(h, *s));
    };
    if (enabled("on_this_day")) add(onThisDay(h, now));
    if (enabled("recent_highlights")) add(recentHighlights(h));
    if (enabled("person_spotlight")) add(personSpotlight(h));
    if (enabled("tag_cluster")) add(tagCluster(h));

    ordered_json reply;
    reply["count"] = stories.size();
    reply["stories"] = stories.empty() ? ordered_json(nullptr) : stories;
    writeJSON(w, reply);
}

}  // namespace mavlet::api
