// MiniLM text vectors of a media item's tag names, its nearest tagged
// neighbours, and the tags those neighbours carry most often.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai/clip.h"
#include "ai/embedding.h"
#include "db/db.h"
#include "platform/result.h"

namespace mavlet::ai {

class InferenceServer;

struct SimilarVideo {
    int64_t MediaID = 0;
    float Similarity = 0;
};

// What the AI worker needs of the MiniLM model.
class TextEmbedder {
public:
    virtual ~TextEmbedder() = default;
    virtual Embedding EmbedTags(const std::vector<std::string>& names) = 0;
    virtual Result<std::vector<TagSuggestion>> RecommendTags(db::Database& database, int64_t mediaId, int maxCount) = 0;
    virtual void SetInferenceServer(std::shared_ptr<InferenceServer> server) = 0;
};

class MiniLMModel : public TextEmbedder {
public:
    explicit MiniLMModel(int dim = kMiniLMDim) : embeddingDim_(dim) {}

    // Zeros for no names; else the vector of the names joined with ", ".
    Embedding EmbedTags(const std::vector<std::string>& names) override;
    // Up to maxCount tags of the five nearest neighbours that the item lacks
    // (compared lower-cased), by how many neighbours carry them.
    Result<std::vector<TagSuggestion>> RecommendTags(db::Database& database, int64_t mediaId, int maxCount) override;
    void SetInferenceServer(std::shared_ptr<InferenceServer> server) override;

    // The other live tagged media, most similar first, at most `limit`.
    Result<std::vector<SimilarVideo>> FindSimilarVideos(db::Database& database, int64_t mediaId, int limit);

    std::string modelPath;  // set by the worker; informational
    int embeddingDim() const { return embeddingDim_; }

private:
    Embedding embedText(const std::string& text);
    std::shared_ptr<InferenceServer> server() const;

    int embeddingDim_;
    mutable std::mutex mu_;  // guards inference_
    std::shared_ptr<InferenceServer> inference_;
};

// The media item's tag names as the database returns them.
Result<std::vector<std::string>> getMediaTagNames(db::Database& database, int64_t mediaId);

// Writes (replaces) the media item's MiniLM vector, sealed like the CLIP store.
Status StoreMiniLMEmbedding(db::Database& database, EmbeddingEncryptor* sealer, int64_t mediaId,
                            const Embedding& embedding);

}  // namespace mavlet::ai
