// SHA-256 digests as lower-case hex, of bytes or of a whole file read in pieces.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace mavlet::platform {

std::string SHA256Hex(std::string_view data);
// Streams the file through the digest (never read into memory whole).
Result<std::string> SHA256File(const std::string& path);

}  // namespace mavlet::platform
