#include "chapters/syncer.h"

#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "applog/applog.h"
#include "chapters/metadata.h"
#include "mediafile/lock.h"
#include "mediafile/rewrite.h"
#include "platform/files.h"
#include "platform/text.h"
#include "taskprogress/background.h"

namespace mavlet::chapters {
namespace {

// The chapter text in a fresh file of the folder, named as the system's own
// temporaries are ("chapters-<id>.txt.tmp-<hex>.txt"), so that one a kill
// leaves behind goes at the next start; removed by the caller.
Result<std::string> writeChapterFile(const std::string& folder, int64_t mediaId, const std::string& text) {
    const std::string base = strprintf("%s/chapters-%lld.txt", folder.c_str(), static_cast<long long>(mediaId));
    const std::string path = platform::TempNameBeside(base, ".txt");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Error("create " + path + ": " + errnoText(errno), errno);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            const int err = errno;
            ::close(fd);
            (void)platform::RemoveFile(path);  // clean-up; one that stays goes at the next start
            return Error("write " + path + ": " + errnoText(err), err);
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) {
        (void)platform::RemoveFile(path);  // as above
        return Error("close " + path + ": " + errnoText(errno), errno);
    }
    return path;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

std::shared_ptr<Syncer> Syncer::New(taskprogress::BackgroundRuns& runs, db::DB database, Resolver resolvePath,
                                    std::string tempDir, mediafile::FileChanges changes) {
    return std::shared_ptr<Syncer>(
        new Syncer(runs, std::move(database), std::move(resolvePath), std::move(tempDir), std::move(changes)));
}

void Syncer::Request(int64_t mediaId) {
    {
        std::lock_guard lock(mu_);
        auto [it, fresh] = queued_.try_emplace(mediaId, false);
        if (!fresh) {
            it->second = true;
            return;
        }
    }
    // A background run: the shutdown stops and joins it (the rewrite running
    // is ended by the shutdown's stop of rewrites). None starts once the
    // shutdown has begun, and the request is then dropped.
    const bool started =
        runs_.Start("chapter_sync", [self = shared_from_this(), mediaId](std::stop_token) { self->runLoop(mediaId); });
    if (started) return;
    std::lock_guard lock(mu_);
    queued_.erase(mediaId);
    if (queued_.empty()) idle_.notify_all();
}

// A rewrite queued behind the running one is dropped at the shutdown.
void Syncer::runLoop(int64_t mediaId) {
    const std::stop_token stop = taskprogress::CurrentStop();
    while (true) {
        const bool again = syncOnce(mediaId);
        std::lock_guard lock(mu_);
        auto it = queued_.find(mediaId);
        if ((!it->second && !again) || stop.stop_requested()) {
            queued_.erase(it);
            if (queued_.empty()) idle_.notify_all();
            return;
        }
        it->second = false;
    }
}

void Syncer::WaitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return queued_.empty(); });
}

void Syncer::SyncNow(int64_t mediaId) {
    while (syncOnce(mediaId)) {
    }
}

std::optional<Syncer::Stored> Syncer::readStored(int64_t mediaId) {
    std::optional<Stored> stored;
    Status read = db_->Query(
        "SELECT path, duration_seconds FROM media WHERE id = ?",
        [&](const db::Row& r) {
            if (!r.isNull(0)) stored = Stored{r.text(0), r.optReal(1).value_or(0)};
        },
        mediaId);
    if (!read || !stored || stored->path.empty()) return std::nullopt;
    return stored;
}

bool Syncer::pathMoved(int64_t mediaId, const std::string& read) {
    const std::optional<Stored> now = readStored(mediaId);
    return now && now->path != read;
}

bool Syncer::syncOnce(int64_t mediaId) {
    // The path is read under the lock: a rename holds it from the move of the
    // file to the store of its new path, so the one read here is the file's.
    mediafile::MediaLock lock(*changes_.locks, mediaId);
    const std::optional<Stored> stored = readStored(mediaId);
    if (!stored || !CarriesChapters(stored->path)) return false;
    // The file rewritten is the one checked and read: a link's target inside
    // the media roots, never a file outside them.
    const Result<platform::HeldFile> file = resolve_(stored->path);
    if (!file) {
        // A move that takes no lock (the scanner following a moved file)
        // changed the path meanwhile: the sync starts again on the new one.
        if (pathMoved(mediaId, stored->path)) return true;
        LOGF("[syncChapters] path error: %s", file.error().message.c_str());
        return false;
    }
    if (!CarriesChapters(file->name())) return false;

    std::vector<MarkerTimes> markers;
    Status listed = db_->Query(
        "SELECT timestamp_start, timestamp_end, label FROM markers WHERE media_id = ? ORDER BY timestamp_start",
        [&](const db::Row& r) {
            if (r.isNull(0)) return;  // unreadable row
            markers.push_back({r.real(0), r.optReal(1), r.optText(2)});
        },
        mediaId);
    if (!listed) {
        LOGF("[syncChapters] query error: %s", listed.error().message.c_str());
        return false;
    }

    auto chapterFile = writeChapterFile(tempDir_, mediaId, MetadataText(FromMarkers(markers), stored->duration));
    if (!chapterFile) {
        LOGF("[syncChapters] temp file error: %s", chapterFile.error().message.c_str());
        return false;
    }
    mediafile::RewriteOptions opts;
    opts.inputs = {*chapterFile};
    opts.args = {"-map_chapters", "1"};
    opts.newChangeSecond = true;
    const mediafile::RewriteOutcome out = mediafile::RewriteStreams(*changes_.rewrites, *file, opts);
    (void)platform::RemoveFile(*chapterFile);  // as above: the next start removes one that stays
    if (!out.ok()) {
        const char* why = out.status.error().message.c_str();
        switch (out.stage) {
            case mediafile::Stage::Temporary:
                LOGF("[syncChapters] temp file error: %s", why);
                break;
            case mediafile::Stage::Prepare:
            case mediafile::Stage::FFmpeg:
                LOGF("[syncChapters] ffmpeg error: %s — %s", why, trimmed(out.ffmpegOutput).c_str());
                break;
            case mediafile::Stage::Replace:
                // The name no longer held the file read: moved as above.
                if (pathMoved(mediaId, stored->path)) return true;
                LOGF("[syncChapters] rename error: %s", why);
                break;
            case mediafile::Stage::Record:
                LOGF("[syncChapters] record error: %s", why);
                break;
        }
        return false;
    }
    if (Status recorded = mediafile::RecordFileChange(*db_, mediaId, out.written->descriptorPath()); !recorded) {
        LOGF("[syncChapters] record error: %s", recorded.error().message.c_str());
    }
    return false;
}

}  // namespace mavlet::chapters
