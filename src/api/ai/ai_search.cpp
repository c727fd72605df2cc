#include "api/ai/ai_search.h"

#include <map>

#include "api/core/reply.h"
#include "applog/applog.h"

namespace mavlet::api {
namespace {

constexpr size_t kDefaultSemanticLimit = 50;
constexpr size_t kMaxSemanticLimit = 500;

std::string placeholders(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

template <typename Ids>
void bindIds(db::Statement& st, const Ids& ids) {
    int idx = 1;
    for (int64_t id : ids) st.bind(idx++, id);
}

// The columns the semantic search answers with; the rest stay null or absent.
library::MediaItem readSemanticRow(const db::Row& r) {
    library::MediaItem m;
    library::ReadMediaCoreColumns(r, m);
    m.ThumbsUp = r.int64(19);
    return m;
}

// The live media rows of `ids`, by id, in one query.
Result<std::map<int64_t, library::MediaItem>> loadLiveMedia(db::Connection& conn, const std::vector<int64_t>& ids) {
    std::map<int64_t, library::MediaItem> out;
    auto st = conn.Prepare(
        "SELECT id, chiffre, original_name, display_title, media_type, path, file_size, date_created, "
        "duration_seconds, rating, favorite, organized, color_label, thumb_path, play_count, codec_video, "
        "resolution, container, created_at, COALESCE(thumbs_up, 0) FROM media WHERE id IN (" +
        placeholders(ids.size()) + ") AND deleted_at IS NULL");
    if (!st) return st.error();
    bindIds(*st, ids);
    while (true) {
        auto more = st->step();
        if (!more) return more.error();
        if (!*more) return out;
        const db::Row r = st->row();
        if (r.isNull(0)) {
            LOGF("Semantic search scan error: %s", "media id is NULL");
            continue;
        }
        out.emplace(r.int64(0), readSemanticRow(r));
    }
}

// Each item's tags with id, name and colour; a failure leaves them without.
void attachTags(db::Connection& conn, std::vector<library::MediaItem>& items) {
    std::vector<int64_t> ids;
    std::map<int64_t, size_t> at;
    for (size_t i = 0; i < items.size(); ++i) {
        ids.push_back(items[i].ID);
        at[items[i].ID] = i;
    }
    auto st = conn.Prepare(
        "SELECT mt.media_id, t.id, t.name, t.color FROM tags t JOIN media_tags mt ON mt.tag_id = t.id "
        "WHERE mt.media_id IN (" + placeholders(ids.size()) + ")");
    if (!st) return;
    bindIds(*st, ids);
    std::map<int64_t, std::vector<library::MediaTag>> tags;
    while (true) {
        auto more = st->step();
        if (!more) return;
        if (!*more) break;
        const db::Row r = st->row();
        tags[r.int64(0)].push_back(library::MediaTag{r.int64(1), r.text(2), r.optText(3), false, std::nullopt});
    }
    for (auto& [mediaId, list] : tags) items[at[mediaId]].Tags = std::move(list);
}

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

Result<std::vector<TranscriptMatch>> FindTranscriptSegments(db::Database& database, const std::string& q) {
    std::vector<TranscriptMatch> out;
    Status st = database.Query(
        "SELECT m.id, m.display_title, m.original_name, m.thumb_path, ts.start_seconds, ts.text FROM media m "
        "JOIN transcripts t ON t.media_id = m.id JOIN transcript_segments ts ON ts.transcript_id = t.id "
        "JOIN transcript_fts ON transcript_fts.rowid = ts.id WHERE transcript_fts MATCH ? ORDER BY rank LIMIT 50",
        [&](const db::Row& r) {
            TranscriptMatch m;
            m.MediaID = r.int64(0);
            m.MediaTitle = r.optText(1).value_or(r.text(2));
            m.ThumbPath = r.optText(3);
            m.StartSeconds = r.real(4);
            m.Text = r.text(5);
            out.push_back(std::move(m));
        },
        q);
    if (!st) return st.error();
    return out;
}

Result<SemanticResult> FindSimilarMedia(db::Database& database, ai::CLIPEmbedder& clip, const std::string& q,
                                        size_t limit) {
    const ai::Embedding query = clip.EmbedText(q);
    auto ranking = ai::RankStoredEmbeddings(database, query, limit);
    if (!ranking) {
        LOGF("Semantic search: load embeddings error: %s", ranking.error().message.c_str());
        return Error("failed to load embeddings");
    }
    SemanticResult result;
    if (ranking->Stored > 0 && ranking->Comparable == 0) result.noComparableVectors = true;
    if (ranking->Best.empty()) return result;

    std::vector<int64_t> ids;
    for (const auto& s : ranking->Best) ids.push_back(s.MediaID);
    auto conn = database.Acquire();
    if (!conn) return conn.error();
    auto live = loadLiveMedia(**conn, ids);
    if (!live) return live.error();
    // Ranking order; ids without a live row are dropped, not replaced.
    for (int64_t id : ids) {
        if (auto it = live->find(id); it != live->end()) result.items.push_back(std::move(it->second));
    }
    if (!result.items.empty()) attachTags(**conn, result.items);
    return result;
}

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
    auto clip = h.worker ? h.worker->GetCLIP() : nullptr;
    if (!clip) return w.error(503, "CLIP model not available");
    auto found = FindSimilarMedia(*h.db, *clip, q, limit);
    if (!found) return w.error(500, found.error().message);
    // The stored vectors come from another model than the query's (the
    // inference server against the local fallback): comparing them would
    // rank by chance.
    if (found->noComparableVectors) return w.error(503, "CLIP model not available");
    for (const auto& item : found->items) list.push_back(toJSON(item));
    writeJSON(w, list);
}

}  // namespace mavlet::api
