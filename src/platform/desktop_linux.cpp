#include <cctype>
#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/process.h"

namespace mavlet::platform {
namespace fs = std::filesystem;

void OpenBrowser(const std::string& url) { (void)SpawnDetached({"xdg-open", url}); }

namespace {

class KeyFileStore : public CredentialStore {
public:
    explicit KeyFileStore(std::string dir) : dir_(std::move(dir)) {}

    Result<std::string> Read(const std::string& name) override {
        if (!validName(name)) return Error("credential: invalid name", EINVAL);
        return ReadFile(pathOf(name));
    }

    Status Write(const std::string& name, const std::string& secret) override {
        if (!validName(name)) return Error("credential: invalid name", EINVAL);
        if (Status st = MakeDirs(dir_, 0700); !st) return st;
        ::chmod(dir_.c_str(), 0700);
        return WriteFileAtomic(pathOf(name), secret, 0600);
    }

    Status Delete(const std::string& name) override {
        if (!validName(name)) return Error("credential: invalid name", EINVAL);
        return RemoveFile(pathOf(name));
    }

private:
    // Names become file names: keep them to a safe alphabet.
    static bool validName(const std::string& name) {
        if (name.empty() || name.size() > 128) return false;
        for (char c : name) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
        }
        return name[0] != '.';
    }
    std::string pathOf(const std::string& name) const { return dir_ + "/" + name + ".key"; }

    std::string dir_;
};

}  // namespace

std::unique_ptr<CredentialStore> NewCredentialStore(const std::string& baseDir) {
    return std::make_unique<KeyFileStore>(baseDir.empty() ? HomeDir() + "/.config/mavlet" : baseDir);
}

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
