// The AI job routes: jobs for one media item (after the AI analysis consent),
// the full analysis of several, the worker's status as a snapshot or a
// stream, pause, resume and stop, and the three batch runs over the library
// (refused while processing is frozen). The work itself happens on the
// worker's thread or in a detached feeder.
#pragma once

#include "api/ai/ai.h"

namespace mavlet::api {

// POST /api/ai/analyze/{mediaId}: "clip_analysis".
void AnalyzeMedia(AIHandler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/caption/{mediaId}: "caption".
void CaptionMedia(AIHandler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/auto-tag/{mediaId}: "auto_tag".
void AutoTagMedia(AIHandler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/scenes/{mediaId}: "scene_detect".
void DetectScenes(AIHandler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/transcribe/{mediaId}: "transcribe", unless a transcript exists.
void TranscribeMedia(AIHandler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/full-analyze/{mediaId} and POST /api/ai/full-analyze {"ids"}:
// the eight jobs per id, in the order given, repeats included.
void FullAnalyze(AIHandler& h, http::Request& req, http::ResponseWriter& w);

// GET /api/ai/jobs/status: the worker's status record.
void GetAIJobStatusJSON(AIHandler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/ai/jobs/stream: the record at once, then every 2 s, until the
// client leaves (noticed within 200 ms). It needs no token, so at most
// kMaxTokenFreeStreams are open at once; a further one is answered 503.
void GetAIJobStatus(AIHandler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/jobs/pause, /resume, /stop. Stop also ends the batch feeders
// started before it.
void PauseAIJobs(AIHandler& h, http::Request& req, http::ResponseWriter& w);
void ResumeAIJobs(AIHandler& h, http::Request& req, http::ResponseWriter& w);
void StopAIJobs(AIHandler& h, http::Request& req, http::ResponseWriter& w);

// POST /api/ai/batch/clip-analysis, /batch/auto-tag, /batch/tag-recommend.
void BatchCLIPAnalysis(AIHandler& h, http::Request& req, http::ResponseWriter& w);
void BatchAutoTag(AIHandler& h, http::Request& req, http::ResponseWriter& w);
void BatchTagRecommend(AIHandler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
