// CLIP vectors of pictures, texts and videos (from the inference server, or
// the local fallback features while it does not answer), tag suggestions, and
// the store of one vector per media item.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/embedding.h"
#include "db/db.h"
#include "platform/result.h"

namespace mavlet::ai {

class InferenceServer;

// A tag offered to SuggestTags.
struct TagInfo {
    int64_t ID = 0;
    std::string Name;
};

// One proposed tag ("clip_auto" from CLIP, "minilm_similar" from MiniLM).
struct TagSuggestion {
    int64_t TagID = 0;
    std::string TagName;
    float Confidence = 0;
    std::string Source;
};

// {"tag_id", "tag_name", "confidence", "source"} in that order.
nlohmann::ordered_json ToJSON(const TagSuggestion& s);

// What the AI worker and semantic search need of the CLIP model.
class CLIPEmbedder {
public:
    virtual ~CLIPEmbedder() = default;
    virtual Result<Embedding> ComputeVideoEmbedding(const std::string& videoPath, const std::string& ffmpeg,
                                                    const std::string& tmpDir, double durationSeconds) = 0;
    virtual Result<Embedding> EmbedImage(const std::string& path) = 0;
    virtual Embedding EmbedText(const std::string& text) = 0;
    virtual bool IsReady() const = 0;
    virtual void SetInferenceServer(std::shared_ptr<InferenceServer> server) = 0;
    virtual Result<std::vector<TagSuggestion>> SuggestTags(const std::string& imagePath,
                                                           const std::vector<TagInfo>& tags, float threshold,
                                                           int maxCount) = 0;
};

class CLIPModel : public CLIPEmbedder {
public:
    // modelDir: the folder of the model files.
    explicit CLIPModel(const std::string& modelDir);

    Result<Embedding> ComputeVideoEmbedding(const std::string& videoPath, const std::string& ffmpeg,
                                            const std::string& tmpDir, double durationSeconds) override;
    // "open image: %w" / "decode image: %w" only on the local path.
    Result<Embedding> EmbedImage(const std::string& path) override;
    Embedding EmbedText(const std::string& text) override;
    // Both model files exist.
    bool IsReady() const override;
    void SetInferenceServer(std::shared_ptr<InferenceServer> server) override;
    Result<std::vector<TagSuggestion>> SuggestTags(const std::string& imagePath, const std::vector<TagInfo>& tags,
                                                   float threshold, int maxCount) override;

    const std::string& visualPath() const { return visualPath_; }
    const std::string& textPath() const { return textPath_; }
    int embeddingDim() const { return kCLIPDim; }

    // When set, raising it kills a video frame grab and skips the rest (the
    // process shutdown).
    const std::atomic<bool>* cancel = nullptr;

private:
    std::shared_ptr<InferenceServer> server() const;

    mutable std::mutex mu_;  // guards inference_
    std::string visualPath_;
    std::string textPath_;
    std::shared_ptr<InferenceServer> inference_;
};

// Every tag, ordered by name; unreadable rows are skipped.
Result<std::vector<TagInfo>> LoadExistingTags(db::Database& database);

// Writes (replaces) the media item's vector, sealed when a sealer is given.
Status StoreEmbedding(db::Database& database, EmbeddingEncryptor* sealer, int64_t mediaId, const Embedding& embedding);
// The media item's vector; an error also when it has none.
Result<Embedding> LoadEmbedding(db::Database& database, EmbeddingEncryptor* sealer, int64_t mediaId);
// Every stored vector by media id.
Result<std::map<int64_t, Embedding>> LoadAllEmbeddings(db::Database& database, EmbeddingEncryptor* sealer);

}  // namespace mavlet::ai

namespace mavlet::ai {

// One stored vector's media item and its similarity to a query.
struct ScoredMedia {
    int64_t MediaID = 0;
    float Similarity = 0;
};

struct EmbeddingRanking {
    std::vector<ScoredMedia> Best;  // highest similarity first; equal ones in no defined order
    int64_t Stored = 0;             // vectors stored
    int64_t Comparable = 0;         // of them, vectors of the query's origin
};

// The `limit` stored vectors most like `query`. Server and local vectors
// live in different spaces: only vectors of the query's origin are compared.
// The decoded vectors stay in memory per database (4 bytes a float) and
// follow the table's inserts, replacements and deletions by themselves.
// The copy is opened with the sealer of the search that reads the rows.
Result<EmbeddingRanking> RankStoredEmbeddings(db::Database& database, EmbeddingEncryptor* sealer,
                                              const Embedding& query, size_t limit);
// Drops the decoded copy after stored vectors were rewritten in place (a key
// change); the next search reads the store again.
void ForgetStoredEmbeddings(db::Database& database);
// Bytes the decoded copy of the database holds (0 before the first search).
size_t StoredEmbeddingMemory(db::Database& database);

}  // namespace mavlet::ai
