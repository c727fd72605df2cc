#include "platform/utc_text.h"

namespace mavlet::platform {

std::string UTCText(std::time_t t) {
    std::tm parts{};
    gmtime_r(&t, &parts);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buf;
}

}  // namespace mavlet::platform
