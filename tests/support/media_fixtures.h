// Tiny media files made with real ffmpeg for tests.
#pragma once

#include <string>
#include <vector>

namespace mavlet::test {

// A clip of ffmpeg's test pattern. The defaults make a 2-second H.264 MP4 of
// 64x48 at 10 frames a second with a 440 Hz AAC tone.
struct ClipSpec {
    double seconds = 2;
    std::string size = "64x48";
    int rate = 10;
    bool tone = true;  // an audio stream
    // The output's codec options for the picture and the tone.
    std::vector<std::string> codecs = {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    std::string subtitles;           // an SRT file to add as a mov_text stream
    std::vector<std::string> extra;  // more output options: {"-metadata", "k=v"}, {"-f", "mpegts"}
};

void makeClip(const std::string& path, const ClipSpec& spec = {});
// The default clip, `seconds` long.
void makeClip(const std::string& path, double seconds);
// A single test-pattern picture; the format follows the extension (.png, .jpg).
void makeImage(const std::string& path, int width = 64, int height = 48);

}  // namespace mavlet::test
