#include "conversion/conversion.h"

#include <filesystem>
#include <stop_token>
#include <vector>

#include "applog/applog.h"
#include "db/settings.h"
#include "db/writer.h"
#include "library/media_store.h"
#include "mediafile/conversion_files.h"
#include "mediatool/convert.h"
#include "pathutil/pathutil.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/held_file.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/text.h"
#include "scanner/probe.h"

namespace mavlet::conversion {
namespace fs = std::filesystem;

// Holds a media id in the registry, and once taken a running slot, until the
// request or its background conversion ends.
class Claim {
public:
    static std::optional<Claim> take(std::shared_ptr<Conversions> c, int64_t id) {
        std::lock_guard lock(c->mu_);
        if (!c->ids_.insert(id).second) return std::nullopt;
        return Claim(std::move(c), id);
    }
    Claim(Claim&& o) noexcept : c_(std::move(o.c_)), id_(o.id_), slot_(o.slot_) {}
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
        if (!c_) return;
        std::lock_guard lock(c_->mu_);
        c_->ids_.erase(id_);
        if (slot_) --c_->running_;
    }
    bool takeSlot(int64_t maxRunning) {
        std::lock_guard lock(c_->mu_);
        if (c_->running_ >= maxRunning) return false;
        ++c_->running_;
        slot_ = true;
        return true;
    }

private:
    Claim(std::shared_ptr<Conversions> c, int64_t id) : c_(std::move(c)), id_(id) {}
    std::shared_ptr<Conversions> c_;  // null once moved from
    int64_t id_;
    bool slot_ = false;
};

bool Conversions::Converting(int64_t mediaID) const {
    std::lock_guard lock(mu_);
    return ids_.count(mediaID) > 0;
}

int64_t Conversions::Running() const {
    std::lock_guard lock(mu_);
    return running_;
}

namespace {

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

// The output lies beside the source's real path: beside the stored path too,
// unless that names a link to a file in another folder.
std::string storedOutputPath(const config::Config& cfg, const Job& job, const std::string& finalPath) {
    if (job.besideStored) return StoredPathFor(job.stored, finalPath);
    return pathutil::ToRelative(job.source->folder() + "/" + FileName(finalPath), cfg.MediaPaths.get());
}

// Whether the folder named by the stored path is the source's real folder.
bool inStoredFolder(const config::Config& cfg, const std::string& stored, const platform::HeldFile& source) {
    const std::vector<std::string> roots = cfg.MediaPaths.get();
    auto folder = pathutil::RealPathUnderRoots(FolderOf(pathutil::ToAbsolute(stored, roots)), roots);
    return folder && *folder == source.folder();
}

Status recordConversion(const Deps& deps, const Job& job, const Converted& out,
                        const std::optional<std::string>& archive) {
    return deps.database->Writer().WriteTx([&](db::Connection& c) -> Status {
        // The checked output always has a video codec.
        const library::ReplacedFile file{storedOutputPath(*deps.cfg, job, out.path),
                                         out.probe.CodecVideo,
                                         out.probe.CodecAudio,
                                         "mp4",
                                         out.size,
                                         out.hash};
        if (Status updated = library::RecordReplacedFile(c, job.id, file); !updated) return updated;
        if (archive) {
            if (Status saved = db::writeSetting(c, ArchiveKey(job.id), *archive); !saved) return saved;
        }
        return OkStatus();
    });
}

// ffmpeg's file, checked: present, not empty, and readable as a video.
Result<Converted> checkOutput(const Deps& deps, const Job& job) {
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
    out.hash = NewBaseline(*deps.database, job.id, part->descriptorPath());
    return out;
}

std::vector<mediatool::SourceStream> probeSource(const Job& job) {
    return mediatool::ProbeStreams(platform::ChildDescriptorPath(0), scanner::kProbeTimeout, {job.source->fd()});
}

// A stop request (the shutdown) kills ffmpeg; the run then fails as any
// other and removes its partial output.
void runConversion(const Deps& deps, Job job, Claim claim, std::stop_token stop) {
    auto& tasks = deps.tasks;
    const auto fail = [&](const std::string& why) {
        (void)platform::RemoveFile(job.part());  // clean-up; the failure is logged and shown on the task
        LOGF("MP4 conversion failed for media %lld: %s", static_cast<long long>(job.id), why.c_str());
        tasks.Error(job.taskID);
    };

    if (!job.probed) job.conversion.streams = probeSource(job);
    Status converted = mediatool::RunConversion(
        job.conversion, [&](int64_t percent) { tasks.Update(job.taskID, percent); }, stop);
    if (!converted) return fail(converted.error().message);

    auto out = checkOutput(deps, job);
    if (!out) return fail(out.error().message);

    // The swap of source and output is a rename of the media file.
    mediafile::MediaLock mediaLock(*deps.locks, job.id);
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
    if (Status recorded = recordConversion(deps, job, *out, archive); !recorded) {
        (void)platform::RemoveFile(out->path);  // clean-up of the unrecorded output; the failure is logged
        undoArchive();
        return fail("update media: " + recorded.error().message);
    }
    LOGF("MP4 convert: media %lld done (%s), %s", static_cast<long long>(job.id), modeName(job),
         archive ? "original archived" : "original kept beside it");
    tasks.Finish(job.taskID);
}

Started outcome(Outcome o) {
    Started s;
    s.outcome = o;
    return s;
}

}  // namespace

