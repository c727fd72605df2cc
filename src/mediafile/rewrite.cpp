/*
 * Replaces a media file with an ffmpeg stream copy of itself and brings its database row up to
 * date. RewriteMediaFile takes the media's lock, then RewriteStreams opens the file, enters the
 * gate, lists the streams and reserves a temporary, which runCopy fills and checks. The attributes
 * go on next and the rename comes last, so a failure before it leaves the original under its name.
 * A failed outcome carries the Stage it happened in. RewriteGate shares one mutex, a counter and
 * two flags between the rewrites and Stop, which waits for the counter to reach zero.
 */
#include "mediafile/rewrite.h"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <algorithm>
#include <ctime>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "db/writer.h"
#include "mediafile/lock.h"
#include "mediatool/mediatool.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/process.h"
#include "platform/text.h"

namespace mavlet::mediafile {
namespace {

// Limits one ffprobe run. Probes are not handed the gate's cancel flag, so this also limits how
// long one can hold up RewriteGate::Stop.
constexpr std::chrono::seconds kProbeTimeout{60};
// The copy's change time is looked at every 20 ms for at most 2 s (a clock
// set back gives up and keeps the time it has).
constexpr auto kChangeTimeStep = std::chrono::milliseconds(20);
constexpr int kChangeTimeAttempts = 100;

// A dot before the last slash belongs to a folder: "/m/Clip.MP4" gives ".mp4", while
// "/m/v1.2/clip" gives "".
std::string lowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return toLower(path.substr(dot));
}

bool carriesChapterTrack(const std::string& ext) { return ext == ".mp4" || ext == ".mov" || ext == ".m4v"; }

// The copy takes the original's permissions, owner and times, so replacing
// the file changes nothing but what the rewrite wrote. With `newSecond` its
// change time (set by the kernel) moves past the second of the original's
// last change, waiting for the next second when needed (see RewriteOptions).
void copyFileAttributes(const struct stat& from, int to, bool newSecond) {
    ::fchmod(to, from.st_mode & 07777);
    if (::fchown(to, from.st_uid, from.st_gid) != 0) {
        // Only a privileged process may give a file away; keeping our own owner is fine.
    }
    const struct timespec times[2] = {from.st_atim, from.st_mtim};
    // A modification time can be set by hand and lie after the change time, so the later of the
    // two counts.
    const std::time_t lastChange = std::max(from.st_mtime, from.st_ctime);
    // Each futimens call also makes the kernel stamp the change time with the present, so
    // repeating it is what moves that time on. If the original last changed at 100.90 s and the
    // copy is stamped 100.95, both read 100 and the loop sleeps; the first stamp at 101.00 or
    // later ends it.
    for (int attempt = 0; attempt < kChangeTimeAttempts; ++attempt) {
        ::futimens(to, times);
        struct stat now {};
        if (!newSecond || ::fstat(to, &now) != 0 || now.st_ctime > lastChange) return;
        std::this_thread::sleep_for(kChangeTimeStep);
    }
}

// Counts the streams a rewrite has to preserve. Chapter tracks are left out on both sides of the
// comparison, because the old one is dropped and the muxer may or may not write another.
int countKept(const std::vector<StreamInfo>& streams) {
    int n = 0;
    for (const auto& s : streams) n += IsChapterTrack(s) ? 0 : 1;
    return n;
}

// ffmpeg reads the held file as its descriptor 3 and writes the temporary
// through the held folder, its descriptor 4 (the name keeps the extension
// that picks the container).
constexpr size_t kSourceArg = 0, kFolderArg = 1;

std::vector<std::string> ffmpegArgs(const std::string& tmp, const std::string& ext,
                                    const std::vector<StreamInfo>& streams, const RewriteOptions& opts) {
    // The temporary is already there, reserved before ffmpeg starts, so without -y ffmpeg would
    // not write to it.
    std::vector<std::string> argv = {"ffmpeg", "-y", "-i", platform::ChildDescriptorPath(kSourceArg)};
    for (const auto& input : opts.inputs) {
        argv.push_back("-i");
        argv.push_back(input);
    }
    argv.insert(argv.end(), {"-map", "0"});
    if (carriesChapterTrack(ext)) {
        for (const auto& s : streams) {
            // A negative map takes a stream out of those mapped so far, so it has to follow "-map
            // 0". A chapter track at index 2 gives "-map -0:2".
            if (IsChapterTrack(s)) argv.insert(argv.end(), {"-map", "-0:" + std::to_string(s.index)});
        }
    }
    argv.insert(argv.end(), {"-map_metadata", "0"});
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());
    // Output options apply to the output named after them, so the path goes last. As ffmpeg takes
    // the last matching codec option for a stream, "-c copy" here also overrides a codec named in
    // opts.args.
    argv.insert(argv.end(), {"-c", "copy", platform::ChildDescriptorPath(kFolderArg) + "/" + tmp});
    return argv;
}

