/*
 * Makes the clips and pictures that tests read, by running ffmpeg and exiftool as child processes
 * and by calling libheif directly. Clips and plain images end in one ffmpeg helper, while both
 * HEIF makers share one encoder and differ in the pixels they supply. makePhoto picks between the
 * two routes by file extension. A tool run or checked library call that fails throws, so a test
 * does not carry on without its fixture.
 */
#include "support/media_fixtures.h"

#include <filesystem>
#include <functional>
#include <libheif/heif.h>
#include <memory>
#include <stdexcept>

#include "platform/process.h"
#include "platform/text.h"
#include "support/testsupport.h"

namespace mavlet::test {
namespace {

// The output goes last because ffmpeg applies options to the file that follows them. With -y an
// existing file is overwritten instead of stopping the run.
void ffmpeg(std::vector<std::string> args, const std::string& out) {
    std::filesystem::create_directories(std::filesystem::path(out).parent_path());
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
    args.push_back(out);
    auto run = platform::RunProcess({.argv = args, .timeout = std::chrono::minutes(2)});
    if (!run || !run->success()) {
        throw std::runtime_error("ffmpeg fixture failed: " + (run ? run->describe() : run.error().message));
    }
}

}  // namespace

void makeClip(const std::string& path, const ClipSpec& spec) {
    const std::string d = strprintf("%g", spec.seconds);
    // With the defaults this gives testsrc=size=64x48:rate=10:duration=2; %g prints whole seconds
    // without decimals.
    std::vector<std::string> inputs = {
        strprintf("%s=size=%s:rate=%d:duration=%s", spec.pattern.c_str(), spec.size.c_str(), spec.rate, d.c_str())};
    if (spec.tone) inputs.push_back("sine=frequency=440:duration=" + d);
    std::vector<std::string> args;
    for (const std::string& input : inputs) args.insert(args.end(), {"-f", "lavfi", "-i", input});
    if (!spec.subtitles.empty()) {
        // Every stream of every input, the subtitles included.
        args.insert(args.end(), {"-i", spec.subtitles});
        // The bound is inclusive because the subtitle file is one input more than the vector
        // holds: with picture and tone as 0 and 1, it is number 2. Any -map turns off ffmpeg's own
        // stream choice, so each input has to be named.
        for (size_t i = 0; i <= inputs.size(); ++i) args.insert(args.end(), {"-map", std::to_string(i)});
        args.insert(args.end(), {"-c:s", "mov_text"});
    }
    args.insert(args.end(), spec.codecs.begin(), spec.codecs.end());
    args.insert(args.end(), spec.extra.begin(), spec.extra.end());
    args.push_back("-shortest");
    ffmpeg(std::move(args), path);
}

void makeClip(const std::string& path, double seconds) { makeClip(path, ClipSpec{.seconds = seconds}); }

void makeImage(const std::string& path, int width, int height) {
    // The source has no duration and would run forever; the limit of one frame ends it.
    ffmpeg({"-f", "lavfi", "-i", strprintf("testsrc=size=%dx%d", width, height), "-frames:v", "1"}, path);
}

void setEXIFOrientation(const std::string& path, int orientation) {
    // The # makes exiftool take the value as a raw number instead of its text form. Without
    // -overwrite_original it would leave a backup copy beside the picture.
    auto run = platform::RunProcess(
        {.argv = {"exiftool", "-q", "-overwrite_original", strprintf("-Orientation#=%d", orientation), path},
         .timeout = std::chrono::minutes(1)});
    if (!run || !run->success()) {
        throw std::runtime_error("exiftool failed: " + (run ? run->describe() + " " + run->err : run.error().message));
    }
}

namespace {

void heifCheck(const heif_error& err, const char* what) {
    if (err.code != heif_error_Ok) throw std::runtime_error(std::string("heif fixture: ") + what + ": " + err.message);
}

}  // namespace

namespace {

// A HEIF photo (HEVC) of the pixels fill(x, y, rgb) gives; `fast` trades
// the size of the file for the time it takes.
void encodeHEIF(const std::string& path, int width, int height, int orientation,
                const std::function<void(int x, int y, uint8_t* rgb)>& fill, bool fast = false) {
    // Each libheif object is handed to a unique_ptr after its creation, because any later
    // heifCheck can throw and would otherwise leak it.
    std::unique_ptr<heif_context, void (*)(heif_context*)> ctx(heif_context_alloc(), heif_context_free);
    heif_encoder* rawEncoder = nullptr;
    heifCheck(heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &rawEncoder), "encoder");
    std::unique_ptr<heif_encoder, void (*)(heif_encoder*)> encoder(rawEncoder, heif_encoder_release);
    heif_image* rawImage = nullptr;
    heifCheck(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &rawImage), "image");
    std::unique_ptr<heif_image, void (*)(const heif_image*)> img(rawImage, heif_image_release);
    heifCheck(heif_image_add_plane(img.get(), heif_channel_interleaved, width, height, 8), "plane");
    int stride = 0;
    // Rows may be padded, so the stride can exceed width * 3 and the start of a row must be
    // computed from it.
    uint8_t* plane = heif_image_get_plane(img.get(), heif_channel_interleaved, &stride);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            fill(x, y, plane + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 3);
    }
    heifCheck(heif_encoder_set_lossy_quality(encoder.get(), 90), "quality");
    if (fast) heifCheck(heif_encoder_set_parameter_string(encoder.get(), "preset", "ultrafast"), "preset");
    std::unique_ptr<heif_encoding_options, void (*)(heif_encoding_options*)> options(heif_encoding_options_alloc(),
                                                                                     heif_encoding_options_free);
    // The pixels are encoded as filled; the orientation only adds the transformations a reader
    // applies when showing them.
    options->image_orientation = static_cast<heif_orientation>(orientation);
    heifCheck(heif_context_encode_image(ctx.get(), img.get(), encoder.get(), options.get(), nullptr), "encode");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    heifCheck(heif_context_write_to_file(ctx.get(), path.c_str()), "write");
}

}  // namespace

