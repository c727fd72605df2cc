// File-system helpers: atomic replacement, no-replace renames, folder creation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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
// Reads a regular file that is not a symbolic link and holds at most
// `maxBytes` (for files served without a token, where a planted link must
// not lead elsewhere). A link or anything but a regular file fails as ENOENT,
// a larger file as EFBIG.
Result<std::string> ReadPlainFile(const std::string& path, uint64_t maxBytes);

// True when anything (file, folder, link) exists at path.
bool PathExists(const std::string& path);
bool IsRegularFile(const std::string& path);
// A regular file itself, not a symbolic link to one.
bool IsPlainFile(const std::string& path);
bool IsDirectory(const std::string& path);
// The size of a file; nullopt when it cannot be read.
std::optional<int64_t> FileSize(const std::string& path);

// The last element of a path, and the folder that holds it ("." for a bare
// name, "/" for a name at the root).
std::string FileName(const std::string& path);
std::string FolderOf(const std::string& path);

// Creates a folder with its missing parents; mode applies to created folders.
Status MakeDirs(const std::string& path, mode_t mode);

// Removes a file; a missing file is not an error.
Status RemoveFile(const std::string& path);

// The system's own temporary files. One naming rule holds for every file the
// system writes beside another one before renaming it into place (marker and
// chapter rewrites, atomic writes, derived files):
//   "<file>.tmp<ext>"          <ext> is <file>'s own extension, lower-cased
//                              (ffmpeg picks the container by it);
//   "<file>.tmp-<unique>[<ext>]"  <unique> is letters and digits.
// The scanner never imports such a file, and start-up removes one whose
// <file> still exists (the leftover of an interrupted rewrite).

// "<path>.tmp<ext>": the first choice for rewriting path (ext with its dot,
// lower-case; empty for a file without extension).
std::string RewriteTempPath(const std::string& path, const std::string& ext);

// A unique temporary name beside path: "<path>.tmp-<random><ext>".
std::string TempNameBeside(const std::string& path, const std::string& ext = "");

// True when filename (the last path element) follows the rule above.
bool IsOwnTemporary(const std::string& filename);

// The file name a temporary was made for ("A.mp4" for "A.mp4.tmp.mp4" and
// for "A.mp4.tmp-3f9a.mp4"); empty when filename is no own temporary.
std::string TemporaryOrigin(const std::string& filename);

// Removes from the folder itself (not its subfolders) every file named by
// the rule above and written before `before`, together with the journal,
// WAL and shared-memory files SQLite keeps beside a database written under
// such a name. For the folders only this system writes in (the data
// directory, the backups): there a temporary is ours whatever it was made
// for. Returns the files removed; failures are skipped.
int64_t RemoveOwnTemporaries(const std::string& dir, std::chrono::system_clock::time_point before);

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
