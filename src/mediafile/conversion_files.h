// The files of an MP4 conversion beside its source: the output's free name,
// the archived original, and putting that original back.
#pragma once

#include <cstdint>
#include <string>

#include "platform/held_file.h"
#include "platform/result.h"

namespace mavlet::mediafile {

// "<dir>/<stem>.mp4", then "<dir>/<stem>_converted.mp4", then
// "<dir>/<stem>_converted_<n>.mp4" for n = 2, 3, ...
std::string OutputCandidate(const std::string& dir, const std::string& stem, int n);

// The first output candidate not taken yet (what a reply announces; the
// finished file takes the first name free when it is published).
std::string FirstFreeOutput(const std::string& dir, const std::string& stem);

// Gives the finished part file the first free output name; never replaces a
// file. Fails when no candidate is free or a rename fails for another reason.
Result<std::string> PublishOutput(const std::string& part, const std::string& dir, const std::string& stem);

// Moves source into the archive folder under its own name, or as
// "<id>_<name>" when that name is taken there. Returns the archived path.
Result<std::string> ArchiveOriginal(const std::string& source, const std::string& archiveDir, int64_t id);

// ArchiveOriginal for a source held open: only while its name still holds
// it, and a file that took the name in between is put back (ESTALE), so the
// archive never takes anything but the file that was converted.
Result<std::string> ArchiveHeld(const platform::HeldFile& source, const std::string& archiveDir, int64_t id);

// Moves an archived original back to where it was, when the conversion
// that archived it fails afterwards.
Status UnarchiveOriginal(const std::string& archive, const std::string& source);

// Puts the archived original into the folder of the converted file (held
// open; it may be gone) and removes the converted file. Only the converted
// file itself may be replaced; another file of the original's name stays.
// Nothing moves unless the converted file's name still holds it (ESTALE).
// Returns the restored file, held open.
Result<platform::HeldFile> RestoreArchived(const std::string& archive, const platform::HeldFile& converted);

}  // namespace mavlet::mediafile
