/*
 * Gives each test its own media root and temporary folder, and the helpers to fill and inspect
 * them. Rows go straight into the database through the writer, while chapters and folder contents
 * are read back from disk. TMPDIR is set before the base fixture starts, so whatever starts there
 * already sees the test's folder.
 */
#include "api/curation_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/routes.h"
#include "db/writer.h"
#include "platform/process.h"
#include "support/wait.h"

namespace mavlet::api::test {

void CurationTest::configure(config::Config& c) { c.MediaPaths.set(std::vector<std::string>{media.path()}); }

void CurationTest::SetUp() {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    RoutesTest::SetUp();
}

void CurationTest::TearDown() {
    // Must come before the base teardown, or a rewrite still running could lose what the base
    // takes down.
    waitChapters();
    RoutesTest::TearDown();
    ::unsetenv("TMPDIR");
}

int64_t CurationTest::addMedia(const MediaRow& m) {
    // The counter rises first, so a test's rows get K10001, K10002 and so on, without repeats.
    const std::string chiffre = "K" + std::to_string(10000 + ++chiffres_);
    auto r = db->Writer().Exec(
        "INSERT INTO media (chiffre, original_name, display_title, notes, media_type, path, duration_seconds, "
        "date_created, color_label, rating, favorite, organized, deleted_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CASE WHEN ? THEN '2024-06-01T00:00:00Z' END)",
        chiffre, m.originalName, m.title, m.notes, m.type, m.path, m.duration, m.dateCreated, m.colorLabel, m.rating,
        m.favorite, m.organized, m.trashed);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->lastInsertId : 0;
}

void CurationTest::waitChapters() {
    if (handler && handler->chapters) handler->chapters->WaitIdle();
}

std::vector<CurationTest::ProbedChapter> CurationTest::probeChapters(const std::string& path) {
    auto run = platform::RunProcess({.argv = {"ffprobe", "-v", "error", "-show_chapters", "-of", "json", path}});
    EXPECT_TRUE(run && run->success());
    std::vector<ProbedChapter> out;
    // EXPECT_TRUE records the failure but does not leave the function; this return keeps failed
    // output away from json::parse.
    if (!run || !run->success()) return out;
    for (const auto& c : json::parse(run->out).value("chapters", json::array())) {
        // ffprobe writes times as strings, so "1.500000" passes through stod to become 1.5.
        out.push_back({std::stod(c.value("start_time", "0")), std::stod(c.value("end_time", "0")),
                       c.contains("tags") ? c["tags"].value("title", "") : ""});
    }
    return out;
}

std::vector<std::string> CurationTest::folderNames(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // directory_iterator promises no order, so sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
}

bool CurationTest::folderEmptiesSoon(const std::string& dir) {
    return mavlet::test::waitUntil([&] { return folderNames(dir).empty(); });
}

}  // namespace mavlet::api::test
