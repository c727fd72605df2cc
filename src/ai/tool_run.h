// Running the external programs of the AI engine (ffmpeg, whisper.cpp) and the
// private working folder each analysis gets under the data directory's tmp.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace mavlet::ai {

struct ToolRun {
    bool ok = false;
    std::string error;   // why it failed: "exit status 1", "deadline exceeded", or the start error
    std::string output;  // standard output and error, one after the other
};

// Runs argv to its end (its process group is killed at the deadline).
// A raised cancel flag kills it too ("cancelled").
ToolRun RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds deadline,
                const std::atomic<bool>* cancel = nullptr);

// A fresh folder "<parent>/<prefix>XXXXXX" (mkdtemp), removed with its
// content when the object goes, so a crashed run's files never reach the next.
class WorkDir {
public:
    static Result<WorkDir> Make(const std::string& parent, const std::string& prefix);
    WorkDir(WorkDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    WorkDir& operator=(WorkDir&&) = delete;
    ~WorkDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    explicit WorkDir(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace mavlet::ai
