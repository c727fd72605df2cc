// The streaming, clip and regeneration routes as the route table binds them,
// over a real socket, a migrated database and real ffmpeg on tiny media.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "api/api_server.h"
#include "taskprogress/registry.h"
#include "thumbnailer/thumbnailer.h"

namespace mavlet::api::test {

class StreamRoutesTest : public ApiServerTest {
protected:
    // Every route of the table that the handler serves.
    bool serves(const app::RouteSpec&) const override { return true; }
    void addRoutes(http::Router& r) override;

    // The generator the routes use; the real one unless a test sets another
    // before SetUp finishes (override makeThumbnailer).
    virtual std::shared_ptr<thumbnailer::Service> makeThumbnailer();

    // A media row for the file; returns its id.
    int64_t addMedia(const std::string& path, const std::string& type = "video",
                     std::optional<double> duration = std::nullopt);
    std::optional<std::string> column(int64_t id, const std::string& name);

    // Waits for the task `id` started at or after `since` to end.
    std::optional<taskprogress::Task> waitTask(const std::string& id, taskprogress::Clock::time_point since,
                                               std::chrono::seconds timeout = std::chrono::seconds(60));

    // GET without the token, as the browser's media elements fetch.
    Response fetch(const std::string& target, std::vector<std::string> headers = {}) {
        return call("GET", target, "", std::move(headers), false);
    }

    mavlet::test::TempDir media;
    int nextChiffre = 0;
};

// Streams and codecs of a media file as ffprobe lists them ("h264,aac").
std::string probeCodecs(const std::string& path);

// Children of this process running ffmpeg with `needle` among their
// arguments or as the file they read by descriptor.
std::vector<pid_t> ffmpegChildrenWith(const std::string& needle);
// Whether the process runs (and is no zombie).
bool alive(pid_t pid);

}  // namespace mavlet::api::test
