// The image codec the thumbnailer and the AI code share: JPEG, PNG and HEIF
// decoding to 8-bit RGB, JPEG encoding (whole images or streamed band by band,
// so a tall sprite sheet never has to sit in memory at once), and the PPM
// copies through which ffmpeg reads what it cannot decode itself.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/writer.h"
#include "platform/result.h"

namespace mavlet::image {

// 8-bit RGB, rows top to bottom, 3 bytes per pixel. Transparent pixels are
// composited over black (the colour values are alpha-premultiplied).
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;

    Image() = default;
    Image(int w, int h) : width(w), height(h), rgb(static_cast<size_t>(w) * h * 3, 0) {}
    uint8_t* row(int y) { return rgb.data() + static_cast<size_t>(y) * width * 3; }
    const uint8_t* row(int y) const { return rgb.data() + static_cast<size_t>(y) * width * 3; }
};

// Decoders refuse pictures above this many pixels, so a hostile file cannot
// make us allocate gigabytes.
inline constexpr int64_t kMaxDecodePixels = int64_t{1} << 27;

Result<Image> DecodeJPEG(const std::string& bytes);
Result<Image> DecodePNG(const std::string& bytes);

// A number of units (pixels) that holders share out: a share waits until
// the shares held already leave room for it (or none is held: a share
// larger than the whole is taken alone), in the order they were asked for.
class PixelBudget {
public:
    explicit PixelBudget(int64_t total) : total_(total) {}
    PixelBudget(const PixelBudget&) = delete;
    PixelBudget& operator=(const PixelBudget&) = delete;

    // Held units, given back when destroyed.
    class Share {
    public:
        Share(Share&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), units_(other.units_) {}
        Share& operator=(Share&&) = delete;
        ~Share();

    private:
        friend class PixelBudget;
        Share(PixelBudget* owner, int64_t units) : owner_(owner), units_(units) {}
        PixelBudget* owner_;
        int64_t units_;
    };

    Share Take(int64_t units);
    // Units held now, and takers waiting for theirs.
    int64_t InUse() const;
    int64_t Waiting() const;

private:
    void giveBack(int64_t units);

    const int64_t total_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    int64_t inUse_ = 0;
    uint64_t nextTicket_ = 0, serving_ = 0;
};

// The largest HEIF picture decoded, in pixels (16384x16384), well past the
// largest camera's (about 200 megapixels). A larger one is refused by the
// size its header states, before anything is decoded.
inline constexpr int64_t kMaxHEIFPixels = int64_t{1} << 28;
// The error code of a picture refused for its size; the message names it.
inline constexpr int kPictureTooLarge = EFBIG;
// HEIF pixels decoded and in use at once in the whole process: a decode
// holds about 7 bytes a pixel here at its peak, and the ffmpeg run that reads
// the decoded copy as much again or more, so a burst of them (an import of
// phone photos, a viewer stepping through a folder) takes turns within about
// a gigabyte of each. A single larger picture is decoded alone.
inline constexpr int64_t kHEIFDecodeBudget = 150'000'000;
// The budget every HEIF decode of the process takes its pixels from.
PixelBudget& HEIFDecodeBudget();

struct PictureSize {
    int width = 0;
    int height = 0;
};

// True when the first bytes of a file (12 or more) mark it as HEIF (HEIC
// photos of phones, for one), which ffmpeg cannot decode.
bool LooksLikeHEIF(std::string_view head);
// The size of the primary picture of the HEIF file read through fd as it is
// shown (the file's rotation applied), from its header alone.
Result<PictureSize> HEIFSize(int fd);
// The primary picture of a HEIF file, with the file's own rotation, mirroring
// and crop applied. Refused (kPictureTooLarge) above kMaxHEIFPixels; decoded
// within HEIFDecodeBudget.
Result<Image> DecodeHEIF(const std::string& bytes);
// The same for the file read through fd, written as a PPM file (created with
// `mode`) straight from the decoder's rows. Returns the copy's pixels of
// HEIFDecodeBudget(), for its reader to hold while it reads the copy.
Result<PixelBudget::Share> DecodeHEIFToPPM(int fd, const std::string& path, unsigned mode);

// The orientation tag of the first picture of a TIFF file read through fd,
// 1 to 8 as EXIF numbers them; 1 when there is none or it is no TIFF.
int TIFFOrientation(int fd);

// Copies src into dst with its top-left corner at (x, y), replacing pixels;
// whatever falls outside the w x h window at (x, y) or outside dst is cut off.
void DrawInto(Image& dst, const Image& src, int x, int y, int w, int h);

// Writes a JPEG file row band by row band.
class JPEGFileWriter {
public:
    JPEGFileWriter();
    ~JPEGFileWriter();
    JPEGFileWriter(const JPEGFileWriter&) = delete;
    JPEGFileWriter& operator=(const JPEGFileWriter&) = delete;

    // Creates (or truncates) path with the given mode and starts the picture.
    Status Open(const std::string& path, int width, int height, int quality, unsigned mode);
    // Appends rows (3 bytes per pixel, width pixels each) in top-to-bottom order.
    Status WriteRows(const uint8_t* rows, int count);
    // Completes the picture, flushes and closes the file.
    Status Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Encodes a whole image as one JPEG file.
Status WriteJPEGFile(const Image& img, const std::string& path, int quality, unsigned mode);

// Writes a whole image as one binary PPM file (lossless, and read by ffmpeg).
Status WritePPMFile(const Image& img, const std::string& path, unsigned mode);
// The same row by row: row(y) gives the 3 x width bytes of row y.
Status WritePPMRows(const std::string& path, int width, int height, unsigned mode,
                    const std::function<const uint8_t*(int y)>& row);

}  // namespace mavlet::image
