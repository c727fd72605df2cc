// A real HTTP server on a loopback port serving the snapshot, fixity,
// media-root, folder-picker and MP4-conversion routes as the route table
// binds them, over a migrated database and a media root in fresh folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/api_server.h"
#include "scanner/probe.h"

namespace mavlet::api::test {

class FileopsTest : public ApiServerTest {
protected:
    // Every route of the table that the handler serves.
    bool serves(const app::RouteSpec&) const override { return true; }
    void addRoutes(http::Router& r) override;

    struct MediaRow {
        std::string path;  // stored path (relative to the media root)
        std::string type = "video";
        std::optional<double> duration;
        std::string codecVideo, codecAudio;
        std::optional<std::string> hash;
    };
    int64_t addMedia(const MediaRow& row);

    // A multipart/form-data body with one file field; sets `contentType`.
    static std::string multipartBody(const std::string& field, const std::string& filename, const std::string& data,
                                     std::string& contentType);
    Response postMultipart(const std::string& target, const std::string& body, const std::string& contentType);

    // The ffprobe view of a file (an error fails the expectation).
    static scanner::ProbeResult probe(const std::string& path);
    // Width of the first video stream, 0 when unreadable.
    static int videoWidth(const std::string& path);
    // True when ffmpeg decodes the whole file without an error message.
    static bool decodesCleanly(const std::string& path);

    // Waits for a background task to leave the running state; its last status.
    std::string waitTask(const std::string& id);

    std::optional<std::string> queryText(const std::string& sql);
    int64_t queryInt(const std::string& sql);
    // Names in a folder, sorted.
    static std::vector<std::string> listFolder(const std::string& path);

    mavlet::test::TempDir media;
};

}  // namespace mavlet::api::test
