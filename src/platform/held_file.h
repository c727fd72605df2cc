// A media file or sidecar held open: the folder that holds it, opened by the
// folder's path, and the file in it, opened without following a final link.
// Work on the file goes through the descriptors (this process reads
// descriptorPath(), a child the descriptor passed to it), so a name swapped
// for a link after the check changes nothing. A rename over the file's name
// first checks that the name still holds the file that was opened.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/result.h"

namespace mavlet::platform {

// Whether a file that is to be written may not exist yet.
enum class Missing { Refuse, Allow };

class HeldTemporary;

class HeldFile {
public:
    // Opens `folder` and the regular file (or named pipe) `name` in it. A
    // link, folder or device at `name` is refused (ELOOP, EISDIR, EINVAL). With
    // Missing::Allow a name that does not exist yet is held by its folder
    // alone (exists() false); the folder itself must exist.
    static Result<HeldFile> Open(const std::string& folder, const std::string& name, Missing missing = Missing::Refuse);
    // Another file of the held folder, held the same way (its folder reached
    // through this one's descriptor).
    Result<HeldFile> OpenBeside(const std::string& name, Missing missing = Missing::Refuse) const;

    HeldFile(HeldFile&& other) noexcept;
    HeldFile& operator=(HeldFile&& other) noexcept;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile();

    bool exists() const { return fd_ >= 0; }
    int fd() const { return fd_; }  // read-only; -1 when the file does not exist
    int folderFd() const { return folderFd_; }
    const std::string& folder() const { return folder_; }
    const std::string& name() const { return name_; }
    // folder()/name(): the path as opened (for replies and logs).
    std::string path() const;
    // The file's status at the open; zeroed when it does not exist.
    const struct stat& info() const { return info_; }

    // The path by which this process reads the held file itself
    // ("/proc/self/fd/N"), for code that takes a path.
    std::string descriptorPath() const;
    // The held folder by its descriptor ("/proc/self/fd/N"), and a name in
    // it reached that way, wherever the folder's path leads by now.
    std::string folderDescriptorPath() const;
    std::string inFolder(const std::string& name) const;

    // Ok while the name still holds the file that was opened (the same
    // device and inode, no link), or is still free when the file did not
    // exist; ESTALE otherwise.
    Status StillAtName() const;

    // A new empty file of this system's own in the folder, named by the rule
    // for temporaries ("<name>.tmp<ext>", else "<name>.tmp-<unique><ext>").
    Result<HeldTemporary> CreateTemporary(const std::string& ext, mode_t mode = 0600) const;

    // Renames the temporary over the file's name once both names still hold
    // their files (ESTALE otherwise). Where the file did not exist, nothing
    // that took the name meanwhile is replaced (EEXIST).
    Status ReplaceWith(HeldTemporary& temp) const;

private:
    HeldFile() = default;
    // Takes over folderFd.
    static Result<HeldFile> openIn(int folderFd, const std::string& folder, const std::string& name, Missing missing);
    void release();

    int fd_ = -1;
    int folderFd_ = -1;
    std::string folder_, name_;
    struct stat info_ {};
};

// A file made by HeldFile::CreateTemporary. Removed when destroyed, unless it
// was renamed into place, and only while its name still holds it.
class HeldTemporary {
public:
    HeldTemporary(HeldTemporary&& other) noexcept;
    HeldTemporary& operator=(HeldTemporary&& other) noexcept;
    HeldTemporary(const HeldTemporary&) = delete;
    HeldTemporary& operator=(const HeldTemporary&) = delete;
    ~HeldTemporary();

    int fd() const { return fd_; }  // open for reading and writing
    const std::string& name() const { return name_; }
    std::string descriptorPath() const;
    // Ok while the name still holds this file; ESTALE otherwise.
    Status StillAtName() const;

private:
    friend class HeldFile;
    HeldTemporary(int folderFd, int fd, std::string name);
    void discard();

    int folderFd_ = -1;  // a copy of the folder's descriptor
    int fd_ = -1;
    std::string name_;
    bool placed_ = false;
};

// Where a descriptor leads: the real path of the open file or folder ("" when
// it cannot be told, e.g. the file was removed).
std::string DescriptorTarget(int fd);

}  // namespace mavlet::platform
