// Waiting periods a user sees (start-up grace, reload window, readiness
// probes, the scanner's settle rule) stay at their defaults; a test that would
// otherwise wait them out shortens them all by one divisor in the server's
// environment.
#pragma once

#include <chrono>

namespace mavlet::platform {

// The divisor from MAVLET_TEST_PERIOD_DIVISOR (a whole number from 1 to 100,
// read once; anything else is 1). Only tests set it.
int TestPeriodDivisor();

// `period` divided by TestPeriodDivisor().
std::chrono::milliseconds ScaledPeriod(std::chrono::milliseconds period);

}  // namespace mavlet::platform
