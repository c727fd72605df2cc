// A moment as the database stores it: UTC, "YYYY-MM-DDTHH:MM:SSZ".
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace mavlet::platform {

std::string UTCText(std::time_t t);

// Whether `text` is a moment in exactly that form: a real day of the
// calendar and time of day (no fraction, no other zone).
bool IsUTCText(std::string_view text);

}  // namespace mavlet::platform
