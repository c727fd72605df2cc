#include "api/media/convert.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <stop_token>

#include "api/core/reply.h"
#include "applog/applog.h"
#include "db/settings.h"
#include "library/media_store.h"
#include "mediafile/conversion_files.h"
#include "mediafile/lock.h"
#include "mediatool/convert.h"
#include "pathutil/pathutil.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/held_file.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/text.h"
#include "scanner/probe.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"

namespace mavlet::api {
namespace fs = std::filesystem;

namespace {

constexpr const char* kConvertingMessage = "Konvertierung laeuft bereits";
constexpr const char* kCompatibleMessage = "Datei ist bereits im MP4/H.264-Format";

// The media ids under conversion (one conversion per item) and the number
// of conversions running (at most heavy_ops at once).
struct Conversions {
    std::mutex mu;
    std::set<int64_t> ids;
    int64_t running = 0;
};

Conversions& conversions() {
    static auto* state = new Conversions();  // outlives detached conversions at exit
    return *state;
}

// Holds a media id in the set, and once taken a running slot, until the
// request or its background conversion ends.
class Claim {
public:
    static std::optional<Claim> take(int64_t id) {
        auto& c = conversions();
        std::lock_guard lock(c.mu);
        if (!c.ids.insert(id).second) return std::nullopt;
        return Claim(id);
    }
    Claim(Claim&& o) noexcept : id_(o.id_), slot_(o.slot_), owns_(o.owns_) { o.owns_ = false; }
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
        if (!owns_) return;
        auto& c = conversions();
        std::lock_guard lock(c.mu);
        c.ids.erase(id_);
        if (slot_) --c.running;
    }
    bool takeSlot(int64_t maxRunning) {
        auto& c = conversions();
        std::lock_guard lock(c.mu);
        if (c.running >= maxRunning) return false;
        ++c.running;
        slot_ = true;
        return true;
    }

private:
    explicit Claim(int64_t id) : id_(id) {}
    int64_t id_;
    bool slot_ = false;
    bool owns_ = true;
};

// ffmpeg reads the held source as its descriptor 3 and writes the part file
// through the source's folder, its descriptor 4.
constexpr size_t kSourceArg = 0, kFolderArg = 1;

struct Job {
    mediatool::Conversion conversion;  // input: the held source; output: the part file
    bool probed = false;
    int64_t id = 0;
    std::string stored;  // the media row's path
    // The media file held open at its real path: what is converted, checked
    // again before it is renamed into the archive.
    std::shared_ptr<const platform::HeldFile> source;
    bool besideStored = true;  // the source lies in the folder its stored path names
    std::string stem;          // the source's name without extension
    std::string partName;      // ffmpeg's output in the source's folder
    std::string originals;     // the archive folder
    std::string taskID;

