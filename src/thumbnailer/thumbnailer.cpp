/*
 * Makes thumbnails, their perceptual hashes and preview clips for the rows of the media table, and
 * deletes files whose row is gone. To make a file, the code reads the row, takes the item's lock,
 * resolves the stored path, lets ffmpeg write to a temporary place and then puts the finished file
 * in place of the old one. For thumbnails the row gets the file name next, and the hash after it.
 * Errors carry codes that GenerateAll sorts into a Tally, while its parallel workers share that
 * tally behind a mutex.
 */
#include "thumbnailer/thumbnailer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <sys/stat.h>

#include "applog/applog.h"
#include "db/settings.h"
#include "db/writer.h"
#include "imagequality/client.h"
#include "mediatool/ffmpeg_run.h"
#include "pathutil/pathutil.h"
#include "platform/files.h"
#include "platform/parallel.h"
#include "platform/random.h"
#include "platform/text.h"
#include "taskprogress/background.h"
#include "thumbnailer/internal.h"
#include "thumbnailer/phash.h"

namespace mavlet::thumbnailer {

using namespace internal;

namespace internal {

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The random part keeps two runs for the same target from writing to one file. For "/t/12.jpg" the
// result is "/t/.12.tmp-<random>.jpg"; a target without a slash gets its temporary file in the
// current folder.
std::string tempBeside(const std::string& target) {
    size_t slash = target.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
    std::string name = baseName(target);
    // Searching the last path element alone keeps a dot in a folder name from being taken for the
    // start of an extension.
    size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    return dir + "/." + stem + ".tmp-" + platform::RandomHex(6) + ext;
}

bool isTempName(const std::string& name) { return name.find(".tmp-") != std::string::npos; }

// Each step runs only if the ones before it succeeded. The mode is set before the rename, so the
// target never appears under its final name with narrower rights.
Status publish(const std::string& tmp, const std::string& target) {
    Status st = mediatool::RequireOutput(tmp);
    if (st && ::chmod(tmp.c_str(), 0644) != 0) st = Error("chmod " + tmp + ": " + errnoText(errno), errno);
    if (st) st = platform::RenameReplace(tmp, target);
    if (!st) ::unlink(tmp.c_str());
    return st;
}

Error sourceError(const Error& e) { return e.code == mediatool::kNoOutput ? e : Error(e.message, kUnreadable); }

TempFolder::~TempFolder() {
    std::error_code ec;
    // The overload with an error code reports failures without throwing a filesystem error, which
    // must not leave a destructor. A folder that cannot be removed stays behind silently.
    std::filesystem::remove_all(path_, ec);
}

Result<std::string> makeTempFolder(const std::string& parent, const std::string& prefix) {
    std::string tmpl = parent + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X characters in the string itself, so tmpl holds the real folder
    // name afterwards. It creates one level only: the parent must exist.
    if (!::mkdtemp(tmpl.data())) return Error("create folder " + tmpl + ": " + errnoText(errno), errno);
    return tmpl;
}

}  // namespace internal

namespace {

// Seconds and nanoseconds since 1970, compared as a pair: a clock type
// counting nanoseconds in 64 bits would overflow for dates after 2262.
using UnixTime = std::pair<int64_t, int64_t>;

Error notFound(const char* what, int64_t id) {
    // The code lets UnmadeBy count the item as NotLive instead of Failed.
    return Error(strprintf("%s %lld not found", what, static_cast<long long>(id)), kNotLive);
}

// Reads exactly n digits at pos. pos moves on only when all of them are there, while out may
// already have changed on a failure and must not be used then.
bool parseDigits(const std::string& s, size_t& pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
}

bool expect(const std::string& s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// RFC 3339 ("2024-05-01T10:00:00.5+02:00"), or date and time separated by a
// space with a literal "Z" ("2024-05-01 10:00:00Z", read as UTC).
std::optional<UnixTime> parseTimestamp(const std::string& s) {
    size_t pos = 0;
    std::tm tm{};
    int year, mon, day, hour, min, sec;
    if (!parseDigits(s, pos, 4, year) || !expect(s, pos, '-') || !parseDigits(s, pos, 2, mon) || !expect(s, pos, '-') ||
        !parseDigits(s, pos, 2, day) || pos >= s.size()) {
        return std::nullopt;
    }
    char sep = s[pos++];
    if (sep != 'T' && sep != ' ') return std::nullopt;
    if (!parseDigits(s, pos, 2, hour) || !expect(s, pos, ':') || !parseDigits(s, pos, 2, min) || !expect(s, pos, ':') ||
        !parseDigits(s, pos, 2, sec)) {
        return std::nullopt;
    }
    // The day is checked against 31 whatever the month; timegm carries the excess over, so 30
    // February 2024 becomes 1 March. Second 60 is let through for leap seconds and carries into
    // the next minute.
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return std::nullopt;
    int64_t nanos = 0;
    if (sep == 'T' && pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0;
        for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
            // Digits after the ninth are read but dropped, as they are finer than a nanosecond.
            if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
        }
        if (digits == 0) return std::nullopt;
        // Pads the fraction to nine digits: ".5" has nanos = 5 after one digit, and eight more
        // factors of ten make it 500000000.
        for (int d = std::min(digits, 9); d < 9; ++d) nanos *= 10;
    }
    int offsetSeconds = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (sep == 'T' && pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        // The offset is how far local time is ahead of UTC, so it is subtracted below:
        // 10:00:00+02:00 has an offset of 7200 seconds and becomes 08:00:00 UTC. The form with a
        // space takes neither an offset nor a fraction.
        int sign = s[pos++] == '-' ? -1 : 1;
        int oh, om;
        if (!parseDigits(s, pos, 2, oh) || !expect(s, pos, ':') || !parseDigits(s, pos, 2, om)) return std::nullopt;
        offsetSeconds = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    // Text left over after the zone makes the whole timestamp invalid.
    if (pos != s.size()) return std::nullopt;
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // timegm reads the fields as UTC, whatever time zone the server is set to; mktime would shift
    // the result by the local offset.
    int64_t utc = static_cast<int64_t>(::timegm(&tm)) - offsetSeconds;
    return UnixTime{utc, nanos};
}

UnixTime modTime(const struct stat& st) { return UnixTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

// The reference time of a preview clip: the row's created_at; nullopt when
// missing or unreadable.
std::optional<UnixTime> getMediaModTime(db::Database& db, int64_t id) {
    auto created = db.QueryText("SELECT created_at FROM media WHERE id = ?", id);
    // A failed query counts like a missing time. previewClip then cannot show that its clip is
    // current and makes it anew.
    if (!created || !created->has_value()) return std::nullopt;
    return parseTimestamp(**created);
}

// "+12", "-3" and "0042" parse; anything else (or out of range) does not.
std::optional<int64_t> parseID(const std::string& s) {
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    // The digits are checked by hand because strtoll would skip leading blanks and stop quietly at
    // trailing text, reading "12a" as 12.
    for (size_t j = i; j < s.size(); ++j) {
        if (s[j] < '0' || s[j] > '9') return std::nullopt;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno == ERANGE) return std::nullopt;
    return v;
}

std::string systemTempDir() {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return env && *env ? env : "/tmp";
}

// Leftover temporary files of an interrupted run are this old at least
// before the clean-up removes them; younger ones may belong to a running job.
constexpr auto kStaleTempAge = std::chrono::hours(24);

}  // namespace

// Waits until no one holds this pair of kind and id, then claims it under the same mutex, so two
// waiters cannot both get it. As the kind is part of the key, a thumbnail and a preview clip of
// one item can be made side by side. A thread must not ask again for a pair it still holds, as it
// would wait for itself.
std::unique_ptr<ItemLocks::Guard> ItemLocks::lock(int kind, int64_t id) {
    std::pair<int, int64_t> key{kind, id};
    std::unique_lock lk(mu_);
    freed_.wait(lk, [&] { return !busy_.count(key); });
    busy_.insert(key);
    return std::make_unique<Guard>(*this, key);
}

void ItemLocks::release(std::pair<int, int64_t> key) {
    {
        std::lock_guard lk(mu_);
        busy_.erase(key);
    }
    // Waiters for different items share one condition variable. Waking just one could pick a
    // thread whose own item is still busy, while the one that could go on sleeps. The mutex is
    // released first, so that the woken threads can take it.
    freed_.notify_all();
}

Thumbnailer::Thumbnailer(taskprogress::Registry& progress, db::DB db, std::shared_ptr<config::Config> cfg,
                         std::string aiSecret, Options opts)
    : FFmpeg(std::make_shared<RealFFmpeg>()),
      db_(std::move(db)),
      cfg_(std::move(cfg)),
      aiSecret_(std::move(aiSecret)),
      opts_(std::move(opts)),
      progress_(progress) {
    // The batch size is the LIMIT of GenerateAll's select and also its test for the last batch.
    // With 0, the first select would return no rows and the run would end with nothing made.
    if (opts_.batchSize <= 0) opts_.batchSize = 2000;
}

std::string Thumbnailer::thumbDir() const { return cfg_->ThumbDir(); }
std::string Thumbnailer::previewDir() const { return cfg_->PreviewDir(); }
std::string Thumbnailer::trickplayDir() const { return cfg_->DataDir + "/trickplay"; }

Result<std::string> Thumbnailer::mediaFile(const std::string& stored) const {
    const auto roots = cfg_->MediaPaths.get();
    // This comes before the path is resolved, so that files on an unplugged drive are reported as
    // offline and not as unreadable.
    if (pathutil::MediaRootOffline(stored, roots)) return Error("its media root is offline", kRootOffline);
    // ffmpeg reports a file that is missing.
    auto file = pathutil::ResolveMediaFile(stored, roots, pathutil::Missing::Allow);
    if (!file) return Error(file.error().message, kUnreadable);
    return file;
}

taskprogress::Registry& Thumbnailer::progress() const { return progress_; }

// ---- one thumbnail ----

Result<std::string> Thumbnailer::generate(int64_t id, const std::string& absPath, const std::string& mediaType,
                                          double duration, bool remake) {
    const std::string name = strprintf("%lld.jpg", static_cast<long long>(id));
    const std::string target = thumbDir() + "/" + name;
    // Without its source (a root that is offline, a file moved away) no new
    // thumbnail can be made, so the one there stays.
    if (!platform::PathExists(absPath)) {
        return Error(strprintf("media file of %lld not found", static_cast<long long>(id)), kUnreadable);
    }
    // A remake leaves the old thumbnail until the new one is renamed over it.
    struct stat st;
    // A file already there is reused only when the row names it. The rows of an only-missing batch
    // had no thumb_path when they were selected, so a match there means that another run has made
    // the picture since. Otherwise the file may not show this item and is made again.
    if (!remake && ::stat(target.c_str(), &st) == 0) {
        auto stored = db_->QueryText("SELECT thumb_path FROM media WHERE id = ?", id);
        if (stored && stored->has_value() && **stored == name) return name;
        if (st.st_size > 0) {
            LOGF("Thumb: removing stale thumbnail (DB mismatch)");
            (void)platform::RemoveFile(target);  // the new picture is renamed over it anyway
        }
    }
    if (Status dir = platform::MakeDirs(thumbDir(), 0755); !dir) return dir.error();
    Status made;
    if (mediaType == "photo") {
        made = generatePhotoThumb(absPath, target);
    } else if (mediaType == "video") {
        made = generateVideoThumb(id, absPath, duration, target);
    } else {
        // Without a code of its own, this error counts as Failed in a tally.
        return Error("unknown media type: " + mediaType);
    }
    if (!made) return made.error();
    return name;
}

Status Thumbnailer::generatePhotoThumb(const std::string& absPath, const std::string& target) {
    // Removes the partial file on the early return below. After a successful publish the name no
    // longer exists, and the unlink finds nothing.
    TempFile tmp(tempBeside(target));
    if (Status st = FFmpeg->GeneratePhoto(absPath, tmp.path(), cfg_->Video.Thumb()); !st)
        return sourceError(st.error());
    // Errors of this step keep their own codes: a failed chmod or rename says nothing about
    // whether the source can be read.
    return publish(tmp.path(), target);
}

Status Thumbnailer::generateVideoThumb(int64_t id, const std::string& absPath, double duration,
                                       const std::string& target) {
    if (isBestFrameSelectionEnabled()) {
        Status best = generateVideoThumbBestFrame(absPath, duration, target);
        // A failure of the best-frame way never reaches the caller. It costs time, and the single
        // frame below decides the outcome.
        if (best) return best;
        applog::Debugf("thumbnailer", "best frame for media %lld failed, taking a single frame: %s",
                       static_cast<long long>(id), best.error().message.c_str());
    }
    return extractSingleFrame(absPath, duration, target);
}

Status Thumbnailer::extractSingleFrame(const std::string& absPath, double duration, const std::string& target) {
    // Makes one attempt under a fresh temporary name. It hands back ffmpeg's own error code,
    // because the retry below depends on telling "no output" from other failures.
    auto frameAt = [&](double seek) -> Status {
        TempFile tmp(tempBeside(target));
        if (Status st = FFmpeg->ExtractFrame(absPath, tmp.path(), seek, cfg_->Video.Thumb()); !st) return st;
        return publish(tmp.path(), target);
    };
    // Ten percent in, but at least one second: a video of 600 s is read at 60 s, one of 5 s at 1
    // s. An unknown duration arrives as 0 and also gives 1 s. At 0.5 s of length the seek point
    // lies past the end, which leads to the second attempt at 0.
    const double seek = std::max(0.1 * duration, 1.0);
    Status st = frameAt(seek);
    // A video shorter than the seek point yields nothing there; its first
    // frame is better than no thumbnail.
    if (!st && st.error().code == mediatool::kNoOutput) st = frameAt(0);
    if (!st) return sourceError(st.error());
    return st;
}

bool Thumbnailer::isBestFrameSelectionEnabled() { return db::settingIsTrue(*db_, "videoThumbBestFrame"); }

Status Thumbnailer::generateVideoThumbBestFrame(const std::string& absPath, double duration,
                                                const std::string& target) {
    auto dir = makeTempFolder(opts_.tempDir.empty() ? systemTempDir() : opts_.tempDir, "mavlet-thumb-best-");
    if (!dir) return dir.error();
    // Deletes the folder with all candidates on each way out of the function.
    TempFolder work(*dir);

    std::vector<std::string> candidates;
    for (int i = 0; i < 5; ++i) {
        // Spreads five positions evenly from 5% to 95% of the length: for 100 s they are 5, 27.5,
        // 50, 72.5 and 95. In very short videos several positions are raised to 1 s and give the
        // same frame.
        double pos = std::max((0.05 + i * 0.9 * 0.25) * duration, 1.0);
        std::string cand = strprintf("%s/cand_%d.jpg", work.path().c_str(), i);
        // A position that yields no picture is skipped; one usable candidate is enough to go on.
        if (FFmpeg->ExtractFrame(absPath, cand, pos, cfg_->Video.Thumb()) && mediatool::RequireOutput(cand)) {
            candidates.push_back(cand);
        }
    }
    if (candidates.empty()) return Error("no candidate frames extracted", kUnreadable);

    auto client = imagequality::NewClient(
        strprintf("http://127.0.0.1:%lld", static_cast<long long>(cfg_->Concurrent.InfPort())), aiSecret_);
    // The first candidate stands until one scores above -1. If no assessment succeeds, it
    // therefore wins, and a scoring service that is down does not make the thumbnail fail. Of
    // equal scores the earlier frame stays, because the comparison is strict.
    std::string winner = candidates.front();
    double best = -1;
    for (const auto& cand : candidates) {
        auto score = client.Assess(cand);
        if (score && score->overall > best) {
            best = score->overall;
            winner = cand;
        }
    }
    // The work folder may lie on another file system, where a rename to the target would fail, so
    // the bytes are copied through the atomic writer.
    auto bytes = platform::ReadFile(winner);
    if (!bytes) return bytes.error();
    return platform::WriteFileAtomic(target, *bytes, 0644);
}

// Hashes the finished thumbnail and not the source, so photos and videos go through the same code.
// When the picture cannot be hashed, the row is left as it was.
Status Thumbnailer::computeAndStorePHash(int64_t id, const std::string& thumbPath) {
    auto hash = ComputePHash(thumbPath);
    if (!hash) return hash.error();
    auto upd = db_->Writer().Exec("UPDATE media SET phash = ? WHERE id = ?", *hash, id);
    if (!upd) return upd.error();
    return OkStatus();
}

// ---- batches of thumbnails ----

Status Thumbnailer::makeBatchItem(const ThumbJob& job, bool remake) {
    const long long id = job.ID;
    // Held to the end of the function, so that another maker of this item's thumbnail cannot slip
    // in between writing the file and updating the row.
    auto guard = locks_.lock(kThumbLock, job.ID);
    const auto file = mediaFile(job.Path);
    // An error from resolving the path is passed on as if generate had returned it, so both are
    // logged and returned at one place.
    auto name = file ? generate(job.ID, *file, job.MediaType, job.Duration, remake) : Result<std::string>(file.error());
    if (!name) {
        // The items of an offline root are counted, not named one by one: an
        // unplugged drive may hold thousands.
        if (name.error().code != kRootOffline) LOGF("Thumb error for media %lld: %s", id, name.error().message.c_str());
        return name.error();
    }
    // The reference is written only after the file is in place, so a failure on the way leaves the
    // old reference untouched.
    if (auto upd = db_->Writer().Exec("UPDATE media SET thumb_path = ? WHERE id = ?", *name, job.ID); !upd) {
        LOGF("Thumb DB update error: %s", upd.error().message.c_str());
        return Error(upd.error().message);  // the database's own code says nothing of the item
    }
    // A missing hash does not make the item fail, since the thumbnail itself is usable. Where
    // phash is still NULL, ComputeAllPHashes tries again.
    if (Status st = computeAndStorePHash(job.ID, thumbDir() + "/" + *name); !st) {
        LOGF("pHash error for media %lld: %s", id, st.error().message.c_str());
    }
    return OkStatus();
}

// A stop request to the run this serves ends the batch after the items
// being made. The items left then, and those of an offline root, count in
// the tally as not made; they keep their thumbnails and references.
Result<Tally> Thumbnailer::GenerateAll(ThumbnailMode mode) {
    const std::stop_token stop = taskprogress::CurrentStop();
    const bool remake = mode == ThumbnailMode::Full;
    auto& reg = progress();
    // Progress goes to the task that is already running on whose behalf this was called, the
    // regeneration before the scan. With neither running, it goes to "gen_thumbs".
    const std::string task = reg.IsRunning("regen_thumbs")  ? "regen_thumbs"
                             : reg.IsRunning("scan_thumbs") ? "scan_thumbs"
                                                            : "gen_thumbs";
    auto due = db_->QueryInt(remake ? "SELECT COUNT(*) FROM media WHERE deleted_at IS NULL"
                                    : "SELECT COUNT(*) FROM media WHERE thumb_path IS NULL AND deleted_at IS NULL");
    if (!due) return due.error();
    int64_t total = due->value_or(0);
    reg.UpdateTotal(task, total);

    // Work goes on batch after batch until no due row is left. Each batch
    // starts after the highest id of the one before, so an item that fails
    // (and stays due) is tried once per call rather than forever.
    std::mutex mu;
    Tally tally;
    int64_t processed = 0;
    // The smallest possible value, so that the first batch leaves out no id above it, not even
    // zero or a negative one.
    int64_t afterID = std::numeric_limits<int64_t>::min();
    const int workers = opts_.workers > 0 ? opts_.workers : platform::BatchWorkers(cfg_->Concurrent.heavy_ops);
    while (!stop.stop_requested()) {
        std::vector<ThumbJob> jobs;
        Status sel = db_->Query(
            remake ? "SELECT id, path, media_type, duration_seconds FROM media "
                     "WHERE deleted_at IS NULL AND id > ? ORDER BY id LIMIT ?"
                   : "SELECT id, path, media_type, duration_seconds FROM media "
                     "WHERE thumb_path IS NULL AND deleted_at IS NULL AND id > ? ORDER BY id LIMIT ?",
            [&](const db::Row& r) {
                jobs.push_back({r.int64(0), r.text(1), r.text(2), r.optReal(3).value_or(0)});
            },
            afterID, opts_.batchSize);
        if (!sel) return sel.error();
        if (jobs.empty()) break;
        // Correct only because the select orders by id: the last row then has the highest one.
        afterID = jobs.back().ID;
        // Rows can be added while the run goes on. If 2000 were counted and processed and the next
        // batch brings 5 more, the total rises to 2005, so progress never passes it.
        if (processed + static_cast<int64_t>(jobs.size()) > total) {
            total = processed + static_cast<int64_t>(jobs.size());
            reg.UpdateTotal(task, total);
        }
        // Items of a batch are independent: several ffmpeg runs at once.
        platform::ParallelFor(jobs.size(), workers, [&](size_t i) {
            // An item skipped here is not added to processed, which is how it ends up among the
            // stopped ones after the loop.
            if (stop.stop_requested()) return;
            const ThumbJob& job = jobs[i];
            Status made;
            // An exception becomes the failure of this one item, so the other items go on and this
            // one is still counted.
            try {
                made = makeBatchItem(job, remake);
            } catch (const std::exception& e) {
                LOGF("Thumb error for media %lld: %s", static_cast<long long>(job.ID), e.what());
                made = Error(std::string("thumbnail: ") + e.what());
            }
            std::lock_guard lk(mu);
            tally.add(made);
            ++processed;
            reg.Update(task, processed);
        });
        // A batch that is not full was the last one, which saves a select that finds nothing.
        if (static_cast<int64_t>(jobs.size()) < opts_.batchSize) break;
    }
    // What was due but not processed counts as stopped: with a total of 5000 and 3200 processed,
    // that is 1800. Items that were tried and failed already have their own reason and are not
    // counted twice.
    if (stop.stop_requested()) tally.notMade(Unmade::Stopped, std::max<int64_t>(total - processed, 0));
    return tally;
}

// Keeps a thumbnail that exists and is named by the row, whereas RemakeSingle makes a new one in
// either case.
Status Thumbnailer::GenerateSingle(int64_t mediaID) { return single(mediaID, false); }

Status Thumbnailer::RemakeSingle(int64_t mediaID) { return single(mediaID, true); }

// Takes the same steps as makeBatchItem for one row, but returns its errors without logging them;
// only a failed hash is logged here, as it does not fail the item.
Status Thumbnailer::single(int64_t mediaID, bool remake) {
    std::optional<ThumbJob> job;
    Status sel = db_->Query(
        "SELECT path, media_type, duration_seconds FROM media WHERE id = ? AND deleted_at IS NULL",
        [&](const db::Row& r) {
            job = ThumbJob{mediaID, r.text(0), r.text(1), r.optReal(2).value_or(0)};
        },
        mediaID);
    // The database's own codes say nothing of the item.
    if (!sel) return Error(sel.error().message);
    // The select leaves out trashed rows, so a trashed item and an unknown id end in the same
    // error.
    if (!job) return notFound("media", mediaID);
    try {
        auto guard = locks_.lock(kThumbLock, mediaID);
        const auto file = mediaFile(job->Path);
        if (!file) return file.error();
        auto name = generate(mediaID, *file, job->MediaType, job->Duration, remake);
        if (!name) return name.error();
        auto upd = db_->Writer().Exec("UPDATE media SET thumb_path = ? WHERE id = ?", *name, mediaID);
        if (!upd) return Error(upd.error().message);
        if (Status st = computeAndStorePHash(mediaID, thumbDir() + "/" + *name); !st) {
            LOGF("pHash error for media %lld: %s", static_cast<long long>(mediaID), st.error().message.c_str());
        }
    } catch (const std::exception& e) {
        return Error(std::string("thumbnail: ") + e.what());
    }
    return OkStatus();
}

Result<int64_t> Thumbnailer::ComputeAllPHashes() {
    const std::stop_token stop = taskprogress::CurrentStop();
    // The rows are collected before any hash is written, so the updates do not change the table
    // under the running select.
    std::vector<std::pair<int64_t, std::string>> rows;
    Status sel = db_->Query(
        "SELECT id, thumb_path FROM media WHERE thumb_path IS NOT NULL AND phash IS NULL AND deleted_at IS NULL",
        [&](const db::Row& r) { rows.emplace_back(r.int64(0), r.text(1)); });
    if (!sel) return sel.error();
    int64_t stored = 0;
    for (const auto& [id, thumbPath] : rows) {
        // Rows not reached keep phash NULL and are selected again by the next call. The same holds
        // for those whose picture cannot be hashed.
        if (stop.stop_requested()) break;
        // The column holds a bare name; taking its last element keeps a
        // damaged value from pointing outside the folder.
        Status st = computeAndStorePHash(id, thumbDir() + "/" + baseName(thumbPath));
        if (!st) {
            LOGF("pHash error for media %lld: %s", static_cast<long long>(id), st.error().message.c_str());
            continue;
        }
        ++stored;
    }
    return stored;
}

// ---- preview clips ----

Result<std::string> Thumbnailer::GeneratePreviewClip(int64_t mediaID) { return previewClip(mediaID, false); }

Result<std::string> Thumbnailer::RemakePreviewClip(int64_t mediaID) { return previewClip(mediaID, true); }

Result<std::string> Thumbnailer::previewClip(int64_t mediaID, bool remake) {
    std::optional<std::pair<std::string, std::optional<double>>> row;
    bool video = true;
    Status sel = db_->Query(
        "SELECT path, duration_seconds, media_type FROM media WHERE id = ?",
        [&](const db::Row& r) {
            row.emplace(r.text(0), r.optReal(1));
            // A row without a media type is treated as a video.
            video = r.isNull(2) || r.text(2) == "video";
        },
        mediaID);
    if (!sel) return Error(sel.error().message);  // the database's own code says nothing of the item
    if (!row) return notFound("media", mediaID);
    // A photo has a duration too (ffprobe gives its one frame one), but no clip.
    if (!video) return Error("not a video", kNotAVideo);
    // Start and length of the cut are worked out from the duration, so nothing can be made without
    // one.
    if (!row->second) {
        return Error(strprintf("media %lld has no duration", static_cast<long long>(mediaID)), kUnreadable);
    }
    const double duration = *row->second;

    const std::string name = strprintf("%lld.mp4", static_cast<long long>(mediaID));
    const std::string target = previewDir() + "/" + name;
    try {
        auto guard = locks_.lock(kPreviewLock, mediaID);
        // An old clip stays until the new one is renamed over it, so one
        // that cannot be made again keeps playing.
        struct stat st;
        if (!remake && ::stat(target.c_str(), &st) == 0) {
            auto ref = getMediaModTime(*db_, mediaID);
            // A clip is current when it was written after the row's created_at, compared by
            // seconds and then by nanoseconds. An equal time, or one that cannot be read, leads to
            // a new clip.
            if (ref && modTime(st) > *ref) return name;
            LOGF("Preview: remaking stale preview clip");
        }
        const double clipLen = cfg_->Video.PreviewDur();
        double start = std::max(0.1 * duration, 1.0);
        // Videos shorter than one and a half clip lengths give 60% of themselves. With a clip
        // length of 10 s, a video of 100 s is cut from 10 to 20 s, and one of 12 s from 1.2 to 8.4
        // s. One of 2 s would run from 1 to 2.2 s, so the next step moves its start to 0.8.
        double length = duration < 1.5 * clipLen ? 0.6 * duration : clipLen;
        // A very short video (under 2.5 s) would be cut after its end, which
        // gives a clip without frames; start early enough to fit.
        if (duration > 0 && start + length > duration) start = std::max(0.0, duration - length);

        if (Status dir = platform::MakeDirs(previewDir(), 0755); !dir) return dir.error();
        // The source is looked up only after the check for a current clip, so an existing clip is
        // still returned while its media root is offline.
        const auto file = mediaFile(row->first);
        if (!file) return file.error();
        TempFile tmp(tempBeside(target));
        Status cut = FFmpeg->GenerateClip(*file, tmp.path(), start, length, cfg_->Video.CRF(), cfg_->Video.Preset());
        if (!cut) return sourceError(cut.error());
        if (Status pub = publish(tmp.path(), target); !pub) return pub.error();
    } catch (const std::exception& e) {
        return Error(std::string("preview clip: ") + e.what());
    }
    return name;
}

// ---- orphan clean-up ----

int64_t Thumbnailer::CleanOrphaned() {
    int64_t removed = 0;
    const auto now = std::filesystem::file_time_type::clock::now();
    // Looks at the files directly inside these two folders; the trickplay folder is not visited. A
    // folder that cannot be opened is skipped.
    for (const std::string& dir : {thumbDir(), previewDir()}) {
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code typeErr;
            if (it->is_directory(typeErr)) continue;
            const std::string name = it->path().filename().string();
            if (isTempName(name)) {
                std::error_code timeErr;
                auto written = it->last_write_time(timeErr);
                // A file whose age cannot be read is kept. now comes from the clock of the file
                // times, since times of different clocks cannot be subtracted.
                if (!timeErr && now - written > kStaleTempAge && platform::RemoveFile(it->path().string())) ++removed;
                continue;
            }
            size_t dot = name.rfind('.');
            auto id = parseID(dot == std::string::npos ? name : name.substr(0, dot));
            // A name that is no number before its last dot, such as "cover.jpg", belongs to no
            // media id and is left alone; "123.jpg" is checked as id 123.
            if (!id) continue;
            // The query does not look at deleted_at, so the files of a trashed item stay for as
            // long as its row exists.
            auto present = db_->QueryInt("SELECT 1 FROM media WHERE id = ?", *id);
            // When the database cannot answer, the file stays: a busy or
            // broken database must not cost the library its thumbnails.
            if (!present || present->has_value()) continue;
            // A file that will not go is met again by the next clean-up.
            if (platform::RemoveFile(it->path().string())) ++removed;
        }
    }
    if (removed > 0) LOGF("Orphaned file cleanup: removed %lld files", static_cast<long long>(removed));
    return removed;
}

}  // namespace mavlet::thumbnailer
