// The task registry and the background runs a test owns in place of the
// process's.
#pragma once

#include "taskprogress/background.h"
#include "taskprogress/registry.h"

namespace mavlet::test {

// Declared before what holds references to it. While it lives it is also what
// the code not yet handed a registry reports to, so the test sees every task
// of the code it drives; its runs are asked to stop and joined when it goes.
struct TaskRuns {
    // The registry keeps a reference to the runs built after it (*& says it
    // only refers to them).
    TaskRuns() : processWide(tasks, runs), tasks(*&runs) {}
    TaskRuns(const TaskRuns&) = delete;
    TaskRuns& operator=(const TaskRuns&) = delete;

    taskprogress::ProcessWide processWide;
    taskprogress::Registry tasks;
    // Last: ended and joined first, while the registry is still there.
    taskprogress::BackgroundRuns runs;
};

}  // namespace mavlet::test
