// Depth-first walk of a media root: folders in lexical order of their entry
// names, regular files handed to a visitor, symbolic links passed by, and
// the program's own folders (data directory, bin/) never entered.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace mavlet::scanner {

struct WalkEntry {
    std::string path;  // folder joined with name
    std::string dir;
    std::string name;
    struct stat st {};
};

// Folders the walk never enters, recognised by their path and by identity
// (so a second spelling of the same folder is caught too).
class ExcludedDirs {
public:
    void add(const std::string& path);
    bool excludes(const std::string& path, const struct stat& st) const;
    // True when the root is one of the folders or lies inside one.
    bool coversRoot(const std::string& root) const;

private:
    std::vector<std::string> paths_;
    std::set<std::pair<dev_t, ino_t>> ids_;
};

// Returning an error from onFile stops the walk with that error.
using FileVisitor = std::function<Status(const WalkEntry&)>;
using WalkErrorVisitor = std::function<void(const Error&)>;

// Walks root (which may itself be a link to a folder); entries that cannot be
// read are reported to onError and passed by.
Status WalkFiles(const std::string& root, const ExcludedDirs& excluded, const FileVisitor& onFile,
                 const WalkErrorVisitor& onError);

}  // namespace mavlet::scanner
