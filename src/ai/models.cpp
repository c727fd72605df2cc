/*
 * Keeps the AI features' model files on disk: it holds a fixed catalogue, fetches missing files
 * over HTTP and mirrors their state in ai_models. A download runs from DownloadModel, which admits
 * one run per model name, through runDownload, which handles rows, events and the final rename, to
 * transfer, which streams the reply into a temporary file. There the request's callbacks fill
 * chunks that a ChunkWriter thread hashes and writes. Running downloads and their cancel flags are
 * shared under mu_; Stop and CancelDownload only set flags that the transfer reads. CheckOllama
 * stands apart and queries an Ollama server.
 */
#include "ai/models.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <thread>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "applog/applog.h"
#include "db/writer.h"
#include "ollama/client.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace mavlet::ai {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 64 * 1024;
// An SQL expression, not a value: writeRow splices it into the statement text, because a bound
// parameter would be stored as this literal string. It yields UTC with whole seconds.
constexpr const char* kNow = "strftime('%Y-%m-%dT%H:%M:%SZ','now')";

const char* const kGitHubRaw = "https://raw.githubusercontent.com";
const char* const kHub = "https://huggingface.co";

// Host and path are kept apart so that a configured base can take the host's place; spec.URL stays
// empty until withURL joins them.
struct Entry {
    ModelSpec spec;
    const char* host;
    const char* path;
};

// Trailing slashes go because each catalogue path begins with one: "base//" and "/a/b" give
// "base/a/b".
std::string joinURL(const std::string& base, const char* host, const char* path) {
    std::string root = base.empty() ? host : base;
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root + path;
}

// Takes the entry by value, so the URL is set in a copy and the constant table stays as it is.
ModelSpec withURL(Entry e, const std::string& base) {
    e.spec.URL = joinURL(base, e.host, e.path);
    return e.spec;
}

// Looks at the text after "://", or at the whole text when there is no scheme. transfer bypasses
// the proxy for such hosts, since a proxy on another machine would take a loopback address for its
// own.
bool isLoopbackURL(const std::string& url) {
    const std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
    return startsWith(rest, "127.") || startsWith(rest, "localhost") || startsWith(rest, "[::1]");
}

// A prefix test on the lower-cased value, because parameters may follow the type: "Text/HTML;
// charset=utf-8" matches too.
bool isHTMLType(const std::string& contentType) { return startsWith(toLower(contentType), "text/html"); }

}  // namespace

Catalogue DefaultCatalogue(const std::string& downloadBase) {
    // The inner braces fill ModelSpec by position, so a field added in the middle of that struct
    // shifts these values. SizeBytes also serves transfer as the total for the percentage when the
    // reply names no usable length.
    const Entry bundled[] = {
        {{"brisque", "brisque_model.yml", "", "< 1 MB", 500000, true,
          "Image quality assessment for thumbnail selection", "Apache 2.0", "", "GitHub / OpenCV"},
         kGitHubRaw,
         "/opencv/opencv_contrib/4.x/modules/quality/samples/brisque_model_live.yml"},
        {{"minilm", "minilm-l6-v2.onnx", "", "30 MB", 30000000, true, "Tag similarity embeddings for recommendations",
          "Apache 2.0", "", "HuggingFace / sentence-transformers"},
         kHub,
         "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/onnx/model.onnx"},
    };
    const Entry downloadable[] = {
        {{"clip", "clip-vit-b32-visual.onnx", "", "330 MB", 346127360, false,
          "Image analysis, auto-tagging, scene detection, duplicates", "MIT", "", "HuggingFace / Qdrant"},
         kHub,
         "/Qdrant/clip-ViT-B-32-vision/resolve/main/model.onnx"},
        {{"clip-text", "clip-vit-b32-text.onnx", "", "65 MB", 68157440, false, "Text embedding for CLIP tag matching",
          "MIT", "", "HuggingFace / Qdrant"},
         kHub,
         "/Qdrant/clip-ViT-B-32-text/resolve/main/model.onnx"},
        {{"whisper", "whisper-small.bin", "", "244 MB", 255852544, false,
          "Speech-to-text (klein, schnell, gut fuer Englisch)", "MIT", "", "HuggingFace / ggerganov"},
         kHub,
         "/ggerganov/whisper.cpp/resolve/main/ggml-small.bin"},
        {{"whisper-large", "whisper-large-v3-turbo.bin", "", "1.6 GB", 1623269888, false,
          "Speech-to-text (gross, beste Qualitaet, alle Sprachen)", "MIT", "", "HuggingFace / ggerganov"},
         kHub,
         "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin"},
    };
    Catalogue c;
    for (const auto& e : bundled) c.BundledModels.push_back(withURL(e, downloadBase));
    for (const auto& e : downloadable) c.DownloadableModels.push_back(withURL(e, downloadBase));
    return c;
}

