// Binds the routes of src/api/ai/ (models, jobs, transcripts, suggestion
// review, searches; face boxes, quality, age and content classification; the
// model registry and the Ollama pull) into the route table.
#pragma once

#include <memory>

#include "api/ai/ai.h"
#include "api/ai/face_scan.h"
#include "api/core/handler.h"
#include "app/routes.h"

namespace mavlet::app {

// Without an AI handler only the model registry and the Ollama pull are
// bound. The AI handler takes `h` as its shared request handler (consent,
// writer).
void bindAIRoutes(RouteBindings& b, std::shared_ptr<api::AIHandler> ai, std::shared_ptr<api::Handler> h);

// Shutdown: kills the running Ollama pulls (and every later one at its start),
// ends the job status streams and the requests to the inference server's
// image services, so none holds the drain up.
void stopAIRequests();

// The face-scan routes over their handler object (none: they stay 501), and
// POST /api/face-scan/rescan, which clears the scan state of every item.
void bindFaceScanRoutes(RouteBindings& b, std::shared_ptr<api::FaceScanHandler> faceScan, db::DB database);

// Face boxes, image quality, age estimation and content classification over
// the inference server's image services.
void bindInferenceRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h);

// The review of the face scan's person suggestions, the merge suggestions and
// the face-scan job list.
void bindPersonSuggestionRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h);

}  // namespace mavlet::app
