/*
 * Runs a child process and turns its two output streams into trimmed lines while it works. One
 * poll loop on the calling thread reads both pipes; each stream has its own LineSplitter, and both
 * feed one emit function that keeps the newest lines and calls onLine. Because onLine runs inside
 * that loop, a slow callback delays the reading. After the loop the unfinished lines are flushed,
 * the child is waited for, and its end becomes the status.
 */
#include <cerrno>
#include <cstring>
#include <deque>
#include <poll.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/text.h"
#include "pypkg/pypkg.h"

namespace mavlet::pypkg {
namespace {

std::string trimmed(std::string_view s) {
    const char* space = " \t\r\n\f\v";
    const size_t first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    // For "  ab \r" first is 2 and the last kept index is 3, so the length is 3 - 2 + 1 = 2.
    return std::string(s.substr(first, s.find_last_not_of(space) - first + 1));
}

// Splits one output stream into lines. A line over the limit keeps its
// first kMaxLineBytes; the rest is read and dropped, so a child printing a
// huge line never blocks on a full pipe.
class LineSplitter {
public:
    explicit LineSplitter(std::function<void(std::string_view)> emit) : emit_(std::move(emit)) {}

    // Chunks need not end at a line break: "ab\ncd" emits "ab" and keeps "cd", and a following
    // "e\n" emits "cde".
    void feed(std::string_view data) {
        while (!data.empty()) {
            const size_t nl = data.find('\n');
            keep(data.substr(0, nl));
            if (nl == std::string_view::npos) return;
            flush();
            data.remove_prefix(nl + 1);
        }
    }
    // Emits a last line that had no line break; without this call it would be lost.
    void finish() {
        if (!line_.empty()) flush();
    }

private:
    void keep(std::string_view part) {
        // line_ never grows past kMaxLineBytes, so this cannot wrap; on a full line room is 0 and
        // nothing is appended.
        const size_t room = kMaxLineBytes - line_.size();
        line_.append(part.substr(0, room));
    }
    void flush() {
        // The receiver gets a view into line_, which is cleared right after, so it must copy what
        // it wants to keep.
        emit_(line_);
        line_.clear();
    }

    std::function<void(std::string_view)> emit_;
    std::string line_;
};

std::string exitText(const platform::ProcessResult& r) {
    if (r.termSignal != 0) return strprintf("signal: %s", strsignal(r.termSignal));
    return strprintf("exit status %d", r.exitCode);
}

}  // namespace

LineRun RunLines(const std::vector<std::string>& argv, std::chrono::milliseconds limit, const LineFn& onLine) {
    LineRun run;
    platform::ProcessOptions opts;
    opts.argv = argv;
    opts.stdoutMode = platform::Output::Pipe;
    opts.stderrMode = platform::Output::Pipe;
    auto child = platform::ChildProcess::Start(opts);
    if (!child) {
        run.status = child.error();
        return run;
    }

    std::deque<std::string> tail;
    auto emit = [&](std::string_view raw) {
        std::string line = trimmed(raw);
        if (line.empty()) return;
        if (tail.size() == kTailLines) tail.pop_front();
        tail.push_back(line);
        if (onLine) onLine(line);
    };
    // Separate splitters keep half a line of one stream from being joined to text of the other;
    // the tail mixes both in the order their lines are completed.
    LineSplitter outLines(emit), errLines(emit);
    int fds[2] = {(*child)->stdoutFd(), (*child)->stderrFd()};
    LineSplitter* splitters[2] = {&outLines, &errLines};

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    char buf[65536];
    while (fds[0] >= 0 || fds[1] >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            (*child)->Kill();
            break;
        }
        pollfd pfds[2];
        int count = 0;
        for (int fd : fds) {
            if (fd >= 0) pfds[count++] = pollfd{fd, POLLIN, 0};
        }
        // Waits for the time left or 200 ms, whichever is less, so the deadline is looked at
        // regularly. A wait without events or one cut short by a signal goes back to that check.
        const int ready = ::poll(pfds, count, static_cast<int>(std::min<int64_t>(left.count(), 200)));
        if (ready <= 0) continue;
        for (int i = 0; i < count; ++i) {
            // A hang-up or error also leads to a read, because it is the read that drains
            // remaining data and then reports the end.
            if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // Ended streams are left out of pfds, so i is not the stream number: once stdout has
            // ended, pfds[0] is stderr and which must be 1.
            const int which = pfds[i].fd == fds[0] ? 0 : 1;
            const ssize_t n = ::read(fds[which], buf, sizeof buf);
            if (n > 0) {
                splitters[which]->feed(std::string_view(buf, static_cast<size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // A negative entry takes the stream out of the next poll, and the loop ends when
                // both are negative.
                fds[which] = -1;  // the child object closes it
            }
        }
    }
    // Must come before the tail is copied below, since flushing can still add a line to it.
    outLines.finish();
    errLines.finish();

    const platform::ProcessResult result = (*child)->Wait();
    run.tail.assign(tail.begin(), tail.end());
    // Tested first, because a child killed at the limit would otherwise be reported by its signal.
    if (timedOut) {
        run.status = Error("deadline exceeded");
    } else if (!(result.exitCode == 0 && result.termSignal == 0)) {
        run.status = Error(exitText(result));
    }
    return run;
}

std::string InstallErrorDetails(const std::string& pipName, const std::string& error,
                                const std::vector<std::string>& tail) {
    std::string text = joinStrings(tail, " | ");
    // A joined text of 600 bytes becomes its first 500 plus "...", 503 in all; one of exactly 500
    // stays whole.
    if (text.size() > kAuditTailBytes) text = text.substr(0, kAuditTailBytes) + "...";
    return pipName + ": " + error + " -- last lines: " + text;
}

}  // namespace mavlet::pypkg