// ordered_json keeps the order of insertion, so "type" comes first. Percent is a whole number:
// progress of 0.4 % is cut to 0 and the event then carries no "percent" key.
nlohmann::ordered_json ToJSON(const DownloadEvent& e) {
    nlohmann::ordered_json out = {{"type", e.Type}};
    if (!e.Model.empty()) out["model"] = e.Model;
    if (!e.Size.empty()) out["size"] = e.Size;
    if (e.Percent != 0) out["percent"] = e.Percent;
    if (!e.Speed.empty()) out["speed"] = e.Speed;
    if (!e.ETA.empty()) out["eta"] = e.ETA;
    if (!e.Error.empty()) out["error"] = e.Error;
    return out;
}

nlohmann::ordered_json ToJSON(const OllamaStatus& s) {
    nlohmann::ordered_json out = {{"available", s.Available}, {"url", s.URL}};
    if (!s.Version.empty()) out["version"] = s.Version;
    out["has_llava"] = s.HasLLaVA;
    if (!s.Model.empty()) out["model"] = s.Model;
    if (!s.Error.empty()) out["error"] = s.Error;
    return out;
}

// cfg must not be null. The member order in the class matters: cfg_ is initialised before
// modelDir_, which reads it, and the parameter cfg is already moved from by then.
ModelManager::ModelManager(db::DB database, std::shared_ptr<config::Config> cfg, std::optional<Catalogue> catalogue)
    : db_(std::move(database)), cfg_(std::move(cfg)), modelDir_(cfg_->ModelDir()) {
    // A catalogue passed in is taken as it is; the download base applies to the default one only.
    catalogue_ = catalogue ? std::move(*catalogue) : DefaultCatalogue(cfg_->AI.model_download_base);
    (void)platform::MakeDirs(modelDir_, 0755);  // a folder that cannot be made leaves every model missing
    // Comes last because it needs the catalogue and the folder path to look for the files.
    syncStatus();
}

// The pointers lead into catalogue_, which is not changed after construction. They therefore stay
// valid as long as the manager and can be read without mu_.
std::vector<const ModelSpec*> ModelManager::entries() const {
    std::vector<const ModelSpec*> out;
    for (const auto& s : catalogue_.BundledModels) out.push_back(&s);
    for (const auto& s : catalogue_.DownloadableModels) out.push_back(&s);
    return out;
}

// Null for an unknown name, which IsAvailable turns into false and DownloadModel into an error.
// With duplicate names the first entry wins, bundled ones before downloadable ones.
const ModelSpec* ModelManager::find(const std::string& name) const {
    for (const ModelSpec* s : entries()) {
        if (s->Name == name) return s;
    }
    return nullptr;
}

