/*
 * Builds a health report from a series of probes, and separately re-hashes a sample of media files
 * to compare them with their stored hashes. Each probe yields a HealthItem; healthReport collects
 * them in a fixed order and turns them into a JSON array. GetHealth shares that array between
 * requests through h.healthReport and refreshes the backup item before replying. A missing program
 * or an unreachable service becomes a status inside the report, not a failed request. The
 * integrity check keeps nothing between calls and answers 500 when its sample cannot be read.
 */
#include "api/core/health.h"

#include <cerrno>
#include <ctime>
#include <sys/stat.h>

#include "api/core/reply.h"
#include "db/backup_files.h"
#include "db/health.h"
#include "library/media_files.h"
#include "library/media_roots.h"
#include "mediatool/mediatool.h"
#include "ollama/client.h"
#include "pathutil/pathutil.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/process.h"
#include "platform/programs.h"
#include "platform/text.h"

namespace mavlet::api {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kLowDiskBytes = 524288000;  // 500 MiB
// A report this young is answered again instead of probing anew.
constexpr auto kHealthReuse = 5s;
// Files whose hash one integrity check compares.
constexpr int kIntegritySample = 10;

struct HealthItem {
    std::string name, status, path, version, message;

    // Name and status are written even when empty; the other fields are left out when empty, so a
    // client must treat them as optional. The insertion order here is the key order of the reply.
    ordered_json toJSON() const {
        ordered_json j;
        j["name"] = name;
        j["status"] = status;
        if (!path.empty()) j["path"] = path;
        if (!version.empty()) j["version"] = version;
        if (!message.empty()) j["message"] = message;
        return j;
    }
};

// Without a line feed find gives npos, and substr then returns the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Text of nothing but whitespace is emptied by the first erase; the second then sees npos + 1,
// which wraps to 0, and erases from the start of an empty string without harm.
std::string trim(std::string s) {
    const char* ws = " \t\r\n";
    s.erase(0, s.find_first_not_of(ws));
    s.erase(s.find_last_not_of(ws) + 1);
    return s;
}

// Version probes run with a deadline: a hung program must not hang the report.
constexpr auto kVersionDeadline = 10s;

// A failed call and an unsuccessful run both come back as nullopt, so a caller can leave the
// version blank without telling them apart.
std::optional<std::string> runForOutput(const std::vector<std::string>& argv) {
    auto run = platform::RunProcess({.argv = argv, .timeout = kVersionDeadline});
    if (!run || !run->success()) return std::nullopt;
    return run->out;
}

HealthItem checkFFmpeg() {
    // The program the media work runs: the one resolved at start, if any.
    HealthItem item{"ffmpeg", "ok", platform::FindOnPath(platform::ResolvedProgram("ffmpeg")), "", ""};
    if (item.path.empty())
        return {"ffmpeg", "error", "", "", "Not found \xE2\x80\x94 thumbnails will not be generated"};
    if (auto out = mediatool::Version(item.path, kVersionDeadline)) {
        auto fields = splitString(firstLine(*out), ' ');
        std::erase(fields, "");
        if (fields.size() >= 3) item.version = fields[2];
    }
    return item;
}

// Only the external player needs it: the browser plays videos without it.
HealthItem checkPlayer(const std::string& vlcPath) {
    HealthItem item{"VLC", "ok", vlcPath, "", ""};
    // A bare program name is started from the search path, so it is looked for there.
    const std::string program = vlcPath.find('/') == std::string::npos ? platform::FindOnPath(vlcPath) : vlcPath;
    struct stat st;
    // An empty program means the search path lookup found nothing. The item keeps the configured
    // vlcPath as its path, not the place where the program was found.
    if (program.empty() || ::stat(program.c_str(), &st) != 0) {
        item.status = "warning";
        item.message =
            "Not found \xE2\x80\x94 videos will not open in the external player (playback in the browser works)";
        return item;
    }
    if (auto out = runForOutput({program, "--version"})) item.version = trim(firstLine(*out));
    return item;
}

HealthItem checkOllama(const std::string& url) {
    ollama::Client client(url, 120s);
    auto status = client.HealthCheck();
    HealthItem item{"Ollama", "ok", url, status.Version, ""};
    // An unreachable service and a reachable one without a usable model are both warnings, told
    // apart by the message alone. BestModel is looked at only once the service is known to be
    // available.
    if (!status.Available) {
        item.status = "warning";
        item.message = "Not reachable \xE2\x80\x94 face scan disabled";
    } else if (status.BestModel.empty()) {
        item.status = "warning";
        item.message = "No vision model found \xE2\x80\x94 run: ollama pull llava";
    } else {
        item.message = "Model: " + status.BestModel;
    }
    return item;
}

HealthItem checkDatabase(Handler& h) {
    const std::string path = h.cfg->DBPath();
    HealthItem item{"Database", "ok", path, "", ""};
    struct stat st;
    // The file is looked for by path before the integrity check runs on the open handle, so a
    // database file that is gone is reported as missing and the check is skipped.
    if (::stat(path.c_str(), &st) != 0) return {"Database", "error", path, "", "Database not found"};
    if (db::PassesIntegrityCheck(*h.db)) {
        item.message = formatBytes(static_cast<uint64_t>(st.st_size));
    } else {
        item.status = "error";
        item.message = "Integrity check failed \xE2\x80\x94 restore from backup";
    }
    return item;
}

HealthItem checkDisk(const std::string& dataDir) {
    HealthItem item{"Disk space", "ok", dataDir, "", ""};
    auto free = platform::FreeDiskBytes(dataDir);
    if (!free) return item;  // probe failed: ok without a message
    item.message = formatBytes(*free) + " free";
    // The comparison is strict: exactly 524288000 free bytes is still ok, while 419430400 gives
    // "400.0 MB free (low!)" and a warning.
    if (*free < kLowDiskBytes) {
        item.status = "warning";
        item.message += " (low!)";
    }
    return item;
}

HealthItem checkLastBackup(const std::string& backupDir) {
    for (const auto& path : db::BackupsNewestFirst(backupDir)) {
        struct stat st;
        // A file that can no longer be examined, for instance one deleted since the folder was
        // listed, is passed over and the next older backup is reported instead.
        if (::stat(path.c_str(), &st) != 0) continue;
        std::tm tm{};
        localtime_r(&st.st_mtime, &tm);
        // The formatted time takes 16 characters and a terminator for a four-digit year, which
        // fits in the buffer. It is local time, from localtime_r.
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
        // Only the file name goes into the report. Without a slash rfind gives npos, and npos + 1
        // wraps to 0, so the whole path is kept.
        const std::string name = path.substr(path.rfind('/') + 1);
        return {"Last backup", "ok", name, "",
                strprintf("%s (%s)", when, formatBytes(static_cast<uint64_t>(st.st_size)).c_str())};
    }
    return {"Last backup", "warning", "", "", "No backups found"};
}

}  // namespace

