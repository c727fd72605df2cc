// The self-updater: a signed release manifest, the download of the new
// executable with its hash checked, the swap with backups, the restart in
// place, and at the next start the check that the new executable is the
// version it should be (else the previous one comes back).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/result.h"
#include "taskprogress/background.h"

namespace mavlet::updater {

// The result of a check; also the reply of the check route.
struct UpdateInfo {
    bool Available = false;
    std::string Current;
    std::string Latest;
    std::string ReleaseNotes;
    std::string DownloadURL;
    std::string DownloadLinux;
    std::string DownloadWin;
    std::string SHA256Linux;
    std::string SHA256Win;
    std::string SHA256;
    bool Signed = false;
    std::string Error;
};

// In field order; the optional members are left out when empty.
nlohmann::ordered_json ToJSON(const UpdateInfo& info);

using HttpSender = std::function<Result<platform::HttpReply>(const platform::Purpose&, const platform::HttpRequest&)>;
using Progress = std::function<void(const std::string& message)>;

// How the process restarts itself: the same executable path, the same
// arguments and environment, the same process id (so the same port).
struct Restarter {
    std::vector<std::string> args;     // the command line without the program name
    std::function<void()> beforeExec;  // stops what the graceful shutdown stops before its HTTP drain
    // Replaces the process image; returns only when that failed (with errno's value).
    std::function<int(const std::string& path, const std::vector<std::string>& argv)> exec;
};

// The default exec: close-on-exec for every descriptor above 2, then execv.
int ExecInPlace(const std::string& path, const std::vector<std::string>& argv);

struct Installation {
    std::string exePath;  // the running executable, read once at start
    std::string version;  // the running version
    Restarter restart;
};

struct UpdaterOptions {
    std::string updateURL;  // empty: a check sends nothing and answers "no update source configured"
    std::string publicKey;  // standard base64 of the 32-byte Ed25519 key; empty: updates are unsigned
    Installation installation;
    HttpSender send;  // defaults to platform::SendHttp
    // Writes a consistent copy of the database to the given path (VACUUM INTO).
    std::function<Status(const std::string& target)> snapshotDatabase;
    std::chrono::milliseconds restartDelay{500};
};

class Updater : public std::enable_shared_from_this<Updater> {
public:
    // The restart after an installation is a run of `runs`, which outlives the updater.
    static std::shared_ptr<Updater> NewWithURL(taskprogress::BackgroundRuns& runs, UpdaterOptions options);

    UpdateInfo Check();
    // Installs the update and schedules the restart; one installation at a time.
    Status ApplyUpdate(const UpdateInfo& info, const std::string& dataDir, const Progress& progress);

    const std::string& updateURL() const { return opts_.updateURL; }

private:
    Updater(taskprogress::BackgroundRuns& runs, UpdaterOptions options);
    UpdateInfo fetch();
    Status install(const UpdateInfo& info, const std::string& dataDir, const Progress& progress);
    Status download(const std::string& url, const std::string& target);
    void scheduleRestart(const std::string& exePath);

    taskprogress::BackgroundRuns& runs_;
    UpdaterOptions opts_;
    std::mutex cacheMu_;
    std::optional<UpdateInfo> cached_;
    std::chrono::steady_clock::time_point checkedAt_;
    std::mutex installMu_;
    bool installing_ = false;
};

// At start, before the database opens: consumes the marker the installation
// left and rolls back when the running executable is not the expected version.
void CheckPostUpdate(const std::string& dataDir, const Installation& installation);

// Largest executable a download may bring.
inline constexpr uint64_t kMaxDownloadBytes = 512ull << 20;
inline constexpr uint64_t kMinDownloadBytes = 1ull << 20;

}  // namespace mavlet::updater
