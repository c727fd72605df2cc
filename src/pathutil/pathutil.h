// Media paths are stored relative to the media root that holds them and
// resolved back against the configured roots.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/held_file.h"
#include "platform/result.h"

namespace mavlet::pathutil {

// Lexical clean: repeated separators, "." and ".." elements and a trailing
// separator are removed ("/" stays "/").
std::string CleanPath(const std::string& path);
std::string JoinPath(const std::string& a, const std::string& b);
bool IsAbsolute(const std::string& path);

// The stored form of a media path: relative to the first root that holds it,
// the root's folder name for the root itself, else the path unchanged.
std::string ToRelative(const std::string& absPath, const std::vector<std::string>& roots);

// The absolute path of a stored media path: cleaned when absolute, else the
// first root under which it exists, else the join with the first root. The
// result never holds a ".." element, and a relative path stays under its
// root ("../x" is read as "x").
std::string ToAbsolute(const std::string& stored, const std::vector<std::string>& roots);

// True only when the media file of a stored path is gone for certain:
// nothing exists where it resolves to, and every media root it may belong to
// is there and a folder. A file whose root is missing or no folder (an
// unplugged drive, a file server that is down) may come back with its root,
// so the clean-ups of derived files (thumbnails, previews) count it as present.
bool MediaFileGone(const std::string& stored, const std::vector<std::string>& roots);

// True when the media file of a stored path is not there and a media root it
// may belong to is missing or no folder: the file may come back with its
// root, so nothing can be made from it now and nothing made from it goes.
bool MediaRootOffline(const std::string& stored, const std::vector<std::string>& roots);

using platform::Missing;

// The real path of a media file or sidecar (every link resolved) when it lies
// under one of the roots (each resolved too, so links inside the roots keep
// working); an error otherwise, and for a file that does not exist. With
// Missing::Allow a name that does not exist yet counts by its folder. Callers
// open the returned path, so the file checked is the file read or written.
Result<std::string> RealPathUnderRoots(const std::string& path, const std::vector<std::string>& roots,
                                       Missing missing = Missing::Refuse);

// The real path of a stored media path (ToAbsolute, then RealPathUnderRoots).
Result<std::string> ResolveMediaFile(const std::string& stored, const std::vector<std::string>& roots,
                                     Missing missing = Missing::Refuse);

// The file at its real path under the roots (as RealPathUnderRoots), held
// open: its folder and the file without following a final link, and only
// when both descriptors still lead to that real path (ESTALE when a name
// changed in between). What reads or rewrites a media file or sidecar works
// from this, never from the name again.
Result<platform::HeldFile> OpenUnderRoots(const std::string& path, const std::vector<std::string>& roots,
                                          Missing missing = Missing::Refuse);

// OpenUnderRoots of a stored media path (ToAbsolute first).
Result<platform::HeldFile> OpenMediaFile(const std::string& stored, const std::vector<std::string>& roots,
                                         Missing missing = Missing::Refuse);

// Overwrites a file with zeros in 32 KiB chunks, flushes and removes it.
Status SecureDelete(const std::string& path);

// SecureDelete of each path, with one flush per file system for the set:
// every name is removed only after the zeros of all the files on its file
// system have reached the disk. One status per path, in their order.
std::vector<Status> SecureDeleteAll(const std::vector<std::string>& paths);

// MIME type by extension, and whether the extension is a supported media format.
std::pair<std::string, bool> ValidateMediaFormat(const std::string& path);

// MIME type of a lower-case extension with its dot; "application/octet-stream" when unknown.
std::string MimeTypeForExtension(const std::string& ext);

// Lower-cased extension with its dot ("" when the last element has none).
std::string ExtensionOf(const std::string& path);

}  // namespace mavlet::pathutil
