/*
 * Fills the route table with the AI endpoints, keyed by strings such as
 * "AIHandler::GetTranscript". Each bind function pairs names with route functions in a local
 * table, wraps every function with the handler object it works on and stores the result under its
 * name in the caller's RouteBindings. Routes that need no AI or face-scan handler are stored
 * first, so they exist even when that handler is null. The one function that binds nothing,
 * stopAIRequests, belongs to the other end of the run: the shutdown and a restart in place call it
 * before connections are drained.
 */
#include "app/bind_ai.h"

#include <utility>

#include "api/ai/age_estimation.h"
#include "api/ai/ai_jobs.h"
#include "api/ai/ai_search.h"
#include "api/ai/ai_suggestions.h"
#include "api/ai/face_quality.h"
#include "api/ai/filename_analysis.h"
#include "api/ai/inference_shared.h"
#include "api/ai/nsfw.h"
#include "api/ai/ollama_pull.h"
#include "api/ai/person_suggestions.h"

namespace mavlet::app {
namespace {

// Expects a non-null `ai`; bindAIRoutes checks that before calling. All the routes bound here work
// on that one handler object.
void bindHandlerRoutes(RouteBindings& b, const std::shared_ptr<api::AIHandler>& ai) {
    // The compiler does not check a key against the function beside it: a misspelt key still
    // builds and leaves the intended name unbound.
    const std::pair<const char*, api::AIRoute> routes[] = {
        {"AIHandler::GetModelStatus", api::GetModelStatus},
        {"AIHandler::DownloadModel", api::DownloadModel},
        {"AIHandler::CheckOllama", api::CheckOllama},
        {"AIHandler::GetTranscript", api::GetTranscript},
        {"AIHandler::ListAITagSuggestions", api::ListAITagSuggestions},
        {"AIHandler::GetAITagSuggestionStats", api::GetAITagSuggestionStats},
        {"AIHandler::AcceptAITagSuggestion", api::AcceptAITagSuggestion},
        {"AIHandler::RejectAITagSuggestion", api::RejectAITagSuggestion},
        {"AIHandler::AcceptAllAITagSuggestions", api::AcceptAllAITagSuggestions},
        {"AIHandler::RejectAllAITagSuggestions", api::RejectAllAITagSuggestions},
        {"AIHandler::ListMarkerSuggestions", api::ListMarkerSuggestions},
        {"AIHandler::AcceptMarkerSuggestion", api::AcceptMarkerSuggestion},
        {"AIHandler::RejectMarkerSuggestion", api::RejectMarkerSuggestion},
        {"AIHandler::SearchTranscripts", api::SearchTranscripts},
        {"AIHandler::SearchSemantic", api::SearchSemantic},
        {"AIHandler::AnalyzeMedia", api::AnalyzeMedia},
        {"AIHandler::CaptionMedia", api::CaptionMedia},
        {"AIHandler::AutoTagMedia", api::AutoTagMedia},
        {"AIHandler::DetectScenes", api::DetectScenes},
        {"AIHandler::TranscribeMedia", api::TranscribeMedia},
        {"AIHandler::FullAnalyze", api::FullAnalyze},
        {"AIHandler::GetAIJobStatusJSON", api::GetAIJobStatusJSON},
        {"AIHandler::GetAIJobStatus", api::GetAIJobStatus},
        {"AIHandler::PauseAIJobs", api::PauseAIJobs},
        {"AIHandler::ResumeAIJobs", api::ResumeAIJobs},
        {"AIHandler::StopAIJobs", api::StopAIJobs},
        {"AIHandler::BatchCLIPAnalysis", api::BatchCLIPAnalysis},
        {"AIHandler::BatchAutoTag", api::BatchAutoTag},
        {"AIHandler::BatchTagRecommend", api::BatchTagRecommend},
        {"AIHandler::BatchParseFilenames", api::BatchParseFilenames},
    };
    for (const auto& [name, route] : routes) b[name] = api::bindAIRoute(ai, route);
}

}  // namespace

void bindAIRoutes(RouteBindings& b, std::shared_ptr<api::AIHandler> ai, std::shared_ptr<api::Handler> h) {
    b["inline::listModelRegistry"] = api::ListModelRegistry;
    b["inline::pullOllamaModel"] = api::PullOllamaModel;
    // The handler is dereferenced from here on, so a null one has to leave now.
    if (!ai) return;
    // A core that is already set is kept and `h` goes unused. This comes before the binding, so no
    // route of the handler is bound ahead of it.
    if (!ai->core) ai->core = std::move(h);
    bindHandlerRoutes(b, ai);
}

// Takes no handler, so stopBeforeDrain can call it whether or not the AI services exist. That
// sequence has no once-only guard of its own, so these calls have to bear being repeated.
void stopAIRequests() {
    api::StopOllamaPulls();
    api::EndAIStreams();
    api::EndInferenceRequests();
}

void bindFaceScanRoutes(RouteBindings& b, std::shared_ptr<api::FaceScanHandler> faceScan, db::DB database) {
    // Needs the database alone, hence its place ahead of the handler check.
    b["inline::clearFaceScanQueue"] = api::clearFaceScanQueueRoute(std::move(database));
    if (!faceScan) return;
    const std::pair<const char*, api::FaceScanRoute> routes[] = {
        {"FaceScanHandler::StartFaceScan", api::StartFaceScan},
        {"FaceScanHandler::ScanSingleMedia", api::ScanSingleMedia},
        {"FaceScanHandler::GetFaceScanProgress", api::GetFaceScanProgress},
        {"FaceScanHandler::PauseFaceScan", api::PauseFaceScan},
        {"FaceScanHandler::StopFaceScan", api::StopFaceScan},
    };
    for (const auto& [name, route] : routes) b[name] = api::bindFaceScanRoute(faceScan, route);
}

void bindInferenceRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    const std::pair<const char*, api::Route> routes[] = {
        {"Handler::DetectMediaFaces", api::DetectMediaFaces},
        {"Handler::AssessMediaQuality", api::AssessMediaQuality},
        {"Handler::BatchAssessQuality", api::BatchAssessQuality},
        {"Handler::EstimateFaceAge", api::EstimateFaceAge},
        {"Handler::AgeEstimationStatus", api::AgeEstimationStatus},
        {"Handler::ClearAllAgeEstimations", api::ClearAllAgeEstimations},
        {"Handler::ClassifyMediaNSFW", api::ClassifyMediaNSFW},
        {"Handler::BatchClassifyNSFW", api::BatchClassifyNSFW},
        {"Handler::NSFWStatus", api::NSFWStatus},
        {"Handler::GetPersonMediaByNSFW", api::GetPersonMediaByNSFW},
    };
    // `h` is passed on without a move, because every later turn of the loop needs it too. For
    // example, "Handler::NSFWStatus" ends up holding api::NSFWStatus bound to `h`.
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

// There is no null check here, unlike in the AI and face-scan binders: `h` goes into each binding
// as it was given.
void bindPersonSuggestionRoutes(RouteBindings& b, std::shared_ptr<api::Handler> h) {
    const std::pair<const char*, api::Route> routes[] = {
        {"Handler::ListTagSuggestions", api::ListTagSuggestions},
        {"Handler::GetSuggestionStats", api::GetSuggestionStats},
        {"Handler::ConfirmSuggestion", api::ConfirmSuggestion},
        {"Handler::RejectSuggestion", api::RejectSuggestion},
        {"Handler::ReassignSuggestion", api::ReassignSuggestion},
        {"Handler::BulkConfirmSuggestions", api::BulkConfirmSuggestions},
        {"Handler::ListMergeSuggestions", api::ListMergeSuggestions},
        {"Handler::ListJobs", api::ListJobs},
    };
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

}  // namespace mavlet::app