    // The source's folder and the files in it, reached through the held folder.
    std::string dir() const { return source->folderDescriptorPath(); }
    std::string part() const { return source->inFolder(partName); }
    std::string sourceInFolder() const { return source->inFolder(source->name()); }
};

const char* modeName(const Job& job) { return job.conversion.remux ? "remux" : "reencode"; }

using platform::FileName;
using platform::FolderOf;

// ---- the background conversion ----

struct Converted {
    std::string path;  // final absolute path
    scanner::ProbeResult probe;
    int64_t size = 0;
    std::optional<std::string> hash;
};

// Moves the source into the archive, only while its name still holds the
// file that was converted; without one, both files are kept.
std::optional<std::string> archiveSource(const Job& job) {
    auto archived = mediafile::ArchiveHeld(*job.source, job.originals, job.id);
    if (!archived) {
        LOGF("MP4 convert: could not archive original for media %lld: %s (keeping both files)",
             static_cast<long long>(job.id), archived.error().message.c_str());
        return std::nullopt;
    }
    LOGF("MP4 convert: original archived for media %lld", static_cast<long long>(job.id));
    return *archived;
}

// The fixity baseline follows the file: a recorded hash is replaced by the
// new file's, or cleared when that cannot be read.
std::optional<std::string> newBaseline(Handler& h, int64_t id, const std::string& path) {
    if (!library::RecordedFileHash(*h.db, id)) return std::nullopt;
    auto hash = platform::SHA256File(path);
    return hash ? std::optional<std::string>(*hash) : std::nullopt;
}

std::string storedPathFor(const std::string& stored, const std::string& finalPath) {
    const size_t slash = stored.find_last_of('/');
    const std::string prefix = slash == std::string::npos ? "" : stored.substr(0, slash + 1);
    return prefix + FileName(finalPath);
}

// The output lies beside the source's real path: beside the stored path too,
// unless that names a link to a file in another folder.
std::string storedOutputPath(Handler& h, const Job& job, const std::string& finalPath) {
    if (job.besideStored) return storedPathFor(job.stored, finalPath);
    return pathutil::ToRelative(job.source->folder() + "/" + FileName(finalPath), h.cfg->MediaPaths.get());
}

// Whether the folder named by the stored path is the source's real folder.
bool inStoredFolder(Handler& h, const std::string& stored, const platform::HeldFile& source) {
    auto folder = pathutil::RealPathUnderRoots(FolderOf(h.resolvePath(stored)), h.cfg->MediaPaths.get());
    return folder && *folder == source.folder();
}

Status recordConversion(Handler& h, const Job& job, const Converted& out, const std::optional<std::string>& archive) {
    return h.writer.WriteTx([&](db::Connection& c) -> Status {
        // The checked output always has a video codec.
        const library::ReplacedFile file{storedOutputPath(h, job, out.path), out.probe.CodecVideo,
                                         out.probe.CodecAudio, "mp4", out.size, out.hash};
        if (Status updated = library::RecordReplacedFile(c, job.id, file); !updated) return updated;
        if (archive) {
            if (Status saved = db::writeSetting(c, archiveKey(job.id), *archive); !saved) return saved;
        }
        return OkStatus();
    });
}

// ffmpeg's file, checked: present, not empty, and readable as a video.
Result<Converted> checkOutput(Handler& h, const Job& job) {
    const std::optional<int64_t> size = platform::FileSize(job.part());
    if (!size || *size == 0) return Error("ffmpeg wrote no output");
    auto part = job.source->OpenBeside(job.partName);
    if (!part) return part.error().wrap("open output");
    auto probe = scanner::ProbeOpenFile(part->fd());
    if (!probe) return probe.error().wrap("probe output");
    if (probe->CodecVideo.empty()) return Error("probe output: no video stream");
    Converted out;
    out.probe = std::move(*probe);
    out.size = *size;
    out.hash = newBaseline(h, job.id, part->descriptorPath());
    return out;
}

std::vector<mediatool::SourceStream> probeSource(const Job& job) {
    return mediatool::ProbeStreams(platform::ChildDescriptorPath(0), scanner::kProbeTimeout, {job.source->fd()});
}

// A stop request (the shutdown) kills ffmpeg; the run then fails as any
// other and removes its partial output.
void runConversion(std::shared_ptr<Handler> h, Job job, Claim claim, std::stop_token stop) {
    auto& tasks = taskprogress::global();
    const auto fail = [&](const std::string& why) {
        (void)platform::RemoveFile(job.part());  // clean-up; the failure is logged and shown on the task
        LOGF("MP4 conversion failed for media %lld: %s", static_cast<long long>(job.id), why.c_str());
        tasks.Error(job.taskID);
    };

    if (!job.probed) job.conversion.streams = probeSource(job);
    Status converted = mediatool::RunConversion(
        job.conversion, [&](int64_t percent) { tasks.Update(job.taskID, percent); }, stop);
    if (!converted) return fail(converted.error().message);

    auto out = checkOutput(*h, job);
    if (!out) return fail(out.error().message);

    // The swap of source and output is a rename of the media file.
    mediafile::MediaLock mediaLock(job.id);
    const auto archive = archiveSource(job);
    const auto undoArchive = [&] {
        if (!archive) return;
        if (Status back = mediafile::UnarchiveOriginal(*archive, job.sourceInFolder()); !back)
            LOGF("WARNING: the original of media %lld stays in the archive: %s", static_cast<long long>(job.id),
                 back.error().message.c_str());
    };
    auto published = mediafile::PublishOutput(job.part(), job.dir(), job.stem);
    if (!published) {
        undoArchive();
        return fail(published.error().message);
    }
    out->path = *published;
    if (Status recorded = recordConversion(*h, job, *out, archive); !recorded) {
        (void)platform::RemoveFile(out->path);  // clean-up of the unrecorded output; the failure is logged
        undoArchive();
        return fail("update media: " + recorded.error().message);
    }
    LOGF("MP4 convert: media %lld done (%s), %s", static_cast<long long>(job.id), modeName(job),
         archive ? "original archived" : "original kept beside it");
    tasks.Finish(job.taskID);
}

// ---- the archive ----

std::string archivePath(Handler& h, int64_t id) {
    return db::settingOr(*h.db, archiveKey(id));
}

int64_t looseID(const http::Request& req) { return parseID(req.pathParam("id")).value_or(0); }

}  // namespace

