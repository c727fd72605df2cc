// Named moments inside long writes where the crash tests stop the process
// as a kill -9 would. MAVLET_CRASH_POINT names one moment ("name", or
// "name@N" for its Nth pass); unset or naming another moment, a crash point
// does nothing at all.
#pragma once

#include <string_view>

namespace mavlet::platform {

// Kills this process with SIGKILL when the environment names this moment.
void CrashPoint(std::string_view name);

}  // namespace mavlet::platform
