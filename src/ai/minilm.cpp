/*
 * Turns the tag names of media items into vectors, ranks other items by how close their vectors
 * are, and recommends tags that the nearest ones carry. Names are joined into one text, which the
 * inference server embeds when it is ready; otherwise a local hash of the characters takes its
 * place. RecommendTags builds on FindSimilarVideos, which embeds the item and its candidates anew
 * on each call and does not read stored vectors. The server pointer is the state guarded by the
 * mutex, and it may be exchanged while other calls run.
 */
#include "ai/minilm.h"

#include <algorithm>
#include <set>

#include "ai/inference_server.h"
#include "ai/local_features.h"
#include "applog/applog.h"
#include "db/writer.h"
#include "platform/text.h"

namespace mavlet::ai {
namespace {

// Splits a GROUP_CONCAT of names at ", ".
std::vector<std::string> splitNames(const std::string& joined) {
    // For "a, b" the first cut ends at 1 and the next search starts at 3, behind the separator.
    // Text without a separator, even an empty one, gives exactly one name.
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t at = joined.find(", ", start);
        if (at == std::string::npos) {
            out.push_back(joined.substr(start));
            return out;
        }
        out.push_back(joined.substr(start, at - start));
        start = at + 2;
    }
}

}  // namespace

void MiniLMModel::SetInferenceServer(std::shared_ptr<InferenceServer> server) {
    std::lock_guard lock(mu_);
    inference_ = std::move(server);
}

// Hands out a copy of the shared pointer, so the server stays alive for the caller even if
// SetInferenceServer replaces it meanwhile, and the lock is not held during a request.
std::shared_ptr<InferenceServer> MiniLMModel::server() const {
    std::lock_guard lock(mu_);
    return inference_;
}

// A server that is unset, not ready or failing leads to the local vector, so the caller gets a
// result in each case. The origin records which of the two sources made the values.
Embedding MiniLMModel::embedText(const std::string& text) {
    if (auto srv = server(); srv && srv->IsReady()) {
        auto values = srv->EmbedSentence(text);
        if (values) return Embedding{std::move(*values), Origin::Server};
        LOGF("MiniLM inference fallback (server error: %s)", values.error().message.c_str());
    }
    return Embedding{LocalSentenceFeatures(text, embeddingDim_), Origin::Local};
}

Embedding MiniLMModel::EmbedTags(const std::vector<std::string>& names) {
    // Without names there is nothing to embed; the zero vector is returned without asking the
    // server.
    if (names.empty()) return Embedding{std::vector<float>(static_cast<size_t>(embeddingDim_), 0.0f), Origin::Local};
    return embedText(joinStrings(names, ", "));
}

// The query sets no order, so the names come as the database yields them. That order goes into the
// joined text and thereby into the vector.
Result<std::vector<std::string>> getMediaTagNames(db::Database& database, int64_t mediaId) {
    std::vector<std::string> names;
    Status st = database.Query(
        "SELECT t.name FROM tags t JOIN media_tags mt ON mt.tag_id = t.id WHERE mt.media_id = ?",
        [&](const db::Row& row) {
            if (!row.isNull(0)) names.push_back(row.text(0));
        },
        mediaId);
    if (!st) return st.error();
    return names;
}

