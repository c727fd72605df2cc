/*
 * Returns the last lines of a text file by reading it from the front in chunks. Bytes gather in
 * one pending line, which may span several reads, and each finished line moves into a deque that
 * drops its oldest entry beyond maxLines.
 */
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <unistd.h>

#include "diagnostics/diagnostics.h"

namespace mavlet::diagnostics {

Result<std::vector<std::string>> TailLines(const std::string& path, size_t maxLines, size_t maxLineBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error("open " + path + ": " + std::strerror(errno), errno);

    std::deque<std::string> kept;
    auto keep = [&](std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        kept.push_back(std::move(line));
        // With maxLines 0 each line is dropped again at once, so the result is empty.
        if (kept.size() > maxLines) kept.pop_front();
    };
    std::string line;
    bool tooLong = false;
    char buf[64 * 1024];
    while (!tooLong) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return Error("read " + path + ": " + std::strerror(err), err);
        }
        if (n == 0) break;
        std::string_view chunk(buf, static_cast<size_t>(n));
        while (!chunk.empty()) {
            const size_t nl = chunk.find('\n');
            // Without a line feed nl is npos: substr takes the whole rest, and the pending line
            // carries over to the next read.
            line.append(chunk.substr(0, nl));
            if (line.size() > maxLineBytes) {
                tooLong = true;
                break;
            }
            if (nl == std::string_view::npos) break;
            keep(std::move(line));
            line.clear();
            chunk.remove_prefix(nl + 1);
        }
    }
    ::close(fd);
    // A last line without its line feed (still being written) counts too.
    if (!tooLong && !line.empty()) keep(std::move(line));
    return std::vector<std::string>(kept.begin(), kept.end());
}

}  // namespace mavlet::diagnostics
