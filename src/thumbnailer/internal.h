// Helpers shared by the thumbnail and the trickplay sources of this component.
#pragma once

#include <string>
#include <unistd.h>

#include "platform/result.h"

namespace mavlet::thumbnailer::internal {

// Kinds of output guarded by the item locks.
enum LockKind { kThumbLock = 0, kPreviewLock = 1, kTrickplayLock = 2 };

// A temporary name in the target's folder (so the final rename is atomic)
// that keeps the target's extension (ffmpeg picks the format by it):
// "<dir>/.<stem>.tmp-<random><ext>". No media id parses from it, so the
// orphan clean-up never mistakes it for a finished file.
std::string tempBeside(const std::string& target);

// True for names made by tempBeside or by the atomic file writer.
bool isTempName(const std::string& name);

// Checks that tmp holds output, makes it readable by all and renames it over
// target; tmp is removed when anything fails.
Status publish(const std::string& tmp, const std::string& target);

// A failure of ffmpeg on the item's file, as the item's error: its source
// does not read (kUnreadable). One that left no output keeps its own code,
// which says the same.
Error sourceError(const Error& e);

// Removes the file at path when the scope ends, unless it was moved away.
class TempFile {
public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    ~TempFile() { ::unlink(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Removes a folder and everything in it when the scope ends.
class TempFolder {
public:
    explicit TempFolder(std::string path) : path_(std::move(path)) {}
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Makes a fresh folder "<parent>/<prefix>XXXXXX".
Result<std::string> makeTempFolder(const std::string& parent, const std::string& prefix);

// The last path element.
std::string baseName(const std::string& path);

}  // namespace mavlet::thumbnailer::internal