// Units step by 1024 although they are labelled KB, MB and GB: 1536 gives "1.5 KB" and 419430400
// gives "400.0 MB". It stands outside the unnamed namespace because the header declares it, which
// is also how the checks above can call it.
std::string formatBytes(uint64_t bytes) {
    const double b = static_cast<double>(bytes);
    if (bytes < 1024) return strprintf("%llu B", static_cast<unsigned long long>(bytes));
    if (bytes < 1048576) return strprintf("%.1f KB", b / 1024);
    if (bytes >= 1073741824) return strprintf("%.1f GB", b / 1073741824.0);
    return strprintf("%.1f MB", b / 1048576.0);
}

namespace {

// The checks run one after another, so their waiting times add up; this is why GetHealth reuses
// the result. Media path items, one per configured root, stand between the database and the disk
// item.
ordered_json healthReport(Handler& h) {
    std::vector<HealthItem> items;
    items.push_back(checkFFmpeg());
    items.push_back(checkPlayer(h.cfg->VLCPath.get()));
    items.push_back(checkOllama(h.cfg->OllamaURL));
    items.push_back(checkDatabase(h));
    const db::HealthCounts counts = db::CountForHealth(*h.db);
    const int64_t live = counts.LiveMedia;
    const std::vector<std::string> roots = h.cfg->MediaPaths.get();
    // A count that cannot be read is 0, as the others are.
    std::vector<int64_t> underRoot(roots.size(), 0);
    if (!roots.empty()) {
        // The loop below reads underRoot[i] for roots[i], so the counted vector must hold one
        // entry per root in the same order. When counting fails, the zeros stay.
        if (auto counted = library::CountUnderRoots(*h.db, roots)) underRoot = std::move(*counted);
    }
    for (size_t i = 0; i < roots.size(); ++i) {
        const std::string& root = roots[i];
        if (platform::IsDirectory(root)) {
            items.push_back(
                {"Media path", "ok", root, "", strprintf("%lld files", static_cast<long long>(underRoot[i]))});
        } else {
            items.push_back({"Media path", "warning", root, "",
                             strprintf("Medienpfad nicht erreichbar: %s. Bitte in den Einstellungen \xC3\xA4ndern.",
                                       root.c_str())});
        }
    }
    items.push_back(checkDisk(h.cfg->DataDir));
    items.push_back(checkLastBackup(h.cfg->BackupDir()));
    items.push_back({"Statistics", "ok", "", "",
                     strprintf("%lld media, %lld tags, %lld persons", static_cast<long long>(live),
                               static_cast<long long>(counts.Tags), static_cast<long long>(counts.Persons))});
    ordered_json out = ordered_json::array();
    for (const auto& item : items) out.push_back(item.toJSON());
    return out;
}

}  // namespace

