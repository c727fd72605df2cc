/*
 * Renames the small files that go with a media file when that file is renamed. Both paths are cut
 * to their stems, and each extension is tried on the old and the new stem. SidecarNameTaken looks
 * for a conflict beforehand, MoveSidecars does the renames and returns those that worked, and
 * MoveBack takes that list to undo them.
 */
#include "mediafile/sidecars.h"

#include <cerrno>

#include "applog/applog.h"
#include "platform/files.h"

namespace mavlet::mediafile {

std::string WithoutExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot in a folder name does not count: "/m/v1.2/clip" comes back unchanged, while
    // "/m/clip.en.mkv" becomes "/m/clip.en".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

std::vector<std::pair<std::string, std::string>> MoveSidecars(const std::string& oldMedia,
                                                              const std::string& newMedia) {
    return MoveSidecars(oldMedia, newMedia, kSidecarExtensions);
}

std::vector<std::pair<std::string, std::string>> MoveSidecars(const std::string& oldMedia, const std::string& newMedia,
                                                              std::span<const char* const> extensions) {
    // For callers that do not ask which sidecars stayed behind; the list is dropped.
    std::vector<StuckSidecar> stuck;
    return MoveSidecars(oldMedia, newMedia, extensions, stuck);
}

std::vector<std::pair<std::string, std::string>> MoveSidecars(const std::string& oldMedia, const std::string& newMedia,
                                                              std::span<const char* const> extensions,
                                                              std::vector<StuckSidecar>& stuck) {
    std::vector<std::pair<std::string, std::string>> moves;
    const std::string from = WithoutExtension(oldMedia);
    const std::string to = WithoutExtension(newMedia);
    // A change of extension alone, such as clip.avi to clip.mp4, leaves the sidecar names as they
    // are. Without this test each one would find its own name taken and count as stuck.
    if (from == to) return moves;
    for (const char* ext : extensions) {
        const std::string src = from + ext;
        const std::string dst = to + ext;
        if (!platform::IsRegularFile(src)) continue;
        // One failure does not end the loop, so the result can be a partial move: `moves` has what
        // was renamed, in order, and `stuck` the rest.
        if (Status moved = platform::RenameNoReplace(src, dst); moved) {
            moves.emplace_back(src, dst);
        } else {
            stuck.push_back({src, moved.error()});
        }
    }
    return moves;
}

std::optional<StuckSidecar> SidecarNameTaken(const std::string& oldMedia, const std::string& newMedia,
                                             std::span<const char* const> extensions) {
    const std::string from = WithoutExtension(oldMedia);
    const std::string to = WithoutExtension(newMedia);
    if (from == to) return std::nullopt;
    for (const char* ext : extensions) {
        const std::string src = from + ext;
        const std::string dst = to + ext;
        // Only a look ahead: the name can still be taken before the move, and then RenameNoReplace
        // refuses it.
        if (!platform::IsRegularFile(src) || !platform::PathExists(dst)) continue;
        return StuckSidecar{src, Error("sidecar target exists: " + platform::FileName(dst), EEXIST)};
    }
    return std::nullopt;
}

void MoveBack(const std::vector<std::pair<std::string, std::string>>& moves) {
    // Backwards, because a later move may have taken a name that an earlier one freed. After a to
    // b and then c to a, b can return to a only once a has gone back to c. A failed step is logged
    // and the others still run.
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
        if (Status back = platform::RenameNoReplace(it->second, it->first); !back)
            LOGF("WARNING: sidecar %s not moved back: %s", it->second.c_str(), back.error().message.c_str());
    }
}

}  // namespace mavlet::mediafile
