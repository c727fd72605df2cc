// Person portraits: "person_<id>.jpg" in the thumbnail folder, made from a
// media item (its thumbnail as it is, or a zoomed crop), from a square video
// frame, or uploaded; and the reset that forgets the portrait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// The largest portrait upload accepted.
inline constexpr std::size_t kMaxPortraitUploadBytes = 8u << 20;

// The crop window of a portrait request after clamping: x and y in 0..1
// place the window (0 left/top, 1 right/bottom), zoom in 0.1..20 (an absent
// or tiny zoom means 1).
struct PortraitCrop {
    double x = 0;
    double y = 0;
    double zoom = 1;
};
PortraitCrop ClampPortraitCrop(double x, double y, double zoom);

// Shortest text that reads back as the same number, with the exponent form
// only for very small or large magnitudes (2.5, 20, 0.333, 1e-05), as the
// ffmpeg filter expressions are written.
std::string formatShortest(double v);

// The ffmpeg filters: the zoomed window of the media-item portrait (480 wide,
// aspect kept) and the square of the frame portrait (480 by 480).
std::string MediaPortraitFilter(const PortraitCrop& crop);
std::string FramePortraitFilter(const PortraitCrop& crop);

// Why an ffmpeg portrait render failed, and what ffmpeg said.
struct PortraitFailure {
    std::string cause;
    std::string output;  // standard output, then standard error
};

struct PortraitLimits {
    std::chrono::milliseconds timeout{0};  // 0: none
    const std::atomic<bool>* cancel = nullptr;
};

// Runs ffmpeg with `args` followed by a temporary output file beside
// `target`, and renames the image into place once ffmpeg has written a
// non-empty one, so a portrait is never seen half written. The target's
// folder is made when missing. nullopt on success.
std::optional<PortraitFailure> RenderPortrait(std::vector<std::string> args, const std::string& target,
                                              const PortraitLimits& limits = {});

// POST /api/persons/{id}/profile-image {media_id, crop_x, crop_y, crop_zoom}.
void SetPersonProfileImage(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/persons/{id}/profile-image-frame {media_id, timestamp, crop_x, crop_y, crop_zoom}.
void SetPersonProfileImageFrame(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/persons/{id}/profile-image-upload: multipart field "image", JPEG or PNG.
void UploadPersonProfileImage(Handler& h, http::Request& req, http::ResponseWriter& w);
// DELETE /api/persons/{id}/profile-image: the file stays on disk.
void ResetPersonProfileImage(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
