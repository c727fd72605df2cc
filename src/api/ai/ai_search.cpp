/*
 * Answers two searches over stored AI results, each with a JSON array of hits. An empty query gets
 * an empty array before any search runs. The transcript search asks no consent and needs no
 * worker, while the semantic one checks consent first and then needs the worker's CLIP object to
 * rank media against the query.
 */
#include "api/ai/ai_search.h"

#include "api/core/reply.h"
#include "applog/applog.h"

namespace mavlet::api {
namespace {

constexpr size_t kDefaultSemanticLimit = 50;
constexpr size_t kMaxSemanticLimit = 500;

}  // namespace

ordered_json toJSON(const TranscriptMatch& m) {
    ordered_json j;
    j["media_id"] = m.MediaID;
    j["media_title"] = m.MediaTitle;
    j["thumb_path"] = m.ThumbPath ? ordered_json(*m.ThumbPath) : ordered_json(nullptr);
    j["start_seconds"] = m.StartSeconds;
    j["text"] = m.Text;
    return j;
}

// A value out of range is not clamped to the nearest bound: "500" gives 500, but "501" and "0"
// both give 50. The lower bound also keeps a negative number from turning into a huge size_t in
// the cast.
size_t SemanticLimit(const std::string& text) {
    auto n = parseID(text);
    if (!n || *n < 1 || *n > static_cast<int64_t>(kMaxSemanticLimit)) return kDefaultSemanticLimit;
    return static_cast<size_t>(*n);
}

void SearchTranscripts(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    const std::string q = req.query("q");
    ordered_json list = ordered_json::array();
    if (q.empty()) return writeJSON(w, list);
    auto matches = FindTranscriptSegments(*h.db, q);
    if (!matches) {
        // A failed search is only logged; the client gets the same empty array as for no match.
        LOGF("Transcript search error: %s", matches.error().message.c_str());
        return writeJSON(w, list);
    }
    for (const auto& m : *matches) list.push_back(toJSON(m));
    writeJSON(w, list);
}

void SearchSemantic(Handler& core, http::Request& req, http::ResponseWriter& w) {
    AIHandler& h = *core.ai;
    if (h.requireAIConsent(w)) return;
    const std::string q = req.query("q");
    ordered_json list = ordered_json::array();
    if (q.empty()) return writeJSON(w, list);
    const size_t limit = SemanticLimit(req.query("limit"));
    // A missing worker and a worker without a CLIP object end in the same 503.
    auto clip = h.worker ? h.worker->GetCLIP() : nullptr;
    if (!clip) return w.error(503, "CLIP model not available");
    auto found = FindSimilarMedia(*h.db, h.sealer.get(), *clip, q, limit);
    if (!found) return w.error(500, found.error().message);
    // The stored vectors come from another model than the query's (the
    // inference server against the local fallback): comparing them would
    // rank by chance.
    if (found->noComparableVectors) return w.error(503, "CLIP model not available");
    for (const auto& item : found->items) list.push_back(toJSON(item));
    writeJSON(w, list);
}

}  // namespace mavlet::api
