// File-system helpers: atomic replacement, no-replace renames, folder creation.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "platform/result.h"

namespace mavlet::platform {

// Renames from -> to but never replaces an existing target (EEXIST then).
Status RenameNoReplace(const std::string& from, const std::string& to);

// Renames from -> to, replacing the target atomically when it exists.
Status RenameReplace(const std::string& from, const std::string& to);

// Writes data to a temporary file in the target's folder, flushes it and
// renames it over the target, so readers see the old or the new file whole.
Status WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode);

Result<std::string> ReadFile(const std::string& path);

// True when anything (file, folder, link) exists at path.
bool PathExists(const std::string& path);
bool IsRegularFile(const std::string& path);
bool IsDirectory(const std::string& path);

// Creates a folder with its missing parents; mode applies to created folders.
Status MakeDirs(const std::string& path, mode_t mode);

// Removes a file; a missing file is not an error.
Status RemoveFile(const std::string& path);

// A unique temporary name beside path: "<path>.tmp-<random>".
std::string TempNameBeside(const std::string& path);

// Copies a file byte for byte (creating or truncating the target, mode 0600).
Status CopyFile(const std::string& from, const std::string& to);

// Path of the running executable and its folder.
Result<std::string> ExecutablePath();
Result<std::string> ExecutableDir();

// Free bytes available to this user on the file system holding path.
Result<uint64_t> FreeDiskBytes(const std::string& path);

// The user's home folder ($HOME, else the password database).
std::string HomeDir();

}  // namespace mavlet::platform
