#include "scanner/import.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include "applog/applog.h"
#include "db/writer.h"
#include "mediafile/lock.h"
#include "mediafile/rewrite.h"
#include "mediafile/sidecars.h"
#include "pathutil/pathutil.h"
#include "platform/files.h"
#include "platform/parallel.h"
#include "platform/random.h"
#include "platform/text.h"
#include "scanner/chiffre.h"
#include "scanner/media_types.h"
#include "scanner/probe.h"
#include "scanner/scanner.h"
#include "scanner/smarttags.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"

namespace mavlet::scanner {
namespace {

constexpr const char* kLog = "scanner";
// A chiffre whose file name is taken in the folder is drawn again this often.
constexpr int kRenameAttempts = 5;
// The sidecars the import's rename takes along: the subtitles and the XMP
// sidecar, found by the media file's name. An .nfo stays as it is.
constexpr const char* kFollowingSidecars[] = {".srt", ".vtt", ".xmp"};
// New files probed, inserted and rewritten per round: bounds what is held in
// memory and lets the progress follow the work.
constexpr size_t kImportChunk = 256;

// The file's modification time as local wall-clock time with a literal "Z"
// (the smart tags read the calendar fields back as written).
std::string captureDate(const struct stat& st) {
    std::tm tm{};
    const std::time_t t = st.st_mtim.tv_sec;
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

bool folderWritable(const std::string& dir) {
    const std::string probe = dir + "/.velko_write_test_" + std::to_string(platform::RandomBelow(1000000000u));
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

// Everything from the name's last dot (lower-cased), and the name before it.
// The original name is stored without its extension whatever its case
// (IMG_1.MP4 is stored as IMG_1), as for a lower-case one: the extension is
// the file's, written back from its current name when the name is restored.
std::pair<std::string, std::string> splitName(const std::string& fileName) {
    const auto dot = fileName.rfind('.');
    if (dot == std::string::npos) return {fileName, ""};
    return {fileName.substr(0, dot), toLower(fileName.substr(dot))};
}

Result<PathSet> loadPaths(db::Database& db, const char* sql) {
    PathSet out;
    Status st = db.Query(sql, [&](const db::Row& r) { out.insert(r.text(0)); });
    if (!st) return st.error();
    return out;
}

}  // namespace

Result<KnownPaths> LoadKnownPaths(db::Database& db) {
    auto media = loadPaths(db, "SELECT path FROM media");
    if (!media) return media.error().wrap("load known paths");
    auto ignored = loadPaths(db, "SELECT path FROM ignored_paths");
    if (!ignored) return ignored.error().wrap("load ignored paths");
    return KnownPaths{std::move(*media), std::move(*ignored)};
}

bool RootImporter::isKnown(const std::string& abs, const std::string& rel) const {
    return known_.ignored.count(abs) || known_.ignored.count(rel) || known_.media.count(abs) || known_.media.count(rel);
}

void RootImporter::Consider(const WalkEntry& entry) {
    // A rewrite's temporary (left by an interrupted run, or being written
    // right now) is never a media item of its own.
    if (platform::IsOwnTemporary(entry.name)) return;
    auto [name, ext] = splitName(entry.name);
    const auto mediaType = MediaTypeOf(ext);
    if (!mediaType) {
        if (!ext.empty() && !pathutil::ValidateMediaFormat(entry.path).second) {
            applog::Debugf(kLog, "unsupported format skipped: %s (ext=%s)", entry.name.c_str(), ext.c_str());
        }
        return;
    }
    std::string rel = pathutil::ToRelative(entry.path, roots_);
    if (isKnown(entry.path, rel) || (IsChiffre(name) && handleExistingChiffre(name, rel))) {
        countSeen();
        return;
    }
    // A new file counts as seen once it has been dealt with.
    pending_.push_back(
        {entry, std::move(name), std::move(ext), *mediaType, std::move(rel), std::chrono::steady_clock::now()});
}

void RootImporter::countSeen() { tasks_.Update(kScanTaskID, ++progress_); }

// A chiffre-named file of a live row whose file is gone from the stored
// place has moved: the row follows it. A copy beside a row whose file is still
// in place is a file of its own and imported as new; a file of an item in the
// trash is left alone.
bool RootImporter::handleExistingChiffre(const std::string& chiffre, const std::string& rel) {
    struct Existing {
        int64_t id;
        std::string path;
        bool trashed;
    };
    std::optional<Existing> row;
    Status st = db_.Query(
        "SELECT id, path, deleted_at IS NOT NULL FROM media WHERE chiffre = ?",
        [&](const db::Row& r) {
            row = Existing{r.int64(0), r.text(1), r.int64(2) != 0};
            return false;
        },
        chiffre);
    if (!st) {
        applog::Warnf(kLog, "chiffre lookup error: %s", st.error().message.c_str());
        return true;
    }
    if (!row) return false;
    if (row->trashed) return true;
    if (platform::PathExists(pathutil::ToAbsolute(row->path, roots_))) return false;
    auto up = db_.Writer().Exec(
        "UPDATE media SET path = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = ?", rel, row->id);
    if (!up) {
        applog::Errorf(kLog, "chiffre relocation error: %s", up.error().message.c_str());
        return true;
    }
    known_.media.insert(rel);
    applog::Debugf(kLog, "chiffre relocated to new path");
    return true;
}

// A file still being written (a copy in progress) would be renamed under the
// writer and rewritten from its first part: only files whose size and time
// stood still between two looks, and whose last change is not recent, go on.
std::vector<RootImporter::Candidate> RootImporter::settledCandidates() {
    std::vector<Candidate> settled;
    for (Candidate& c : pending_) {
        const auto left = c.lookedAt + settle_.settleGap - std::chrono::steady_clock::now();
        if (left > left.zero()) taskprogress::WaitStopped(stop_, std::chrono::ceil<std::chrono::milliseconds>(left));
        if (stop_.stop_requested()) break;
        struct stat now;
        if (::lstat(c.entry.path.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) {  // gone meanwhile
            countSeen();
            continue;
        }
        const struct stat& before = c.entry.st;
        const bool unchanged = now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                               now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
        const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(now.st_mtim.tv_sec) +
                                                                    std::chrono::nanoseconds(now.st_mtim.tv_nsec));
        const auto age = std::chrono::system_clock::now() - modified;
        // A time far ahead of the clock (a camera set wrong) is no write in progress.
        const bool old = age >= settle_.minAge || age < -std::chrono::minutes(10);
        if (!unchanged || !old) {
            applog::Infof(kLog, "file still being written, left for the next scan: %s", c.entry.path.c_str());
            ++unsettled_;
            countSeen();
            continue;
        }
        c.entry.st = now;
        settled.push_back(std::move(c));
    }
    pending_.clear();
    return settled;
}

RootImporter::Probed RootImporter::examine(const Candidate& c) {
    Probed p;
    p.writable = folderWritable(c.entry.dir);
    auto probe = ProbeFile(c.entry.path);
    if (!probe) return p;
    p.streams = probe->StreamList;
    if (c.mediaType == "video") {
        p.data = *probe;
    } else {
        p.data.Resolution = probe->Resolution;
    }
    if (probe->Latitude != 0 || probe->Longitude != 0) {
        p.lat = probe->Latitude;
        p.lon = probe->Longitude;
    }
    return p;
}

// Each file goes through probe, row and rename, marker rewrite on one pool
// worker, so the rewrites of early files overlap the probes of later ones
// and no worker idles at the end of a phase. The rows are inserted one at a
// time in the scanner's order: a worker whose file is next takes the turn,
// and files are handed out in that order, so the file holding the turn is
// always being worked on.
Result<int64_t> RootImporter::ImportPending() {
    const std::vector<Candidate> files = settledCandidates();
    int64_t imported = 0;
    for (size_t start = 0; start < files.size(); start += kImportChunk) {
        const size_t end = std::min(files.size(), start + kImportChunk);
        std::mutex mu;
        std::condition_variable turnCV;
        size_t turn = start;
        std::optional<Error> stopped;
        std::vector<std::optional<Renamed>> renamed(end - start);
        std::vector<std::optional<int64_t>> sizes(end - start);
        platform::ParallelFor(end - start, workers_, [&](size_t k) {
            const size_t i = start + k;
            // Every file must take its turn, or the files after it would wait
            // for ever: nothing thrown may skip it. After a stop request the
            // files only take their turn, unprobed.
            Probed probed;
            try {
                if (!stop_.stop_requested()) probed = examine(files[i]);
            } catch (...) {  // imported without probe data, as after a failed probe
                probed = Probed{};
            }
            {
                std::unique_lock lock(mu);
                turnCV.wait(lock, [&] { return turn == i; });
                // After a stop the remaining files keep their names and get no row.
                try {
                    if (!stopped && !stop_.stop_requested()) insertOne(files[i], probed, renamed[k], imported, stopped);
                } catch (...) {
                    stopped = Error("import stopped by an unexpected failure");
                }
                countSeen();
                ++turn;
            }
            turnCV.notify_all();
            // Files renamed before a stop get their marker all the same.
            if (renamed[k]) sizes[k] = writeMarker(*renamed[k]);
        });
        recordSizes(renamed, sizes);
        if (stopped) return *stopped;
        if (stop_.stop_requested()) break;
    }
    return imported;
}

Result<std::optional<RootImporter::Renamed>> RootImporter::insertAndRename(const Candidate& c, const Probed& probed) {
    const WalkEntry& entry = c.entry;
    const std::string& name = c.name;
    const std::string& ext = c.ext;
    const ProbeResult& p = probed.data;
    const bool writable = probed.writable;
    const std::string date = captureDate(entry.st);

    enum class Stage { Begin, Draw, Insert, Commit } stage = Stage::Begin;
    std::string chiffre;
    int64_t mediaId = 0;
    Status tx = db_.Writer().WriteTx([&](db::Connection& conn) -> Status {
        stage = Stage::Draw;
        auto code = DrawChiffre(conn, writable ? entry.dir : "", ext);
        if (!code) return code.error();
        chiffre = *code;
        // A file that must keep its name is stored under its own path.
        const std::string storedPath =
            writable ? pathutil::ToRelative(pathutil::JoinPath(entry.dir, chiffre + ext), roots_) : c.rel;
        stage = Stage::Insert;
        auto ins = conn.Exec(
            "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size, duration_seconds, "
            "codec_video, codec_audio, resolution, framerate, bitrate, container, date_created, latitude, longitude) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            chiffre, name, name, c.mediaType, storedPath, static_cast<int64_t>(entry.st.st_size), p.Duration,
            p.CodecVideo, p.CodecAudio, p.Resolution, p.Framerate, p.Bitrate, p.Container, date, probed.lat,
            probed.lon);
        if (!ins) return ins.error();
        mediaId = ins->lastInsertId;
        // The registry is a record that nothing reads back: the import goes on without it.
        if (auto registered =
                conn.Exec("INSERT OR IGNORE INTO chiffre_registry (chiffre, media_id) VALUES (?, ?)", chiffre, mediaId);
            !registered)
            applog::Warnf(kLog, "chiffre registry row not stored: %s", registered.error().message.c_str());
        // Rules and tags commit together with the row; a file that keeps its
        // own name gets neither.
        if (writable) {
            ApplyFilenameRules(conn, mediaId, name + ext);
            ApplySmartTags(conn, mediaId);
        }
        stage = Stage::Commit;
        return OkStatus();
    });
    if (!tx) {
        switch (stage) {
            case Stage::Begin:
            case Stage::Draw:
                return tx.error();
            case Stage::Insert:
                applog::Errorf(kLog, "db insert error: %s", tx.error().message.c_str());
                return std::optional<Renamed>();
            case Stage::Commit:
                applog::Errorf(kLog, "db commit error: %s", tx.error().message.c_str());
                return std::optional<Renamed>();
        }
    }
    if (!writable) {
        applog::Debugf(kLog, "read-only file, keeping original name");
        return std::optional<Renamed>();
    }
    std::string newPath;
    if (!renameToChiffre(mediaId, entry.path, entry.dir, ext, chiffre, newPath)) return std::optional<Renamed>();
    if (!sidecarsFollow(mediaId, chiffre, entry.path, newPath)) return std::optional<Renamed>();
    return std::optional<Renamed>(Renamed{mediaId, newPath, name, ext, probed.streams});
}

void RootImporter::insertOne(const Candidate& c, const Probed& probed, std::optional<Renamed>& renamed,
                             int64_t& imported, std::optional<Error>& stopped) {
    auto r = insertAndRename(c, probed);
    if (!r) {
        stopped = r.error();
    } else if (*r) {
        renamed = std::move(**r);
        ++imported;
    }
}

// The file's size after its marker rewrite; nullopt when the rewrite failed.
std::optional<int64_t> RootImporter::writeMarker(const Renamed& r) {
    mediafile::MediaLock lock(*changes_.locks, r.mediaId);
    if (Status marker = WriteOriginalNameMarker(*changes_.rewrites, r.path, r.name, r.ext, r.streams); !marker) {
        applog::Warnf(kLog, "metadata write error: %s", marker.error().message.c_str());
        return std::nullopt;
    }
    struct stat st;
    if (::stat(r.path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.st_size);
}

// The rewrite changes the size; later checks compare against it.
void RootImporter::recordSizes(const std::vector<std::optional<Renamed>>& renamed,
                               const std::vector<std::optional<int64_t>>& sizes) {
    Status st = db_.Writer().WriteTx([&](db::Connection& conn) -> Status {
        for (size_t i = 0; i < renamed.size(); ++i) {
            if (!renamed[i] || !sizes[i]) continue;
            auto up = conn.Exec("UPDATE media SET file_size = ? WHERE id = ?", *sizes[i], renamed[i]->mediaId);
            if (!up) return up.error();
        }
        return OkStatus();
    });
    if (!st) applog::Errorf(kLog, "file size update error: %s", st.error().message.c_str());
}

// Renames the file to its chiffre name without ever replacing a file; when
// the name is taken, the row gets a newly drawn code. false when the file
// could not be renamed (its row is then removed again).
bool RootImporter::renameToChiffre(int64_t mediaId, const std::string& from, const std::string& dir,
                                   const std::string& ext, std::string& chiffre, std::string& newPath) {
    for (int attempt = 1;; ++attempt) {
        newPath = pathutil::JoinPath(dir, chiffre + ext);
        Status st = platform::RenameNoReplace(from, newPath);
        if (st) return true;
        const bool taken = st.error().code == EEXIST;
        if (!taken || attempt == kRenameAttempts) {
            applog::Errorf(kLog, "chiffre rename error: %s", st.error().message.c_str());
            forgetRow(mediaId, chiffre);
            return false;
        }
        std::string fresh;
        Status re = db_.Writer().WriteTx([&](db::Connection& conn) -> Status {
            auto code = DrawChiffre(conn, dir, ext);
            if (!code) return code.error();
            fresh = *code;
            const std::string stored = pathutil::ToRelative(pathutil::JoinPath(dir, fresh + ext), roots_);
            auto up = conn.Exec("UPDATE media SET chiffre = ?, path = ? WHERE id = ?", fresh, stored, mediaId);
            if (!up) return up.error();
            auto del = conn.Exec("DELETE FROM chiffre_registry WHERE chiffre = ? AND media_id = ?", chiffre, mediaId);
            if (!del) return del.error();
            auto ins =
                conn.Exec("INSERT OR IGNORE INTO chiffre_registry (chiffre, media_id) VALUES (?, ?)", fresh, mediaId);
            if (!ins) return ins.error();
            return OkStatus();
        });
        if (!re) {
            applog::Errorf(kLog, "chiffre rename error: %s", re.error().wrap(st.error().message).message.c_str());
            forgetRow(mediaId, chiffre);
            return false;
        }
        chiffre = fresh;
    }
}

// The player finds subtitles by the media file's name, and the XMP import
// its sidecar, so they follow the rename. One that cannot (its new name
// taken, the file busy) would be lost to the item: the file's import is
// undone, the video and its sidecars back under their own names, and the
// next scan tries again with a new chiffre. false when the import was undone.
bool RootImporter::sidecarsFollow(int64_t mediaId, const std::string& chiffre, const std::string& from,
                                  const std::string& to) {
    std::vector<mediafile::StuckSidecar> stuck;
    const auto moved = mediafile::MoveSidecars(from, to, kFollowingSidecars, stuck);
    if (stuck.empty()) return true;
    for (const auto& s : stuck) {
        const char* kind = endsWith(s.path, ".xmp") ? "sidecar" : "subtitle";
        applog::Warnf(kLog, "%s %s cannot follow its video (%s), left with it for the next scan", kind, s.path.c_str(),
                      s.error.message.c_str());
    }
    if (Status back = platform::RenameNoReplace(to, from); !back) {
        // The video keeps its chiffre, its row and the sidecars that moved;
        // the stuck ones stay under the old name.
        applog::Errorf(kLog, "chiffre rename not undone: %s", back.error().message.c_str());
        return true;
    }
    mediafile::MoveBack(moved);
    forgetRow(mediaId, chiffre);
    return false;
}

void RootImporter::forgetRow(int64_t mediaId, const std::string& chiffre) {
    Status st = db_.Writer().WriteTx([&](db::Connection& conn) -> Status {
        auto reg = conn.Exec("DELETE FROM chiffre_registry WHERE chiffre = ?", chiffre);
        if (!reg) return reg.error();
        auto row = conn.Exec("DELETE FROM media WHERE id = ?", mediaId);
        if (!row) return row.error();
        return OkStatus();
    });
    if (!st) applog::Errorf(kLog, "db delete error: %s", st.error().message.c_str());
}

}  // namespace mavlet::scanner
