#include "api/curation/curate.h"

#include <map>

#include "api/core/reply.h"

namespace mavlet::api {
namespace {

constexpr int64_t kDefaultCurateLimit = 20;
constexpr int64_t kMaxCurateLimit = 200;
constexpr int64_t kDefaultTopTags = 10;

ordered_json curatedJSON(const db::Row& r) {
    ordered_json item;
    item["id"] = r.int64(0);
    item["name"] = r.text(1);
    if (const std::string title = r.text(2); !title.empty()) item["title"] = title;
    item["media_type"] = r.text(3);
    item["path"] = r.text(4);
    item["rating"] = r.int64(5);
    item["favorite"] = r.int64(6) == 1;
    item["quality_score"] = r.real(7);
    item["play_count"] = r.int64(8);
    item["person_count"] = r.int64(9);
    item["score"] = r.real(10);
    return item;
}

std::string curateQuery(size_t idCount) {
    std::string sql =
        "SELECT m.id, m.original_name, m.display_title, m.media_type, m.path, m.rating, m.favorite, "
        "COALESCE(m.quality_score, 0), COALESCE(m.play_count, 0), "
        "(SELECT COUNT(*) FROM media_persons mp WHERE mp.media_id = m.id), "
        "COALESCE(m.rating, 0) * 20 + CASE WHEN m.favorite = 1 THEN 20 ELSE 0 END + COALESCE(m.quality_score, 0) "
        "+ COALESCE(m.play_count, 0) * 2 "
        "+ CASE WHEN EXISTS (SELECT 1 FROM media_persons mp WHERE mp.media_id = m.id) THEN 10 ELSE 0 END AS score "
        "FROM media m WHERE m.deleted_at IS NULL";
    if (idCount > 0) {
        sql += " AND m.id IN (";
        for (size_t i = 0; i < idCount; ++i) sql += i ? ",?" : "?";
        sql += ")";
    }
    return sql + " ORDER BY score DESC LIMIT ?";
}

Status selectCurated(Handler& h, const std::vector<int64_t>& ids, int64_t limit, ordered_json& items) {
    auto lease = h.db->Acquire();
    if (!lease) return lease.error();
    auto stmt = (*lease)->Prepare(curateQuery(ids.size()));
    if (!stmt) return stmt.error();
    int idx = 1;
    for (int64_t id : ids) stmt->bind(idx++, id);
    stmt->bind(idx, limit);
    while (true) {
        auto more = stmt->step();
        if (!more) return more.error();
        if (!*more) return OkStatus();
        items.push_back(curatedJSON(stmt->row()));
    }
}

int64_t countOf(Handler& h, std::string_view sql) {
    auto n = h.db->QueryInt(sql);
    return n && *n ? **n : 0;
}

double averageRating(Handler& h) {
    double avg = 0;
    // A read for the overview; like countOf, a failure reads as 0.
    (void)h.db->Query("SELECT COALESCE(AVG(rating), 0) FROM media WHERE deleted_at IS NULL AND rating > 0",
                      [&](const db::Row& r) { avg = r.real(0); });
    return avg;
}

ordered_json topTags(Handler& h, int64_t limit) {
    ordered_json tags = ordered_json::array();
    Status st = h.db->Query(
        "SELECT t.name, COUNT(*) AS c FROM media_tags mt JOIN tags t ON t.id = mt.tag_id "
        "JOIN media m ON m.id = mt.media_id WHERE m.deleted_at IS NULL GROUP BY t.id ORDER BY c DESC LIMIT ?",
        [&](const db::Row& r) {
            ordered_json tag;
            tag["name"] = r.text(0);
            tag["count"] = r.int64(1);
            tags.push_back(tag);
        },
        limit);
    if (!st || tags.empty()) return nullptr;
    return tags;
}

}  // namespace

void AutoCurate(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::vector<int64_t> ids;
    int64_t limit = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("ids", ids).get("limit", limit); }, "invalid request")) return;
    if (limit < 1 || limit > kMaxCurateLimit) limit = kDefaultCurateLimit;

    ordered_json items = ordered_json::array();
    if (Status st = selectCurated(h, ids, limit, items); !st) return internalError(w, "AutoCurate/query", st.error());
    ordered_json reply;
    reply["count"] = items.size();
    reply["items"] = items.empty() ? ordered_json(nullptr) : items;
    reply["limit"] = limit;
    writeJSON(w, reply);
}

void GetMediaStats(Handler& h, http::Request& req, http::ResponseWriter& w) {
    int64_t limit = parseID(req.query("limit")).value_or(0);
    if (limit <= 0) limit = kDefaultTopTags;
    const char* live = "SELECT COUNT(*) FROM media WHERE deleted_at IS NULL";
    auto liveWhere = [&](const char* cond) { return std::string(live) + " AND " + cond; };

    // A map of counts (keys sorted) holding the tag records (fields in order).
    std::map<std::string, ordered_json> counts;
    counts["total"] = countOf(h, live);
    counts["photos"] = countOf(h, liveWhere("media_type = 'photo'"));
    counts["videos"] = countOf(h, liveWhere("media_type = 'video'"));
    counts["audios"] = countOf(h, liveWhere("media_type = 'audio'"));
    counts["favorites"] = countOf(h, liveWhere("favorite = 1"));
    counts["organized"] = countOf(h, liveWhere("organized = 1"));
    counts["rated"] = countOf(h, liveWhere("rating > 0"));
    counts["tagged"] = countOf(h, liveWhere("EXISTS (SELECT 1 FROM media_tags mt WHERE mt.media_id = media.id)"));
    counts["with_persons"] =
        countOf(h, liveWhere("EXISTS (SELECT 1 FROM media_persons mp WHERE mp.media_id = media.id)"));
    counts["total_tags"] = countOf(h, "SELECT COUNT(*) FROM tags");
    counts["total_persons"] = countOf(h, "SELECT COUNT(*) FROM persons");
    counts["total_pennants"] = countOf(h, "SELECT COUNT(*) FROM pennants");
    counts["avg_rating"] = averageRating(h);
    counts["top_tags"] = topTags(h, limit);
    ordered_json stats = ordered_json::object();
    for (auto& [key, value] : counts) stats[key] = std::move(value);
    writeJSON(w, stats);
}

}  // namespace mavlet::api
