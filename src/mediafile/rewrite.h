// The one way the system rewrites a media file in place: an ffmpeg stream
// copy (-map 0 -map_metadata 0 -c copy, plus the caller's inputs and
// options) into a reserved temporary beside the file, checked (output
// present, every stream kept), given the original's attributes and renamed
// over the file. ffmpeg reads the file held open and writes through the
// held folder, and the rename happens only while the name still holds the
// file that was read. Whatever fails, the file stays as it was and the
// temporary goes.
//
// MP4-family files (.mp4 .mov .m4v) carry their chapters as a text track that
// ffmpeg reads as a data stream and would copy as a plain one, so each
// rewrite would add a track. That old chapter track is left out; the muxer
// writes a new one from the chapters it is given.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "mediafile/lock.h"
#include "platform/held_file.h"
#include "platform/result.h"

namespace mavlet::mediafile {

// The rewrites running now and the shutdown's stop. One gate serves the
// process: the application builds it and the shutdown stops it.
class RewriteGate {
public:
    RewriteGate() = default;
    RewriteGate(const RewriteGate&) = delete;
    RewriteGate& operator=(const RewriteGate&) = delete;

    // Ends every running rewrite (its ffmpeg is killed, its temporary
    // removed) and refuses new ones; returns once none runs.
    void Stop();
    // Allows rewrites again after Stop (tests).
    void Resume();
    // Number of rewrites running now.
    int Running() const;

    // Counts one rewrite as running for its lifetime; refused after Stop.
    class Pass {
    public:
        explicit Pass(RewriteGate& gate);
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        bool admitted() const { return admitted_; }
        // Set once the gate is stopped: the rewrite's ffmpeg is killed.
        const std::atomic<bool>* cancel() const { return &gate_.cancel_; }

    private:
        RewriteGate& gate_;
        bool admitted_ = false;
    };

private:
    mutable std::mutex mu_;
    std::condition_variable idle_;
    int running_ = 0;
    bool stopped_ = false;
    std::atomic<bool> cancel_{false};
};

// What every in-place change of media files shares: the per-media locks and
// the rewrite gate. The application builds one set for the process and hands
// it to each part that renames or rewrites media files; a test builds its own.
struct FileChanges {
    std::shared_ptr<MediaLocks> locks = std::make_shared<MediaLocks>();
    std::shared_ptr<RewriteGate> rewrites = std::make_shared<RewriteGate>();
};

// The ffprobe view of one stream: its type and codec tag.
struct StreamInfo {
    int index = 0;
    std::string codecType;  // "video", "audio", "subtitle", "data", "attachment"
    std::string codecTag;   // e.g. "avc1", "text"
};

struct RewriteOptions {
    // Further inputs after the media file, each given with "-i" (input 1, 2...).
    std::vector<std::string> inputs;
    // Output options after the stream mapping, e.g. {"-metadata", "title=x"}
    // or {"-map_chapters", "1"}.
    std::vector<std::string> args;
    std::chrono::milliseconds timeout{std::chrono::minutes(60)};
    // The file's streams when the caller has just probed it (saves a probe);
    // empty: the rewrite lists them itself.
    std::vector<StreamInfo> knownStreams;
    // For a file that clients may be downloading: the served Last-Modified
    // (the later of modification and change time, in whole seconds) must move
    // even though the modification time is kept, so the new file's change
    // time lies past the second of the old file's last change. A rewrite
    // within that second waits for the next one.
    bool newChangeSecond = false;
};

enum class Stage {
    Prepare,    // the file is missing, or shutting down
    Temporary,  // no temporary could be made beside the file
    FFmpeg,     // ffprobe or ffmpeg failed, ffmpeg was stopped, or its output is missing or lost a stream
    Replace,    // the finished copy could not be renamed over the file, or the
                // name no longer held the file that was read (ESTALE)
    Record,     // the file was replaced but its new size or hash was not stored
};

struct RewriteOutcome {
    Status status;
    Stage stage = Stage::Prepare;  // where it failed (meaningful only on failure)
    std::string ffmpegOutput;      // ffmpeg's standard error when ffmpeg failed
    int64_t newSize = 0;           // size of the rewritten file
    // The rewritten file, held open once it replaced the old one: read it by
    // its descriptorPath(), whatever the name leads to by now.
    std::optional<platform::HeldTemporary> written;

    bool ok() const { return status.ok(); }
};

// Rewrites the held file (see above), admitted by `gate`. The caller holds
// the media's lock.
RewriteOutcome RewriteStreams(RewriteGate& gate, const platform::HeldFile& file, const RewriteOptions& opts);
// The same for the file at path, held open first (a final link is refused).
RewriteOutcome RewriteStreams(RewriteGate& gate, const std::string& path, const RewriteOptions& opts);

// Takes the media's lock, rewrites the file and stores its new file_size,
// and its new file_hash where the row had one, so the fixity check and the
// duplicate search keep matching the file.
RewriteOutcome RewriteMediaFile(const FileChanges& changes, db::Database& database, int64_t mediaId,
                                const std::string& path, const RewriteOptions& opts);

// Stores the size (and, where the row had a hash, the new hash) of the file
// now at path (for a rewrite, its outcome's written->descriptorPath()).
Status RecordFileChange(db::Database& database, int64_t mediaId, const std::string& path);

Result<std::vector<StreamInfo>> ListStreams(const std::string& path);
// The streams of an open file, which ffprobe gets by descriptor.
Result<std::vector<StreamInfo>> ListStreams(int fd);

// True for the text track in which the MP4 family keeps its chapters.
bool IsChapterTrack(const StreamInfo& stream);

}  // namespace mavlet::mediafile