std::string archiveKey(int64_t mediaID) {
    return strprintf("original_archive_%lld", static_cast<long long>(mediaID));
}

void ConvertToMP4(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto claim = Claim::take(*id);
    if (!claim) return writeJSON(w, json{{"message", kConvertingMessage}, {"status", "converting"}});

    Job job;
    job.id = *id;
    auto read = library::GetStoredFile(*h.db, *id);
    if (!read) return internalError(w, "ConvertToMP4/query", read.error());
    if (!*read || !(*read)->Path || (*read)->Path->empty()) return w.error(404, "not found");
    const library::StoredFile& stored = **read;
    const std::string& codecVideo = stored.CodecVideo;
    job.conversion.codecAudio = stored.CodecAudio;
    job.conversion.durationSeconds = stored.DurationSeconds;

    job.stored = *stored.Path;
    const std::string ext = pathutil::ExtensionOf(h.resolvePath(job.stored));
    job.conversion.sourceExtension = ext;
    if ((ext == ".mp4" || ext == ".m4v") && mediatool::IsH264Compatible(codecVideo)) {
        return writeJSON(w, json{{"message", kCompatibleMessage}, {"status", "already_compatible"}});
    }
    // A missing source fails its conversion task, as ffmpeg finds nothing to read.
    auto source = h.openMediaFile(job.stored, pathutil::Missing::Allow);
    if (!source) return w.error(404, "not found");
    job.source = std::make_shared<const platform::HeldFile>(std::move(*source));
    job.besideStored = inStoredFolder(h, job.stored, *job.source);
    job.conversion.input = platform::ChildDescriptorPath(kSourceArg);
    job.conversion.files = {job.source->fd(), job.source->folderFd()};
    job.stem = fs::path(job.source->name()).stem().string();
    job.conversion.remux = mediatool::IsH264Compatible(codecVideo);
    if (job.conversion.remux && ext == ".avi") {
        // Only this choice needs the stream list before the reply; otherwise
        // the background task reads it.
        job.conversion.streams = probeSource(job);
        job.probed = true;
        job.conversion.remux = !mediatool::NeedsNewTimestamps(job.conversion);
    }
    job.originals = h.cfg->DataDir + "/originals";
    // Hidden and without a media extension, so no scan adopts a half-written
    // or failed output.
    job.partName = strprintf(".%s.convert-%s.mp4.part", job.stem.c_str(), platform::RandomHex(6).c_str());
    job.conversion.output = platform::ChildDescriptorPath(kFolderArg) + "/" + job.partName;
    job.taskID = strprintf("convert_%lld", static_cast<long long>(*id));

    if (!claim->takeSlot(h.cfg->Concurrent.HeavyOps())) return w.error(429, "too many requests, please wait");
    // A folder that cannot be made leaves the original beside the output (archiveSource).
    (void)platform::MakeDirs(job.originals, 0755);
    taskprogress::global().Start(job.taskID, "convert", strprintf("Konvertiere \xE2\x86\x92 MP4 (%s)", modeName(job)),
                                 100);
    const std::string output = mediafile::FirstFreeOutput(job.source->folder(), job.stem);
    const std::string archive = job.originals + "/" + job.source->name();
    const std::string mode = modeName(job);
    // Copied before the call: the lambda below takes the job (and its id) over.
    const std::string taskID = job.taskID;
    const bool started = taskprogress::backgroundRuns().Start(
        taskID, [self = h.shared_from_this(), job = std::move(job), claim = std::make_shared<Claim>(std::move(*claim))](
                        std::stop_token stop) mutable { runConversion(self, std::move(job), std::move(*claim), stop); });
    if (!started) {
        taskprogress::global().Error(taskID);
        return w.error(503, "server is stopping");
    }
    writeJSON(w, json{{"archive", archive}, {"mode", mode}, {"output", output}, {"status", "converting"}});
}

