/*
 * Reads stored transcripts, finds spoken words through the full-text index, and finds media whose
 * vectors lie near a text query. The word search is a single statement. The semantic search first
 * ranks vectors to get ids, then uses one connection to load the live rows and their tags, and
 * puts the rows back into ranking order. Failed queries come back as errors, except the one for
 * tags, which only leaves the items without them.
 */
#include "ai/search.h"

#include <map>

#include "applog/applog.h"

namespace mavlet::ai {
namespace {

// Three ids give "?,?,?", so the values are bound and never become part of the SQL text. Both
// callers pass at least one id.
std::string placeholders(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
    return out;
}

// SQLite numbers parameters from 1. The ids must be the statement's only parameters and as many as
// placeholders() was asked for.
template <typename Ids>
void bindIds(db::Statement& st, const Ids& ids) {
    int idx = 1;
    for (int64_t id : ids) st.bind(idx++, id);
}

// The columns the semantic search answers with; the rest stay null or absent.
library::MediaItem readSemanticRow(const db::Row& r) {
    library::MediaItem m;
    library::ReadMediaCoreColumns(r, m);
    // Columns 0 to 18 are the core ones; 19 is the COALESCE(thumbs_up, 0) that ends the SELECT in
    // loadLiveMedia. The two must change together.
    m.ThumbsUp = r.int64(19);
    return m;
}

// The live media rows of `ids`, by id, in one query.
Result<std::map<int64_t, library::MediaItem>> loadLiveMedia(db::Connection& conn, const std::vector<int64_t>& ids) {
    // Keyed by id because an IN list does not set the order of the rows; FindSimilarMedia restores
    // the ranking from its own list.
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
    // Maps a media id to its position in items, so the tag rows can arrive in any order.
    std::map<int64_t, size_t> at;
    for (size_t i = 0; i < items.size(); ++i) {
        ids.push_back(items[i].ID);
        at[items[i].ID] = i;
    }
    auto st = conn.Prepare(
        "SELECT mt.media_id, t.id, t.name, t.color FROM tags t JOIN media_tags mt ON mt.tag_id = t.id "
        "WHERE mt.media_id IN (" +
        placeholders(ids.size()) + ")");
    if (!st) return;
    bindIds(*st, ids);
    std::map<int64_t, std::vector<library::MediaTag>> tags;
    while (true) {
        auto more = st->step();
        // Nothing has been attached yet at this point, so an error midway leaves every item
        // without tags rather than some with half a list.
        if (!more) return;
        if (!*more) break;
        const db::Row r = st->row();
        tags[r.int64(0)].push_back(library::MediaTag{r.int64(1), r.text(2), r.optText(3), false, std::nullopt});
    }
    for (auto& [mediaId, list] : tags) items[at[mediaId]].Tags = std::move(list);
}

}  // namespace

// Newest means the highest id, not the latest transcribed_at. The segments are read by a second
// query, which runs only when a transcript was found.
Result<std::optional<StoredTranscript>> LatestTranscript(db::Database& database, int64_t mediaID) {
    std::optional<StoredTranscript> out;
    Status st = database.Query(
        "SELECT id, language, model_version, transcribed_at FROM transcripts WHERE media_id = ? "
        "ORDER BY id DESC LIMIT 1",
        [&](const db::Row& r) {
            out = StoredTranscript{r.int64(0), r.text(1), r.text(2), r.text(3), {}};
            return false;
        },
        mediaID);
    if (!st) return st.error();
    if (!out) return out;
    st = database.Query(
        "SELECT id, start_seconds, end_seconds, text, confidence FROM transcript_segments "
        "WHERE transcript_id = ? ORDER BY start_seconds",
        [&](const db::Row& r) {
            StoredSegment s{r.int64(0), r.real(1), r.real(2), r.text(3), std::nullopt};
            // A NULL confidence stays nullopt, so it cannot be mistaken for a measured 0.
            if (!r.isNull(4)) s.Confidence = r.real(4);
            out->Segments.push_back(std::move(s));
        },
        out->ID);
    if (!st) return st.error();
    return out;
}

// Looks at the transcript row alone, so a transcript without segments counts too.
Result<bool> HasTranscript(db::Database& database, int64_t mediaID) {
    auto exists = database.QueryInt("SELECT EXISTS(SELECT 1 FROM transcripts WHERE media_id = ?)", mediaID);
    if (!exists) return exists.error();
    return exists->value_or(0) == 1;
}

Result<std::vector<TranscriptMatch>> FindTranscriptSegments(db::Database& database, const std::string& q) {
    std::vector<TranscriptMatch> out;
    // The index's rowid is the segment id, which leads from a match to its time and media item.
    // FTS5 gives better matches a lower rank, so ascending order puts the best first.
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

Result<SemanticResult> FindSimilarMedia(db::Database& database, EmbeddingEncryptor* sealer, CLIPEmbedder& clip,
                                        const std::string& q, size_t limit) {
    const Embedding query = clip.EmbedText(q);
    // The limit applies before trashed items are dropped: with a limit of 20 and 3 of those in the
    // trash, 17 come back.
    auto ranking = RankStoredEmbeddings(database, sealer, query, limit);
    if (!ranking) {
        LOGF("Semantic search: load embeddings error: %s", ranking.error().message.c_str());
        return Error("failed to load embeddings");
    }
    SemanticResult result;
    // Tells a library whose vectors cannot be compared with this query from one with no vectors at
    // all; both have an empty ranking.
    if (ranking->Stored > 0 && ranking->Comparable == 0) result.noComparableVectors = true;
    // Returns before any SQL is built, so the IN lists below are never empty.
    if (ranking->Best.empty()) return result;

    std::vector<int64_t> ids;
    for (const auto& s : ranking->Best) ids.push_back(s.MediaID);
    auto conn = database.Acquire();
    if (!conn) return conn.error();
    auto live = loadLiveMedia(**conn, ids);
    if (!live) return live.error();
    // Ranking order; ids without a live row are dropped, not replaced.
    for (int64_t id : ids) {
        // The row is moved out of the map, which relies on each id being ranked once.
        if (auto it = live->find(id); it != live->end()) result.items.push_back(std::move(it->second));
    }
    if (!result.items.empty()) attachTags(**conn, result.items);
    return result;
}

}  // namespace mavlet::ai
