/*
 * Classifies file extensions as video or photo from two sets that start with the built-in entries
 * and can grow at run time. One function-local static holds both sets with their mutex, and the
 * lookup, the copying getters, the adding and the reset go through it under that lock. Comparison
 * is exact, so an extension must come in lower-cased and with its dot to be found.
 */
#include "scanner/media_types.h"

#include <mutex>

namespace mavlet::scanner {
namespace {

const std::set<std::string>& builtinVideo() {
    static const std::set<std::string> exts = {".mp4", ".m4v",  ".mkv", ".mov",  ".avi", ".webm", ".ts",
                                               ".mts", ".m2ts", ".flv", ".wmv",  ".asf", ".3gp",  ".3g2",
                                               ".ogv", ".vob",  ".mpg", ".mpeg", ".mxf"};
    return exts;
}

const std::set<std::string>& builtinPhoto() {
    static const std::set<std::string> exts = {".jpg",  ".jpeg", ".jpe", ".jfif", ".png",  ".webp",
                                               ".heif", ".heic", ".gif", ".bmp",  ".tiff", ".tif"};
    return exts;
}

struct Tables {
    std::mutex mu;
    std::set<std::string> video = builtinVideo();
    std::set<std::string> photo = builtinPhoto();
};

Tables& tables() {
    static Tables t;
    return t;
}

std::string withDot(const std::string& entry) {
    if (entry.empty() || entry.front() == '.') return entry;
    return "." + entry;
}

}  // namespace

std::optional<std::string> MediaTypeOf(const std::string& ext) {
    Tables& t = tables();
    std::lock_guard lock(t.mu);
    // Video is asked first, so an extension added to both tables counts as video.
    if (t.video.count(ext)) return std::string("video");
    if (t.photo.count(ext)) return std::string("photo");
    return std::nullopt;
}

// Returns a copy made under the lock, so the caller can iterate it while another thread adds
// entries.
std::set<std::string> VideoExtensions() {
    std::lock_guard lock(tables().mu);
    return tables().video;
}

std::set<std::string> PhotoExtensions() {
    std::lock_guard lock(tables().mu);
    return tables().photo;
}

void AddExtraExtensions(const config::MediaExtensions& extra) {
    Tables& t = tables();
    std::lock_guard lock(t.mu);
    for (const auto& e : extra.extra_video) t.video.insert(withDot(e));
    for (const auto& e : extra.extra_photo) t.photo.insert(withDot(e));
}

void ResetExtensionsForTesting() {
    Tables& t = tables();
    std::lock_guard lock(t.mu);
    t.video = builtinVideo();
    t.photo = builtinPhoto();
}

}  // namespace mavlet::scanner
