// Derived pictures and clips of the library, made with ffmpeg: one JPEG
// thumbnail per media item (with its perceptual hash), one short H.264 preview
// clip per video, and the trickplay sprite sheet with its WebVTT index.
//
// Everything lives in the data directory under names derived from the media
// id, so the static trees serve the files and other components find them
// without a lookup:
//   thumbs/<id>.jpg      media.thumb_path holds "<id>.jpg"
//   previews/<id>.mp4    found by name
//   trickplay/<id>.jpg   sprite sheet
//   trickplay/<id>.vtt   media.trickplay_path holds "<id>.vtt"
// Files are written under a temporary name and renamed into place, so readers
// never see a half-written file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "platform/result.h"
#include "taskprogress/registry.h"
#include "thumbnailer/ffmpeg.h"
#include "thumbnailer/tally.h"

namespace mavlet::thumbnailer {

// Which items a thumbnail batch makes.
enum class ThumbnailMode {
    // Live items without a thumbnail.
    OnlyMissing,
    // Every live item, made anew from its file; each keeps its thumbnail and
    // reference until the new one is in place.
    Full,
};

// Which videos a trickplay batch makes.
enum class TrickplayMode {
    // Videos without a recorded index; a sheet and index pair already on
    // disk is recorded without running ffmpeg.
    OnlyMissing,
    // Every live video long enough for trickplay, made anew; each keeps its
    // sheet and index until the new ones are in place.
    Full,
};

// What the HTTP handlers ask of the generator; a substitute may stand in.
// The batches skip the items of a media root that is offline, and tell in
// their Tally what they made and why the rest was not made; their error
// only says that the selection failed. An item not made keeps what it had.
class Service {
public:
    virtual ~Service() = default;
    // Thumbnails and hashes of the live items the mode selects.
    virtual Result<Tally> GenerateAll(ThumbnailMode mode) = 0;
    // Trickplay of the videos the mode selects; recorded ones count as made.
    virtual Result<Tally> GenerateAllTrickplay(TrickplayMode mode) = 0;
    // "<id>.mp4": a current clip is kept, else one is cut; an item that is
    // no video is refused at once (kNotAVideo).
    virtual Result<std::string> GeneratePreviewClip(int64_t mediaID) = 0;
    // As GeneratePreviewClip, but cut anew even when a current clip exists;
    // the old clip stays until the new one is in place.
    virtual Result<std::string> RemakePreviewClip(int64_t mediaID) = 0;
    // Thumbnail, thumb_path and hash of one live item; a thumbnail its row
    // names is kept.
    virtual Status GenerateSingle(int64_t mediaID) = 0;
    // Thumbnail and hash of one live item made anew from its file; the old
    // thumbnail and its reference stay until the new one is in place.
    virtual Status RemakeSingle(int64_t mediaID) = 0;
    // Trickplay of one live video, always made again; the old sheet and
    // index stay until the new ones are in place.
    virtual Status GenerateSingleTrickplay(int64_t mediaID) = 0;
    // Hashes of live items that have a thumbnail and no hash; the count
    // stored, an error only when the selection fails.
    virtual Result<int64_t> ComputeAllPHashes() = 0;
};

struct Options {
    // Items selected per database round trip by the batches.
    int64_t batchSize = 2000;
    // Parent of the best-frame working folders; empty selects $TMPDIR or /tmp.
    std::string tempDir;
    // Thumbnails of a batch made at once; 0 selects concurrency.heavy_ops,
    // else the processor count.
    int workers = 0;
};

// The media ids being worked on, per kind of output, so
// that two overlapping runs never make the same file at once: the second
// waits, then finds the first one's result.
class ItemLocks {
public:
    class Guard {
    public:
        Guard(ItemLocks& owner, std::pair<int, int64_t> key) : owner_(owner), key_(key) {}
        ~Guard() { owner_.release(key_); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        ItemLocks& owner_;
        std::pair<int, int64_t> key_;
    };
    std::unique_ptr<Guard> lock(int kind, int64_t id);

private:
    void release(std::pair<int, int64_t> key);
    std::mutex mu_;
    std::condition_variable freed_;
    std::set<std::pair<int, int64_t>> busy_;
};

class Thumbnailer : public Service {
public:
    // aiSecret authenticates the best-frame requests to the inference server.
    // Task progress is reported to `progress`, which outlives the thumbnailer.
    Thumbnailer(taskprogress::Registry& progress, db::DB db, std::shared_ptr<config::Config> cfg, std::string aiSecret,
                Options opts = {});

    // The ffmpeg runner; the real one unless a substitute was installed.
    std::shared_ptr<FFmpegRunner> FFmpeg;

    Result<Tally> GenerateAll(ThumbnailMode mode) override;
    Result<Tally> GenerateAllTrickplay(TrickplayMode mode) override;
    Result<std::string> GeneratePreviewClip(int64_t mediaID) override;
    Result<std::string> RemakePreviewClip(int64_t mediaID) override;
    Status GenerateSingle(int64_t mediaID) override;
    Status RemakeSingle(int64_t mediaID) override;
    Status GenerateSingleTrickplay(int64_t mediaID) override;

    // Deletes thumbnails and preview clips named after ids that have no media
    // row (trashed rows count as present); returns the number removed.
    int64_t CleanOrphaned();
    Result<int64_t> ComputeAllPHashes() override;
    // Sheet, index and trickplay_path of one video; nothing for under 10 s.
    Status GenerateTrickplay(int64_t mediaID, const std::string& absPath, double duration);

private:
    struct ThumbJob {
        int64_t ID = 0;
        std::string Path;
        std::string MediaType;
        double Duration = 0;
    };
    struct TrickEntry {
        int64_t ID = 0;
        std::string Path;
        double Duration = 0;
    };

    std::string thumbDir() const;
    std::string previewDir() const;
    std::string trickplayDir() const;
    // The real path of a stored media file, only under the media roots;
    // kRootOffline while its root is not there, else kUnreadable.
    Result<std::string> mediaFile(const std::string& stored) const;
    taskprogress::Registry& progress() const;

    // With `remake`, a thumbnail already there is made anew, not reused.
    Result<std::string> generate(int64_t id, const std::string& absPath, const std::string& mediaType, double duration,
                                 bool remake);
    Status generateVideoThumb(int64_t id, const std::string& absPath, double duration, const std::string& target);
    Status extractSingleFrame(const std::string& absPath, double duration, const std::string& target);
    bool isBestFrameSelectionEnabled();
    Status generateVideoThumbBestFrame(const std::string& absPath, double duration, const std::string& target);
    Status generatePhotoThumb(const std::string& absPath, const std::string& target);
    Status computeAndStorePHash(int64_t id, const std::string& thumbPath);
    // Thumbnail, thumb_path and hash of one selected row, its failure logged.
    Status makeBatchItem(const ThumbJob& job, bool remake);
    // With `remake`, what is there is made anew rather than kept.
    Status single(int64_t mediaID, bool remake);
    Result<std::string> previewClip(int64_t mediaID, bool remake);
    Status makeTrickplay(int64_t mediaID, const std::string& absPath, double duration);
    Result<std::vector<TrickEntry>> selectTrickplay(TrickplayMode mode);

    db::DB db_;
    std::shared_ptr<config::Config> cfg_;
    std::string aiSecret_;
    Options opts_;
    taskprogress::Registry& progress_;
    ItemLocks locks_;
};

}  // namespace mavlet::thumbnailer
