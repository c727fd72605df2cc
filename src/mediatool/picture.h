// What ffmpeg reads to make a picture of a media file (a thumbnail, a frame,
// a portrait, a preview clip) that looks as the user sees the file: a HEIF
// photo, which ffmpeg cannot decode, is decoded into a PPM stand-in; a TIFF
// photo is turned upright by its orientation tag; an HDR video (PQ or HLG) is
// tone-mapped to SDR, which is all a JPEG or a browser's H.264 shows.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/image.h"
#include "platform/held_file.h"
#include "platform/process.h"
#include "platform/result.h"

namespace mavlet::mediatool {

// The colours of a video's first video stream as ffprobe names them ("" when
// not stated).
struct VideoColour {
    std::string transfer;   // "smpte2084" (PQ), "arib-std-b67" (HLG), "bt709", ...
    std::string primaries;  // "bt2020", ...
    std::string matrix;     // "bt2020nc", ...
    bool hdr() const { return transfer == "smpte2084" || transfer == "arib-std-b67"; }
};

// ffprobe's answer for `input` (a path or a descriptor path of `files`).
Result<VideoColour> ProbeVideoColour(const std::string& input, std::vector<int> files = {});

// The filter chain that maps pictures of these colours to 8-bit BT.709 SDR;
// "" when they are SDR already.
std::string ToneMapFilter(const VideoColour& colour);

// The filter that shows a picture stored with this EXIF orientation (1 to 8)
// upright; "" for 1.
std::string OrientationFilter(int orientation);

// A media file as this process reads it and as an ffmpeg run names it.
struct MediaInput {
    std::string file;        // how this process reads the file
    std::string input;       // how ffmpeg and ffprobe name it
    std::vector<int> files;  // the descriptors they need for that

    static MediaInput Path(const std::string& path);
    // A held file, which they read as their descriptor 3.
    static MediaInput Held(const platform::HeldFile& held);
};

// What a media file may hold.
enum class SourceKind { Photo, Video, Either };

class PictureSource {
public:
    // `standIn` is where a decoded copy may be written (removed with this
    // object). A HEIF decode waits its turn in image::HEIFDecodeBudget(),
    // whose pixels this object holds while it lives. A HEIF file that does not decode is an error; a file that
    // cannot be read or probed is passed on as it is, for ffmpeg to report.
    static Result<PictureSource> Prepare(const MediaInput& media, SourceKind kind, const std::string& standIn);

    PictureSource(PictureSource&& other) noexcept;
    PictureSource& operator=(PictureSource&&) = delete;
    PictureSource(const PictureSource&) = delete;
    ~PictureSource();

    // The argument after ffmpeg's "-i".
    const std::string& input() const { return input_; }
    // The caller's own filter (may be "") between the turn of a photo and
    // the tone map of a video; "" when nothing is to be filtered.
    std::string filter(const std::string& own) const;

private:
    PictureSource() = default;
    std::string input_, before_, after_, standIn_;
    // A decoded copy's pixels of the process's HEIF budget, held while the
    // copy is read (the ffmpeg run takes memory in step with its size).
    std::optional<image::PixelBudget::Share> pixels_;
};

// True for the photo formats a browser cannot show (HEIC, HEIF, TIFF), by
// the extension of the path.
bool NeedsJPEGRendering(const std::string& path);

// A rendering under way: ffmpeg writes the JPEG to its standard output
// (ffmpeg->stdoutFd()). Destroyed, it kills a run that is still going and
// then removes the decoded copy the run read.
struct JPEGRendering {
    PictureSource source;
    std::unique_ptr<platform::ChildProcess> ffmpeg;
};

// Starts the rendering of the whole picture of a photo as one JPEG, upright;
// `standIn` as for PictureSource, `timeout` the run's deadline (as RunLimits).
Result<JPEGRendering> StartJPEGRendering(const MediaInput& media, const std::string& standIn,
                                         std::chrono::milliseconds timeout);

}  // namespace mavlet::mediatool
