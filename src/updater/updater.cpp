/*
 * Fetches the release manifest, verifies it and turns it into an UpdateInfo, and holds the exec
 * helper used for restarts. Check answers from a cache or calls fetch, which sends the request,
 * parses the reply, compares versions and, when a public key is configured, verifies the signature
 * over the joined fields. Failures travel in UpdateInfo's Error text. The cached answer and its
 * time are shared between callers under cacheMu_.
 */
#include "updater/updater.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "applog/applog.h"
#include "platform/text.h"
#include "updater/signature.h"
#include "updater/version.h"

namespace mavlet::updater {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kCacheLifetime = 1h;
// 1 << 20 is 1048576 bytes, the cap fetch puts on the reply.
constexpr size_t kMaxManifestBytes = 1u << 20;

struct Manifest {
    std::string version, releaseNotes, urlLinux, urlWindows, shaLinux, shaWindows, signature;
};

// Every member is text; a member of another type makes the manifest invalid.
Result<Manifest> parseManifest(const std::string& body) {
    // With exceptions off, a syntax error yields a discarded value, which is not an object either,
    // so the next test covers both cases.
    json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return Error("not a JSON object");
    Manifest m;
    const std::pair<const char*, std::string*> members[] = {
        {"version", &m.version},
        {"release_notes", &m.releaseNotes},
        {"download_url_linux", &m.urlLinux},
        {"download_url_windows", &m.urlWindows},
        {"sha256_linux", &m.shaLinux},
        {"sha256_windows", &m.shaWindows},
        {"signature", &m.signature},
    };
    for (const auto& [key, target] : members) {
        auto it = doc.find(key);
        // A missing or null member is no error; its field just stays empty.
        if (it == doc.end() || it->is_null()) continue;
        if (!it->is_string()) return Error(std::string("member ") + key + " is not text");
        *target = it->get<std::string>();
    }
    return m;
}

// The signed members are joined with "|": one holding "|" itself could shift
// the fields, so such a manifest cannot verify.
std::optional<std::string> signedMessage(const Manifest& m) {
    // The order is part of the signed format: version, both hashes, then both addresses.
    // Reordering or adding a field would make existing signatures fail. An empty field still keeps
    // its separators.
    const std::string fields[] = {std::string(stripV(m.version)), m.shaLinux, m.shaWindows, m.urlLinux, m.urlWindows};
    std::string out;
    for (size_t i = 0; i < std::size(fields); ++i) {
        if (fields[i].find('|') != std::string::npos) return std::nullopt;
        if (i > 0) out += '|';
        out += fields[i];
    }
    return out;
}

// Starts from a fresh UpdateInfo, so no address or hash of the rejected manifest reaches the
// caller.
UpdateInfo signatureRejected(const std::string& current) {
    UpdateInfo info;
    info.Current = current;
    info.Error = "invalid update signature";
    return info;
}

}  // namespace

json ToJSON(const UpdateInfo& info) {
    json out;
    out["available"] = info.Available;
    out["current_version"] = info.Current;
    out["latest_version"] = info.Latest;
    out["release_notes"] = info.ReleaseNotes;
    out["download_url"] = info.DownloadURL;
    const std::pair<const char*, const std::string*> optional[] = {
        {"download_url_linux", &info.DownloadLinux},
        {"download_url_windows", &info.DownloadWin},
        {"sha256_linux", &info.SHA256Linux},
        {"sha256_windows", &info.SHA256Win},
        {"sha256", &info.SHA256},
    };
    // Empty values are left out altogether, so a reader of the JSON must expect these keys to be
    // absent.
    for (const auto& [key, value] : optional) {
        if (!value->empty()) out[key] = *value;
    }
    out["signed"] = info.Signed;
    if (!info.Error.empty()) out["error"] = info.Error;
    return out;
}

// The object has to be owned by a shared_ptr, because scheduleRestart calls shared_from_this.
std::shared_ptr<Updater> Updater::NewWithURL(taskprogress::BackgroundRuns& runs, UpdaterOptions options) {
    return std::shared_ptr<Updater>(new Updater(runs, std::move(options)));
}

