// Tiny media files made with real ffmpeg for tests.
#pragma once

#include <cstdint>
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
    std::string subtitles;            // an SRT file to add as a mov_text stream
    std::vector<std::string> extra;   // more output options: {"-metadata", "k=v"}, {"-f", "mpegts"}
    std::string pattern = "testsrc";  // the lavfi source of the picture
};

void makeClip(const std::string& path, const ClipSpec& spec = {});
// The default clip, `seconds` long.
void makeClip(const std::string& path, double seconds);
// A single test-pattern picture; the format follows the extension (.png, .jpg).
void makeImage(const std::string& path, int width = 64, int height = 48);

// Sets the EXIF orientation (1 to 8) of a picture file with exiftool.
void setEXIFOrientation(const std::string& path, int orientation);

// A HEIF photo encoded with libheif (HEVC): grey with its top-left quadrant
// red as stored, shown turned by `orientation` (1 to 8, as EXIF numbers them;
// the file's rotation and mirror boxes say so).
void makeHEIF(const std::string& path, int width = 64, int height = 48, int orientation = 1);
// A HEIF photo of coloured noise, whose JPEG is about as large as a picture's can be.
void makeNoisyHEIF(const std::string& path, int width, int height);
// Rewrites the picture size a HEIF file states in its header ('ispe' boxes),
// leaving the coded picture as it is.
void setHEIFStatedSize(const std::string& path, uint32_t width, uint32_t height);

// A photo in the format its extension names (.heic and .heif by makeHEIF,
// the others by makeImage with an EXIF orientation), shown turned by
// `orientation` (1 to 8).
void makePhoto(const std::string& path, int width, int height, int orientation);

// A test pattern as a 10-bit HEVC video with the HDR transfer `transfer`
// ("smpte2084" for PQ, "arib-std-b67" for HLG): SDR white at 203 cd/m², BT.2020
// primaries, stated in the stream as HDR players read it.
void makeHDRClip(const std::string& path, const std::string& transfer, double seconds = 2,
                 const std::string& size = "160x120", const std::string& pattern = "testsrc2");

}  // namespace mavlet::test
