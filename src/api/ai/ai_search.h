// The routes of the two searches over the AI engine's stored results (spoken
// words in the transcripts, media by meaning) and their reply pieces; the
// searches themselves are the AI engine's (ai/search.h).
#pragma once

#include <string>

#include "ai/search.h"
#include "api/ai/ai.h"
#include "api/core/reply.h"

namespace mavlet::api {

using ai::FindSimilarMedia;
using ai::FindTranscriptSegments;
using ai::SemanticResult;
using ai::TranscriptMatch;

ordered_json toJSON(const TranscriptMatch& m);

// The semantic search's `limit` parameter: 1 to 500, anything else 50.
size_t SemanticLimit(const std::string& text);

// GET /api/ai/search/transcripts?q=
void SearchTranscripts(Handler& core, http::Request& req, http::ResponseWriter& w);
// GET /api/ai/search/semantic?q=&limit=: asks the AI analysis consent first.
void SearchSemantic(Handler& core, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
