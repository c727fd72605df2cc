#include "scanner/chiffre.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/text.h"
#include "scanner/probe.h"

namespace mavlet::scanner {
namespace {

bool inAlphabet(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

Result<bool> codeInUse(db::Connection& conn, const std::string& code) {
    auto used = conn.QueryInt(
        "SELECT EXISTS(SELECT 1 FROM media WHERE chiffre = ?) OR EXISTS(SELECT 1 FROM chiffre_registry WHERE chiffre = ?)",
        code, code);
    if (!used) return used.error();
    return used->value_or(0) != 0;
}

// Creates an empty file of our own for ffmpeg to overwrite, so that the rewrite
// never writes over a file that happens to carry the temporary name.
Result<std::string> reserveTempBeside(const std::string& path, const std::string& ext) {
    std::string candidate = platform::RewriteTempPath(path, ext);
    for (int attempt = 0; attempt < 5; ++attempt) {
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST) return Error("create " + candidate + ": " + errnoText(errno), errno);
        candidate = platform::TempNameBeside(path, ext);
    }
    return Error("no free temporary name beside " + path, EEXIST);
}

// The rewritten copy takes the original's permissions, owner and times, so
// that replacing the file changes nothing but its metadata.
void copyFileAttributes(const struct stat& from, const std::string& to) {
    ::chmod(to.c_str(), from.st_mode & 07777);
    if (::chown(to.c_str(), from.st_uid, from.st_gid) != 0) {
        // Only a privileged process may give a file away; keeping our own owner is fine.
    }
    const struct timespec times[2] = {from.st_atim, from.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, 0);
}

// How a failed ffmpeg run ended, with the last line of its diagnostics (the
// reason; everything before it is the banner and the input description).
std::string failureOf(const platform::ProcessResult& run) {
    platform::ProcessResult brief = run;
    std::string_view err = run.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.remove_suffix(1);
    const auto nl = err.find_last_of('\n');
    brief.err = std::string(nl == std::string_view::npos ? err : err.substr(nl + 1));
    return brief.describe();
}

Status runMarkerCopy(const std::string& path, const std::string& tmp, const std::string& name, const std::string& ext) {
    platform::ProcessOptions opts;
    opts.argv = {"ffmpeg", "-y", "-i", path, "-map", "0", "-metadata", "comment=" + MarkerComment(name, ext),
                 "-metadata", "title=" + name, "-c", "copy", tmp};
    opts.stdoutMode = platform::Output::Discard;
    opts.timeout = kMarkerTimeout;
    auto run = platform::RunProcess(opts);
    if (!run) return run.error().wrap("ffmpeg");
    if (!run->success()) return Error("ffmpeg: " + failureOf(*run));
    return OkStatus();
}

Status verifyCopy(int before, const std::string& tmp) {
    struct stat st;
    if (::stat(tmp.c_str(), &st) != 0 || st.st_size == 0) return Error("ffmpeg left no output");
    auto after = CountStreams(tmp);
    if (!after) return after.error().wrap("count streams of copy");
    if (before != *after) return Error(strprintf("stream count changed from %d to %d", before, *after));
    return OkStatus();
}

}  // namespace

bool IsChiffre(std::string_view name) {
    if (name.size() != kChiffreLength) return false;
    for (char c : name) {
        if (!inAlphabet(c)) return false;
    }
    return true;
}

std::string RandomChiffre() {
    std::string code(kChiffreLength, '0');
    for (char& c : code) c = kChiffreAlphabet[platform::RandomBelow(static_cast<uint32_t>(kChiffreAlphabet.size()))];
    return code;
}

Result<std::string> DrawChiffre(db::Connection& conn, const std::string& folder, const std::string& ext) {
    for (int attempt = 0; attempt < kChiffreAttempts; ++attempt) {
        std::string code = RandomChiffre();
        auto used = codeInUse(conn, code);
        if (!used) return used.error();
        if (*used) continue;
        if (!folder.empty() && platform::PathExists(folder + "/" + code + ext)) continue;
        return code;
    }
    return Error(strprintf("could not generate unique chiffre after %d attempts", kChiffreAttempts));
}

std::string MarkerComment(const std::string& name, const std::string& ext) {
    return std::string(kMarkerPrefix) + name + ext;
}

Status WriteOriginalNameMarker(const std::string& path, const std::string& name, const std::string& ext,
                               int streams) {
    struct stat original;
    if (::stat(path.c_str(), &original) != 0) return Error("stat " + path + ": " + errnoText(errno), errno);
    if (streams <= 0) {
        auto counted = CountStreams(path);
        if (!counted) return counted.error().wrap("count streams of original");
        streams = *counted;
    }
    auto tmp = reserveTempBeside(path, ext);
    if (!tmp) return tmp.error();
    Status st = runMarkerCopy(path, *tmp, name, ext);
    if (st) st = verifyCopy(streams, *tmp);
    if (st) {
        copyFileAttributes(original, *tmp);
        st = platform::RenameReplace(*tmp, path);
    }
    if (!st) (void)platform::RemoveFile(*tmp);
    return st;
}

}  // namespace mavlet::scanner