std::string ArchiveKey(int64_t mediaID) { return strprintf("original_archive_%lld", static_cast<long long>(mediaID)); }

std::string StoredPathFor(const std::string& stored, const std::string& finalPath) {
    const size_t slash = stored.find_last_of('/');
    const std::string prefix = slash == std::string::npos ? "" : stored.substr(0, slash + 1);
    return prefix + FileName(finalPath);
}

std::optional<std::string> NewBaseline(db::Database& database, int64_t mediaID, const std::string& path) {
    if (!library::RecordedFileHash(database, mediaID)) return std::nullopt;
    auto hash = platform::SHA256File(path);
    return hash ? std::optional<std::string>(*hash) : std::nullopt;
}

Started StartMP4Conversion(const Deps& deps, int64_t mediaID) {
    auto claim = Claim::take(deps.conversions, mediaID);
    if (!claim) return outcome(Outcome::Converting);

    Job job;
    job.id = mediaID;
    auto read = library::GetStoredFile(*deps.database, mediaID);
    if (!read) {
        Started failed = outcome(Outcome::ReadFailed);
        failed.error = read.error();
        return failed;
    }
    if (!*read || !(*read)->Path || (*read)->Path->empty()) return outcome(Outcome::NotFound);
    const library::StoredFile& stored = **read;
    const std::string& codecVideo = stored.CodecVideo;
    job.conversion.codecAudio = stored.CodecAudio;
    job.conversion.durationSeconds = stored.DurationSeconds;

    const std::vector<std::string> roots = deps.cfg->MediaPaths.get();
    job.stored = *stored.Path;
    const std::string ext = pathutil::ExtensionOf(pathutil::ToAbsolute(job.stored, roots));
    job.conversion.sourceExtension = ext;
    if ((ext == ".mp4" || ext == ".m4v") && mediatool::IsH264Compatible(codecVideo) &&
        mediatool::IsSoundBrowsersPlay(stored.CodecAudio)) {
        return outcome(Outcome::AlreadyCompatible);
    }
    // A missing source fails its conversion task, as ffmpeg finds nothing to read.
    auto source = pathutil::OpenMediaFile(job.stored, roots, pathutil::Missing::Allow);
    if (!source) return outcome(Outcome::NotFound);
    job.source = std::make_shared<const platform::HeldFile>(std::move(*source));
    job.besideStored = inStoredFolder(*deps.cfg, job.stored, *job.source);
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
    job.originals = deps.cfg->DataDir + "/originals";
    // Hidden and without a media extension, so no scan adopts a half-written
    // or failed output.
    job.partName = strprintf(".%s.convert-%s.mp4.part", job.stem.c_str(), platform::RandomHex(6).c_str());
    job.conversion.output = platform::ChildDescriptorPath(kFolderArg) + "/" + job.partName;
    job.taskID = strprintf("convert_%lld", static_cast<long long>(mediaID));

    if (!claim->takeSlot(deps.cfg->Concurrent.HeavyOps())) return outcome(Outcome::Busy);
    // A folder that cannot be made leaves the original beside the output (archiveSource).
    (void)platform::MakeDirs(job.originals, 0755);
    deps.tasks.Start(job.taskID, "convert", strprintf("Konvertiere \xE2\x86\x92 MP4 (%s)", modeName(job)), 100);
    Started started = outcome(Outcome::Started);
    started.output = mediafile::FirstFreeOutput(job.source->folder(), job.stem);
    started.archive = job.originals + "/" + job.source->name();
    started.mode = modeName(job);
    // Copied before the call: the lambda below takes the job (and its id) over.
    const std::string taskID = job.taskID;
    const bool running = deps.runs.Start(
        taskID, [deps, job = std::move(job), claim = std::make_shared<Claim>(std::move(*claim))](
                    std::stop_token stop) mutable { runConversion(deps, std::move(job), std::move(*claim), stop); });
    if (!running) {
        deps.tasks.Error(taskID);
        return outcome(Outcome::Stopping);
    }
    return started;
}

}  // namespace mavlet::conversion