void GetHealth(Handler& h, http::Request&, http::ResponseWriter& w) {
    ordered_json report = h.healthReport.Get(kHealthReuse, [&h] { return healthReport(h); });
    // A backup made a moment ago is the last one: that item is read anew for
    // every reply (a look at one folder), the costly probes are shared.
    for (auto& item : report) {
        // The item is found by its name, so this text must stay equal to the one checkLastBackup
        // writes. The report is a local value, so replacing an item changes this reply alone.
        if (item["name"] == "Last backup") item = checkLastBackup(h.cfg->BackupDir()).toJSON();
    }
    writeJSON(w, report);
}

void CheckFileIntegrity(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto sample = library::SampleHashedFiles(*h.db, kIntegritySample);
    if (!sample) return internalError(w, "file-integrity query", sample.error());
    const auto& rows = *sample;

    int64_t verified = 0, mismatched = 0;
    // With no rows the reply carries "files": null, not an empty array.
    ordered_json files = rows.empty() ? ordered_json(nullptr) : ordered_json::array();
    for (const auto& row : rows) {
        ordered_json check;
        check["id"] = row.ID;
        check["path"] = row.StoredPath;
        check["expected_hash"] = row.Hash;
        const Result<std::string> file = h.mediaFile(row.StoredPath);
        std::string actual, error;
        if (!file) {
            error = "cannot open: " + file.error().message;
        } else if (auto digest = platform::SHA256File(*file); !digest) {
            // The start of the digest's error message decides the wording: one beginning with
            // "open " is reported as "cannot open: ", others as "hash error: ". Rewording those
            // messages in SHA256File would change this reply.
            error = (digest.error().message.rfind("open ", 0) == 0 ? "cannot open: " : "hash error: ") +
                    digest.error().message;
        } else {
            actual = *digest;
        }
        const bool match = error.empty() && actual == row.Hash;
        // A file that could not be read counts as neither verified nor mismatched, so the two can
        // add up to less than total. With ten rows, eight equal, one different and one missing,
        // the reply says verified 8, mismatched 1, total 10, and the missing one carries an error
        // text.
        if (error.empty()) (match ? verified : mismatched)++;
        check["actual_hash"] = actual;
        check["match"] = match;
        if (!error.empty()) check["error"] = error;
        files.push_back(check);
    }
    ordered_json out;
    out["verified"] = verified;
    out["mismatched"] = mismatched;
    out["total"] = static_cast<int64_t>(rows.size());
    out["files"] = files;
    writeJSON(w, out);
}

}  // namespace mavlet::api
