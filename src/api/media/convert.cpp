#include "api/media/convert.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "api/core/reply.h"
#include "applog/applog.h"
#include "db/settings.h"
#include "mediafile/lock.h"
#include "pathutil/pathutil.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/text.h"
#include "scanner/probe.h"
#include "taskprogress/registry.h"

namespace mavlet::api {
namespace fs = std::filesystem;

namespace {

constexpr const char* kConvertingMessage = "Konvertierung laeuft bereits";
constexpr const char* kCompatibleMessage = "Datei ist bereits im MP4/H.264-Format";
// Output names tried after "<name>.mp4" and "<name>_converted.mp4".
constexpr int kMaxOutputCandidates = 100;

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

struct SourceStream {
    std::string type;
    std::string codec;
    bool attachedPicture = false;
    bool reordered = false;  // B-frames: presentation order differs from decoding order
};

struct Job {
    std::vector<SourceStream> streams;  // empty when ffprobe could not list them
    bool probed = false;
    int64_t id = 0;
    std::string stored;      // the media row's path
    std::string source;      // its absolute path, as named (renamed into the archive)
    std::string input;       // the real path that ffmpeg reads
    std::string dir, stem;   // the source's folder and name without extension
    std::string codecAudio;
    double duration = 0;
    bool remux = false;
    std::string originals;   // the archive folder
    std::string part;        // where ffmpeg writes
    std::string taskID;
};

const char* modeName(const Job& job) { return job.remux ? "remux" : "reencode"; }

std::string fileName(const std::string& path) { return fs::path(path).filename().string(); }

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// "<name>.mp4", "<name>_converted.mp4", "<name>_converted_2.mp4", ...
std::string outputCandidate(const Job& job, int n) {
    if (n == 0) return job.dir + "/" + job.stem + ".mp4";
    if (n == 1) return job.dir + "/" + job.stem + "_converted.mp4";
    return strprintf("%s/%s_converted_%d.mp4", job.dir.c_str(), job.stem.c_str(), n);
}

std::string firstFreeOutput(const Job& job) {
    for (int n = 0; n < kMaxOutputCandidates; ++n) {
        if (!platform::PathExists(outputCandidate(job, n))) return outputCandidate(job, n);
    }
    return outputCandidate(job, kMaxOutputCandidates);
}

// ---- the ffmpeg command ----

std::vector<SourceStream> probeStreams(const std::string& path) {
    platform::ProcessOptions opts;
    opts.argv = {"ffprobe", "-v", "error", "-show_entries",
                 "stream=index,codec_type,codec_name,has_b_frames:stream_disposition=attached_pic", "-of", "json", path};
    opts.timeout = scanner::kProbeTimeout;
    auto run = platform::RunProcess(opts);
    if (!run || !run->success()) return {};
    auto parsed = nlohmann::json::parse(run->out, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("streams") || !parsed["streams"].is_array()) return {};
    std::vector<SourceStream> streams;
    for (const auto& s : parsed["streams"]) {
        SourceStream stream;
        stream.type = s.value("codec_type", "");
        stream.codec = s.value("codec_name", "");
        stream.reordered = s.value("has_b_frames", 0) > 0;
        if (s.contains("disposition") && s["disposition"].is_object()) {
            stream.attachedPicture = s["disposition"].value("attached_pic", 0) == 1;
        }
        streams.push_back(std::move(stream));
    }
    return streams;
}

bool isTextSubtitle(const std::string& codec) {
    static const std::set<std::string> kText{"subrip", "srt", "ass", "ssa", "webvtt", "mov_text", "text"};
    return kText.count(codec) > 0;
}

void appendAudioArgs(std::vector<std::string>& args, const std::string& codec, const std::string& specifier) {
    if (toLower(codec).find("aac") != std::string::npos) {
        args.insert(args.end(), {"-c:a" + specifier, "copy"});
    } else {
        args.insert(args.end(), {"-c:a" + specifier, "aac", "-b:a" + specifier, "192k"});
    }
}

// AVI stores no presentation times: a copied stream with B-frames would play
// its frames out of order in the MP4, so such a video is encoded afresh.
bool needsNewTimestamps(const Job& job) {
    if (pathutil::ExtensionOf(job.source) != ".avi") return false;
    return std::any_of(job.streams.begin(), job.streams.end(),
                       [](const SourceStream& s) { return s.type == "video" && s.reordered; });
}

// Every video and audio stream and the text subtitles go into the MP4 (the
// container takes no picture subtitles or attachments; the archived source
// keeps them). Without a readable stream list ffmpeg picks the streams.
std::vector<std::string> ffmpegArgs(const Job& job, const std::vector<SourceStream>& streams) {
    std::vector<std::string> args{"ffmpeg", "-hide_banner", "-y", "-i", job.input};
    std::vector<std::string> audioCodecs;
    bool subtitles = false;
    for (size_t i = 0; i < streams.size(); ++i) {
        const auto& s = streams[i];
        const bool keep = (s.type == "video" && !s.attachedPicture) || s.type == "audio" ||
                          (s.type == "subtitle" && isTextSubtitle(s.codec));
        if (!keep) continue;
        args.insert(args.end(), {"-map", strprintf("0:%zu", i)});
        if (s.type == "audio") audioCodecs.push_back(s.codec);
        if (s.type == "subtitle") subtitles = true;
    }
    if (job.remux) {
        args.insert(args.end(), {"-c:v", "copy"});
    } else {
        // 4:2:0 keeps the result playable in every browser.
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p"});
    }
    if (streams.empty()) {
        appendAudioArgs(args, job.codecAudio, "");
    } else {
        for (size_t k = 0; k < audioCodecs.size(); ++k) appendAudioArgs(args, audioCodecs[k], strprintf(":%zu", k));
    }
    if (subtitles) args.insert(args.end(), {"-c:s", "mov_text"});
    args.insert(args.end(), {"-movflags", "+faststart", "-f", "mp4", job.part});
    return args;
}

// Reads ffmpeg's standard error to its end, reporting the progress lines;
// returns the last part of the text for an error message.
std::string followProgress(int fd, const Job& job) {
    auto& tasks = taskprogress::global();
    std::string pending, tail;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        tail.append(buf, static_cast<size_t>(n));
        if (tail.size() > 2048) tail.erase(0, tail.size() - 1024);
        size_t end;
        while ((end = pending.find_first_of("\r\n")) != std::string::npos) {
            if (auto pct = progressPercent(std::string_view(pending).substr(0, end), job.duration)) {
                tasks.Update(job.taskID, *pct);
            }
            pending.erase(0, end + 1);
        }
    }
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    return tail.size() > 400 ? tail.substr(tail.size() - 400) : tail;
}

// ---- the background conversion ----

struct Converted {
    std::string path;  // final absolute path
    scanner::ProbeResult probe;
    int64_t size = 0;
    std::optional<std::string> hash;
};

// Moves the source into the archive; "<id>_<name>" when the name is taken.
std::optional<std::string> archiveSource(const Job& job) {
    std::string target = job.originals + "/" + fileName(job.source);
    Status moved = platform::RenameNoReplace(job.source, target);
    if (!moved && moved.error().code == EEXIST) {
        target = strprintf("%s/%lld_%s", job.originals.c_str(), static_cast<long long>(job.id),
                           fileName(job.source).c_str());
        moved = platform::RenameNoReplace(job.source, target);
    }
    if (!moved) {
        LOGF("MP4 convert: could not archive original for media %lld: %s (keeping both files)",
             static_cast<long long>(job.id), moved.error().message.c_str());
        return std::nullopt;
    }
    LOGF("MP4 convert: original archived for media %lld", static_cast<long long>(job.id));
    return target;
}

// Gives the finished file the first free output name; never replaces a file.
Result<std::string> publishOutput(const Job& job) {
    Status last = Error("no free output name");
    for (int n = 0; n < kMaxOutputCandidates; ++n) {
        const std::string target = outputCandidate(job, n);
        last = platform::RenameNoReplace(job.part, target);
        if (last) return target;
        if (last.error().code != EEXIST) break;
    }
    return last.error();
}

std::optional<std::string> recordedHash(Handler& h, int64_t id) {
    auto hash = h.db->QueryText("SELECT file_hash FROM media WHERE id = ?", id);
    if (!hash || !hash->has_value() || (*hash)->empty()) return std::nullopt;
    return **hash;
}

// The fixity baseline follows the file: a recorded hash is replaced by the
// new file's, or cleared when that cannot be read.
std::optional<std::string> newBaseline(Handler& h, int64_t id, const std::string& path) {
    if (!recordedHash(h, id)) return std::nullopt;
    auto hash = platform::SHA256File(path);
    return hash ? std::optional<std::string>(*hash) : std::nullopt;
}

std::string storedPathFor(const std::string& stored, const std::string& finalPath) {
    const size_t slash = stored.find_last_of('/');
    const std::string prefix = slash == std::string::npos ? "" : stored.substr(0, slash + 1);
    return prefix + fileName(finalPath);
}

Status recordConversion(Handler& h, const Job& job, const Converted& out, const std::optional<std::string>& archive) {
    return h.writer.WriteTx([&](db::Connection& c) -> Status {
        auto updated = c.Exec(
            "UPDATE media SET path = ?, codec_video = ?, codec_audio = COALESCE(NULLIF(?, ''), codec_audio), "
            "container = 'mp4', file_size = ?, file_hash = ?, "
            "updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = ?",
            storedPathFor(job.stored, out.path), out.probe.CodecVideo, out.probe.CodecAudio, out.size, out.hash,
            job.id);
        if (!updated) return updated.error();
        if (archive) {
            if (Status saved = db::writeSetting(c, archiveKey(job.id), *archive); !saved) return saved;
        }
        return OkStatus();
    });
}

// ffmpeg's file, checked: present, not empty, and readable as a video.
Result<Converted> checkOutput(Handler& h, const Job& job) {
    struct stat st;
    if (::stat(job.part.c_str(), &st) != 0 || st.st_size == 0) return Error("ffmpeg wrote no output");
    auto probe = scanner::ProbeFile(job.part);
    if (!probe) return probe.error().wrap("probe output");
    if (probe->CodecVideo.empty()) return Error("probe output: no video stream");
    Converted out;
    out.probe = std::move(*probe);
    out.size = static_cast<int64_t>(st.st_size);
    out.hash = newBaseline(h, job.id, job.part);
    return out;
}

void runConversion(std::shared_ptr<Handler> h, Job job, Claim claim) {
    auto& tasks = taskprogress::global();
    const auto fail = [&](const std::string& why) {
        (void)platform::RemoveFile(job.part);
        LOGF("MP4 conversion failed for media %lld: %s", static_cast<long long>(job.id), why.c_str());
        tasks.Error(job.taskID);
    };

    platform::ProcessOptions opts;
    if (!job.probed) job.streams = probeStreams(job.input);
    opts.argv = ffmpegArgs(job, job.streams);
    opts.stdoutMode = platform::Output::Discard;
    opts.stderrMode = platform::Output::Pipe;
    auto child = platform::ChildProcess::Start(opts);
    if (!child) return fail(child.error().message);
    const std::string tail = followProgress((*child)->stderrFd(), job);
    const platform::ProcessResult run = (*child)->Wait();
    if (!run.success()) return fail(run.describe() + (tail.empty() ? "" : ": " + tail));

    auto out = checkOutput(*h, job);
    if (!out) return fail(out.error().message);

    // The swap of source and output is a rename of the media file.
    mediafile::MediaLock mediaLock(job.id);
    const auto archive = archiveSource(job);
    const auto undoArchive = [&] {
        if (archive) (void)platform::RenameNoReplace(*archive, job.source);
    };
    auto published = publishOutput(job);
    if (!published) {
        undoArchive();
        return fail(published.error().message);
    }
    out->path = *published;
    if (Status recorded = recordConversion(*h, job, *out, archive); !recorded) {
        (void)platform::RemoveFile(out->path);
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

double parseFFmpegTime(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    const auto parts = splitString(text, ':');
    if (parts.size() != 3) return 0;
    double values[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const std::string& p = parts[static_cast<size_t>(i)];
        double v = 0;
        auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
        values[i] = ec == std::errc() && ptr == p.data() + p.size() ? v : 0;
    }
    return values[0] * 3600 + values[1] * 60 + values[2];
}

bool isH264Compatible(std::string_view codec) {
    const std::string lower = toLower(codec);
    for (const char* name : {"h264", "avc", "h265", "hevc"}) {
        if (lower.find(name) != std::string::npos) return true;
    }
    return false;
}

std::optional<int64_t> progressPercent(std::string_view line, double durationSeconds) {
    if (durationSeconds <= 0) return std::nullopt;
    const size_t at = line.find("time=");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(at + 5);
    value = value.substr(0, value.find_first_of(" \r\n"));
    const double seconds = parseFFmpegTime(value);
    if (seconds <= 0) return std::nullopt;
    return std::min<int64_t>(100, static_cast<int64_t>(seconds / durationSeconds * 100));
}

void ConvertToMP4(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto claim = Claim::take(*id);
    if (!claim) return writeJSON(w, json{{"message", kConvertingMessage}, {"status", "converting"}});

    Job job;
    job.id = *id;
    std::optional<std::string> stored;
    std::string codecVideo;
    Status read = h.db->Query(
        "SELECT path, codec_video, codec_audio, container, duration_seconds FROM media WHERE id = ?",
        [&](const db::Row& r) {
            stored = r.optText(0);
            codecVideo = r.text(1);
            job.codecAudio = r.text(2);
            job.duration = r.optReal(4).value_or(0);
            return false;
        },
        *id);
    if (!read) return internalError(w, "ConvertToMP4/query", read.error());
    if (!stored || stored->empty()) return w.error(404, "not found");

    job.stored = *stored;
    job.source = h.resolvePath(job.stored);
    auto input = h.mediaFile(job.stored, pathutil::Missing::Allow);
    if (!input) return w.error(404, "not found");
    job.input = *input;
    const std::string ext = pathutil::ExtensionOf(job.source);
    if ((ext == ".mp4" || ext == ".m4v") && isH264Compatible(codecVideo)) {
        return writeJSON(w, json{{"message", kCompatibleMessage}, {"status", "already_compatible"}});
    }
    job.dir = folderOf(job.source);
    job.stem = fs::path(job.source).stem().string();
    job.remux = isH264Compatible(codecVideo);
    if (job.remux && ext == ".avi") {
        // Only this choice needs the stream list before the reply; otherwise
        // the background task reads it.
        job.streams = probeStreams(job.input);
        job.probed = true;
        job.remux = !needsNewTimestamps(job);
    }
    job.originals = h.cfg->DataDir + "/originals";
    // Hidden and without a media extension, so no scan adopts a half-written
    // or failed output.
    job.part = strprintf("%s/.%s.convert-%s.mp4.part", job.dir.c_str(), job.stem.c_str(),
                         platform::RandomHex(6).c_str());
    job.taskID = strprintf("convert_%lld", static_cast<long long>(*id));

    if (!claim->takeSlot(h.cfg->Concurrent.HeavyOps())) return w.error(429, "too many requests, please wait");
    (void)platform::MakeDirs(job.originals, 0755);
    taskprogress::global().Start(job.taskID, "convert", strprintf("Konvertiere \xE2\x86\x92 MP4 (%s)", modeName(job)),
                                 100);
    const std::string output = firstFreeOutput(job);
    const std::string archive = job.originals + "/" + fileName(job.source);
    const std::string mode = modeName(job);
    std::thread(runConversion, h.shared_from_this(), std::move(job), std::move(*claim)).detach();
    writeJSON(w, json{{"archive", archive}, {"mode", mode}, {"output", output}, {"status", "converting"}});
}

void GetOriginalArchive(Handler& h, http::Request& req, http::ResponseWriter& w) {
    const std::string archive = archivePath(h, looseID(req));
    struct stat st;
    if (archive.empty() || ::stat(archive.c_str(), &st) != 0) return writeJSON(w, json{{"exists", false}});
    writeJSON(w, json{{"exists", true},
                      {"filename", fileName(archive)},
                      {"path", archive},
                      {"size", static_cast<int64_t>(st.st_size)}});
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
    auto current = h.db->QueryText("SELECT path FROM media WHERE id = ?", id);
    if (!current || !current->has_value() || (*current)->empty()) return w.error(404, "not found");

    mediafile::MediaLock mediaLock(id);
    const std::string stored = **current;
    const std::string converted = h.resolvePath(stored);
    // The restored file goes where the converted one is, under the media roots only.
    if (!h.sidecarFile(converted, pathutil::Missing::Allow)) return w.error(404, "not found");
    const std::string target = folderOf(converted) + "/" + fileName(archive);
    // Only the converted file itself may be replaced; any other file of that
    // name stays.
    Status moved = target == converted ? platform::RenameReplace(archive, target)
                                       : platform::RenameNoReplace(archive, target);
    if (!moved) return w.error(500, "restore failed: " + moved.error().message);
    if (target != converted) (void)platform::RemoveFile(converted);

    struct stat st;
    const int64_t size = ::stat(target.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    auto probe = scanner::ProbeFile(target);
    const scanner::ProbeResult probed = probe ? *probe : scanner::ProbeResult{};
    const std::optional<std::string> hash = newBaseline(h, id, target);
    Status recorded = h.writer.WriteTx([&](db::Connection& c) -> Status {
        auto updated = c.Exec(
            "UPDATE media SET path = ?, codec_video = COALESCE(NULLIF(?, ''), codec_video), "
            "codec_audio = COALESCE(NULLIF(?, ''), codec_audio), container = COALESCE(NULLIF(?, ''), container), "
            "file_size = ?, file_hash = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = ?",
            storedPathFor(stored, target), probed.CodecVideo, probed.CodecAudio, probed.Container, size, hash, id);
        if (!updated) return updated.error();
        return db::deleteSetting(c, archiveKey(id));
    });
    if (!recorded) return internalError(w, "RestoreOriginal/update", recorded.error());
    LOGF("Original restored for media %lld", static_cast<long long>(id));
    replyStatus(w, "ok");
}

}  // namespace mavlet::api
