// The image codec the thumbnailer and the AI code share: JPEG, PNG and HEIF
// decoding to 8-bit RGB, JPEG encoding (whole images or streamed band by band,
// so a tall sprite sheet never has to sit in memory at once), and the PPM
// copies through which ffmpeg reads what it cannot decode itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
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

// True when the first bytes of a file (12 or more) mark it as HEIF (HEIC
// photos of phones, for one), which ffmpeg cannot decode.
bool LooksLikeHEIF(std::string_view head);
// The primary picture of a HEIF file, with the file's own rotation, mirroring
// and crop applied.
Result<Image> DecodeHEIF(const std::string& bytes);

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

}  // namespace mavlet::image
