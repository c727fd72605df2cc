// The machine's processes as /proc shows them, for tests that look for the
// programs they started. A process may end at any moment of such a walk,
// also between opening one of its files and reading it (the read then fails
// with ESRCH): it reads as gone, never as an error.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace mavlet::test {

// What can be read from `fd` up to its end or the first failed read.
std::string readUntilEndOrFailure(int fd);

// A file of /proc/<pid>/ ("stat", "cmdline", "environ", ...); "" when the
// process is gone.
std::string readProcFile(pid_t pid, const std::string& name);

// The processes /proc lists now.
std::vector<pid_t> processIds();

struct ProcessStat {
    char state = 0;  // 'R', 'S', ..., 'Z' for a zombie
    pid_t parent = 0;
};
// The state and parent from the process's stat line; nullopt when it is gone.
std::optional<ProcessStat> processStat(pid_t pid);

// The process exists and is no zombie.
bool processAlive(pid_t pid);

// The process's command line with its arguments joined by blanks; "" when gone.
std::string processCommandLine(pid_t pid);

}  // namespace mavlet::test
