// The AI job routes: jobs for one media item (after the AI analysis consent),
// the full analysis of several, the worker's status as a snapshot or a
// stream, pause, resume and stop, and the three batch runs over the library
// (refused while processing is frozen). The work itself happens on the
// worker's thread or in a detached feeder.
#pragma once

#include "api/ai/ai.h"

namespace mavlet::api {

// POST /api/ai/analyze/{mediaId}: "clip_analysis".
void AnalyzeMedia(Handler& core, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/caption/{mediaId}: "caption".
void CaptionMedia(Handler& core, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/auto-tag/{mediaId}: "auto_tag".
void AutoTagMedia(Handler& core, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/scenes/{mediaId}: "scene_detect".
void DetectScenes(Handler& core, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/transcribe/{mediaId}: "transcribe", unless a transcript exists.
void TranscribeMedia(Handler& core, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/full-analyze/{mediaId} and POST /api/ai/full-analyze {"ids"}:
// the eight jobs per id, in the order given, repeats included. A list is
// queued as far as the queue has room now; the rest is fed to the worker in
// the background as it drains (a Stop ends that).
void FullAnalyze(Handler& core, http::Request& req, http::ResponseWriter& w);

// GET /api/ai/jobs/status: the worker's status record.
void GetAIJobStatusJSON(Handler& core, http::Request& req, http::ResponseWriter& w);
// GET /api/ai/jobs/stream: the record at once, then every 2 s, until the
// client leaves (noticed within 200 ms). It needs no token, so at most
// kMaxTokenFreeStreams are open at once; a further one is answered 503.
void GetAIJobStatus(Handler& core, http::Request& req, http::ResponseWriter& w);
// POST /api/ai/jobs/pause, /resume, /stop. Stop also ends the batch feeders
// started before it.
void PauseAIJobs(Handler& core, http::Request& req, http::ResponseWriter& w);
void ResumeAIJobs(Handler& core, http::Request& req, http::ResponseWriter& w);
void StopAIJobs(Handler& core, http::Request& req, http::ResponseWriter& w);

// POST /api/ai/batch/clip-analysis, /batch/auto-tag, /batch/tag-recommend.
void BatchCLIPAnalysis(Handler& core, http::Request& req, http::ResponseWriter& w);
void BatchAutoTag(Handler& core, http::Request& req, http::ResponseWriter& w);
void BatchTagRecommend(Handler& core, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