// Embeds the item once and each candidate once, so the cost grows with the number of tagged items.
// An item without tags has no neighbours and gets an empty list, not an error.
Result<std::vector<SimilarVideo>> MiniLMModel::FindSimilarVideos(db::Database& database, int64_t mediaId, int limit) {
    auto names = getMediaTagNames(database, mediaId);
    if (!names) return names.error();
    std::vector<SimilarVideo> out;
    if (names->empty()) return out;
    const Embedding query = EmbedTags(*names);

    struct Candidate {
        int64_t id;
        std::string joined;
    };
    // Candidates are collected first and embedded after the query has finished, so no server
    // request runs inside the row callback.
    std::vector<Candidate> candidates;
    // The inner joins leave out items without tags, and deleted items are excluded. There is no
    // condition on the media type, so not only videos can turn up.
    Status st = database.Query(
        "SELECT m.id, GROUP_CONCAT(t.name, ', ') as tag_names "
        "FROM media m "
        "JOIN media_tags mt ON mt.media_id = m.id "
        "JOIN tags t ON t.id = mt.tag_id "
        "WHERE m.deleted_at IS NULL AND m.id != ? "
        "GROUP BY m.id "
        "HAVING COUNT(mt.tag_id) > 0",
        [&](const db::Row& row) {
            if (row.isNull(0) || row.isNull(1)) return;
            candidates.push_back({row.int64(0), row.text(1)});
        },
        mediaId);
    if (!st) return st.error();

    for (const auto& c : candidates) {
        // Splitting and joining use the same separator, so the embedded text equals the
        // concatenated one even if a tag name itself contains ", ".
        out.push_back({c.id, CosineSimilarity(query, EmbedTags(splitNames(c.joined)))});
    }
    // Equal similarities keep the query's order.
    std::stable_sort(out.begin(), out.end(),
                     [](const SimilarVideo& a, const SimilarVideo& b) { return a.Similarity > b.Similarity; });
    // A negative limit returns the full list.
    if (limit >= 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
    return out;
}

// Lets the five nearest items vote: a tag gets one vote from each neighbour that carries it, and
// its share of the neighbours becomes the confidence. Tags the item already has do not take part.
Result<std::vector<TagSuggestion>> MiniLMModel::RecommendTags(db::Database& database, int64_t mediaId, int maxCount) {
    auto neighbours = FindSimilarVideos(database, mediaId, 5);
    if (!neighbours) return neighbours.error();
    std::vector<TagSuggestion> out;
    if (neighbours->empty()) return out;

    auto ownNames = getMediaTagNames(database, mediaId);
    if (!ownNames) return ownNames.error();
    std::set<std::string> own;
    for (const auto& n : *ownNames) own.insert(LowerText(n));

    struct TagCount {
        int64_t ID;
        std::string Name;
        int Count;
    };
    std::vector<TagCount> counts;  // in the order first seen
    for (const auto& neighbour : *neighbours) {
        std::vector<std::pair<int64_t, std::string>> tags;
        Status st = database.Query(
            "SELECT t.id, t.name FROM tags t JOIN media_tags mt ON mt.tag_id = t.id WHERE mt.media_id = ?",
            [&](const db::Row& row) {
                if (!row.isNull(0)) tags.emplace_back(row.int64(0), row.text(1));
            },
            neighbour.MediaID);
        if (!st) continue;  // this neighbour is skipped
        for (const auto& [id, name] : tags) {
            // Own tags are recognised by lower-cased name, so a second tag that differs only in
            // case is not recommended either. Votes, in contrast, are counted by id.
            if (own.count(LowerText(name))) continue;
            auto it = std::find_if(counts.begin(), counts.end(), [&](const TagCount& c) { return c.ID == id; });
            if (it == counts.end()) {
                counts.push_back({id, name, 1});
            } else {
                ++it->Count;
            }
        }
    }
    std::stable_sort(counts.begin(), counts.end(),
                     [](const TagCount& a, const TagCount& b) { return a.Count > b.Count; });
    // Counts all neighbours found, including one whose tags could not be read. A tag carried by 3
    // of 5 gets 0.6.
    const float total = static_cast<float>(neighbours->size());
    for (const auto& c : counts) {
        // Stops at the requested number after sorting, so the tags with the fewest votes are cut.
        // A maxCount of zero or less gives an empty list.
        if (static_cast<int>(out.size()) >= maxCount) break;
        out.push_back({c.ID, c.Name, static_cast<float>(c.Count) / total, "minilm_similar"});
    }
    return out;
}

// Seals the values before touching the database, so a failure there leaves an existing row as it
// was. Only the values are passed on; the origin of the embedding is not stored.
Status StoreMiniLMEmbedding(db::Database& database, EmbeddingEncryptor* sealer, int64_t mediaId,
                            const Embedding& embedding) {
    auto blob = SealEmbedding(sealer, embedding.values);
    if (!blob) return blob.error();
    auto r = database.Writer().Exec(
        "INSERT OR REPLACE INTO minilm_embeddings (media_id, embedding, computed_at) "
        "VALUES (?, ?, strftime('%Y-%m-%dT%H:%M:%SZ','now'))",
        mediaId, db::Blob{std::move(*blob)});
    if (!r) return r.error();
    return OkStatus();
}

}  // namespace mavlet::ai
