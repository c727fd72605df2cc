/*
 * Answers a fixed table of models and runs a pull as a child process. The pull is synchronous: the
 * handler checks the model name, waits for the process to end and then replies with ok or the
 * reason of the failure. One stop flag is handed to each pull, so raising it at shutdown reaches
 * them all.
 */
#include "api/ai/ollama_pull.h"

#include <atomic>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "api/core/reply.h"
#include "api/core/router_json.h"
#include "applog/applog.h"
#include "platform/process.h"
#include "platform/text.h"

namespace mavlet::api {
namespace {

// Raised once at shutdown; a pull has no time limit of its own.
std::atomic<bool> pullsStopped{false};

// ASCII letters, digits and "-_.:/", not starting with "-" (which ollama
// would read as an option).
bool validOllamaModelName(const std::string& name) {
    // The empty test has to come first, before the first character is read. "abc:latest" passes
    // the whole check, while "-h" and "a b" do not.
    if (name.empty() || name[0] == '-') return false;
    // Works byte by byte, so each byte of a non-ASCII letter falls outside the ranges and the name
    // is refused.
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.' || c == ':' || c == '/';
        if (!ok) return false;
    }
    return true;
}

std::string runFailure(const platform::ProcessResult& r) {
    // Cancellation is tested first, since a cancelled process may also carry a signal; the exit
    // code is used only when there was neither.
    if (r.cancelled) return "cancelled";
    if (r.termSignal != 0) return strprintf("signal: %s", strsignal(r.termSignal));
    return strprintf("exit status %d", r.exitCode);
}

}  // namespace

void ListModelRegistry(Handler&, http::Request&, http::ResponseWriter& w) {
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

void PullOllamaModel(Handler&, http::Request& req, http::ResponseWriter& w) {
    std::string model;
    // On a body that cannot be decoded, decodeJSON has written the answer itself, so the handler
    // just returns.
    if (!decodeJSON(
            req, w, [&](JSONFields& f) { f.get("model", model); }, "model required"))
        return;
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
    // There are two ways to fail: the process could not be run, or it ran and ended badly. Only
    // the second has output, and that goes to the log; the client gets just the reason, such as
    // "pull failed: exit status 1".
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

// Nothing here lowers the flag again, so no pull can succeed in this process afterwards.
void StopOllamaPulls() { pullsStopped = true; }

}  // namespace mavlet::api
