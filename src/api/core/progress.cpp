#include "api/core/progress.h"

#include "api/core/reply.h"
#include "taskprogress/registry.h"

namespace mavlet::api {

void GetTasksProgress(Handler&, http::Request&, http::ResponseWriter& w) {
    writeJSON(w, taskprogress::ToJSON(taskprogress::global().All()));
}

}  // namespace mavlet::api