Updater::Updater(taskprogress::BackgroundRuns& runs, UpdaterOptions options) : runs_(runs), opts_(std::move(options)) {
    if (!opts_.send) opts_.send = platform::SendHttp;
}

UpdateInfo Updater::Check() {
    {
        std::lock_guard lock(cacheMu_);
        // A steady clock keeps changes of the system time from stretching or cutting the hour.
        if (cached_ && std::chrono::steady_clock::now() - checkedAt_ < kCacheLifetime) return *cached_;
    }
    // Runs without the lock, so a slow server does not hold up other callers; two that arrive
    // together may both fetch. Only a result without an error is cached, so a failure is tried
    // again on the next call.
    UpdateInfo info = fetch();
    if (info.Error.empty()) {
        std::lock_guard lock(cacheMu_);
        cached_ = info;
        checkedAt_ = std::chrono::steady_clock::now();
    }
    return info;
}

UpdateInfo Updater::fetch() {
    const std::string& current = opts_.installation.version;
    UpdateInfo info;
    info.Current = current;
    // Without an address nothing is sent: no host learns of this installation.
    if (opts_.updateURL.empty()) {
        info.Error = "no update source configured";
        return info;
    }

    platform::HttpRequest req;
    req.url = opts_.updateURL;
    req.useProxy = true;
    req.maxReplyBytes = kMaxManifestBytes;
    auto reply = opts_.send(platform::purpose::UpdateCheck, req);
    if (!reply) {
        LOGF("updater: failed to reach update server: %s", reply.error().message.c_str());
        info.Error = "update server not reachable";
        return info;
    }
    if (reply->status != 200) {
        LOGF("updater: update server returned HTTP %d", reply->status);
        info.Error = strprintf("HTTP %d", reply->status);
        return info;
    }
    auto manifest = parseManifest(reply->body);
    if (!manifest) {
        LOGF("updater: invalid JSON from update server: %s", manifest.error().message.c_str());
        info.Error = "invalid update manifest";
        return info;
    }
    const Manifest& m = *manifest;
    info.Latest = std::string(stripV(m.version));
    // Only a strictly newer version counts as available, not an equal or older one.
    info.Available = compareVersions(info.Latest, current) == 1;
    info.ReleaseNotes = m.releaseNotes;
    info.DownloadLinux = m.urlLinux;
    info.DownloadWin = m.urlWindows;
    info.SHA256Linux = m.shaLinux;
    info.SHA256Win = m.shaWindows;

    if (!opts_.publicKey.empty()) {
        auto key = decodeBase64Strict(opts_.publicKey);
        auto sig = decodeBase64Strict(m.signature);
        // Only the key's length is tested here; verifyEd25519 refuses a signature that is not 64
        // bytes long.
        if (!key || !sig || key->size() != 32) {
            LOGF("updater: invalid key/signature encoding — rejecting update");
            return signatureRejected(current);
        }
        auto message = signedMessage(m);
        if (!message || !verifyEd25519(*key, *message, *sig)) {
            LOGF("updater: SIGNATURE VERIFICATION FAILED — rejecting update (possible MITM)");
            return signatureRejected(current);
        }
        // install insists on this flag, and fetch sets it only here, after the signature has
        // verified.
        info.Signed = true;
    } else {
        LOGF("updater: WARNING — no ReleasePublicKey set, update is unsigned");
    }
    // This build runs on Linux.
    info.DownloadURL = m.urlLinux;
    info.SHA256 = m.shaLinux;
    return info;
}

// Replaces the process and returns only on failure, with the errno value of execv.
int ExecInPlace(const std::string& path, const std::vector<std::string>& argv) {
    // The new image must not inherit the listening socket, the database or the logs.
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (dirent* e = readdir(dir)) {
            const int fd = std::atoi(e->d_name);
            // Marked instead of closed: if execv fails, the process carries on with its
            // descriptors intact. Standard input, output and error stay open for the new image.
            // The entries "." and ".." become 0 through atoi and are passed over too.
            if (fd > 2 && fd != own) fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        closedir(dir);
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // execv wants non-const pointers but does not change the text. They point into argv, which
    // must stay unchanged until the call; the list ends with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(path.c_str(), args.data());
    return errno;
}

}  // namespace mavlet::updater
