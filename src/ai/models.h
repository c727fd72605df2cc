// The model catalogue: which model files the AI features use, which of them
// lie in the model folder, their downloads with progress reports and checks,
// the table ai_models that mirrors them, and whether an Ollama server with a
// vision model is reachable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "db/db.h"
#include "platform/result.h"

namespace mavlet::ai {

class InferenceServer;

struct ModelSpec {
    std::string Name;
    std::string Filename;
    std::string URL;   // empty: cannot be downloaded
    std::string Size;  // as shown to the user
    int64_t SizeBytes = 0;
    bool Required = false;
    std::string Description;
    std::string License;
    std::string SHA256;  // pinned lower-case hex; empty: not pinned
    std::string Source;
};

struct Catalogue {
    std::vector<ModelSpec> BundledModels;
    std::vector<ModelSpec> DownloadableModels;
};

// The fixed catalogue. downloadBase (the setting ai.model_download_base)
// replaces the public hosts: every URL is then the base plus the entry's path.
Catalogue DefaultCatalogue(const std::string& downloadBase);

inline constexpr const char* kEventStart = "model_download_start";
inline constexpr const char* kEventProgress = "model_download_progress";
inline constexpr const char* kEventError = "model_download_error";
inline constexpr const char* kEventComplete = "model_download_complete";

struct DownloadEvent {
    std::string Type;
    std::string Model;
    std::string Size;
    int Percent = 0;
    std::string Speed;
    std::string ETA;
    std::string Error;
};

// Every member but "type" is left out when empty or 0.
nlohmann::ordered_json ToJSON(const DownloadEvent& e);

struct OllamaStatus {
    bool Available = false;
    std::string URL;
    std::string Version;
    bool HasLLaVA = false;
    std::string Model;
    std::string Error;
};

// {"available","url","version"?,"has_llava","model"?,"error"?}
nlohmann::ordered_json ToJSON(const OllamaStatus& s);

using DownloadCallback = std::function<void(const DownloadEvent&)>;

class ModelManager {
public:
    // Creates the model folder when missing and writes every catalogue entry
    // into ai_models as "ready" or "missing". Never fails. Without a catalogue
    // the default one is used, addressed through cfg's download base.
    ModelManager(db::DB database, std::shared_ptr<config::Config> cfg, std::optional<Catalogue> catalogue = {});
    ModelManager(const ModelManager&) = delete;
    ModelManager& operator=(const ModelManager&) = delete;

    void SetInferenceServer(std::shared_ptr<InferenceServer> server);
    std::shared_ptr<InferenceServer> GetInferenceServer() const;
    const std::string& ModelDir() const { return modelDir_; }
    const Catalogue& catalogue() const { return catalogue_; }

    // In the catalogue, and its file exists with more than 0 bytes.
    bool IsAvailable(const std::string& name) const;
    // One object per entry in catalogue order, its keys in a fixed order:
    // name, filename, size, size_bytes, required, description, license,
    // source, sha256, status and, for whisper, hint.
    std::vector<nlohmann::ordered_json> GetAllStatus() const;
    // Downloads one model; events go to the callback on the caller's thread.
    Status DownloadModel(const std::string& name, const DownloadCallback& onEvent);
    // Ends the running download of that model, if any.
    void CancelDownload(const std::string& name);
    // Whether the configured Ollama server answers and has a vision model (3 s).
    OllamaStatus CheckOllama() const;
    // Downloads every missing model, one after the other, in catalogue order;
    // only logs. Start-up runs it once in the background.
    void AutoDownloadAll();
    // Shutdown: cancels running downloads and keeps AutoDownloadAll from
    // starting another.
    void Stop();

    // A transfer that delivers no byte for this long fails as a read error, so
    // a stalled automatic download cannot hold its model for ever.
    std::chrono::seconds stallTimeout{60};
    // Progress is reported at most this often.
    std::chrono::milliseconds progressInterval{500};

private:
    struct DownloadState {
        std::string Model;
        int Percent = 0;
        std::string Speed;
        std::string ETA;
        bool Done = false;
        std::string Error;
    };
    struct Transfer;

    const ModelSpec* find(const std::string& name) const;
    std::vector<const ModelSpec*> entries() const;
    void syncStatus();
    void writeRow(const ModelSpec& spec, const char* status, const std::optional<std::string>& sha256);
    void markError(const std::string& name);
    Status runDownload(const ModelSpec& spec, const std::shared_ptr<DownloadState>& state,
                       const std::shared_ptr<std::atomic<bool>>& cancel, const DownloadCallback& onEvent);
    Result<std::string> transfer(const ModelSpec& spec, const std::string& tmpPath, const std::atomic<bool>& cancel,
                                 const std::shared_ptr<DownloadState>& state, const DownloadCallback& onEvent);

    db::DB db_;
    std::shared_ptr<config::Config> cfg_;
    std::string modelDir_;
    Catalogue catalogue_;

    mutable std::shared_mutex mu_;  // guards the next three
    std::map<std::string, std::shared_ptr<DownloadState>> downloading_;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> downloadCancel_;
    std::shared_ptr<InferenceServer> inferenceServer_;
    std::atomic<bool> stopping_{false};
};

}  // namespace mavlet::ai
