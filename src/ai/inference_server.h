// The system's handle on the local AI inference server: a Python script
// bin/ai_server.py beside the executable, run as a child process that dies
// with us, reached over HTTP on 127.0.0.1 with the per-run secret.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace mavlet::ai {

class InferenceServer {
public:
    // url: "http://127.0.0.1:<port>"; appDir: the executable's folder, whose
    // bin/ai_server.py is the only script ever run.
    InferenceServer(std::string url, std::string secret, std::string appDir);
    ~InferenceServer();  // stops the child
    InferenceServer(const InferenceServer&) = delete;
    InferenceServer& operator=(const InferenceServer&) = delete;

    void SetMediaPaths(std::vector<std::string> mediaPaths, std::string dataDir);

    // Launches the script and waits until GET /health answers 200 (30 probes
    // half a second apart). Success at once when already started. The
    // interpreter: <data>/pyenv/bin/python when the package manager made that
    // environment, else "python", "py" or "python3" from the search path.
    Status Start(const std::string& modelDir, int port);
    // Kills a launched child and waits for it; ends a readiness wait first.
    void Stop();
    // GET /health answers 200 (and our child, when one was launched, still runs).
    bool IsReady() const;

    // The embedding requests; a reply of another length than the model's
    // (512 for CLIP, 384 for MiniLM) is a failed request.
    Result<std::vector<float>> EmbedImage(const std::string& path) const;
    Result<std::vector<float>> EmbedText(const std::string& text) const;
    Result<std::vector<float>> EmbedSentence(const std::string& text) const;

    const std::string& url() const { return url_; }
    // The per-run secret, for the other clients of the same server.
    const std::string& secret() const { return secret_; }

    // Time limits of one readiness probe and one embedding request.
    static constexpr std::chrono::milliseconds kProbeTimeout{5000};
    static constexpr std::chrono::milliseconds kEmbedTimeout{60000};
    static constexpr std::chrono::milliseconds kProbeInterval{500};
    static constexpr int kProbeAttempts = 30;

private:
    struct Launch;

    Result<std::vector<float>> postEmbed(const std::string& endpoint, const nlohmann::json& body,
                                         size_t expectedDim) const;
    bool probeHealth() const;
    Status launch(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    Status waitUntilReady(int port);
    void stopChild();

    const std::string url_;
    const std::string secret_;
    const std::string appDir_;
    std::vector<std::string> mediaPaths_;
    std::string dataDir_;

    std::mutex mu_;  // held by Start through the whole wait, and by Stop
    bool started_ = false;
    std::shared_ptr<Launch> launch_;

    // Wakes a readiness wait: the child ended or a stop was asked for.
    std::mutex waitMu_;
    std::condition_variable waitCv_;
    bool stopRequested_ = false;
    std::atomic<bool> childGone_{false};  // a launched child has ended
};

// The handle for the configured port (0 selects 9998).
std::shared_ptr<InferenceServer> NewInferenceServer(int port, std::string secret, std::string appDir);

}  // namespace mavlet::ai
