/*
 * Reads a divisor from the environment on first use, keeps it for the life of the process and
 * divides waiting periods by it.
 */
#include "platform/test_periods.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace mavlet::platform {

namespace {

int readDivisor() {
    const char* raw = std::getenv("MAVLET_TEST_PERIOD_DIVISOR");
    if (!raw) return 1;
    const std::string_view text(raw);
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text, so "4x" gives 1, not 4.
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 100) return 1;
    return value;
}

}  // namespace

int TestPeriodDivisor() {
    static const int divisor = readDivisor();
    return divisor;
}

// Whole-millisecond division rounds toward zero: 250 ms by 100 gives 2 ms, and 50 ms gives 0.
std::chrono::milliseconds ScaledPeriod(std::chrono::milliseconds period) { return period / TestPeriodDivisor(); }

}  // namespace mavlet::platform
