// Tiny media files made with real ffmpeg for tests.
#pragma once

#include <string>

namespace mavlet::test {

// An H.264 MP4 of 64x48 test pattern with a sine tone, `seconds` long.
void makeClip(const std::string& path, double seconds = 2);
// A single 64x48 test-pattern picture; the format follows the extension (.png, .jpg).
void makeImage(const std::string& path);

}  // namespace mavlet::test
