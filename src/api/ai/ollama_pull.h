// The AI routes outside the AI handler object: the fixed list of the models
// the system uses, and the pull of an Ollama model.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/ai/models/registry: name, version, source, purpose and license of
// each model.
void ListModelRegistry(Handler& h, http::Request& req, http::ResponseWriter& w);

// POST /api/ai/ollama-pull {"model": ...}: runs "ollama pull <model>" to its
// end; the pull goes on while its client is away, only the shutdown ends it.
void PullOllamaModel(Handler& h, http::Request& req, http::ResponseWriter& w);

// Shutdown: kills the running pulls and every later one at its start.
void StopOllamaPulls();

}  // namespace mavlet::api