// Replaces the whole row, so a hash stored by an earlier call does not survive a call without one.
void ModelManager::writeRow(const ModelSpec& spec, const char* status, const std::optional<std::string>& sha256) {
    const std::string sql = std::string(
                                "INSERT OR REPLACE INTO ai_models (name, filename, status, size_bytes, sha256, "
                                "updated_at) VALUES (?, ?, ?, ?, ?, ") +
                            kNow + ")";
    // The files decide what is available; the rows only mirror them (the
    // next start syncs them again), so a failed write is logged, not fatal.
    if (auto r = db_->Writer().Exec(sql, spec.Name, spec.Filename, status, spec.SizeBytes, sha256); !r)
        LOGF("[AI] Model %s: status row not stored: %s", spec.Name.c_str(), r.error().message.c_str());
}

// An UPDATE, so the other columns keep their values; it changes nothing if the row does not exist.
void ModelManager::markError(const std::string& name) {
    if (auto r = db_->Writer().Exec("UPDATE ai_models SET status = 'error' WHERE name = ?", name); !r)
        LOGF("[AI] Model %s: error status not stored: %s", name.c_str(), r.error().message.c_str());
}

void ModelManager::syncStatus() {
    const auto all = entries();
    // Only the files count here: a "downloading" or "error" left by an earlier run is overwritten
    // with what the folder shows.
    for (const ModelSpec* s : all) writeRow(*s, IsAvailable(s->Name) ? "ready" : "missing", std::nullopt);
    LOGF("AI Model status synced (%d models)", static_cast<int>(all.size()));
}

void ModelManager::SetInferenceServer(std::shared_ptr<InferenceServer> server) {
    std::unique_lock lock(mu_);
    inferenceServer_ = std::move(server);
}

std::shared_ptr<InferenceServer> ModelManager::GetInferenceServer() const {
    std::shared_lock lock(mu_);
    // Returns a copy of the shared pointer, so the caller's server stays alive even if another one
    // is set meanwhile.
    return inferenceServer_;
}

