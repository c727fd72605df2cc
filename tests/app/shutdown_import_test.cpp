// SIGTERM at several moments of the start-up import, through the real binary
// over a media root of small pictures: every run ends with exit
// code 0 and no crash, within the shutdown grace, and the import stops early,
// leaving each file either imported under its chiffre or under its own name.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <thread>
#include <tuple>

#include "support/media_fixtures.h"
#include "support/server_process.h"

using namespace mavlet;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 60;
constexpr int kRunsPerMoment = 5;

// Reads one number from the server's database (WAL lets us read beside it);
// -1 while the database or its table is not there yet.
int64_t queryInt(const std::string& dbPath, const std::string& sql) {
    if (!fs::exists(dbPath)) return -1;
    sqlite3* h = nullptr;
    sqlite3_open_v2(dbPath.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return v;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// kFiles copies of one small PNG, modified an hour ago so that the scanner
// takes them as settled at its first look.
void fillRoot(const std::string& root, const std::string& picture) {
    const auto old = fs::file_time_type::clock::now() - 1h;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = root + "/pic_" + std::to_string(i) + ".png";
        fs::copy_file(picture, name);
        fs::last_write_time(name, old);
    }
}

int filesKeepingTheirName(const std::string& root) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(root)) {
        if (e.path().filename().string().rfind("pic_", 0) == 0) ++n;
    }
    return n;
}

struct Moment {
    const char* name;
    // Rows of media the import has stored when the signal goes; 0 sends it as
    // soon as the process has written its first line.
    int rows;
};

void PrintTo(const Moment& moment, std::ostream* out) { *out << moment.name; }

// One run per case: a moment and the run's number (5 runs of each of 4
// moments, 20 in all).
class ShutdownDuringImport : public ::testing::TestWithParam<std::tuple<Moment, int>> {
protected:
    static void SetUpTestSuite() {
        picture_ = new test::TempDir();
        test::makeImage(picture_->file("pic.png"), 32, 24);
    }
    static void TearDownTestSuite() {
        delete picture_;
        picture_ = nullptr;
    }
    static test::TempDir* picture_;
};

test::TempDir* ShutdownDuringImport::picture_ = nullptr;

TEST_P(ShutdownDuringImport, EndsWithExitCodeZeroAndNoCrash) {
    const auto [moment, run] = GetParam();
    test::TempDir media;
    fillRoot(media.path(), picture_->file("pic.png"));
    // A grace a loaded machine's slowest import step fits in: what is tested
    // is that every run is asked to stop and ends within it.
    test::ServerProcess server(json{
        {"media_paths", {media.path()}}, {"ollama_url", "http://127.0.0.1:1"}, {"timeouts", {{"shutdown_grace", 30}}}}
                                   .dump());
    // The settle look comes 0.4 s after the walk instead of 2 s.
    server.setEnv("MAVLET_TEST_PERIOD_DIVISOR", "5");
    ASSERT_TRUE(server.launch());
    const std::string dbPath = server.dataDir() + "/mavlet.db";

    // The first line comes after the shutdown signals are taken over.
    ASSERT_TRUE(waitFor([&] { return !server.stderrText().empty(); }, 30s));
    int64_t atSignal = 0;
    if (moment.rows > 0) {
        ASSERT_TRUE(waitFor(
            [&] {
                atSignal = queryInt(dbPath, "SELECT COUNT(*) FROM media");
                return atSignal >= moment.rows;
            },
            240s))
            << server.stderrText();
    }
    server.signal(SIGTERM);
    // Within the grace (30 s) and the drain's last moment.
    const int code = server.waitExit(60s);
    const std::string log = server.stderrText();
    const bool crashed = code < 0 || code >= 128 || log.find("AddressSanitizer") != std::string::npos ||
                         log.find("runtime error:") != std::string::npos;
    const int64_t rows = queryInt(dbPath, "SELECT COUNT(*) FROM media");
    std::cout << "moment=" << moment.name << " run=" << run << " rows_at_signal=" << atSignal << " rows_after=" << rows
              << " exit=" << code << " crash=" << (crashed ? "yes" : "no") << std::endl;
    EXPECT_EQ(code, 0) << log;
    EXPECT_FALSE(crashed) << log;
    EXPECT_NE(log.find("Server stopped"), std::string::npos) << log;
    // The pipeline and every other background run ended within the grace.
    EXPECT_EQ(log.find("still running at shutdown"), std::string::npos) << log;
    // Every file is either imported (renamed to its chiffre, with a row)
    // or untouched; after an early signal the import ended before the last.
    EXPECT_EQ(std::max<int64_t>(rows, 0) + filesKeepingTheirName(media.path()), kFiles) << log;
    if (moment.rows > 0 && moment.rows < kFiles / 2) {
        EXPECT_LT(rows, kFiles) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, ShutdownDuringImport,
                         ::testing::Combine(::testing::Values(Moment{"right_away", 0}, Moment{"first_rows", 1},
                                                              Moment{"mid_way", kFiles / 2},
                                                              Moment{"near_the_end", kFiles * 9 / 10}),
                                            ::testing::Range(1, kRunsPerMoment + 1)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_run" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
