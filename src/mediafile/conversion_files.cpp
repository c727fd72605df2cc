/*
 * Names, publishes, archives and restores the files around an MP4 conversion, by renaming them.
 * Finished output goes from PublishOutput to the first free OutputCandidate name, while the source
 * goes through ArchiveHeld to ArchiveOriginal; UnarchiveOriginal and RestoreArchived bring it
 * back. Targets are claimed with RenameNoReplace, except where RestoreArchived replaces the
 * converted file itself. Errors come back as Status or Result, and EEXIST is the code that leads
 * to another name.
 */
#include "mediafile/conversion_files.h"

#include <cerrno>
#include <sys/stat.h>

#include "platform/files.h"
#include "platform/text.h"

namespace mavlet::mediafile {

using platform::FileName;
using platform::FolderOf;

namespace {
// Output names tried after "<stem>.mp4" and "<stem>_converted.mp4".
constexpr int kMaxOutputCandidates = 100;
}  // namespace

std::string OutputCandidate(const std::string& dir, const std::string& stem, int n) {
    if (n == 0) return dir + "/" + stem + ".mp4";
    if (n == 1) return dir + "/" + stem + "_converted.mp4";
    return strprintf("%s/%s_converted_%d.mp4", dir.c_str(), stem.c_str(), n);
}

std::string FirstFreeOutput(const std::string& dir, const std::string& stem) {
    for (int n = 0; n < kMaxOutputCandidates; ++n) {
        if (!platform::PathExists(OutputCandidate(dir, stem, n))) return OutputCandidate(dir, stem, n);
    }
    // Reached when candidates 0 to 99 are all taken: for stem "a" this gives
    // "a_converted_100.mp4", whose existence is not tested.
    return OutputCandidate(dir, stem, kMaxOutputCandidates);
}

Result<std::string> PublishOutput(const std::string& part, const std::string& dir, const std::string& stem) {
    Status last = Error("no free output name");
    for (int n = 0; n < kMaxOutputCandidates; ++n) {
        const std::string target = OutputCandidate(dir, stem, n);
        // The rename is itself the test for a free name, so a file that appears after
        // FirstFreeOutput looked just moves the search on to the next n.
        last = platform::RenameNoReplace(part, target);
        if (last) return target;
        if (last.error().code != EEXIST) break;
    }
    return last.error();
}

Result<std::string> ArchiveOriginal(const std::string& source, const std::string& archiveDir, int64_t id) {
    std::string target = archiveDir + "/" + FileName(source);
    Status moved = platform::RenameNoReplace(source, target);
    if (!moved && moved.error().code == EEXIST) {
        target = strprintf("%s/%lld_%s", archiveDir.c_str(), static_cast<long long>(id), FileName(source).c_str());
        moved = platform::RenameNoReplace(source, target);
    }
    if (!moved) return moved.error();
    return target;
}

Result<std::string> ArchiveHeld(const platform::HeldFile& source, const std::string& archiveDir, int64_t id) {
    if (Status same = source.StillAtName(); !same) return same.error();
    const std::string name = source.inFolder(source.name());
    auto archived = ArchiveOriginal(name, archiveDir, id);
    if (!archived) return archived;
    struct stat moved {};
    // Device and inode identify the file whatever its name; lstat looks at a link itself, not its
    // target. A failed lstat counts as a mismatch and also leads to the put-back.
    if (::lstat(archived->c_str(), &moved) == 0 && moved.st_dev == source.info().st_dev &&
        moved.st_ino == source.info().st_ino) {
        return archived;
    }
    // The name changed between the look and the move: what was moved goes back.
    if (Status back = UnarchiveOriginal(*archived, name); !back) return back.error().wrap("put back " + *archived);
    return Error(source.path() + " was replaced while it was archived", ESTALE);
}

Status UnarchiveOriginal(const std::string& archive, const std::string& source) {
    return platform::RenameNoReplace(archive, source);
}

Result<platform::HeldFile> RestoreArchived(const std::string& archive, const platform::HeldFile& converted) {
    const std::string name = FileName(archive);
    const bool sameName = name == converted.name();
    if (Status same = converted.StillAtName(); !same) return same.error();
    const std::string target = converted.inFolder(name);
    // With equal names the target is the converted file, checked just above, so replacing it is
    // intended. Otherwise, say "a.mkv" beside "a.mp4", a file already at the target makes the
    // restore fail.
    Status moved = sameName ? platform::RenameReplace(archive, target) : platform::RenameNoReplace(archive, target);
    if (!moved) return moved.error();
    // With equal names this must be skipped, since the name now holds the restored original. The
    // second StillAtName spares a file that took the converted name meanwhile.
    if (!sameName && converted.exists() && converted.StillAtName()) {
        (void)platform::RemoveFile(
            converted.inFolder(converted.name()));  // the original is back; a leftover copy harms nothing
    }
    return converted.OpenBeside(name);
}

}  // namespace mavlet::mediafile
