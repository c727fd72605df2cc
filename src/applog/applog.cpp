/*
 * Formats log lines and writes them straight to file descriptors. The component log runs through
 * one shared Logger: a level check, standard output, then the open file under the mutex, with a
 * size check after each line. The process log has no levels, takes no lock and goes to standard
 * error. Component lines reach a file only between a successful Init and Close; outside that span
 * they go to standard output alone.
 */
#include "applog/applog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/text.h"

namespace mavlet::applog {
namespace {

// Indexed by the Level value, so the order must follow the enum.
const char* const levelNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};

struct Logger {
    std::mutex mu;
    // Atomic because write reads it before taking mu; the fields below are used under mu.
    std::atomic<int64_t> minLevel{INFO};
    int file = -1;
    std::string filePath;
    int64_t maxSize = 10 * 1024 * 1024;
};

Logger& defaultLogger() {
    static Logger logger;
    return logger;
}

std::atomic<bool> processDebug{false};

std::string localTimestamp(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

void writeWhole(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        // The system may take only part of the text, so the loop goes on from the first byte not
        // yet written.
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) return;  // the log never reports its own failures
        p += n;
        left -= static_cast<size_t>(n);
    }
}

int openLogFile(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Called with the lock held, after every line written to the file.
void rotateIfFull(Logger& lg) {
    if (lg.file < 0 || lg.filePath.empty()) return;
    struct stat st;
    // The size is taken after the write, so a file can pass the limit by its last line: with a
    // limit of 1000, a file of 990 bytes that gets a 60-byte line is moved aside at 1050.
    if (::fstat(lg.file, &st) != 0 || st.st_size < lg.maxSize) return;
    ::close(lg.file);
    const std::string old = lg.filePath + ".old";
    ::unlink(old.c_str());
    ::rename(lg.filePath.c_str(), old.c_str());
    // If this fails, file is -1 and later lines go to standard output only, until Init opens a
    // file again.
    lg.file = openLogFile(lg.filePath);
}

void write(int64_t level, const char* component, const char* fmt, va_list args) {
    Logger& lg = defaultLogger();
    // Tested before any formatting, so a suppressed line costs next to nothing.
    if (level < lg.minLevel.load()) return;
    const char* name = level >= 0 && level <= 3 ? levelNames[level] : "UNKNOWN";
    const std::string line = strprintf("%s [%s] %s: %s\n", localTimestamp("%Y-%m-%d %H:%M:%S").c_str(), name, component,
                                       vstrprintf(fmt, args).c_str());
    // Written outside the lock, so lines of two threads may stand in a different order here than
    // in the file.
    writeWhole(STDOUT_FILENO, line);
    std::lock_guard lock(lg.mu);
    if (lg.file >= 0) {
        writeWhole(lg.file, line);
        rotateIfFull(lg);
    }
}

}  // namespace

void Init(const std::string& logDir, bool debug) {
    Logger& lg = defaultLogger();
    std::lock_guard lock(lg.mu);
    lg.minLevel = debug ? DEBUG : INFO;
    // A repeated Init drops the earlier file first, so its descriptor does not leak and a failed
    // open below leaves no file in use.
    if (lg.file >= 0) ::close(lg.file);
    lg.file = -1;
    lg.filePath.clear();
    if (logDir.empty()) return;
    (void)platform::MakeDirs(logDir, 0755);  // a folder that cannot be made fails the open below, which says so
    const std::string path = logDir + "/mavlet.log";
    int fd = openLogFile(path);
    if (fd < 0) {
        std::fprintf(stderr, "%s applog: could not open log file %s: %s\n", localTimestamp("%Y/%m/%d %H:%M:%S").c_str(),
                     path.c_str(), errnoText(errno).c_str());
        return;
    }
    lg.file = fd;
    // Set only after the open succeeded, so LogFilePath does not name a file that could not be
    // opened.
    lg.filePath = path;
}

void Close() {
    Logger& lg = defaultLogger();
    std::lock_guard lock(lg.mu);
    if (lg.file >= 0) ::close(lg.file);
    // The path is kept, so LogFilePath still names the file after Close.
    lg.file = -1;
}

std::string LogFilePath() {
    Logger& lg = defaultLogger();
    std::lock_guard lock(lg.mu);
    return lg.filePath;
}

void SetMaxSizeForTesting(int64_t bytes) {
    Logger& lg = defaultLogger();
    std::lock_guard lock(lg.mu);
    lg.maxSize = bytes;
}

#define MAVLET_LEVEL_FN(name, level)                         \
    void name(const char* component, const char* fmt, ...) { \
        va_list args;                                        \
        va_start(args, fmt);                                 \
        write(level, component, fmt, args);                  \
        va_end(args);                                        \
    }
MAVLET_LEVEL_FN(Debugf, DEBUG)
MAVLET_LEVEL_FN(Infof, INFO)
MAVLET_LEVEL_FN(Warnf, WARN)
MAVLET_LEVEL_FN(Errorf, ERROR)
#undef MAVLET_LEVEL_FN

void SetProcessLogDebug(bool debug) { processDebug = debug; }

void processLog(const char* file, int line, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string msg = vstrprintf(fmt, args);
    va_end(args);
    std::string prefix = localTimestamp("%Y/%m/%d %H:%M:%S");
    if (processDebug) {
        std::string_view f(file);
        // Cuts everything up to the last "/src/", five characters long: "/work/src/app/state.cpp"
        // becomes "app/state.cpp". A path without it is shown whole.
        if (auto pos = f.rfind("/src/"); pos != std::string_view::npos) f = f.substr(pos + 5);
        prefix += strprintf(" %.*s:%d:", static_cast<int>(f.size()), f.data(), line);
    }
    if (msg.empty() || msg.back() != '\n') msg += '\n';
    writeWhole(STDERR_FILENO, prefix + " " + msg);
}

}  // namespace mavlet::applog