bool ModelManager::IsAvailable(const std::string& name) const {
    const ModelSpec* spec = find(name);
    if (!spec) return false;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts, while a folder of that name
    // or an empty file does not.
    return ::stat((modelDir_ + "/" + spec->Filename).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::vector<nlohmann::ordered_json> ModelManager::GetAllStatus() const {
    std::vector<nlohmann::ordered_json> out;
    for (const ModelSpec* s : entries()) {
        bool running = false;
        {
            // The lock is taken per entry and released before the file is examined, so disk access
            // does not hold up downloads. The list is therefore not one snapshot across all
            // models.
            std::shared_lock lock(mu_);
            auto it = downloading_.find(s->Name);
            running = it != downloading_.end() && !it->second->Done;
        }
        // A running download comes before the file check. A finished one keeps its entry in
        // downloading_ with Done set, and from then on the file decides.
        const char* status = running ? "downloading" : IsAvailable(s->Name) ? "ready" : "missing";
        nlohmann::ordered_json row = {{"name", s->Name},         {"filename", s->Filename},
                                      {"size", s->Size},         {"size_bytes", s->SizeBytes},
                                      {"required", s->Required}, {"description", s->Description},
                                      {"license", s->License},   {"source", s->Source},
                                      {"sha256", s->SHA256},     {"status", status}};
        if (s->Name == "whisper" && std::string(status) == "ready" && IsAvailable("whisper-large")) {
            row["hint"] = "whisper-large ist installiert und wird bevorzugt";
        }
        out.push_back(std::move(row));
    }
    return out;
}

void ModelManager::CancelDownload(const std::string& name) {
    std::unique_lock lock(mu_);
    // Sets the flag and returns without waiting. The flag is the one handed to the HTTP request
    // and read again for each piece of the body.
    if (auto it = downloadCancel_.find(name); it != downloadCancel_.end()) it->second->store(true);
}

void ModelManager::Stop() {
    // Must be set before the lock is taken. A download that registers before the loop below has
    // its flag set there; one that registers after it finds stopping_ already true and sets its
    // own flag.
    stopping_ = true;
    std::unique_lock lock(mu_);
    for (auto& [name, flag] : downloadCancel_) flag->store(true);
}

Status ModelManager::DownloadModel(const std::string& name, const DownloadCallback& onEvent) {
    const ModelSpec* spec = find(name);
    if (!spec) return Error(strprintf("unknown model: %s", name.c_str()));
    if (spec->URL.empty()) return Error(strprintf("no download URL configured for model: %s", name.c_str()));
    if (IsAvailable(name)) {
        // A file already present gives a complete event with no start event before it, and its row
        // is left alone.
        onEvent({kEventComplete, name});
        return OkStatus();
    }
    auto state = std::make_shared<DownloadState>();
    state->Model = name;
    // Shared, because runDownload removes the map entry at its end while this function's copy must
    // keep the flag alive for the request.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        std::unique_lock lock(mu_);
        // Check and registration happen under one lock, so two callers cannot both start the same
        // model and write to the same temporary file. An entry that is Done is simply replaced.
        if (auto it = downloading_.find(name); it != downloading_.end() && !it->second->Done) {
            return Error(strprintf("model %s is already being downloaded", name.c_str()));
        }
        downloading_[name] = state;
        downloadCancel_[name] = cancel;
        if (stopping_) cancel->store(true);  // Stop ran before this registration
    }
    return runDownload(*spec, state, cancel, onEvent);
}

Status ModelManager::runDownload(const ModelSpec& spec, const std::shared_ptr<DownloadState>& state,
                                 const std::shared_ptr<std::atomic<bool>>& cancel, const DownloadCallback& onEvent) {
    // The row first: whoever reads the status after the start event sees the download.
    writeRow(spec, "downloading", std::nullopt);
    onEvent({kEventStart, spec.Name, spec.Size});
    const std::string target = modelDir_ + "/" + spec.Filename;
    const std::string tmpPath = target + ".tmp";
    // Before the last event: whoever reads the status after it sees the end.
    auto end = [&] {
        // Erasing the flag and setting Done belong under one lock. A new download of this name is
        // refused until Done is set, so the erase cannot remove a successor's flag.
        std::unique_lock lock(mu_);
        downloadCancel_.erase(spec.Name);
        cancel->store(true);
        state->Done = true;
    };

    // Every failure from here on leaves no temporary, keeps a present target
    // and ends the row in 'error'.
    auto fail = [&](const Error& err, const std::string& eventText, const std::string& stateText) -> Status {
        ::unlink(tmpPath.c_str());
        state->Error = stateText;
        markError(spec.Name);
        end();
        onEvent({kEventError, spec.Name, "", 0, "", "", eventText});
        return err;
    };
    auto hash = transfer(spec, tmpPath, *cancel, state, onEvent);
    // EBADMSG is the code transfer gives a digest mismatch. This case gets a fixed event text,
    // while the state and the returned error keep the two digests.
    if (!hash && hash.error().code == EBADMSG) {
        const Error& err = hash.error();
        LOGF("[AI] SHA-256 verification FAILED for %s: %s", spec.Name.c_str(), err.message.c_str());
        return fail(err, "SHA-256 integrity check failed", "Integrity check failed: " + err.message);
    }
    if (!hash) return fail(hash.error(), hash.error().message, hash.error().message);
    // The target name appears only after transfer has accepted the data. IsAvailable looks for
    // that name alone, so a partial file under the temporary name does not count as a model.
    if (Status st = platform::RenameReplace(tmpPath, target); !st) {
        return fail(st.error(), st.error().message, st.error().message);
    }
    if (!spec.SHA256.empty()) {
        LOGF("[AI] Model %s downloaded — SHA-256 verified: %s...", spec.Name.c_str(), hash->substr(0, 16).c_str());
    } else {
        LOGF("[AI] Model %s downloaded — SHA-256: %s (not pinned, consider adding to ModelSpec)", spec.Name.c_str(),
             hash->c_str());
    }
    state->Percent = 100;
    writeRow(spec, "ready", *hash);
    end();
    onEvent({kEventComplete, spec.Name});
    return OkStatus();
}

// Hashes and writes full chunks on a thread of its own while the next chunk
// arrives, so the digest costs no transfer time. Two chunk buffers in all.
class ChunkWriter {
public:
    // Takes over the descriptor: Finish closes it, and the caller must not.
    explicit ChunkWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}
    // A writer still running at destruction was abandoned by a failed
    // transfer, which reports its own error.
    ~ChunkWriter() { (void)Finish(); }

    // Hands a chunk over and gives back an empty buffer in its place; false
    // once a write has failed.
    bool Put(std::string& chunk) {
        // There is a single slot. While the writer has not yet taken the previous chunk, the
        // caller waits here, so a slow disk slows the download instead of filling memory. A
        // failure also ends the wait, since no one would empty the slot any more.
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !hasPending_ || failure_; });
        if (failure_) return false;
        pending_.swap(chunk);
        chunk.clear();
        hasPending_ = true;
        cv_.notify_all();
        return true;
    }

    // Waits until every chunk is written, closes the file; the first error.
    std::optional<Error> Finish() {
        {
            std::unique_lock lock(mu_);
            // Makes a second call harmless, as when the destructor follows an explicit Finish:
            // joining the thread or closing the descriptor twice would be an error.
            if (finished_) return failure_;
            finished_ = true;
            cv_.notify_all();
        }
        thread_.join();
        // The thread has ended, so failure_ needs no lock here. A close error is kept only if no
        // write error came first.
        if (::close(fd_) != 0 && !failure_) failure_ = Error("close model file: " + errnoText(errno), errno);
        return failure_;
    }

    // Call only after Finish: until the join, the writer thread may still be updating the hash.
    std::string Digest() { return digest_.Finish(); }

