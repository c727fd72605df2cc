/*
 * Answers the progress poll by encoding what the task registry returns at that moment.
 */
#include "api/core/progress.h"

#include "api/core/reply.h"
#include "taskprogress/registry.h"

namespace mavlet::api {

void GetTasksProgress(Handler& h, http::Request&, http::ResponseWriter& w) {
    writeJSON(w, taskprogress::ToJSON(h.tasks.All()));
}

}  // namespace mavlet::api
