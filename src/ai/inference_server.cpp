/*
 * Runs the Python inference script as a child process and sends it embedding requests over
 * loopback HTTP. Start checks the script and the port, has a watcher thread start the child and
 * wait for it, then probes /health until it answers. mu_ serialises Start, Stop and SetMediaPaths,
 * while waitMu_ guards what the watcher and a stop request tell the readiness wait. Where both are
 * held, mu_ is taken first; the watcher takes only waitMu_, so it can be joined under mu_.
 */
#include "ai/inference_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "applog/applog.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "platform/test_periods.h"
#include "platform/text.h"

namespace mavlet::ai {
namespace {

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A peer that already accepts on the port is not ours: we would talk to it
// with our secret and take its answers for our child's.
bool portAcceptsConnections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return accepted;
}

// The package manager's environment, when made, holds the packages the
// server needs; its interpreter sees the system's packages too.
std::string chooseInterpreter(const std::string& dataDir) {
    // With an empty dataDir the path would be /pyenv/bin/python at the root of the file system, so
    // emptiness is tested before access.
    if (const std::string env = dataDir + "/pyenv/bin/python"; !dataDir.empty() && ::access(env.c_str(), X_OK) == 0) {
        return env;
    }
    if (!platform::FindOnPath("python").empty()) return "python";
    if (!platform::FindOnPath("py").empty()) return "py";
    return "python3";
}

// Malformed JSON or a wrong type becomes an error, not an exception. A missing or null embedding
// gives an empty vector here, which postEmbed then refuses by its length.
Result<std::vector<float>> parseEmbedReply(const std::string& body) {
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded()) return Error("failed to parse response: invalid JSON");
    if (!doc.is_object()) return Error("failed to parse response: not a JSON object");
    std::vector<float> values;
    if (auto it = doc.find("embedding"); it != doc.end() && !it->is_null()) {
        if (!it->is_array()) return Error("failed to parse response: embedding is not an array");
        values.reserve(it->size());
        for (const auto& v : *it) {
            if (!v.is_number()) return Error("failed to parse response: embedding holds a non-number");
            values.push_back(v.get<float>());
        }
    }
    // Checked even when an embedding came along: a non-empty text fails the request, while null or
    // "" counts as no error.
    if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return Error("failed to parse response: error is not a text");
        if (!it->get<std::string>().empty()) return Error("inference error: " + it->get<std::string>());
    }
    return values;
}

}  // namespace

// One launched child: the watcher thread that started it waits for it (so
// the child's parent-death signal fires only when it is reaped or we die).
struct InferenceServer::Launch {
    // The child's options point at this flag, so the Launch must outlive the child; the watcher's
    // own shared_ptr sees to that.
    std::atomic<bool> cancel{false};
    std::thread watcher;
    pid_t pid = -1;
    bool exited = false;   // guarded by waitMu_
    std::string exitText;  // guarded by waitMu_
};

InferenceServer::InferenceServer(std::string url, std::string secret, std::string appDir)
    : url_(std::move(url)), secret_(std::move(secret)), appDir_(std::move(appDir)) {}

// The watcher uses this object's members, so it must be joined before they are destroyed.
InferenceServer::~InferenceServer() { Stop(); }

std::shared_ptr<InferenceServer> NewInferenceServer(int port, std::string secret, std::string appDir) {
    if (port == 0) port = 9998;
    return std::make_shared<InferenceServer>(strprintf("http://127.0.0.1:%d", port), std::move(secret),
                                             std::move(appDir));
}

// Takes effect at the next launch, since the child gets these values in its environment. Blocks
// while a Start is waiting for readiness.
void InferenceServer::SetMediaPaths(std::vector<std::string> mediaPaths, std::string dataDir) {
    std::lock_guard lock(mu_);
    mediaPaths_ = std::move(mediaPaths);
    dataDir_ = std::move(dataDir);
}

// The port must match the one in url_: the child is given this port, but probes and requests go to
// url_. A 0 is not replaced by 9998 here as it is in NewInferenceServer.
Status InferenceServer::Start(const std::string& modelDir, int port) {
    std::lock_guard lock(mu_);
    if (started_) return OkStatus();
    {
        // Stop raises this flag before it waits for mu_, so a Start that gets mu_ first gives up
        // here instead of launching a child that would be killed at once.
        std::lock_guard wait(waitMu_);
        if (stopRequested_) return Error("AI server start stopped by shutdown");
    }
    // Only the script beside the executable: one in the working directory
    // could be anybody's.
    const std::string script = appDir_ + "/bin/ai_server.py";
    if (!fileExists(script)) return Error(strprintf("AI server script not found: %s", script.c_str()));
    if (portAcceptsConnections(port)) return Error(strprintf("inference port %d already in use", port));

    std::vector<std::string> env = {
        "VELKO_MODEL_DIR=" + modelDir, strprintf("VELKO_AI_PORT=%d", port),
        "VELKO_AI_SECRET=" + secret_,  "VELKO_MEDIA_PATHS=" + joinStrings(mediaPaths_, ";"),
        "VELKO_DATA_DIR=" + dataDir_,
    };
    if (Status st = launch({chooseInterpreter(dataDir_), script}, env); !st) return st;
    return waitUntilReady(port);
}

