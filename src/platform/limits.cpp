/*
 * Lifts the process's soft limit of open descriptors to its hard limit, a step that needs no
 * privilege.
 */
#include "platform/limits.h"

#include <sys/resource.h>

#include <cerrno>

#include "platform/text.h"

namespace mavlet::platform {

Result<uint64_t> RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Error("getrlimit: " + errnoText(errno), errno);
    // With both already equal, say 4096 and 4096, no setrlimit call is made.
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return Error("setrlimit: " + errnoText(errno), errno);
        limit = raised;
    }
    return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace mavlet::platform
