// Sidecar files: the name beside the media file, the safe write and the
// bounded read.
#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/held_file.h"
#include "platform/random.h"
#include "platform/text.h"
#include "xmp/xmp.h"

namespace mavlet::xmp {
namespace {

// Bounds the retries in createTemp: attempts 0 to 9 are made, and a name clash on the tenth is
// returned as an error.
constexpr int kTempAttempts = 10;

// Takes the error number as an argument because some callers report a condition they detected
// themselves, such as EISDIR or ENOENT, rather than one left in errno. The number goes into both
// the text and the error's code, so callers can test it.
Error sysError(const std::string& what, const std::string& path, int err) {
    return Error(what + " " + path + ": " + errnoText(err), err);
}

// "/m/a.xmp" gives "/m", "/a.xmp" gives "/" and a bare "a.xmp" gives ".", so the result is never
// empty for a path that names a file.
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// One write may take fewer bytes than asked, so the loop resumes at `done` until everything is
// out: if 4096 of 10000 bytes go through, the next call offers the remaining 5904. Empty data
// succeeds without a call. `path` only serves the error text.
Status writeAll(int fd, const std::string& data, const std::string& path) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("write", path, errno);
        }
        done += static_cast<size_t>(n);
    }
    return OkStatus();
}

// A new temporary file in `folder`, named ".xmp.tmp-" and a random number.
Result<std::pair<int, std::string>> createTemp(const std::string& folder) {
    for (int attempt = 0;; ++attempt) {
        const std::string path = folder + "/.xmp.tmp-" + std::to_string(platform::RandomBelow(4000000000u));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) return std::pair{fd, path};
        // Only a name already in use is worth another random number; any other failure, such as a
        // missing folder or denied access, would just repeat.
        if (errno != EEXIST || attempt + 1 == kTempAttempts) return sysError("create temporary file in", folder, errno);
    }
}

// Writes the packet into the temporary file and flushes it.
Status fill(int fd, const std::string& temp, const std::string& packet) {
    Status st = writeAll(fd, packet, temp);
    // The flush comes before the rename in both Write overloads, so that the sidecar's name does
    // not come to point at data that failed to reach the disk.
    if (st.ok() && ::fsync(fd) != 0) st = sysError("sync", temp, errno);
    return st;
}

// Writes, flushes and closes the temporary file, then renames it over the
// sidecar.
Status fillAndRename(int fd, const std::string& temp, const std::string& packet, const std::string& target) {
    Status st = fill(fd, temp, packet);
    // The close runs even when filling failed, so the descriptor does not leak, but its own error
    // counts only if there is no earlier one to report.
    if (::close(fd) != 0 && st.ok()) st = sysError("close", temp, errno);
    if (st.ok()) st = platform::RenameReplace(temp, target);
    return st;
}

// The bytes of an open sidecar of at most kMaxSidecarBytes.
Result<std::string> readAll(int fd, const std::string& sidecarPath) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return sysError("stat", sidecarPath, errno);
    // Opening a directory read-only succeeds, so it has to be refused here.
    if (S_ISDIR(info.st_mode)) return sysError("read", sidecarPath, EISDIR);
    const Error tooLarge("read " + sidecarPath + ": larger than " + std::to_string(kMaxSidecarBytes) + " bytes", EFBIG);
    // Refuses a file already known to be too large before reading any of it; exactly
    // kMaxSidecarBytes is still accepted.
    if (info.st_size > static_cast<off_t>(kMaxSidecarBytes)) return tooLarge;
    std::string data;
    char buf[65536];
    for (off_t offset = 0;;) {
        // Reading at an explicit offset starts at byte 0 wherever the descriptor's position stands
        // and leaves that position alone, which matters for a held file whose descriptor outlives
        // this call.
        const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("read", sidecarPath, errno);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        offset += n;
        if (data.size() > kMaxSidecarBytes) return tooLarge;  // grew while being read
    }
    return data;
}

