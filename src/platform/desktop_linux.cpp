#include <cctype>
#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/process.h"

namespace mavlet::platform {
namespace fs = std::filesystem;

// The access URL is printed as well, so a browser that does not open costs
// the user one click and nothing else.
void OpenBrowser(const std::string& url) { (void)SpawnDetached({"xdg-open", url}); }

std::vector<std::string> DefaultOpenCommand(const std::string& file) { return {"xdg-open", file}; }

std::vector<std::string> DriveRoots() {
    std::vector<std::string> roots{"/"};
    for (const char* base : {"/media", "/mnt", "/run/media"}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(base, ec)) {
            if (!entry.is_directory(ec)) continue;
            // /media/<user>/<disk> and /run/media/<user>/<disk> hold one level more.
            bool nested = false;
            if (std::string(base) != "/mnt") {
                for (const auto& inner : fs::directory_iterator(entry.path(), ec)) {
                    if (inner.is_directory(ec) && std::filesystem::path(inner.path()).has_filename()) {
                        struct stat a, b;
                        if (::stat(inner.path().c_str(), &a) == 0 && ::stat(entry.path().c_str(), &b) == 0 &&
                            a.st_dev != b.st_dev) {
                            roots.push_back(inner.path().string());
                            nested = true;
                        }
                    }
                }
            }
            if (!nested) roots.push_back(entry.path().string());
        }
    }
    return roots;
}

}  // namespace mavlet::platform
