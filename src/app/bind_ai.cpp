#include "app/bind_ai.h"

#include <atomic>
#include <string>
#include <utility>

#include "api/ai/age_estimation.h"
#include "api/ai/ai_jobs.h"
#include "api/ai/ai_search.h"
#include "api/ai/ai_suggestions.h"
#include "api/ai/face_quality.h"
#include "api/ai/filename_analysis.h"
#include "api/ai/inference_shared.h"
#include "api/ai/nsfw.h"
#include "api/ai/person_suggestions.h"
#include "api/core/reply.h"
#include "applog/applog.h"
#include "app/router_json.h"
#include "platform/process.h"
#include "platform/text.h"

namespace mavlet::app {
namespace {

// Raised once at shutdown; a pull has no time limit of its own.
std::atomic<bool> pullsStopped{false};

void listModelRegistry(http::Request&, http::ResponseWriter& w) {
    static const char* const rows[][5] = {
        {"CLIP ViT-B/32", "1.0", "OpenAI/HuggingFace", "Auto-Tagging, Szenen-Erkennung, Duplikat-Erkennung", "MIT"},
        {"MiniLM-L6-v2", "1.0", "sentence-transformers/HuggingFace", "Semantische Suche, Tag-Aehnlichkeit",
         "Apache 2.0"},
        {"Whisper Small", "small", "OpenAI", "Sprache-zu-Text Transkription", "MIT"},
        {"Qwen3-VL", "latest", "Alibaba/Ollama", "Bildbeschreibung, Gesichtserkennung, Auto-Tagging", "Apache 2.0"},
        {"AuraFace v1", "1.0", "fal/HuggingFace", "Gesichtserkennung (geplant)", "Apache 2.0"},
    };
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : rows) {
        nlohmann::ordered_json row;
        row["name"] = r[0];
        row["version"] = r[1];
        row["source"] = r[2];
        row["purpose"] = r[3];
        row["license"] = r[4];
        list.push_back(std::move(row));
    }
    writeRouterJSON(w, list);
}

// ASCII letters, digits and "-_.:/", not starting with "-" (which ollama
// would read as an option).
bool validOllamaModelName(const std::string& name) {
    if (name.empty() || name[0] == '-') return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.' || c == ':' || c == '/';
        if (!ok) return false;
    }
    return true;
}

std::string runFailure(const platform::ProcessResult& r) {
    if (r.cancelled) return "cancelled";
    if (r.termSignal != 0) return strprintf("signal: %s", strsignal(r.termSignal));
    return strprintf("exit status %d", r.exitCode);
}

// The pull goes on while its client is away; only the shutdown ends it.
void pullOllamaModel(http::Request& req, http::ResponseWriter& w) {
    std::string model;
    if (!api::decodeJSON(req, w, [&](api::JSONFields& f) { f.get("model", model); }, "model required")) return;
    if (model.empty()) return w.error(400, "model required");
    if (!validOllamaModelName(model)) return w.error(400, "invalid model name");

    LOGF("Pulling Ollama model: %s", model.c_str());
    platform::ProcessOptions opts;
    opts.argv = {"ollama", "pull", model};
    opts.cancel = &pullsStopped;
    opts.dieWithParent = true;  // this request's thread lives as long as the pull
    auto run = platform::RunProcess(opts);
    std::string error;
    std::string output;
    if (!run) {
        error = run.error().message;
    } else {
        output = run->out + run->err;
        if (!run->success()) error = runFailure(*run);
    }
    if (!error.empty()) {
        LOGF("Ollama pull failed: %s — %s", error.c_str(), output.c_str());
        return w.error(500, "pull failed: " + error);
    }
    LOGF("Ollama pull complete: %s", model.c_str());
    nlohmann::ordered_json reply;
    reply["status"] = "ok";
    reply["model"] = model;
    writeRouterJSON(w, reply);
}

void bindHandlerRoutes(RouteBindings& b, const std::shared_ptr<api::AIHandler>& ai) {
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
    b["inline::listModelRegistry"] = listModelRegistry;
    b["inline::pullOllamaModel"] = pullOllamaModel;
    if (!ai) return;
    if (!ai->core) ai->core = std::move(h);
    bindHandlerRoutes(b, ai);
}

void stopAIRequests() {
    pullsStopped = true;
    api::EndAIStreams();
    api::EndInferenceRequests();
}

void bindFaceScanRoutes(RouteBindings& b, std::shared_ptr<api::FaceScanHandler> faceScan, db::DB database) {
    // The next full scan covers the whole library again; no consent is asked.
    b["inline::clearFaceScanQueue"] = [database](http::Request&, http::ResponseWriter& w) {
        auto cleared = database->Exec("DELETE FROM scan_queue");
        if (!cleared) return api::internalError(w, "clearFaceScanQueue", cleared.error());
        writeRouterJSON(w, {{"status", "queue_cleared"}});
    };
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
    for (const auto& [name, route] : routes) b[name] = api::bindRoute(h, route);
}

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
