// The task registry and the background runs a test owns in place of the
// process's.
#pragma once

#include "taskprogress/background.h"
#include "taskprogress/registry.h"

namespace mavlet::test {

// Declared before what holds references to it; its runs are asked to stop
// and joined when it goes.
struct TaskRuns {
    // The registry keeps a reference to the runs built after it (*& says it
    // only refers to them).
    TaskRuns() : tasks(*&runs) {}
    TaskRuns(const TaskRuns&) = delete;
    TaskRuns& operator=(const TaskRuns&) = delete;

    taskprogress::Registry tasks;
    // Last: ended and joined first, while the registry is still there.
    taskprogress::BackgroundRuns runs;
};

}  // namespace mavlet::test
