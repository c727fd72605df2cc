/*
 * Gives the streaming tests a media folder and a thumbnailer, and helpers that look at results
 * from outside the HTTP replies: columns of a media row, the end of a background task, the codecs
 * of a file and the ffmpeg processes still running. The process helpers read /proc, so they need
 * Linux.
 */
#include "api/stream_fixture.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <thread>
#include <unistd.h>

#include "app/routes.h"
#include "db/writer.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/proc_files.h"
#include "support/wait.h"

namespace mavlet::api::test {

using namespace std::chrono_literals;

// Adds no route itself, since serves() accepts the whole table; only the handler and its
// configuration are completed here.
void StreamRoutesTest::addRoutes(http::Router&) {
    cfg->MediaPaths.set({media.path()});
    handler->thumb = makeThumbnailer();
}

std::shared_ptr<thumbnailer::Service> StreamRoutesTest::makeThumbnailer() {
    return std::make_shared<thumbnailer::Thumbnailer>(taskRuns.tasks, db, cfg, "");
}

int64_t StreamRoutesTest::addMedia(const std::string& path, const std::string& type, std::optional<double> duration) {
    // The counter rises before use, so the rows of a test get CHIF0001, CHIF0002 and so on.
    auto r = db->Writer().Exec(
        "INSERT INTO media (chiffre, original_name, media_type, path, duration_seconds) VALUES (?, ?, ?, ?, ?)",
        strprintf("CHIF%04d", ++nextChiffre), "original", type, path, duration);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r->lastInsertId : 0;
}

std::optional<std::string> StreamRoutesTest::column(int64_t id, const std::string& name) {
    // Test code names the column itself; never from input.
    auto v = db->QueryText("SELECT " + name + " FROM media WHERE id = ?", id);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
}

std::optional<taskprogress::Task> StreamRoutesTest::waitTask(const std::string& id,
                                                             taskprogress::Clock::time_point since,
                                                             std::chrono::seconds timeout) {
    std::optional<taskprogress::Task> ended;
    const bool done = mavlet::test::waitUntil(
        [&] {
            for (const auto& task : taskRuns.tasks.All()) {
                // The start time keeps an earlier run under the same id from passing for the
                // awaited one, so take `since` before the request that starts the task.
                if (task.ID == id && task.StartedAt >= since && task.Status != taskprogress::TaskStatus::Running) {
                    ended = task;
                    return true;
                }
            }
            return false;
        },
        timeout);
    if (!done) ADD_FAILURE() << "task " << id << " did not end";
    return ended;
}

std::string probeCodecs(const std::string& path) {
    auto run = platform::RunProcess(
        {.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path},
         .timeout = 30s});
    // A failed probe and a file without streams both give an empty string.
    if (!run || !run->success()) return "";
    std::string out = run->out;
    std::erase(out, '\r');
    auto lines = splitString(out, '\n');
    // ffprobe prints one codec per line, so "h264\naac\n" ends as "h264,aac" once empty pieces are
    // gone.
    std::erase(lines, "");
    return joinStrings(lines, ",");
}

// Children of this process running ffmpeg with `needle` among their arguments.
std::vector<pid_t> ffmpegChildrenWith(const std::string& needle) {
    std::vector<pid_t> found;
    for (const pid_t pid : mavlet::test::processIds()) {
        const auto stat = mavlet::test::processStat(pid);
        // A process may end between the listing and this read. Only direct children count, and a
        // zombie has already finished.
        if (!stat || stat->parent != ::getpid() || stat->state == 'Z') continue;
        const std::string cmdline = mavlet::test::processCommandLine(pid);
        // ffmpeg reads the media file by the descriptor it was given (3).
        char target[4096] = {};
        // readlink writes no terminator, so the length n marks the end of the path; it is not
        // positive when the descriptor cannot be read.
        const ssize_t n = ::readlink(strprintf("/proc/%d/fd/3", pid).c_str(), target, sizeof target - 1);
        // The command line may hold the needle anywhere, but the descriptor's path must equal it
        // in full.
        const bool reads = cmdline.find(needle) != std::string::npos || (n > 0 && std::string(target, n) == needle);
        if (cmdline.rfind("ffmpeg ", 0) == 0 && reads) found.push_back(pid);
    }
    return found;
}

bool alive(pid_t pid) { return mavlet::test::processAlive(pid); }

}  // namespace mavlet::api::test