// Blocks on a promise until the new watcher thread reports whether the child started. launch_ is
// set only on success, and waitUntilReady relies on it being set.
Status InferenceServer::launch(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    stopChild();  // a child of an earlier failed start
    auto run = std::make_shared<Launch>();
    // Cleared only after stopChild has joined the old watcher, whose last store could otherwise
    // mark the new child as gone.
    childGone_ = false;
    std::promise<Status> started;
    auto startedResult = started.get_future();
    run->watcher = std::thread([this, run, argv, env, started = std::move(started)]() mutable {
        platform::ProcessOptions opts;
        opts.argv = argv;
        opts.extraEnv = env;
        opts.stdoutMode = platform::Output::Inherit;
        opts.stderrMode = platform::Output::Inherit;
        opts.cancel = &run->cancel;
        opts.dieWithParent = true;
        auto child = platform::ChildProcess::Start(opts);
        if (!child) {
            started.set_value(child.error());
            return;
        }
        run->pid = (*child)->pid();
        started.set_value(OkStatus());
        platform::ProcessResult result = (*child)->Wait();
        {
            // Changed under the wait's mutex, so the change cannot slip in between the wait's
            // check and its sleep and lose the wake-up.
            std::lock_guard lock(waitMu_);
            run->exited = true;
            run->exitText = result.describe();
            childGone_ = true;
        }
        waitCv_.notify_all();
        if (!run->cancel) LOGF("AI inference server exited: %s", result.describe().c_str());
    });
    Status st = startedResult.get();
    if (!st) {
        // The thread has returned, but it must still be joined: destroying a joinable std::thread
        // terminates the process.
        run->watcher.join();
        return st.error().wrap("failed to start AI server");
    }
    launch_ = std::move(run);
    return OkStatus();
}

// Each round pauses first and then probes. The 15 seconds in the last message are 30 pauses of 500
// ms, unscaled; the probes' own time, limited to 5 s each, comes on top. After a timeout the child
// stays in launch_, where Stop finds it.
Status InferenceServer::waitUntilReady(int port) {
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        {
            std::unique_lock lock(waitMu_);
            waitCv_.wait_for(lock, platform::ScaledPeriod(kProbeInterval),
                             [&] { return stopRequested_ || launch_->exited; });
            if (stopRequested_) return Error("AI server start stopped by shutdown");
            if (launch_->exited) {
                return Error(strprintf("AI server exited during start-up: %s", launch_->exitText.c_str()));
            }
        }
        // A 200 is our child's only while our child runs.
        if (probeHealth() && !childGone_) {
            started_ = true;
            LOGF("AI inference server ready on port %d", port);
            return OkStatus();
        }
    }
    return Error("AI server failed to start within 15 seconds");
}

// Must not be called with waitMu_ held: the watcher needs that mutex to record the exit, and the
// join would never return.
void InferenceServer::stopChild() {
    if (!launch_) return;
    launch_->cancel = true;
    if (launch_->watcher.joinable()) launch_->watcher.join();
    launch_.reset();
}

void InferenceServer::Stop() {
    {
        // Raised before mu_ is taken, because Start holds mu_ through its whole wait and must
        // first be told to give up.
        std::lock_guard wait(waitMu_);
        stopRequested_ = true;
    }
    waitCv_.notify_all();
    std::lock_guard lock(mu_);
    stopChild();
    started_ = false;
    std::lock_guard wait(waitMu_);
    // Lowered only after the child has been stopped, so that a later Start is not refused.
    stopRequested_ = false;
}

bool InferenceServer::probeHealth() const {
    platform::HttpRequest req;
    req.method = "GET";
    req.url = url_ + "/health";
    req.timeout = kProbeTimeout;
    req.maxReplyBytes = 1u << 20;
    req.maxRedirects = 0;  // the secret goes to our child only
    if (!secret_.empty()) req.headers.emplace_back("X-AI-Secret", secret_);
    auto reply = platform::SendHttp(platform::purpose::Inference, req);
    return reply.ok() && reply->status == 200;
}

bool InferenceServer::IsReady() const {
    // Once our child has ended, a 200 could only come from another process on the port. The flag
    // is atomic, so this call takes no lock and a waiting Start does not hold it up.
    if (childGone_) return false;
    return probeHealth();
}

Result<std::vector<float>> InferenceServer::postEmbed(const std::string& endpoint, const nlohmann::json& body,
                                                      size_t expectedDim) const {
    platform::HttpRequest req;
    req.method = "POST";
    req.url = url_ + endpoint;
    req.timeout = kEmbedTimeout;
    // File names and texts need not be valid UTF-8: replaced, never thrown on.
    req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    req.headers.emplace_back("Content-Type", "application/json");
    if (!secret_.empty()) req.headers.emplace_back("X-AI-Secret", secret_);
    req.maxRedirects = 0;  // the secret goes to our child only
    auto reply = platform::SendHttp(platform::purpose::Inference, req);
    if (!reply) return reply.error().wrap("inference request failed");
    if (reply->status != 200) return Error(strprintf("inference error %d: %s", reply->status, reply->body.c_str()));
    auto values = parseEmbedReply(reply->body);
    if (!values) return values.error();
    if (values->size() != expectedDim) {
        return Error(strprintf("inference: embedding has %zu values, expected %zu", values->size(), expectedDim));
    }
    return values;
}

Result<std::vector<float>> InferenceServer::EmbedImage(const std::string& path) const {
    return postEmbed("/clip/image", {{"path", path}}, 512);
}

Result<std::vector<float>> InferenceServer::EmbedText(const std::string& text) const {
    return postEmbed("/clip/text", {{"text", text}}, 512);
}

Result<std::vector<float>> InferenceServer::EmbedSentence(const std::string& text) const {
    return postEmbed("/minilm/embed", {{"text", text}}, 384);
}

}  // namespace mavlet::ai
