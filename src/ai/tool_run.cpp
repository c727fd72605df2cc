/*
 * Runs a child process through mediatool and condenses its outcome into a flag, a reason and one
 * text, and makes and deletes the uniquely named folder a run writes its files into.
 */
#include "ai/tool_run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "mediatool/mediatool.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace mavlet::ai {

ToolRun RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds deadline,
                const std::atomic<bool>* cancel) {
    ToolRun run;
    auto result = mediatool::Run(argv, {.timeout = deadline, .cancel = cancel});
    if (!result) {
        run.error = result.error().message;
        return run;
    }
    run.output = result->out + result->err;
    run.ok = result->success();
    // A process killed at the deadline or by the cancel flag may also report a signal, so the
    // cause is tested before the bare signal.
    if (result->timedOut) {
        run.error = "deadline exceeded";
    } else if (result->cancelled) {
        run.error = "cancelled";
    } else if (result->termSignal != 0) {
        run.error = strprintf("signal: %s", strsignal(result->termSignal));
    } else if (!run.ok) {
        run.error = strprintf("exit status %d", result->exitCode);
    }
    return run;
}

Result<WorkDir> WorkDir::Make(const std::string& parent, const std::string& prefix) {
    if (Status st = platform::MakeDirs(parent, 0755); !st) return st.error();
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X in place, so pattern holds the real folder name afterwards.
    if (!::mkdtemp(pattern.data())) return Error("create work folder: " + errnoText(errno), errno);
    return WorkDir(pattern);
}

WorkDir::~WorkDir() {
    // A moved-from object has an empty path, so only the last owner deletes the folder.
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace mavlet::ai