void GetOriginalArchive(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const std::string archive = archivePath(h, looseID(req));
    const std::optional<int64_t> size = archive.empty() ? std::nullopt : platform::FileSize(archive);
    if (!size) return writeJSON(w, json{{"exists", false}});
    writeJSON(w, json{{"exists", true}, {"filename", FileName(archive)}, {"path", archive}, {"size", *size}});
}

void DeleteOriginalArchive(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const int64_t id = looseID(req);
    const std::string archive = archivePath(h, id);
    if (archive.empty()) return w.error(404, "no archive found");
    if (Status removed = platform::RemoveFile(archive); !removed) {
        return w.error(500, "delete failed: " + removed.error().message);
    }
    if (Status deleted = db::deleteSettings(*h.db, {archiveKey(id)}); !deleted) {
        return internalError(w, "DeleteOriginalArchive", deleted.error());
    }
    LOGF("Original archive deleted for media %lld", static_cast<long long>(id));
    replyStatus(w, "ok");
}

void RestoreOriginal(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const int64_t id = looseID(req);
    const std::string archive = archivePath(h, id);
    if (archive.empty()) return w.error(404, "no archive found");
    if (!platform::PathExists(archive)) return w.error(404, "archive file missing");
    auto current = library::GetStoredFile(*h.db, id);
    if (!current || !*current || !(*current)->Path || (*current)->Path->empty()) return w.error(404, "not found");

    mediafile::MediaLock mediaLock(id);
    const std::string stored = *(*current)->Path;
    // The restored file goes where the converted one is, under the media
    // roots only, and replaces only the file that was checked there.
    auto converted = h.openMediaFile(stored, pathutil::Missing::Allow);
    if (!converted) return w.error(404, "not found");
    auto restored = mediafile::RestoreArchived(archive, *converted);
    if (!restored) {
        if (replyFileChanged(w, restored.error())) return;
        return w.error(500, "restore failed: " + restored.error().message);
    }
    const int64_t size = static_cast<int64_t>(restored->info().st_size);
    auto probe = scanner::ProbeOpenFile(restored->fd());
    const scanner::ProbeResult probed = probe ? *probe : scanner::ProbeResult{};
    const std::optional<std::string> hash = newBaseline(h, id, restored->descriptorPath());
    Status recorded = h.writer.WriteTx([&](db::Connection& c) -> Status {
        const library::ReplacedFile file{storedPathFor(stored, restored->name()), probed.CodecVideo, probed.CodecAudio,
                                         probed.Container, size, hash};
        if (Status updated = library::RecordReplacedFile(c, id, file); !updated) return updated;
        return db::deleteSetting(c, archiveKey(id));
    });
    if (!recorded) return internalError(w, "RestoreOriginal/update", recorded.error());
    LOGF("Original restored for media %lld", static_cast<long long>(id));
    replyStatus(w, "ok");
}

}  // namespace mavlet::api