private:
    void run() {
        std::string chunk;
        while (true) {
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return hasPending_ || finished_; });
                // Tests the slot, not finished_, so a chunk handed over just before Finish is
                // still written before the thread ends.
                if (!hasPending_) return;
                // The swap also leaves the buffer written last in the slot, and the next Put hands
                // it back for reuse.
                chunk.swap(pending_);
                hasPending_ = false;
                cv_.notify_all();
            }
            // Runs outside the lock, so the next chunk can be handed over meanwhile. With one slot
            // and one thread, chunks are hashed and written in the order they arrived.
            digest_.Update(chunk);
            if (auto err = writeAll(chunk)) {
                std::lock_guard lock(mu_);
                failure_ = std::move(err);
                cv_.notify_all();
                return;
            }
        }
    }

    std::optional<Error> writeAll(const std::string& data) const {
        size_t off = 0;
        while (off < data.size()) {
            // write may take less than asked: if 40000 of 65536 bytes go out, the next round
            // writes the remaining 25536. A call interrupted by a signal is repeated.
            ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Error("write model file: " + errnoText(errno), errno);
            off += static_cast<size_t>(n);
        }
        return std::nullopt;
    }

    const int fd_;
    platform::SHA256Stream digest_;
    // Guards the slot, finished_ and failure_ while the thread runs. The digest belongs to the
    // writer thread until it is joined.
    std::mutex mu_;
    std::condition_variable cv_;
    std::string pending_;
    bool hasPending_ = false;
    bool finished_ = false;
    std::optional<Error> failure_;
    std::thread thread_;  // last: starts once the rest is in place
};

// What the reply's callbacks collect while the body streams into the file.
struct ModelManager::Transfer {
    std::unique_ptr<ChunkWriter> writer;  // from the reply's head on
    std::optional<Error> failure;         // why a callback ended the request
    int64_t expected = -1;                // the reply's Content-Length, -1 when none
    int64_t total = 0;                    // for the percentage
    // Bytes received into the buffer, not bytes on disk; write errors show up only through the
    // writer.
    int64_t count = 0;
    std::string buffer;  // the chunk being filled
    Clock::time_point started = Clock::now();
    Clock::time_point lastReport = started;
};

