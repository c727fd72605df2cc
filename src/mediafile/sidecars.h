// Sidecars of a media file: files beside it with the same name less
// extension and one of the extensions ".srt", ".vtt", ".nfo" or ".xmp". They
// follow every rename of their media file, so subtitles and metadata stay
// found.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace mavlet::mediafile {

inline constexpr const char* kSidecarExtensions[] = {".srt", ".vtt", ".nfo", ".xmp"};

// The path without its extension (the part from the last "." of the file name).
std::string WithoutExtension(const std::string& path);

// Moves the sidecars of oldMedia to the names of newMedia, never replacing a
// file: a sidecar whose new name is taken stays where it is. Returns the
// moves made (from, to), for MoveBack.
std::vector<std::pair<std::string, std::string>> MoveSidecars(const std::string& oldMedia, const std::string& newMedia);
// The same for the sidecars of the given extensions only.
std::vector<std::pair<std::string, std::string>> MoveSidecars(const std::string& oldMedia, const std::string& newMedia,
                                                              std::span<const char* const> extensions);

// A sidecar that could not follow its media file, and why.
struct StuckSidecar {
    std::string path;
    Error error;
};
// The same, adding every sidecar that could not be moved to `stuck`.
std::vector<std::pair<std::string, std::string>> MoveSidecars(const std::string& oldMedia, const std::string& newMedia,
                                                              std::span<const char* const> extensions,
                                                              std::vector<StuckSidecar>& stuck);

// The first sidecar of oldMedia that could not follow a move to newMedia
// because its name there is taken (by another file's sidecar, say); the
// error names that name. Checked before the media file moves, so an item
// whose sidecar cannot follow is not renamed at all and never takes another
// file's subtitles or metadata.
std::optional<StuckSidecar> SidecarNameTaken(const std::string& oldMedia, const std::string& newMedia,
                                             std::span<const char* const> extensions = kSidecarExtensions);

// Undoes moves made by MoveSidecars (or any list of renames), last first.
void MoveBack(const std::vector<std::pair<std::string, std::string>>& moves);

}  // namespace mavlet::mediafile
