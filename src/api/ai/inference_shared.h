// Pieces shared by the handlers over the inference server's image services:
// the live media row a request names and the end of their requests at shutdown.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/core/handler.h"
#include "db/db.h"
#include "platform/result.h"

namespace mavlet::api {

struct LiveMedia {
    int64_t id = 0;
    std::string path;  // as stored (root-relative)
    std::string type;  // media_type
};

// Raised once by the shutdown: a request to the image services still in
// flight ends then instead of holding the drain up until its time-out.
void EndInferenceRequests();
const std::atomic<bool>* InferenceRequestsCancel();

// An image-service client (faces, quality, content, age) whose requests end
// with the shutdown.
template <typename Client>
Client cancellable(Client client) {
    client.HTTP.Cancel = InferenceRequestsCancel();
    return client;
}

// The media row of that id that is not in the trash; nullopt when none.
Result<std::optional<LiveMedia>> readLiveMedia(db::Database& database, int64_t id);

}  // namespace mavlet::api
