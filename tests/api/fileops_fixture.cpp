/*
 * Supplies the helpers with which file operation tests prepare media rows, send uploads and
 * inspect the outcome in the database, in folders and in video files. Rows go straight into the
 * database through addMedia, while uploads pass through the HTTP server with the current token.
 * Video results are judged by running ffprobe and ffmpeg, so both must be installed where the
 * tests run. For work done in the background, a test calls waitTask with the task's id before it
 * looks at the result.
 */
#include "api/fileops_fixture.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "app/routes.h"
#include "db/writer.h"
#include "platform/process.h"
#include "platform/text.h"
#include "taskprogress/registry.h"
#include "support/wait.h"

namespace mavlet::api::test {

using namespace std::chrono_literals;

// Adds no route of its own; the hook serves to point the configuration at this test's media
// folder.
void FileopsTest::addRoutes(http::Router&) { cfg->MediaPaths.set({media.path()}); }

// The serial is static, so it goes on counting across the tests of one process and gives each row
// its own chiffre: FO00000001, FO00000002 and so on. Empty codec names are stored as NULL through
// NULLIF, and the original name is the last part of the path, "a.mp4" for "sub/a.mp4". Returns 0
// when the insert fails.
int64_t FileopsTest::addMedia(const MediaRow& row) {
    static int serial = 0;
    auto r = db->Writer().Exec(
        "INSERT INTO media (chiffre, original_name, media_type, path, duration_seconds, codec_video, codec_audio, "
        "file_hash, container) VALUES (?, ?, ?, ?, ?, NULLIF(?, ''), NULLIF(?, ''), ?, 'x')",
        strprintf("FO%08d", ++serial), std::filesystem::path(row.path).filename().string(), row.type, row.path,
        row.duration, row.codecVideo, row.codecAudio, row.hash);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r->lastInsertId : 0;
}

std::string FileopsTest::multipartBody(const std::string& field, const std::string& filename, const std::string& data,
                                       std::string& contentType) {
    return mavlet::test::multipartBody(field, filename, data, contentType);
}

// Without any response the expectation fails and a default Response comes back, so the caller can
// go on without a check.
Response FileopsTest::postMultipart(const std::string& target, const std::string& body,
                                    const std::string& contentType) {
    auto r = http::test::request(port(), "POST", target,
                                 {"Authorization: Bearer " + tokens->Get(), "Content-Type: " + contentType}, body);
    EXPECT_TRUE(r.has_value()) << "POST " << target << ": no response";
    return r.value_or(Response{});
}

scanner::ProbeResult FileopsTest::probe(const std::string& path) {
    auto p = scanner::DefaultProbe(path);
    EXPECT_TRUE(p.ok()) << path << ": " << (p.ok() ? "" : p.error().message);
    return p.ok() ? *p : scanner::ProbeResult{};
}

// The csv=p=0 format prints the bare value, so "1920" followed by a line break becomes 1920.
// Output that holds no number gives 0 through atoi.
int FileopsTest::videoWidth(const std::string& path) {
    auto run = platform::RunProcess({.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                              "stream=width", "-of", "csv=p=0", path},
                                     .timeout = 30s});
    if (!run || !run->success()) return 0;
    return std::atoi(run->out.c_str());
}

// The null muxer decodes everything and writes no file. ffmpeg can end successfully despite
// damaged frames, so its error output, cut down to errors by "-v error", has to be empty too.
bool FileopsTest::decodesCleanly(const std::string& path) {
    auto run = platform::RunProcess({.argv = {"ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"}, .timeout = 60s});
    return run && run->success() && run->err.empty();
}

// Polls the task registry for up to 30 seconds. An id that never appears gives "timeout" just like
// a task that never ends.
std::string FileopsTest::waitTask(const std::string& id) {
    std::string status = "timeout";
    (void)mavlet::test::waitUntil(  // the caller compares the status, "timeout" included
        [&] {
            for (const auto& t : taskRuns.tasks.All()) {
                if (t.ID == id && t.Status != taskprogress::TaskStatus::Running) {
                    status = taskprogress::ToString(t.Status);
                    return true;
                }
            }
            return false;
        },
        30s);
    return status;
}

std::optional<std::string> FileopsTest::queryText(const std::string& sql) {
    auto v = db->QueryText(sql);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? *v : std::nullopt;
}

// Tells two cases apart: 0 for a query that yields no value, -1 for one that failed.
int64_t FileopsTest::queryInt(const std::string& sql) {
    auto v = db->QueryInt(sql);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? v->value_or(0) : -1;
}

// A folder that cannot be opened gives an empty list, not an error, so a test expecting no files
// also passes when the folder is missing.
std::vector<std::string> FileopsTest::listFolder(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace mavlet::api::test