void makeHEIF(const std::string& path, int width, int height, int orientation) {
    encodeHEIF(path, width, height, orientation, [width, height](int x, int y, uint8_t* p) {
        // For 64x48 the red part is x below 32 and y below 24; odd sizes round down.
        const bool red = x < width / 2 && y < height / 2;
        p[0] = red ? 220 : 128;
        p[1] = red ? 30 : 128;
        p[2] = red ? 30 : 128;
    });
}

void makeNoisyHEIF(const std::string& path, int width, int height) {
    // The fixed start value makes the noise the same on every call. The state runs on from pixel
    // to pixel, so the picture depends on the row by row order in which encodeHEIF calls the
    // callback.
    uint32_t state = 1;
    encodeHEIF(
        path, width, height, 1,
        [&state](int, int, uint8_t* p) {
            for (int c = 0; c < 3; ++c) {
                state = state * 1664525u + 1013904223u;
                // The top byte is used because the low bits of such a generator repeat after short
                // periods.
                p[c] = static_cast<uint8_t>(state >> 24);
            }
        },
        true);
}

void setHEIFStatedSize(const std::string& path, uint32_t width, uint32_t height) {
    std::string bytes = readFile(path);
    size_t found = 0;
    // An 'ispe' box: its size and type, version and flags, then the width and height.
    for (size_t at = bytes.find("ispe"); at != std::string::npos && at + 16 <= bytes.size();
         at = bytes.find("ispe", at + 4), ++found) {
        // Counted from the type name, the width starts at byte 8 and the height at byte 12, both
        // big-endian: 4000 becomes 00 00 0F A0. Every box found gets the same size, so the file's
        // length and box offsets do not change.
        for (int i = 0; i < 4; ++i) {
            bytes[at + 8 + i] = static_cast<char>(width >> (24 - 8 * i));
            bytes[at + 12 + i] = static_cast<char>(height >> (24 - 8 * i));
        }
    }
    if (found == 0) throw std::runtime_error("heif fixture: no size box in " + path);
    writeFile(path, bytes);
}

// The extension is compared in lower case, so .HEIC counts as HEIF. Other formats are written
// first and tagged afterwards, as exiftool edits an existing file.
void makePhoto(const std::string& path, int width, int height, int orientation) {
    const std::string ext = toLower(std::filesystem::path(path).extension().string());
    if (ext == ".heic" || ext == ".heif") return makeHEIF(path, width, height, orientation);
    makeImage(path, width, height);
    setEXIFOrientation(path, orientation);
}

void makeHDRClip(const std::string& path, const std::string& transfer, double seconds, const std::string& size,
                 const std::string& pattern) {
    // The SDR pattern in linear light, then coded with the HDR transfer.
    const std::string toHDR =
        "format=yuv420p,setparams=color_trc=bt709:color_primaries=bt709:colorspace=bt709:range=tv,zscale=t=linear,"
        "format=gbrpf32le,zscale=p=bt2020:t=" +
        transfer + ":m=bt2020nc:r=tv:npl=203,format=yuv420p10le";
    // The setparams step labels the source's colours, which zscale needs to know what it converts
    // from. npl=203 ties linear 1.0 to 203 cd/m². The colour options after the filter state the
    // result for the encoder, and the codec list names no audio codec because the tone is off.
    makeClip(path, ClipSpec{.seconds = seconds,
                            .size = size,
                            .tone = false,
                            .codecs = {"-c:v", "libx265", "-x265-params", "log-level=error"},
                            .extra = {"-vf", toHDR, "-color_trc", transfer, "-color_primaries", "bt2020", "-colorspace",
                                      "bt2020nc"},
                            .pattern = pattern});
}

}  // namespace mavlet::test
