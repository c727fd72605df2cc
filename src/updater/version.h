// Release versions as the release server writes them: "major.minor[-pre]",
// with an optional leading "v".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mavlet::updater {

struct ParsedVersion {
    int64_t major = 0;
    int64_t minor = 0;
    std::string pre;  // the pre-release after the first "-", or empty
};

// One leading "v" removed.
std::string_view stripV(std::string_view text);

// The core is split at its first "." only; a part that is not a plain decimal
// integer counts as 0 (so "1.4.1" has the minor 0).
ParsedVersion parseVersion(std::string_view text);

// 1 when a is newer, -1 when b is newer, 0 when equal. A version without a
// pre-release is newer than the same one with; pre-releases compare as bytes.
int compareVersions(std::string_view a, std::string_view b);

}  // namespace mavlet::updater