// Streams the reply into tmpPath and returns the digest of what was written. It may leave a
// partial file on failure, which runDownload's fail removes.
Result<std::string> ModelManager::transfer(const ModelSpec& spec, const std::string& tmpPath,
                                           const std::atomic<bool>& cancel, const std::shared_ptr<DownloadState>& state,
                                           const DownloadCallback& onEvent) {
    Transfer t;
    t.buffer.reserve(kChunk);
    platform::HttpRequest req;
    req.url = spec.URL;
    req.timeout = std::chrono::milliseconds(0);  // a large model may take long; the stall limit ends a dead one
    req.stallTimeout = stallTimeout;
    req.cancel = &cancel;
    req.useProxy = !isLoopbackURL(spec.URL);
    // Runs before the body. Returning false ends the request, and the reason goes into t.failure,
    // so an unsuitable reply is turned away before the temporary file is touched.
    req.onHead = [&](const platform::HttpReply& head) {
        if (head.status != 200) {
            t.failure = Error(strprintf("HTTP %d", head.status));
            return false;
        }
        if (isHTMLType(head.header("content-type"))) {
            t.failure = Error("HTTP 200 text/html: not a model file");
            return false;
        }
        const std::string length = head.header("content-length");
        if (!length.empty()) {
            try {
                // A length that cannot be parsed counts as none: the size check at the end is then
                // skipped.
                t.expected = std::stoll(length);
            } catch (...) {
                t.expected = -1;
            }
        }
        t.total = t.expected >= 1 ? t.expected : spec.SizeBytes;
        // O_TRUNC drops what an earlier attempt left, so file and digest both start from nothing.
        const int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            t.failure = Error("create " + tmpPath + ": " + errnoText(errno), errno);
            return false;
        }
        t.writer = std::make_unique<ChunkWriter>(fd);
        // Restarts the clock so that connecting and waiting for the reply do not lower the
        // reported speed.
        t.started = t.lastReport = Clock::now();
        return true;
    };
    req.bodySink = [&](std::string_view chunk) {
        if (cancel.load()) return false;
        while (!chunk.empty()) {
            // Pieces of any length become full chunks: with 60000 bytes buffered, a piece of 10000
            // gives 5536 to complete the chunk and leaves 4464 for the next.
            const size_t take = std::min(chunk.size(), kChunk - t.buffer.size());
            t.buffer.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            if (t.buffer.size() == kChunk) {
                if (!t.writer->Put(t.buffer)) return false;
                // The string that came back may never have held a chunk; reserving then allocates
                // once, and does nothing for a recycled buffer.
                t.buffer.reserve(kChunk);
            }
            t.count += static_cast<int64_t>(take);
        }
        const auto now = Clock::now();
        if (now - t.lastReport > progressInterval) {
            const double seconds = std::chrono::duration<double>(now - t.started).count();
            const double speed = seconds > 0 ? static_cast<double>(t.count) / seconds / 1048576.0 : 0;
            // For 86531840 of 346127360 bytes after 10 s this gives 25 percent, "8.3 MB/s" and,
            // for the rest at that speed, "30s".
            state->Percent = static_cast<int>(static_cast<double>(t.count) / static_cast<double>(t.total) * 100.0);
            state->Speed = strprintf("%.1f MB/s", speed);
            state->ETA = speed > 0 && t.total > 0
                             ? strprintf("%.0fs", static_cast<double>(t.total - t.count) / (1048576.0 * speed))
                             : "";
            onEvent({kEventProgress, spec.Name, "", state->Percent, state->Speed, state->ETA});
            t.lastReport = now;
        }
        return true;
    };
    auto reply = platform::SendHttp(platform::purpose::ModelDownload, req);
    // The last, partly filled chunk still has to be handed over, and Finish must come before the
    // digest is read.
    if (t.writer) {
        // A failed Put is kept by the writer and comes back from Finish.
        if (!t.buffer.empty()) (void)t.writer->Put(t.buffer);
        if (auto err = t.writer->Finish(); err && !t.failure) t.failure = std::move(err);
    }
    // A reason recorded by a callback or the writer goes before the request's own error, as it
    // names the actual cause.
    if (t.failure) return *t.failure;
    if (!reply) return reply.error();
    // Any difference fails, too many bytes as well as too few. An expected value of -1 skips the
    // check.
    if (t.expected >= 0 && t.count != t.expected) {
        return Error(strprintf("truncated download: %lld of %lld bytes", static_cast<long long>(t.count),
                               static_cast<long long>(t.expected)));
    }
    std::string hash = t.writer ? t.writer->Digest() : platform::SHA256Hex("");
    if (!spec.SHA256.empty() && hash != spec.SHA256) {
        return Error(strprintf("SHA-256 mismatch: expected %s, got %s", spec.SHA256.c_str(), hash.c_str()), EBADMSG);
    }
    return hash;
}

