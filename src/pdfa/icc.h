// Output colour profiles for the PDF/A output intent.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace mavlet::pdfa {

// The profile file's bytes unchanged; an empty text for an empty path (no
// profile). Refuses files under 128 bytes or without "acsp" at offset 36.
Result<std::string> LoadICCProfile(const std::string& path);

// The built-in sRGB IEC 61966-2.1 display profile, the callers' default.
std::string_view EmbeddedSRGB();

}  // namespace mavlet::pdfa
