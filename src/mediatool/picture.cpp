#include "mediatool/picture.h"

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "image/image.h"
#include "mediatool/mediatool.h"
#include "pathutil/pathutil.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"

namespace mavlet::mediatool {
namespace {

constexpr auto kProbeDeadline = std::chrono::seconds(60);

std::string member(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// `value` when zscale knows it by that name, else `fallback`.
std::string known(const std::string& value, const std::set<std::string>& names, const char* fallback) {
    return names.count(value) ? value : fallback;
}

std::string joinFilters(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!out.empty()) out += ',';
        out += part;
    }
    return out;
}

class Descriptor {
public:
    explicit Descriptor(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return fd_; }
    // Up to n bytes from the start.
    std::string head(size_t n) const {
        std::string out(n, '\0');
        ssize_t got = fd_ < 0 ? -1 : ::pread(fd_, out.data(), n, 0);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }

private:
    int fd_;
};

// The colours of the videos probed last, by the file's identity: a video's
// thumbnail frames, trickplay sheet and preview clip are made one after the
// other, and its colours stay while the file does.
class ColourMemo {
public:
    // The colours of `file` (its path, or a held file's descriptor path),
    // probed through `input` on the first ask.
    Result<VideoColour> of(const std::string& file, const std::string& input, const std::vector<int>& files) {
        struct stat st;
        if (::stat(file.c_str(), &st) != 0) return ProbeVideoColour(input, files);
        const Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        {
            std::lock_guard lock(mu_);
            for (const auto& [known, colour] : kept_) {
                if (known == key) return colour;
            }
        }
        auto probed = ProbeVideoColour(input, files);
        if (!probed) return probed;  // a failure is asked again next time
        std::lock_guard lock(mu_);
        if (kept_.size() == kKept) kept_.pop_front();
        kept_.emplace_back(key, *probed);
        return probed;
    }

private:
    using Key = std::tuple<dev_t, ino_t, off_t, time_t, long>;
    static constexpr size_t kKept = 64;
    std::mutex mu_;
    std::deque<std::pair<Key, VideoColour>> kept_;
};

ColourMemo& colourMemo() {
    static ColourMemo memo;
    return memo;
}

}  // namespace

Result<VideoColour> ProbeVideoColour(const std::string& input, std::vector<int> files) {
    auto out = RunFFprobe({"-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=color_transfer,color_primaries,color_space", "-of", "json", FileArgument(input)},
                          kProbeDeadline, std::move(files));
    if (!out) return out.error();
    auto root = nlohmann::json::parse(*out, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return Error("ffprobe: output is not JSON");
    VideoColour colour;
    auto streams = root.find("streams");
    if (streams == root.end() || !streams->is_array() || streams->empty() || !(*streams)[0].is_object()) {
        return colour;
    }
    const auto& stream = (*streams)[0];
    colour.transfer = member(stream, "color_transfer");
    colour.primaries = member(stream, "color_primaries");
    colour.matrix = member(stream, "color_space");
    return colour;
}

std::string ToneMapFilter(const VideoColour& colour) {
    if (!colour.hdr()) return "";
    // Linear light (1.0 at 100 cd/m², SDR's white), the BT.709 gamut, a
    // curve that keeps what SDR can show and rolls the highlights off, then
    // BT.709 video levels. Input values zscale would not know get the usual
    // ones of HDR video, so an odd tag never costs the picture.
    const std::string primaries = known(colour.primaries, {"bt2020", "bt709", "smpte431", "smpte432"}, "bt2020");
    const std::string matrix = known(colour.matrix, {"bt2020nc", "bt2020c", "bt709"}, "bt2020nc");
    return "zscale=tin=" + colour.transfer + ":pin=" + primaries + ":min=" + matrix +
           ":t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=mobius,"
           "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";
}

std::string OrientationFilter(int orientation) {
    switch (orientation) {
        case 2:
            return "hflip";
        case 3:
            return "hflip,vflip";
        case 4:
            return "vflip";
        case 5:
            return "transpose=0";
        case 6:
            return "transpose=1";
        case 7:
            return "transpose=3";
        case 8:
            return "transpose=2";
        default:
            return "";
    }
}

MediaInput MediaInput::Path(const std::string& path) { return {path, FileArgument(path), {}}; }

MediaInput MediaInput::Held(const platform::HeldFile& held) {
    return {held.descriptorPath(), platform::ChildDescriptorPath(0), {held.fd()}};
}

Result<PictureSource> PictureSource::Prepare(const MediaInput& media, SourceKind kind, const std::string& standIn) {
    PictureSource source;
    source.input_ = media.input;
    bool still = false;
    if (kind != SourceKind::Video) {
        Descriptor fd(media.file);
        // 64 bytes hold the file-type box a HEIF file starts with.
        const std::string head = fd.head(64);
        if (image::LooksLikeHEIF(head)) {
            auto pixels = image::DecodeHEIFToPPM(fd.fd(), standIn, 0600);
            if (!pixels) {
                (void)platform::RemoveFile(standIn);  // a partial copy; the decode error is what counts
                return pixels.error();
            }
            source.pixels_.emplace(std::move(*pixels));
            source.input_ = standIn;
            source.standIn_ = standIn;
            return source;
        }
        if (startsWith(head, std::string_view("II*\0", 4)) || startsWith(head, std::string_view("MM\0*", 4))) {
            source.before_ = OrientationFilter(image::TIFFOrientation(fd.fd()));
            still = true;
        }
    }
    if (kind != SourceKind::Photo && !still) {
        // A probe that fails leaves the picture as it is; ffmpeg reports a file it cannot read.
        if (auto colour = colourMemo().of(media.file, media.input, media.files)) source.after_ = ToneMapFilter(*colour);
    }
    return source;
}

PictureSource::PictureSource(PictureSource&& other) noexcept
    : input_(std::move(other.input_)),
      before_(std::move(other.before_)),
      after_(std::move(other.after_)),
      standIn_(std::exchange(other.standIn_, std::string())),
      pixels_(std::move(other.pixels_)) {}

PictureSource::~PictureSource() {
    if (!standIn_.empty()) (void)platform::RemoveFile(standIn_);  // nothing to report to at the end of a run
}

std::string PictureSource::filter(const std::string& own) const { return joinFilters({before_, own, after_}); }

bool NeedsJPEGRendering(const std::string& path) {
    static const std::set<std::string> kExtensions = {".heic", ".heif", ".tif", ".tiff"};
    return kExtensions.count(pathutil::ExtensionOf(path)) > 0;
}

Result<JPEGRendering> StartJPEGRendering(const MediaInput& media, const std::string& standIn,
                                         std::chrono::milliseconds timeout) {
    auto source = PictureSource::Prepare(media, SourceKind::Photo, standIn);
    if (!source) return source.error();
    std::vector<std::string> args = {"-v", "error", "-i", source->input(), "-frames:v", "1"};
    if (const std::string filter = source->filter(""); !filter.empty()) args.insert(args.end(), {"-vf", filter});
    args.insert(args.end(), {"-f", "image2", "-c:v", "mjpeg", "-q:v", "2", "pipe:1"});
    // Its error output is a few lines at this level: it waits in its pipe
    // until the JPEG has been read.
    auto ffmpeg = StartFFmpegPiped(args, {.timeout = timeout, .files = media.files});
    if (!ffmpeg) return ffmpeg.error();
    return JPEGRendering{std::move(*source), std::move(*ffmpeg)};
}

}  // namespace mavlet::mediatool
