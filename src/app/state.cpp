/*
 * Supplies the wall-clock time in milliseconds and the one process-wide state object, built on
 * first use.
 */
#include "app/state.h"

#include <chrono>

namespace mavlet::app {

int64_t nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

ProcessState& processState() {
    static ProcessState state;
    return state;
}

}  // namespace mavlet::app