// The last line of ffmpeg's diagnostics: the reason (the lines before are
// the banner and the input description).
std::string lastLine(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const auto nl = text.find_last_of('\n');
    return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

RewriteOutcome failure(Stage stage, Error err, std::string output = "") {
    RewriteOutcome out;
    out.status = std::move(err);
    out.stage = stage;
    out.ffmpegOutput = std::move(output);
    return out;
}

// Runs ffmpeg into the temporary and checks the result; it neither renames nor touches the
// original. The order of the descriptors in .files must match kSourceArg and kFolderArg, since
// ffmpegArgs builds its paths from those positions. On success only newSize is filled in, and the
// caller adds the written file after the rename.
RewriteOutcome runCopy(const RewriteGate::Pass& pass, const platform::HeldFile& file,
                       const platform::HeldTemporary& tmp, const std::string& ext,
                       const std::vector<StreamInfo>& before, const RewriteOptions& opts) {
    // The copy must not outlive the server: a kill would leave it writing the
    // temporary after the next start has looked for leftovers.
    auto done = mediatool::Run(ffmpegArgs(tmp.name(), ext, before, opts), {.timeout = opts.timeout,
                                                                           .cancel = pass.cancel(),
                                                                           .dieWithParent = true,
                                                                           .stdoutMode = platform::Output::Discard,
                                                                           .maxCapture = 1 << 20,
                                                                           .files = {file.fd(), file.folderFd()}});
    if (!done) return failure(Stage::FFmpeg, done.error().wrap("ffmpeg"));
    // Tested before success(), because a killed ffmpeg has failed as well and the shutdown would
    // otherwise be reported as an ffmpeg error.
    if (done->cancelled) return failure(Stage::FFmpeg, Error("ffmpeg stopped by shutdown"), done->err);
    if (!done->success()) {
        // The status message is built from a copy whose err is cut to its last line; the whole
        // text still reaches the caller in ffmpegOutput.
        platform::ProcessResult brief = *done;
        brief.err = lastLine(done->err);
        return failure(Stage::FFmpeg, Error(brief.describe()), done->err);
    }
    struct stat st;
    // ffmpeg opened the temporary by name and truncated it in place, so our own descriptor shows
    // what it wrote. A size of zero means that it wrote nothing.
    if (::fstat(tmp.fd(), &st) != 0 || st.st_size == 0) {
        return failure(Stage::FFmpeg, Error("ffmpeg left no output"), done->err);
    }
    auto after = ListStreams(tmp.fd());
    if (!after) return failure(Stage::FFmpeg, after.error().wrap("count streams of copy"), done->err);
    // For example, video, audio and a chapter track count as 2 before; the copy passes with 2
    // whether or not it has a new chapter track, and fails with 1.
    if (countKept(before) != countKept(*after)) {
        return failure(Stage::FFmpeg,
                       Error(strprintf("stream count changed from %d to %d", countKept(before), countKept(*after))),
                       done->err);
    }
    RewriteOutcome out;
    out.newSize = static_cast<int64_t>(st.st_size);
    return out;
}

// Shared by both ListStreams overloads: `path` may name a descriptor in the child, in which case
// `files` has to supply it.
Result<std::vector<StreamInfo>> listStreams(const std::string& path, std::vector<int> files) {
    auto listed = mediatool::RunFFprobe(
        {"-v", "quiet", "-print_format", "json", "-show_entries", "stream=index,codec_type,codec_tag_string", path},
        kProbeTimeout, std::move(files));
    if (!listed) return listed.error();
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // turns into an error.
    auto doc = nlohmann::json::parse(*listed, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Error("ffprobe: output is not JSON");
    std::vector<StreamInfo> out;
    auto streams = doc.find("streams");
    // Valid JSON without a stream array is an empty list, not an error.
    if (streams == doc.end() || !streams->is_array()) return out;
    for (const auto& s : *streams) {
        StreamInfo info;
        // Without an index the stream's position in the list stands in, as ffprobe lists streams
        // in order.
        info.index = s.value("index", static_cast<int>(out.size()));
        info.codecType = s.value("codec_type", "");
        info.codecTag = s.value("codec_tag_string", "");
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace

bool IsChapterTrack(const StreamInfo& stream) { return stream.codecType == "data" && stream.codecTag == "text"; }

Result<std::vector<StreamInfo>> ListStreams(const std::string& path) {
    return listStreams(mediatool::FileArgument(path), {});
}

// The one descriptor passed is at position 0 of the list, which is the position the path refers
// to.
Result<std::vector<StreamInfo>> ListStreams(int fd) { return listStreams(platform::ChildDescriptorPath(0), {fd}); }

RewriteOutcome RewriteStreams(RewriteGate& gate, const platform::HeldFile& file, const RewriteOptions& opts) {
    // Declared first and so destroyed last: on a failure the temporary is gone before the gate
    // counts this rewrite as finished, and Stop cannot return in between.
    const RewriteGate::Pass running(gate);
    if (!running.admitted()) return failure(Stage::Prepare, Error("shutting down"));
    if (!file.exists()) return failure(Stage::Prepare, Error("stat " + file.path() + ": " + errnoText(ENOENT), ENOENT));
    // An empty list means "not known" and costs a probe. A list from the caller must describe this
    // very file, since it decides which track is dropped and what count the copy has to reach.
    auto before =
        opts.knownStreams.empty() ? ListStreams(file.fd()) : Result<std::vector<StreamInfo>>(opts.knownStreams);
    if (!before) return failure(Stage::FFmpeg, before.error().wrap("count streams of original"));
    const std::string ext = lowerExtension(file.name());
    auto tmp = file.CreateTemporary(ext);
    if (!tmp) return failure(Stage::Temporary, tmp.error());

    RewriteOutcome out = runCopy(running, file, *tmp, ext, *before, opts);
    if (!out.ok()) return out;  // the temporary goes with tmp
    // Checked once more right before the rename; a file gone from its name already needs no waiting.
    if (Status same = file.StillAtName(); !same) return failure(Stage::Replace, same.error());
    // Done once ffmpeg has ended, as a later write would move the modification time again, and
    // before the rename, so that the name leads to a copy already carrying them. With
    // newChangeSecond this can take up to about 2 s.
    copyFileAttributes(file.info(), tmp->fd(), opts.newChangeSecond);
    if (Status renamed = file.ReplaceWith(*tmp); !renamed) return failure(Stage::Replace, renamed.error());
    // Moving the temporary into the outcome keeps its descriptor open after this function, which
    // RewriteMediaFile needs to measure and hash the new file.
    out.written.emplace(std::move(*tmp));
    return out;
}

RewriteOutcome RewriteStreams(RewriteGate& gate, const std::string& path, const RewriteOptions& opts) {
    auto file = platform::HeldFile::Open(platform::FolderOf(path), platform::FileName(path));
    if (!file) return failure(Stage::Prepare, file.error());
    return RewriteStreams(gate, *file, opts);
}

Status RecordFileChange(db::Database& database, int64_t mediaId, const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Error("stat " + path + ": " + errnoText(errno), errno);
    auto recorded = database.QueryText("SELECT file_hash FROM media WHERE id = ?", mediaId);
    if (!recorded) return recorded.error();
    // A NULL hash and an empty one both mean the file was not hashed; such a row gets its new size
    // only and stays without a hash.
    const bool hadHash = recorded->has_value() && !(*recorded)->empty();
    if (!hadHash) {
        auto up = database.Writer().Exec("UPDATE media SET file_size = ? WHERE id = ?",
                                         static_cast<int64_t>(st.st_size), mediaId);
        return up ? OkStatus() : Status(up.error());
    }
    // A hash that cannot be read anew is cleared rather than left stale.
    auto hash = platform::SHA256File(path);
    const std::optional<std::string> fresh = hash ? std::optional<std::string>(*hash) : std::nullopt;
    // Size and hash go in with one statement, so no reader sees the new size beside the old hash.
    auto up = database.Writer().Exec("UPDATE media SET file_size = ?, file_hash = ? WHERE id = ?",
                                     static_cast<int64_t>(st.st_size), fresh, mediaId);
    if (!up) return up.error();
    // The row has been updated even when hashing failed; the error tells the caller that the hash
    // was cleared.
    return hash ? OkStatus() : Status(hash.error().wrap("hash rewritten file"));
}

RewriteOutcome RewriteMediaFile(const FileChanges& changes, db::Database& database, int64_t mediaId,
                                const std::string& path, const RewriteOptions& opts) {
    // Held until the row is stored, so no other holder of this media's lock can change the file
    // between the rename and the update. A call still waiting here is not yet counted by the gate,
    // and is refused there if Stop came first.
    MediaLock lock(*changes.locks, mediaId);
    RewriteOutcome out = RewriteStreams(*changes.rewrites, path, opts);
    if (!out.ok()) return out;
    if (Status recorded = RecordFileChange(database, mediaId, out.written->descriptorPath()); !recorded) {
        // The file has already been replaced at this point, so `written` and newSize stay filled
        // in although the outcome is a failure.
        out.status = recorded.error().wrap("record rewritten file");
        out.stage = Stage::Record;
    }
    return out;
}

RewriteGate::Pass::Pass(RewriteGate& gate) : gate_(gate) {
    // Testing stopped_ and counting up under one lock leaves no gap: Stop either finds this
    // rewrite in running_ or has it refused.
    std::lock_guard lock(gate_.mu_);
    admitted_ = !gate_.stopped_;
    if (admitted_) ++gate_.running_;
}

RewriteGate::Pass::~Pass() {
    // A refused pass was not counted, so it must not count down.
    if (!admitted_) return;
    std::lock_guard lock(gate_.mu_);
    if (--gate_.running_ == 0) gate_.idle_.notify_all();
}

void RewriteGate::Stop() {
    // The wait releases mu_, which lets finishing passes count down. A thread that holds an
    // admitted Pass must not call this, as the count could then not reach zero. cancel_ is atomic
    // because the ffmpeg run reads it through a pointer without taking mu_.
    std::unique_lock lock(mu_);
    stopped_ = true;
    cancel_ = true;
    idle_.wait(lock, [&] { return running_ == 0; });
}

// Belongs after a Stop that has returned: passes admitted while one still waits would prolong its
// wait.
void RewriteGate::Resume() {
    std::lock_guard lock(mu_);
    stopped_ = false;
    cancel_ = false;
}

int RewriteGate::Running() const {
    std::lock_guard lock(mu_);
    return running_;
}

}  // namespace mavlet::mediafile