// Reads and parses an open sidecar.
Result<Metadata> readOpen(int fd, const std::string& sidecarPath) {
    auto data = readAll(fd, sidecarPath);
    if (!data) return data.error();
    return Parse(*data);
}

// The packet to write at a sidecar whose current bytes are `existing`
// (nullopt when there is none).
Result<std::string> packetOver(const std::optional<std::string>& existing, const Metadata& meta) {
    if (!existing) return Marshal(meta);
    return Merge(*existing, meta);
}

// The bytes of the sidecar at `path`; nullopt when there is none.
Result<std::optional<std::string>> readExisting(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the positioned
    // read in readAll then fails on it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Only a missing file counts as "no sidecar". Any other failure must stay an error, or
        // Write would replace a file whose contents it could not read and so could not merge.
        if (errno == ENOENT) return std::optional<std::string>();
        return sysError("open", path, errno);
    }
    auto data = readAll(fd, path);
    ::close(fd);
    if (!data) return data.error();
    return std::optional<std::string>(std::move(*data));
}

}  // namespace

// Replaces the last extension of the file name: "clip.tar.gz" gives "clip.tar.xmp", and a name
// without a dot just gains ".xmp".
std::string SidecarPath(const std::string& mediaPath) {
    const size_t separator = mediaPath.find_last_of("/\\");
    const size_t nameStart = separator == std::string::npos ? 0 : separator + 1;
    const size_t dot = mediaPath.rfind('.');
    // A dot in a folder name is not an extension: in "/a.b/clip" the dot is at 2 and the name
    // starts at 5, so the result is "/a.b/clip.xmp".
    const bool hasExtension = dot != std::string::npos && dot >= nameStart;
    return (hasExtension ? mediaPath.substr(0, dot) : mediaPath) + ".xmp";
}

// Creates the folder if needed, merges with the current sidecar and swaps the result in by rename.
// The old file is not touched before the rename, so a failure in any earlier step leaves it as it
// was.
Status Write(const std::string& sidecarPath, const Metadata& meta) {
    const std::string folder = folderOf(sidecarPath);
    if (!platform::IsDirectory(folder)) {
        if (Status made = platform::MakeDirs(folder, 0755); !made) return made;
    }
    auto existing = readExisting(sidecarPath);
    if (!existing) return existing.error();
    auto packet = packetOver(*existing, meta);
    if (!packet) return packet.error();
    // The temporary file sits in the sidecar's own folder because a rename cannot cross file
    // systems.
    auto temp = createTemp(folder);
    if (!temp) return temp.error();
    const auto& [fd, tempPath] = *temp;
    Status st = fillAndRename(fd, tempPath, *packet, sidecarPath);
    if (!st) ::unlink(tempPath.c_str());
    return st;
}

Status Write(const platform::HeldFile& sidecar, const Metadata& meta) {
    std::optional<std::string> existing;
    if (sidecar.exists()) {
        auto read = readAll(sidecar.fd(), sidecar.path());
        if (!read) return read.error();
        existing = std::move(*read);
    }
    auto packet = packetOver(existing, meta);
    if (!packet) return packet.error();
    auto temp = sidecar.CreateTemporary(".xmp", 0644);
    if (!temp) return temp.error();
    // The joined path is used only in error messages; the bytes go through the descriptor.
    if (Status st = fill(temp->fd(), sidecar.folder() + "/" + temp->name(), *packet); !st) return st;
    return sidecar.ReplaceWith(*temp);
}

// Unlike readExisting, a missing file is an error here, carrying ENOENT.
Result<Metadata> Read(const std::string& sidecarPath) {
    const int fd = ::open(sidecarPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sysError("open", sidecarPath, errno);
    Result<Metadata> read = readOpen(fd, sidecarPath);
    ::close(fd);
    return read;
}

Result<Metadata> Read(const platform::HeldFile& sidecar) {
    // Reports the same error number as the path overload does for a missing file, so callers can
    // treat both alike.
    if (!sidecar.exists()) return sysError("open", sidecar.path(), ENOENT);
    return readOpen(sidecar.fd(), sidecar.path());
}

}  // namespace mavlet::xmp
