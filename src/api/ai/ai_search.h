// The two searches over the AI engine's stored results: spoken words in the
// transcripts (segment by segment, with the time to seek to) and media by
// meaning (the query's CLIP text vector against the stored image vectors).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/clip.h"
#include "api/ai/ai.h"
#include "api/core/reply.h"
#include "library/media_item.h"
#include "platform/result.h"

namespace mavlet::api {

struct TranscriptMatch {
    int64_t MediaID = 0;
    std::string MediaTitle;  // display title, else original name, else ""
    std::optional<std::string> ThumbPath;
    double StartSeconds = 0;
    std::string Text;
};

ordered_json toJSON(const TranscriptMatch& m);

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
Result<SemanticResult> FindSimilarMedia(db::Database& database, ai::CLIPEmbedder& clip, const std::string& q,
                                        size_t limit);

// The semantic search's `limit` parameter: 1 to 500, anything else 50.
size_t SemanticLimit(const std::string& text);

// GET /api/ai/search/transcripts?q=
void SearchTranscripts(Handler& core, http::Request& req, http::ResponseWriter& w);
// GET /api/ai/search/semantic?q=&limit=: asks the AI analysis consent first.
void SearchSemantic(Handler& core, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
