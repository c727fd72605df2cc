#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "api/core/health.h"
#include "api/maintenance/fake_programs.h"
#include "api/routes_fixture.h"

namespace mavlet::api::test {
namespace {

using namespace std::chrono_literals;

class HealthLoadTest : public RoutesTest {
protected:
    void configure(config::Config& c) override { c.OllamaURL = "http://127.0.0.1:1"; }
};

// Every caller gets the whole report; all twenty share one probe run.
TEST_F(HealthLoadTest, ParallelCallersShareOneReportAndALaterCallProbesAgain) {
    FakePrograms programs;
    programs.add("ffmpeg", "ffmpeg version 9.9.9-test Copyright (c) the authors");

    std::vector<Response> replies(20);
    std::vector<std::thread> callers;
    for (auto& reply : replies) callers.emplace_back([&] { reply = get("/api/health"); });
    for (auto& t : callers) t.join();

    for (const auto& reply : replies) {
        ASSERT_EQ(reply.status, 200);
        auto items = parse(reply);
        ASSERT_TRUE(items.is_array());
        EXPECT_EQ(items[0]["name"], "ffmpeg");
        EXPECT_EQ(items[0]["version"], "9.9.9-test");
        EXPECT_EQ(reply.body, replies[0].body);
    }
    EXPECT_EQ(programs.starts("ffmpeg"), 1);

    // A real wait: the shared report must grow old before a call probes again.
    std::this_thread::sleep_for(6s);
    ASSERT_EQ(get("/api/health").status, 200);
    EXPECT_EQ(programs.starts("ffmpeg"), 2);
}

TEST(SingleFlightTest, AFailedRunIsNotReusedAndTheNextCallerComputes) {
    SingleFlight<int> flight;
    EXPECT_THROW(flight.Get(5s, []() -> int { throw std::runtime_error("probe failed"); }), std::runtime_error);
    EXPECT_EQ(flight.Get(5s, [] { return 7; }), 7);
    EXPECT_EQ(flight.Get(5s, [] { return 8; }), 7) << "a fresh value is reused";
    EXPECT_EQ(flight.Get(0s, [] { return 9; }), 9) << "an old value is not";
}

}  // namespace
}  // namespace mavlet::api::test
