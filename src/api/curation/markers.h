// Markers: named points or spans in a video, up to eight per video, each with
// a small screenshot and tags; every change is written into the video as
// chapters in the background.
#pragma once

#include "api/core/handler.h"
#include "curation/markers.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

inline constexpr int kMaxMarkersPerVideo = curation::kMaxMarkersPerVideo;

// GET /api/media/{id}/markers: the video's markers in ascending start.
void ListMarkers(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/{id}/markers {"timestamp_start", "timestamp_end"?, "label"?, "color"?}
void CreateMarker(Handler& h, http::Request& req, http::ResponseWriter& w);
// PUT /api/media/{id}/markers/{markerID} {"label"?, "color"?}
void UpdateMarker(Handler& h, http::Request& req, http::ResponseWriter& w);
// DELETE /api/media/{id}/markers/{markerID}
void DeleteMarker(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/{id}/markers/{markerID}/play: the external player at the start.
void PlayMarker(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/media/{id}/markers/{markerID}/tags
void ListMarkerTags(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/{id}/markers/{markerID}/tags {"tag_id"}
void AddMarkerTag(Handler& h, http::Request& req, http::ResponseWriter& w);
// DELETE /api/media/{id}/markers/{markerID}/tags/{tagID}
void RemoveMarkerTag(Handler& h, http::Request& req, http::ResponseWriter& w);

// The screenshot's file name: "marker_<media id>_<start rounded, halves to even>.jpg".
std::string MarkerScreenshotName(int64_t mediaId, double start);

}  // namespace mavlet::api
