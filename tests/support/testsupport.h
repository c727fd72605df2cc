// Helpers shared by the tests: temporary folders and small file utilities.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace mavlet::test {

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& data);
// A stand-in program: an executable shell script `name` in dir with the given
// body; returns its path.
std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// The names in a folder (not its subfolders), sorted; empty when it cannot be read.
std::vector<std::string> entryNames(const std::string& dir);
// Permission bits of a file or folder (st_mode & 07777), -1 when missing.
int modeOf(const std::string& path);

// Runs `fn` with the process's file-size limit at `bytes` (SIGXFSZ ignored
// meanwhile): a write past it fails, even for root. False when the limit
// could not be set (then `fn` does not run).
bool withFileSizeLimit(size_t bytes, const std::function<void()>& fn);

// A multipart form body of one file field; `contentType` receives the
// Content-Type value that names its boundary.
std::string multipartBody(const std::string& field, const std::string& filename, const std::string& data,
                          std::string& contentType);

// The source tree and the build tree of this build. They are functions rather than macros so that a
// test's object file does not depend on where the tree lies, and the compiler cache serves every copy.
const std::string& SourceDir();
const std::string& BinaryDir();

}  // namespace mavlet::test