OllamaStatus ModelManager::CheckOllama() const {
    OllamaStatus status;
    status.URL = cfg_->OllamaURL;
    platform::HttpRequest req;
    req.url = status.URL + "/api/version";
    // Applies to each of the two requests, since req is reused with only its URL changed.
    req.timeout = std::chrono::seconds(3);
    auto version = platform::SendHttp(platform::purpose::OllamaCheck, req);
    if (!version) {
        status.Error = "Ollama not running";
        return status;
    }
    // Set before the body is read: a reply that is not JSON, or a failing second request, still
    // leaves the server available.
    status.Available = true;
    auto doc = nlohmann::json::parse(version->body, nullptr, false);
    // The parse reports bad input as a discarded value, which is no object. The string test keeps
    // value() from throwing on {"version": 7}; one non-string member is enough to leave Version
    // empty.
    if (doc.is_object() && std::all_of(doc.begin(), doc.end(), [](const auto& v) { return v.is_string(); })) {
        status.Version = doc.value("version", "");
    }
    req.url = status.URL + "/api/tags";
    auto tags = platform::SendHttp(platform::purpose::OllamaCheck, req);
    if (!tags) return status;
    auto list = nlohmann::json::parse(tags->body, nullptr, false);
    if (!list.is_object() || !list.contains("models") || !list["models"].is_array()) return status;
    for (const auto& m : list["models"]) {
        if (!m.is_object() || !m.contains("name") || !m["name"].is_string()) continue;
        const std::string name = m["name"].get<std::string>();
        // The first vision model in the server's order is the one reported; entries without a text
        // name were skipped above.
        if (ollama::IsVisionModel(name)) {
            status.HasLLaVA = true;
            status.Model = name;
            return status;
        }
    }
    return status;
}

void ModelManager::AutoDownloadAll() {
    for (const ModelSpec* s : entries()) {
        // Checked between models; a transfer already running is ended through its cancel flag
        // instead. A failed model does not keep the next from being tried.
        if (stopping_) return;
        if (s->URL.empty() || IsAvailable(s->Name)) continue;
        LOGF("Auto-downloading AI model: %s (%s)...", s->Name.c_str(), s->Size.c_str());
        const std::string name = s->Name;
        Status st = DownloadModel(name, [&name](const DownloadEvent& e) {
            if (e.Type == kEventComplete) LOGF("AI model %s downloaded successfully", name.c_str());
            if (e.Type == kEventError) LOGF("AI model %s download failed: %s", name.c_str(), e.Error.c_str());
        });
        // Refusals such as a download already running send no event, so the returned status is
        // logged too.
        if (!st) LOGF("AI model %s download failed: %s", name.c_str(), st.error().message.c_str());
    }
}

}  // namespace mavlet::ai
