// Markers: named points or spans in a video, up to eight per video, with the
// tags attached to each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/writer.h"
#include "platform/result.h"

namespace mavlet::curation {

inline constexpr int kMaxMarkersPerVideo = 8;

struct Marker {
    int64_t ID = 0;
    int64_t MediaID = 0;
    double Start = 0;
    std::optional<double> End;
    std::optional<std::string> Label, Color, PreviewClipPath, ScreenshotPath;
    std::string CreatedAt;
};

// The video's markers in ascending start (then id); unreadable rows are
// passed over.
Result<std::vector<Marker>> ListMarkers(db::Database& database, int64_t mediaID);
Result<int64_t> CountMarkers(db::Database& database, int64_t mediaID);

struct NewMarker {
    double Start = 0;
    std::optional<double> End;
    std::optional<std::string> Label;  // empty or absent: "#<its number>"
    std::optional<std::string> Color;
};
// Counts and inserts in one write transaction, so concurrent creates never
// pass the limit. The new id, 0 when the video already has its eight.
Result<int64_t> InsertMarker(db::DBWriter& writer, int64_t mediaID, const NewMarker& marker,
                             const std::optional<std::string>& screenshot);

// Sets the fields given, in one statement, so a label and a colour sent
// together change together. An unknown marker changes nothing.
Status UpdateMarker(db::DBWriter& writer, int64_t markerID, const std::optional<std::string>& label,
                    const std::optional<std::string>& color);
// The marker with its tag links; an unknown marker is no failure.
Status DeleteMarker(db::DBWriter& writer, int64_t markerID);
// The video the marker belongs to; nullopt when it is unknown or cannot be read.
std::optional<int64_t> MediaOfMarker(db::Database& database, int64_t markerID);

// Where the external player starts a marker.
struct MarkerPlayback {
    std::string MediaPath;  // as stored
    double Start = 0;
};
Result<std::optional<MarkerPlayback>> PlaybackOfMarker(db::Database& database, int64_t markerID);

struct MarkerTag {
    int64_t ID = 0;
    std::string Name;
    std::string Color;  // "" when the tag has none
};
// The marker's tags by id.
Result<std::vector<MarkerTag>> ListMarkerTags(db::Database& database, int64_t markerID);
// Links the tag; false (nothing written) when the marker or the tag does not
// exist. A link that exists already stays.
Result<bool> AddMarkerTag(db::DBWriter& writer, int64_t markerID, int64_t tagID);
// A link that is not there is no failure.
Status RemoveMarkerTag(db::DBWriter& writer, int64_t markerID, int64_t tagID);

}  // namespace mavlet::curation
