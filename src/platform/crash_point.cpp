#include "platform/crash_point.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace mavlet::platform {
namespace {

struct Chosen {
    std::string name;  // empty: no crash point chosen
    long pass = 1;
    std::atomic<long> seen{0};
};

// Read once: the environment of the start decides for the whole run.
Chosen& chosen() {
    static Chosen* c = [] {
        auto* out = new Chosen();
        const char* env = std::getenv("MAVLET_CRASH_POINT");
        if (env == nullptr) return out;
        std::string text = env;
        if (const auto at = text.find('@'); at != std::string::npos) {
            out->pass = std::max(1L, std::strtol(text.c_str() + at + 1, nullptr, 10));
            text.resize(at);
        }
        out->name = text;
        return out;
    }();
    return *c;
}

}  // namespace

void CrashPoint(std::string_view name) {
    Chosen& c = chosen();
    if (c.name.empty() || c.name != name) return;
    if (c.seen.fetch_add(1) + 1 == c.pass) ::kill(::getpid(), SIGKILL);
}

}  // namespace mavlet::platform
