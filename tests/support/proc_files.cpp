/*
 * Reads process facts from the text files under /proc. The two parsers, for the stat line and the
 * command line, get their text from readProcFile(), which turns a failed open or read into an
 * empty or shorter string. A vanished process therefore comes out as an empty result instead of an
 * exception.
 */
#include "support/proc_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace mavlet::test {

std::string readUntilEndOrFailure(int fd) {
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no end of data, so the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

std::string readProcFile(pid_t pid, const std::string& name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text = readUntilEndOrFailure(fd);
    ::close(fd);
    return text;
}

std::vector<pid_t> processIds() {
    std::vector<pid_t> ids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return ids;
    while (const dirent* e = ::readdir(proc)) {
        const std::string name = e->d_name;
        // /proc also holds entries such as "meminfo" and "self"; an all-digit name is a process.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        ids.push_back(static_cast<pid_t>(std::atoi(name.c_str())));
    }
    ::closedir(proc);
    return ids;
}

std::optional<ProcessStat> processStat(pid_t pid) {
    // "pid (name) state ppid ...": the name may hold blanks and brackets.
    const std::string stat = readProcFile(pid, "stat");
    // The last bracket ends the name: in "42 (a) b) S 7" the rest is " S 7", giving state 'S' and
    // parent 7.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    ProcessStat out;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &out.state, &parent) != 2) return std::nullopt;
    out.parent = static_cast<pid_t>(parent);
    return out;
}

bool processAlive(pid_t pid) {
    const auto stat = processStat(pid);
    return stat && stat->state != 'Z';
}

std::string processCommandLine(pid_t pid) {
    std::string cmdline = readProcFile(pid, "cmdline");
    // Each argument ends in a NUL, so "sh\0-c\0" becomes "sh -c"; without this step a blank would
    // trail.
    if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    return cmdline;
}

}  // namespace mavlet::test
