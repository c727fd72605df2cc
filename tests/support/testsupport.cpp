/*
 * Implements the shared test helpers: scratch folders, small file utilities, a temporary file-size
 * limit, and the polling on which the waiting tests rest. TempDir owns its folder for the length
 * of its scope, and the script helper writes into such a folder. The file readers return empty
 * results for what they cannot open, while failing to create a scratch folder throws.
 */
#include "support/testsupport.h"
#include "support/wait.h"

#include "support/proc_files.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mavlet::test {

const std::string& SourceDir() {
    static const std::string dir = MAVLET_SOURCE_DIR;
    return dir;
}

const std::string& BinaryDir() {
    static const std::string dir = MAVLET_BINARY_DIR;
    return dir;
}

TempDir::TempDir() {
    std::string tmpl = "/tmp/mavlet-test-XXXXXX";
    // mkdtemp replaces the X characters in tmpl's own buffer, so tmpl holds the real path
    // afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& data) {
    // Missing parent folders are created, so `path` needs a folder part: create_directories
    // rejects an empty path.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body) {
    std::string path = dir.file(name);
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string multipartBody(const std::string& field, const std::string& filename, const std::string& data,
                          std::string& contentType) {
    const std::string boundary = "----mavletboundary7MA4YWxkTrZu0gW";
    contentType = "multipart/form-data; boundary=" + boundary;
    // The blank line (\r\n\r\n) separates the part's headers from the data, and the closing
    // boundary has two more dashes. The data must not contain the boundary itself.
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link whose target is gone still exists here;
    // modeOf() follows it and returns -1.
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entryNames(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool withFileSizeLimit(size_t bytes, const std::function<void()>& fn) {
    struct rlimit saved;
    if (::getrlimit(RLIMIT_FSIZE, &saved) != 0) return false;
    struct rlimit limited = saved;
    // Only the soft limit is lowered: a process may raise it again up to the unchanged hard limit,
    // which the restore below needs. Limit and signal handling apply to the whole process, so
    // other threads are affected while fn runs.
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
        std::signal(SIGXFSZ, previous);
        return false;
    }
    fn();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    return true;
}

int modeOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

bool childRuns(const std::string& needle) {
    for (const pid_t pid : processIds()) {
        const auto stat = processStat(pid);
        // Direct children count; a grandchild has another parent and is passed over.
        if (!stat || stat->parent != ::getpid()) continue;
        if (processCommandLine(pid).find(needle) != std::string::npos) return true;
    }
    return false;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
               std::chrono::milliseconds longestPause) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    // The pause doubles up to the limit: with 20 ms it runs 1, 2, 4, 8, 16, 20, 20. Quick
    // conditions are noticed early and slow ones cost little processor time.
    auto pause = std::min(std::chrono::milliseconds(1), longestPause);
    while (!condition()) {
        // One last check, for a condition that came true after the check above.
        if (std::chrono::steady_clock::now() >= until) return condition();
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, longestPause);
    }
    return true;
}

}  // namespace mavlet::test
