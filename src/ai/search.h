// The stored transcripts and the two searches over the AI engine's stored
// results: spoken words (segment by segment, with the time to seek to) and
// media by meaning (the query's CLIP text vector against the stored image
// vectors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/clip.h"
#include "db/db.h"
#include "library/media_item.h"
#include "platform/result.h"

namespace mavlet::ai {

struct StoredSegment {
    int64_t ID = 0;
    double StartSeconds = 0;
    double EndSeconds = 0;
    std::string Text;
    std::optional<double> Confidence;
};

struct StoredTranscript {
    int64_t ID = 0;
    std::string Language, ModelVersion, TranscribedAt;  // "" when NULL
    std::vector<StoredSegment> Segments;                // by start time
};

// The newest transcript of the item; nullopt when it has none.
Result<std::optional<StoredTranscript>> LatestTranscript(db::Database& database, int64_t mediaID);

// Whether the item has a transcript.
Result<bool> HasTranscript(db::Database& database, int64_t mediaID);

struct TranscriptMatch {
    int64_t MediaID = 0;
    std::string MediaTitle;  // display title, else original name, else ""
    std::optional<std::string> ThumbPath;
    double StartSeconds = 0;
    std::string Text;
};

// At most 50 segments matching the FTS5 expression `q` as typed, best rank
// first; trashed media and every transcript of an item included. A malformed
// expression is an error.
Result<std::vector<TranscriptMatch>> FindTranscriptSegments(db::Database& database, const std::string& q);

// What the semantic search found; `noComparableVectors` when vectors are
// stored but none was made by the same model as the query's.
struct SemanticResult {
    std::vector<library::MediaItem> items;  // ranking order, trashed items dropped
    bool noComparableVectors = false;
};

// The `limit` stored media most like the text, with their tags; errors carry
// the reply text ("failed to load embeddings" or the media query's error).
// Vectors are opened with `sealer` (null: stored plain).
Result<SemanticResult> FindSimilarMedia(db::Database& database, EmbeddingEncryptor* sealer, CLIPEmbedder& clip,
                                        const std::string& q, size_t limit);

}  // namespace mavlet::ai
