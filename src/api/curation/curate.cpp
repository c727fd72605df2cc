/*
 * Answers two JSON requests about the library: a ranked pick of media and a set of counts. Each
 * handler settles its limit, hands the query to the curation layer and shapes the result into JSON
 * with a fixed field order. The handlers share no state and neither depends on the other having
 * run. Empty lists go out as null, not as [].
 */
#include "api/curation/curate.h"

#include <map>

#include "api/core/reply.h"
#include "curation/curate.h"

namespace mavlet::api {
namespace {

constexpr int64_t kDefaultCurateLimit = 20;
constexpr int64_t kMaxCurateLimit = 200;
constexpr int64_t kDefaultTopTags = 10;

ordered_json curatedJSON(const curation::CuratedItem& it) {
    ordered_json item;
    item["id"] = it.ID;
    item["name"] = it.Name;
    // An empty title leaves the key out altogether, so readers must allow for its absence.
    if (!it.Title.empty()) item["title"] = it.Title;
    item["media_type"] = it.MediaType;
    item["path"] = it.Path;
    item["rating"] = it.Rating;
    item["favorite"] = it.Favorite;
    item["quality_score"] = it.QualityScore;
    item["play_count"] = it.PlayCount;
    item["person_count"] = it.PersonCount;
    item["score"] = it.Score;
    return item;
}

ordered_json topTagsJSON(const std::vector<curation::TagCount>& tags) {
    if (tags.empty()) return nullptr;
    ordered_json out = ordered_json::array();
    for (const auto& t : tags) {
        ordered_json tag;
        tag["name"] = t.Name;
        tag["count"] = t.Count;
        out.push_back(tag);
    }
    return out;
}

}  // namespace

void AutoCurate(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::vector<int64_t> ids;
    int64_t limit = 0;
    if (!decodeJSON(
            req, w, [&](JSONFields& f) { f.get("ids", ids).get("limit", limit); }, "invalid request"))
        return;
    // An out-of-range limit falls back to the default instead of being clamped: 500 gives 20, not
    // 200, and so does a missing limit, which stays 0.
    if (limit < 1 || limit > kMaxCurateLimit) limit = kDefaultCurateLimit;

    auto curated = curation::AutoCurate(*h.db, ids, limit);
    if (!curated) return internalError(w, "AutoCurate/query", curated.error());
    ordered_json reply;
    reply["count"] = curated->size();
    reply["items"] = curated->empty() ? ordered_json(nullptr) : listJSON(*curated, curatedJSON);
    // The limit actually applied, which can differ from the one requested.
    reply["limit"] = limit;
    writeJSON(w, reply);
}

void GetMediaStats(Handler& h, http::Request& req, http::ResponseWriter& w) {
    // A missing or unparsable limit becomes 0 and so ends up as 10, like a negative one; no 400 is
    // sent.
    int64_t limit = parseID(req.query("limit")).value_or(0);
    if (limit <= 0) limit = kDefaultTopTags;
    const curation::MediaStats s = curation::ReadMediaStats(*h.db, limit);

    // A map of counts (keys sorted) holding the tag records (fields in order).
    std::map<std::string, ordered_json> counts;
    counts["total"] = s.Total;
    counts["photos"] = s.Photos;
    counts["videos"] = s.Videos;
    counts["audios"] = s.Audios;
    counts["favorites"] = s.Favorites;
    counts["organized"] = s.Organized;
    counts["rated"] = s.Rated;
    counts["tagged"] = s.Tagged;
    counts["with_persons"] = s.WithPersons;
    counts["total_tags"] = s.TotalTags;
    counts["total_persons"] = s.TotalPersons;
    counts["total_pennants"] = s.TotalPennants;
    counts["avg_rating"] = s.AvgRating;
    counts["top_tags"] = topTagsJSON(s.TopTags);
    ordered_json stats = ordered_json::object();
    // ordered_json keeps insertion order, so walking the sorted map puts "audios" first and
    // "with_persons" last, whatever the order of the assignments above.
    for (auto& [key, value] : counts) stats[key] = std::move(value);
    writeJSON(w, stats);
}

}  // namespace mavlet::api
