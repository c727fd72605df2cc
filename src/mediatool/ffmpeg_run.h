// ffmpeg runs to their end and how a caller learns the outcome: a checked run
// whose failure carries its cause and output tail (derived files), and a
// captured run that hands back everything ffmpeg printed (routes that reply
// with it).
#pragma once

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/result.h"

namespace mavlet::mediatool {

// Error code of a run that ended well but left no usable output (a seek
// beyond the end of a short video, for instance).
inline constexpr int kNoOutput = ENODATA;

// Runs program with args (no shell, empty standard input, its own process
// group), killing the group after deadline. A failed run comes back as
// "ffmpeg: <run error> — <captured output>"; so does a run that exits 0 but
// reports that nothing was encoded (code kNoOutput).
Status RunFFmpegChecked(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds deadline);

// The cause of a failed run in one line, for a reply: the text before the
// captured output (" — " and ffmpeg's banner, stream list and messages),
// and of that only the first line.
std::string OneLineReason(const Error& error);

// Fails with kNoOutput when path is missing or empty.
Status RequireOutput(const std::string& path);

// Combined output of an ffmpeg run and how it ended.
struct CommandOutput {
    std::string output;  // standard output, then standard error
    Status status;       // not started, or a non-zero exit
};

// Runs ffmpeg from the search path with `args` and waits for it; `files` pass
// to it by descriptor (platform::ChildDescriptorPath). 0: no deadline.
CommandOutput RunFFmpegCapture(const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                               std::vector<int> files = {});

}  // namespace mavlet::mediatool
