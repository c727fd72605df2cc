// MP4 conversion in place: a video the browser cannot play well becomes an
// MP4 with H.264 video in its own media folder (an H.264 stream is copied,
// any other, H.265 included, is re-encoded; the ffmpeg side is mediatool/convert.h),
// in a background task "convert_<id>" that reports its percentage. The
// source file moves into the data folder's "originals" archive (the files
// side is mediafile/conversion_files.h), from where it can be restored or
// deleted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "config/config.h"
#include "db/db.h"
#include "db/writer.h"
#include "mediafile/lock.h"
#include "platform/result.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"

namespace mavlet::conversion {

// The media ids under conversion (one conversion per item) and the number
// of conversions running. One registry serves the process: the application
// builds it and hands it to whatever starts conversions.
class Conversions {
public:
    Conversions() = default;
    Conversions(const Conversions&) = delete;
    Conversions& operator=(const Conversions&) = delete;

    // Whether a conversion of this item is being started or runs.
    bool Converting(int64_t mediaID) const;
    // The conversions running now.
    int64_t Running() const;

private:
    friend class Claim;
    mutable std::mutex mu_;
    std::set<int64_t> ids_;
    int64_t running_ = 0;
};

// What a conversion works with; it writes through the database's writer.
struct Deps {
    db::DB database;
    std::shared_ptr<config::Config> cfg;
    std::shared_ptr<Conversions> conversions;
    // The swap of source and output holds the item's lock.
    std::shared_ptr<mediafile::MediaLocks> locks;
    taskprogress::Registry& tasks;
    taskprogress::BackgroundRuns& runs;
};

enum class Outcome {
    Started,            // the background conversion runs
    Converting,         // one of this item runs already
    AlreadyCompatible,  // an MP4 (or M4V) with H.264 video and sound browsers decode (or none)
    NotFound,           // no row, no stored path, or no file under the media roots
    ReadFailed,         // the media row could not be read (error)
    Busy,               // heavy_ops conversions run already
    Stopping,           // the shutdown has begun; the task is marked failed
};

struct Started {
    Outcome outcome = Outcome::Started;
    Error error;  // ReadFailed only
    // Started only: what the reply names.
    std::string mode;     // "remux" or "reencode"
    std::string output;   // the MP4's path once done
    std::string archive;  // where the source goes
};

// Prepares and starts the conversion of one item. A missing source file
// under the roots still starts: its task fails as ffmpeg finds nothing.
Started StartMP4Conversion(const Deps& deps, int64_t mediaID);

// The settings key of a media item's archived source file.
std::string ArchiveKey(int64_t mediaID);

// The stored path of a file that replaced the one at `stored`, in its folder.
std::string StoredPathFor(const std::string& stored, const std::string& finalPath);

// The fixity baseline follows the file: a recorded hash is replaced by the
// new file's, or cleared (nullopt) when that cannot be read.
std::optional<std::string> NewBaseline(db::Database& database, int64_t mediaID, const std::string& path);

}  // namespace mavlet::conversion
