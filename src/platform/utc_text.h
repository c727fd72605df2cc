// A moment as the database stores it: UTC, "YYYY-MM-DDTHH:MM:SSZ".
#pragma once

#include <ctime>
#include <string>

namespace mavlet::platform {

std::string UTCText(std::time_t t);

}  // namespace mavlet::platform
