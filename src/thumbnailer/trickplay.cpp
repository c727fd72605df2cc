/*
 * Turns a video into one JPEG sheet of evenly spaced small frames and a WebVTT index that maps
 * time spans to rectangles on that sheet. A run extracts frames into a working folder, lists them
 * in order, composes the sheet, writes the index and finally records the index name in the media
 * row. The interval and the tile layout are settled before extraction and then shared by the
 * ffmpeg filter, the sheet and the index, which agree only while they use the same values. The
 * single-item and batch entry points both go through GenerateTrickplay, which holds the media id's
 * lock for the whole run.
 */
#include "thumbnailer/trickplay.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <optional>

#include "applog/applog.h"
#include "db/writer.h"
#include "mediatool/ffmpeg_run.h"
#include "platform/files.h"
#include "platform/text.h"
#include "image/image.h"
#include "thumbnailer/internal.h"
#include "taskprogress/background.h"
#include "thumbnailer/thumbnailer.h"

namespace mavlet::thumbnailer {

using namespace internal;

// Fractions are cut, not rounded, so the milliseconds stay at 999 or below and need no carry into
// the seconds. 3725.5 becomes 01:02:05.500. Expects a value that is not negative.
std::string formatVTTTime(double seconds) {
    auto whole = static_cast<long long>(seconds);
    auto millis = static_cast<long long>((seconds - static_cast<double>(whole)) * 1000);
    return strprintf("%02lld:%02lld:%02lld.%03lld", whole / 3600, (whole % 3600) / 60, whole % 60, millis);
}

// The longer limit has to be tested first. Both limits are exclusive: a video of exactly 600 s
// still uses the configured interval, and one of exactly 3600 s gets 10. Above ten minutes the
// configured value has no effect.
double trickplayInterval(double duration, double configured) {
    if (duration > 3600) return 30;
    if (duration > 600) return 10;
    return configured;
}

// The shortest digits that read back as the same double. The scientific form is made first because
// its exponent decides the notation: 10 gives "1e+01", exponent 1, and is returned as "10", while
// 1000000 has exponent 6 and stays "1e+06".
std::string shortestNumber(double v) {
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string text(buf, sci.ptr);
    size_t e = text.find('e');
    if (e == std::string::npos) return text;  // inf, nan
    int exp = std::atoi(text.c_str() + e + 1);
    if (exp < -4 || exp >= 6) return text;
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
}

// An interval of 10 with 160x90 tiles gives "fps=1/10,scale=160:90", one frame per ten seconds.
// Both sides are fixed, so a picture of another shape is stretched to fill its tile.
std::string trickplayFilter(double interval, long long tileW, long long tileH) {
    return strprintf("fps=1/%s,scale=%lld:%lld", shortestNumber(interval).c_str(), tileW, tileH);
}

namespace {

// libjpeg cannot state a side longer than this in a frame header.
constexpr int64_t kMaxJPEGSide = 65500;

// Frame files "frame_<n>.jpg" of the working folder, in frame order. The
// numbers are compared as numbers, so frame 10000 follows frame 9999 although
// its name has more digits.
std::vector<std::string> listFrames(const std::string& dir) {
    // The number comes first in the pair, so the plain sort below orders by it. A folder that
    // cannot be read gives an empty list, which the caller reports as no frames.
    std::vector<std::pair<long long, std::string>> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!startsWith(name, "frame_") || !endsWith(name, ".jpg")) continue;
        // 6 is the length of "frame_" and 10 adds the 4 of ".jpg". The two cannot overlap, so a
        // name that passed the test above has at least 10 characters and the subtraction cannot
        // wrap.
        std::string digits = name.substr(6, name.size() - 10);
        long long n = 0;
        auto [p, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // The whole middle part must be a number that fits; a name like "frame_12a.jpg" is passed
        // over.
        if (digits.empty() || err != std::errc() || p != digits.data() + digits.size()) continue;
        found.emplace_back(n, it->path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// The geometry shared by sheet and index. rows is 0 until the frames have been counted, so
// height() means something only after that, while width() can be checked beforehand.
struct SheetLayout {
    int64_t tileW, tileH, cols, rows;
    int64_t width() const { return cols * tileW; }
    int64_t height() const { return rows * tileH; }
};

// Composes the sheet one row of tiles at a time, so only one band of the
// picture is ever in memory. A frame that cannot be read leaves its tile black.
Status writeSheet(const std::vector<std::string>& frames, const SheetLayout& layout, int quality,
                  const std::string& path) {
    image::JPEGFileWriter out;
    if (Status st = out.Open(path, static_cast<int>(layout.width()), static_cast<int>(layout.height()), quality, 0644);
        !st) {
        return st;
    }
    image::Image band(static_cast<int>(layout.width()), static_cast<int>(layout.tileH));
    for (int64_t r = 0; r < layout.rows; ++r) {
        // The band is reused for every row. Without clearing it, a short last row or an unreadable
        // frame would show tiles of the row above.
        std::fill(band.rgb.begin(), band.rgb.end(), 0);
        for (int64_t c = 0; c < layout.cols; ++c) {
            size_t i = static_cast<size_t>(r * layout.cols + c);
            // Leaves the column loop only; the band is still written, because the header already
            // promised the full height.
            if (i >= frames.size()) break;
            auto bytes = platform::ReadFile(frames[i]);
            // A skipped frame keeps its position, so the tiles after it still match their times in
            // the index.
            if (!bytes) continue;
            auto frame = image::DecodeJPEG(*bytes);
            if (!frame) continue;
            image::DrawInto(band, *frame, static_cast<int>(c * layout.tileW), 0, static_cast<int>(layout.tileW),
                            static_cast<int>(layout.tileH));
        }
        if (Status st = out.WriteRows(band.rgb.data(), band.height); !st) return st;
    }
    return out.Finish();
}

// Tiles are numbered left to right, then down, as in writeSheet. With 10 columns of 160x90 tiles
// and an interval of 10, frame 12 covers 120 to 130 s and lies in column 2, row 1:
// xywh=320,90,160,90. The end of a cue is capped at the video's duration.
std::string buildIndex(int64_t mediaID, size_t frameCount, double interval, double duration,
                       const SheetLayout& layout) {
    std::string vtt = "WEBVTT\n\n";
    for (size_t j = 0; j < frameCount; ++j) {
        double start = static_cast<double>(j) * interval;
        double end = std::min(static_cast<double>(j + 1) * interval, duration);
        auto col = static_cast<int64_t>(j) % layout.cols;
        auto row = static_cast<int64_t>(j) / layout.cols;
        vtt += formatVTTTime(start) + " --> " + formatVTTTime(end) + "\n";
        vtt += strprintf("/trickplay/%lld.jpg#xywh=%lld,%lld,%lld,%lld\n\n", static_cast<long long>(mediaID),
                         static_cast<long long>(layout.tileW * col), static_cast<long long>(layout.tileH * row),
                         static_cast<long long>(layout.tileW), static_cast<long long>(layout.tileH));
    }
    return vtt;
}

}  // namespace

Status Thumbnailer::GenerateTrickplay(int64_t mediaID, const std::string& absPath, double duration) {
    try {
        // Held until the return. An exception also releases the id while unwinding and reaches the
        // caller as an Error.
        auto guard = locks_.lock(kTrickplayLock, mediaID);
        return makeTrickplay(mediaID, absPath, duration);
    } catch (const std::exception& e) {
        return Error(std::string("trickplay: ") + e.what());
    }
}

Status Thumbnailer::makeTrickplay(int64_t mediaID, const std::string& absPath, double duration) {
    // Too short counts as success: no file is written and the row is not touched.
    if (duration < 10) return OkStatus();
    const auto& video = cfg_->Video;
    double interval = trickplayInterval(duration, video.TrickInterval());
    if (!std::isfinite(interval) || interval <= 0) {
        return Error("invalid trickplay interval " + shortestNumber(interval));
    }
    SheetLayout layout{video.TileW(), video.TileH(), video.Cols(), 0};
    // Bounding tileH guarantees that at least one row fits, so maxFrames below is at least the
    // number of columns and never 0.
    if (layout.tileW <= 0 || layout.tileH <= 0 || layout.cols <= 0 || layout.tileH > kMaxJPEGSide ||
        layout.width() > kMaxJPEGSide) {
        return Error(strprintf("invalid trickplay layout: %lld columns of %lldx%lld tiles",
                               static_cast<long long>(layout.cols), static_cast<long long>(layout.tileW),
                               static_cast<long long>(layout.tileH)));
    }
    // A JPEG cannot be taller than kMaxJPEGSide: when the frames of a long
    // video would not fit, they are spaced further apart instead.
    const int64_t maxFrames = (kMaxJPEGSide / layout.tileH) * layout.cols;
    // The 2 spare frames allow for ffmpeg giving slightly more than the quotient. With 10 columns
    // of tiles 180 high, 363 rows or 3630 frames fit; 120000 s at 30 s would need 4002, so the
    // interval becomes 120000 / 3628, about 33.08 s. This must precede the filter and the index,
    // which both use the result.
    if (duration / interval + 2 > static_cast<double>(maxFrames)) {
        interval = duration / static_cast<double>(std::max<int64_t>(maxFrames - 2, 1));
    }

    const std::string dir = trickplayDir();
    // A folder that cannot be made fails the steps below, which report it.
    (void)platform::MakeDirs(dir, 0755);
    (void)platform::MakeDirs(cfg_->TmpDir(), 0755);
    // A folder of its own per run, so two runs never mix their frames.
    auto workDir = makeTempFolder(cfg_->TmpDir(), strprintf("trick_%lld-", static_cast<long long>(mediaID)));
    if (!workDir) return workDir.error();
    TempFolder work(*workDir);

    const std::string filter =
        trickplayFilter(interval, static_cast<long long>(layout.tileW), static_cast<long long>(layout.tileH));
    if (Status st = FFmpeg->ExtractFrames(absPath, work.path() + "/frame_%04d.jpg", filter); !st) {
        return sourceError(st.error().wrap("trickplay frame extraction failed"));
    }
    std::vector<std::string> frames = listFrames(work.path());
    if (frames.empty()) return Error("no frames extracted", kUnreadable);
    // The spacing above is an estimate; cutting the surplus here is what enforces the height
    // limit. The index is built from the trimmed count too.
    if (static_cast<int64_t>(frames.size()) > maxFrames) frames.resize(static_cast<size_t>(maxFrames));
    // Rounds up, so a partly filled last row gets its place: 23 frames in 10 columns make (23 + 9)
    // / 10 = 3 rows.
    layout.rows = (static_cast<int64_t>(frames.size()) + layout.cols - 1) / layout.cols;

    const std::string sheetPath = strprintf("%s/%lld.jpg", dir.c_str(), static_cast<long long>(mediaID));
    TempFile sheetTmp(tempBeside(sheetPath));
    if (Status st = writeSheet(frames, layout, static_cast<int>(video.JPEG()), sheetTmp.path()); !st) return st;
    // The sheet goes into place before the index, so a first index does not refer to a sheet that
    // is still to come.
    if (Status st = publish(sheetTmp.path(), sheetPath); !st) return st;

    const std::string indexName = strprintf("%lld.vtt", static_cast<long long>(mediaID));
    const std::string index = buildIndex(mediaID, frames.size(), interval, duration, layout);
    if (Status st = platform::WriteFileAtomic(dir + "/" + indexName, index, 0644); !st) return st;

    // Comes last, so a failure before it leaves the column as it was. If a first recording fails
    // here, the column stays NULL and a later OnlyMissing batch can pick up the finished pair from
    // disk.
    auto upd = db_->Writer().Exec("UPDATE media SET trickplay_path = ? WHERE id = ?", indexName, mediaID);
    // The database's own code says nothing of the item.
    if (!upd) return Error("record trickplay: " + upd.error().message);
    return OkStatus();
}

Status Thumbnailer::GenerateSingleTrickplay(int64_t mediaID) {
    // The outer optional tells whether a live video was found, the inner one whether its duration
    // is known; the two cases give different error codes.
    std::optional<std::pair<std::string, std::optional<double>>> row;
    Status sel = db_->Query(
        "SELECT path, duration_seconds FROM media WHERE id = ? AND media_type = 'video' AND deleted_at IS NULL",
        [&](const db::Row& r) { row.emplace(r.text(0), r.optReal(1)); }, mediaID);
    if (!sel) return Error(sel.error().message);  // the database's own code says nothing of the item
    if (!row) return Error(strprintf("video %lld not found", static_cast<long long>(mediaID)), kNotLive);
    if (!row->second) {
        return Error(strprintf("video %lld has no duration", static_cast<long long>(mediaID)), kUnreadable);
    }
    const auto file = mediaFile(row->first);
    if (!file) return file.error();
    return GenerateTrickplay(mediaID, *file, *row->second);
}

// A NULL duration fails the SQL comparison, so videos of unknown length are left out in both
// modes. The selection is read completely before any row is updated.
Result<std::vector<Thumbnailer::TrickEntry>> Thumbnailer::selectTrickplay(TrickplayMode mode) {
    const char* sql = mode == TrickplayMode::Full
                          ? "SELECT id, path, duration_seconds FROM media WHERE media_type = 'video' "
                            "AND duration_seconds > 10 AND deleted_at IS NULL ORDER BY id"
                          : "SELECT id, path, duration_seconds FROM media WHERE media_type = 'video' "
                            "AND duration_seconds > 10 AND trickplay_path IS NULL AND deleted_at IS NULL ORDER BY id";
    std::vector<TrickEntry> rows;
    Status sel = db_->Query(sql, [&](const db::Row& r) { rows.push_back({r.int64(0), r.text(1), r.real(2)}); });
    if (!sel) return sel.error();
    return rows;
}

// A stop request to the run this serves ends the batch after the video being
// made; the videos not reached are counted as such.
Result<Tally> Thumbnailer::GenerateAllTrickplay(TrickplayMode mode) {
    const std::stop_token stop = taskprogress::CurrentStop();
    auto rows = selectTrickplay(mode);
    if (!rows) return rows.error();

    // Only missing ones: a sheet and index already on disk (a cleared
    // column, a restored database) are recorded instead of running ffmpeg
    // again; only videos missing one of the two are made. The full mode
    // makes every sheet anew.
    Tally tally;
    int64_t recorded = 0;
    std::vector<TrickEntry> toMake;
    const std::string dir = trickplayDir();
    for (auto& e : *rows) {
        const long long id = e.ID;
        if (mode == TrickplayMode::OnlyMissing && mediatool::RequireOutput(strprintf("%s/%lld.jpg", dir.c_str(), id)) &&
            mediatool::RequireOutput(strprintf("%s/%lld.vtt", dir.c_str(), id))) {
            auto upd =
                db_->Writer().Exec("UPDATE media SET trickplay_path = ? WHERE id = ?", strprintf("%lld.vtt", id), e.ID);
            if (upd) ++recorded;
        } else {
            toMake.push_back(std::move(e));
        }
    }
    if (recorded > 0) LOGF("Trickplay: reconciled %lld existing files to DB", static_cast<long long>(recorded));
    tally.made = recorded;

    auto& reg = progress();
    // Progress goes to the regeneration task if that one is running, else to the ordinary one. The
    // total leaves out the pairs merely recorded above.
    const std::string task = reg.IsRunning("regen_trickplay") ? "regen_trickplay" : "gen_trickplay";
    reg.UpdateTotal(task, static_cast<int64_t>(toMake.size()));
    std::mutex mu;
    int64_t processed = 0, absent = 0;
    for (const auto& e : toMake) {
        if (stop.stop_requested()) break;
        // A file that is not there (moved, root offline) would cost an ffmpeg
        // run that can only fail, at every start.
        const auto file = mediaFile(e.Path);
        if (!file || !platform::IsRegularFile(*file)) {
            std::lock_guard lk(mu);
            ++absent;
            // A path that resolved but leads to no regular file counts as unreadable; otherwise
            // mediaFile's own error tells the tally why, such as an offline root. Skipped videos
            // still count as processed, so progress can reach the total.
            tally.add(file ? Error("media file missing", kUnreadable) : file.error());
            reg.Update(task, ++processed);
            continue;
        }
        Status st = GenerateTrickplay(e.ID, *file, e.Duration);
        if (!st) LOGF("Trickplay error for %lld: %s", static_cast<long long>(e.ID), st.error().message.c_str());
        std::lock_guard lk(mu);
        tally.add(st);
        ++processed;
        reg.Update(task, processed);
    }
    if (absent > 0) LOGF("Trickplay: %lld video(s) skipped, their files are missing", static_cast<long long>(absent));
    if (stop.stop_requested()) {
        // If 12 were to be made and the stop came during the fifth, 7 are counted as stopped. A
        // stop during the last video adds 0.
        tally.notMade(Unmade::Stopped, static_cast<int64_t>(toMake.size()) - processed);
    }
    return tally;
}

}  // namespace mavlet::thumbnailer
