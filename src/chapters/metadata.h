// A video's markers as chapters: the titles and times, and the text file in
// ffmpeg's metadata format that a rewrite takes them from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavlet::chapters {

// One marker as the chapter rewrite reads it.
struct MarkerTimes {
    double start = 0;
    std::optional<double> end;
    std::optional<std::string> label;
};

struct Chapter {
    double start = 0;
    double end = 0;  // 0 when the marker has no end
    std::string title;
};

// The title with "=", ";", "#", "\" and line feed each preceded by a
// backslash, as the metadata format requires.
std::string EscapeTitle(std::string_view title);

// Markers (in ascending start) as chapters: a missing end reads 0, a missing
// label becomes "Marker <start in whole seconds>s"; titles escaped.
std::vector<Chapter> FromMarkers(const std::vector<MarkerTimes>& markers);

// The chapter file: ";FFMETADATA1", then one [CHAPTER] block per chapter in
// milliseconds. END is the chapter's end when after its start, else the next
// chapter's start, else the duration when above 0, else START + 30 s. Times
// written lie within [0, duration] (without a duration, within about 24
// days, which every container can store) and END is never before START,
// whatever the stored times. With no chapter only the header remains (a rewrite with it
// removes every chapter).
std::string MetadataText(const std::vector<Chapter>& chapters, double durationSeconds);

// True for the containers whose chapters are rewritten: .mp4 .mkv .mov .m4v
// (the extension compared in lower case).
bool CarriesChapters(const std::string& path);

}  // namespace mavlet::chapters
