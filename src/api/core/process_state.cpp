/*
 * Reads the wall clock as milliseconds since the epoch, and holds the one ProcessState, built on
 * first use.
 */
#include "api/core/process_state.h"

#include <chrono>

namespace mavlet::api {

int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

ProcessState& processState() {
    static ProcessState state;
    return state;
}

}  // namespace mavlet::api
