/*
 * Converts JPEG and PNG bytes to 8-bit RGB images, copies one image into another, and writes
 * images out as JPEG or PPM files. The decoders read the header, check the size, and then allocate
 * and fill the pixels. JPEG output goes through a writer used in the order Open, WriteRows,
 * Finish, which keeps its libjpeg state between calls; PPM output pulls its rows from a callback.
 * Library errors arrive by longjmp and are turned into Error results, so each function that calls
 * into libjpeg or reads a PNG sets its own jump point first.
 */
#include "image/image.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>

#include "db/writer.h"
#include "platform/text.h"

namespace mavlet::image {

// Both libraries report fatal errors through a callback that must not return;
// we jump back to the setjmp point of the calling function. Everything with a
// destructor in those functions is constructed before setjmp, so the jump
// never skips a destructor.
namespace {

// `pub` must stay the first member: jpegErrorExit casts the pointer to it back to the whole
// struct.
struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

extern "C" void jpegErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings (corrupt data that the decoder recovers from) are not printed.
extern "C" void jpegSilent(j_common_ptr) {}

// Must run before the jpeg struct is created, because creating it can already fail through
// error_exit.
void installJpegErrors(JpegError& err, jpeg_error_mgr*& slot) {
    slot = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpegErrorExit;
    err.pub.output_message = jpegSilent;
    err.message[0] = '\0';
}

// The sides come in as 64-bit values so the product cannot wrap for the sizes these formats allow.
// 16384x8192 is exactly 2^27 and still passes.
bool tooManyPixels(int64_t w, int64_t h) { return w <= 0 || h <= 0 || w * h > kMaxDecodePixels; }

// CMYK as libjpeg hands it over; Adobe files store the inks inverted.
void cmykRowToRGB(const uint8_t* in, uint8_t* out, int width, bool inverted) {
    for (int x = 0; x < width; ++x, in += 4, out += 3) {
        // Both branches bring the values to "255 means no ink". Inverted input of 255 with black
        // 128 gives 255 * 128 / 255 = 128; plain input of 55 with black 0 gives 200 * 255 / 255 =
        // 200.
        int k = inverted ? in[3] : 255 - in[3];
        for (int c = 0; c < 3; ++c) {
            int v = inverted ? in[c] : 255 - in[c];
            out[c] = static_cast<uint8_t>(v * k / 255);
        }
    }
}

struct PngSource {
    const std::string* data;
    // Never goes past the data's size, which keeps the subtraction in pngRead from wrapping.
    size_t pos;
};

struct PngError {
    char message[256];
};

extern "C" void pngRead(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    // png_error does not return, so the copy below runs just when all n bytes are there.
    if (n > src->data->size() - src->pos) png_error(png, "unexpected end of data");
    std::memcpy(out, src->data->data() + src->pos, n);
    src->pos += n;
}

// Copies the text, cut to the buffer, before jumping, so the decoder can put it into its Error
// afterwards.
extern "C" void pngFail(png_structp png, png_const_charp msg) {
    auto* err = static_cast<PngError*>(png_get_error_ptr(png));
    std::snprintf(err->message, sizeof err->message, "%s", msg ? msg : "unknown error");
    png_longjmp(png, 1);
}

extern "C" void pngWarn(png_structp, png_const_charp) {}

// One row of 16-bit big-endian RGBA to 8-bit RGB: each colour is multiplied by
// its alpha in 16 bits and the high byte kept, which composites over black.
void rgba16RowToRGB(const uint8_t* in, uint8_t* out, int width) {
    for (int x = 0; x < width; ++x, in += 8, out += 3) {
        uint32_t a = (uint32_t{in[6]} << 8) | in[7];
        for (int c = 0; c < 3; ++c) {
            uint32_t v = (uint32_t{in[2 * c]} << 8) | in[2 * c + 1];
            // The product of two 16-bit values still fits 32 bits. An 8-bit 200 arrives as 51400;
            // with alpha 32896 (128 * 257) it becomes 25800, whose high byte is 100. At full alpha
            // the 200 comes back unchanged.
            out[c] = static_cast<uint8_t>((v * a / 0xffff) >> 8);
        }
    }
}

}  // namespace

Result<Image> DecodeJPEG(const std::string& bytes) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    Image img;
    std::vector<uint8_t> cmykLine;
    volatile bool tooLarge = false;
    installJpegErrors(err, cinfo.err);
    // A fatal error in the libjpeg calls below resumes here with a non-zero value, and whatever
    // libjpeg allocated is released.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return Error(std::string("jpeg: ") + err.message);
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    // Just the header has been read at this point, so a refused picture costs no pixel memory.
    if (tooManyPixels(cinfo.image_width, cinfo.image_height)) {
        tooLarge = true;
    } else {
        // libjpeg turns YCCK into CMYK but neither into RGB, so these files are decoded as CMYK
        // and converted row by row here.
        bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
        cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
        jpeg_start_decompress(&cinfo);
        img = Image(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height));
        if (cmyk) cmykLine.resize(static_cast<size_t>(img.width) * 4);
        while (cinfo.output_scanline < cinfo.output_height) {
            int y = static_cast<int>(cinfo.output_scanline);
            // RGB rows are decoded straight into the image; CMYK rows need 4 bytes a pixel and go
            // through a line buffer.
            JSAMPROW row = cmyk ? cmykLine.data() : img.row(y);
            jpeg_read_scanlines(&cinfo, &row, 1);
            if (cmyk) cmykRowToRGB(cmykLine.data(), img.row(y), img.width, cinfo.saw_Adobe_marker);
        }
        jpeg_finish_decompress(&cinfo);
    }
    jpeg_destroy_decompress(&cinfo);
    if (tooLarge) return Error("jpeg: image too large");
    return img;
}

Result<Image> DecodePNG(const std::string& bytes) {
    // The length is tested first, as the signature check reads 8 bytes. It consumes nothing:
    // libpng reads the signature again from position 0.
    if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
        return Error("png: not a PNG file");
    }
    PngError err{};
    PngSource src{&bytes, 0};
    Image img;
    std::vector<uint8_t> wide;  // 16-bit RGBA rows
    std::vector<png_bytep> rows;
    volatile bool tooLarge = false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, pngFail, pngWarn);
    if (!png) return Error("png: out of memory");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return Error("png: out of memory");
    }
    // From here on both structs exist, and an error in any later libpng call comes back to this
    // point to free them.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return Error(std::string("png: ") + err.message);
    }
    png_set_read_fn(png, &src, pngRead);
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info);
    png_uint_32 h = png_get_image_height(png, info);
    if (tooManyPixels(w, h)) {
        tooLarge = true;
    } else {
        // Every colour type becomes 16-bit RGBA; 8-bit samples widen by byte
        // replication (v * 257), so no precision is gained or lost.
        png_byte colorType = png_get_color_type(png, info);
        // Transparency can also come from a tRNS chunk, which the expansion below turns into a
        // real alpha channel.
        bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
        png_set_expand(png);
        png_set_gray_to_rgb(png);
        png_set_expand_16(png);
        // Opaque pictures get a full alpha added, so that a pixel is 8 bytes in all cases, as
        // rgba16RowToRGB expects.
        if (!alpha) png_set_add_alpha(png, 0xffff, PNG_FILLER_AFTER);
        // Has to come before png_read_update_info, which settles the row layout. The result is 1
        // for a picture that is not interlaced.
        int passes = png_set_interlace_handling(png);
        png_read_update_info(png, info);
        size_t rowBytes = static_cast<size_t>(w) * 8;
        img = Image(static_cast<int>(w), static_cast<int>(h));
        if (passes == 1) {
            wide.resize(rowBytes);
            for (png_uint_32 y = 0; y < h; ++y) {
                png_read_row(png, wide.data(), nullptr);
                rgba16RowToRGB(wide.data(), img.row(static_cast<int>(y)), img.width);
            }
        } else {
            // Each pass of an interlaced picture adds pixels across the whole area, so all rows
            // must be kept until the last pass: 8 bytes a pixel, besides the 3 of the result.
            wide.resize(rowBytes * h);
            rows.resize(h);
            for (png_uint_32 y = 0; y < h; ++y) rows[y] = wide.data() + rowBytes * y;
            png_read_image(png, rows.data());
            for (png_uint_32 y = 0; y < h; ++y) rgba16RowToRGB(rows[y], img.row(static_cast<int>(y)), img.width);
        }
        // Reads the chunks after the pixels too, so a file cut short there is reported as an
        // error.
        png_read_end(png, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (tooLarge) return Error("png: image too large");
    return img;
}

void DrawInto(Image& dst, const Image& src, int x, int y, int w, int h) {
    int rows = std::min(h, src.height);
    int cols = std::min(w, src.width);
    // x0 and x1 bound the source columns that land inside dst. For x = -10, w = 50, a source 40
    // wide and dst 100 wide they are 10 and 40, so 30 pixels go to dst column 0. Returning on an
    // empty range keeps a negative width from becoming a huge memcpy size.
    int x0 = std::max(0, -x);
    int x1 = std::min(cols, dst.width - x);
    if (x1 <= x0) return;
    for (int r = std::max(0, -y); r < rows && y + r < dst.height; ++r) {
        // The two regions must not overlap in memory, as memcpy requires.
        std::memcpy(dst.row(y + r) + static_cast<size_t>(x + x0) * 3, src.row(r) + static_cast<size_t>(x0) * 3,
                    static_cast<size_t>(x1 - x0) * 3);
    }
}

namespace {

// Creates (or truncates) path with the given mode for writing.
Result<FILE*> createFile(const std::string& path, unsigned mode) {
    // The mode applies when the file is newly created, less the umask; an existing file keeps its
    // permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Error(strprintf("create %s: %s", path.c_str(), errnoText(errno).c_str()), errno);
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        // Saved first, since close may change errno. On success the caller owns the FILE and has
        // to close it.
        int e = errno;
        ::close(fd);
        return Error(strprintf("create %s: %s", path.c_str(), errnoText(e).c_str()), e);
    }
    return file;
}

}  // namespace

// Lives on the heap and stays put, because cinfo points at the error manager stored beside it.
struct JPEGFileWriter::State {
    jpeg_compress_struct cinfo;
    JpegError err;
    FILE* file = nullptr;
    bool created = false;  // cinfo initialised
    bool started = false;  // jpeg_start_compress done
    bool failed = false;
    std::string path;
    int width = 0;
};

JPEGFileWriter::JPEGFileWriter() : state_(std::make_unique<State>()) {}

// Covers a writer given up before Finish: the library state and the open file are released, but
// the file is not removed. Finish clears `file`, so it is not closed twice.
JPEGFileWriter::~JPEGFileWriter() {
    if (state_->created) jpeg_destroy_compress(&state_->cinfo);
    if (state_->file) std::fclose(state_->file);
}

Status JPEGFileWriter::Open(const std::string& path, int width, int height, int quality, unsigned mode) {
    State& s = *state_;
    if (width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
        return Error(strprintf("jpeg: cannot encode a %dx%d picture", width, height));
    }
    auto file = createFile(path, mode);
    if (!file) return file.error();
    s.file = *file;
    s.path = path;
    s.width = width;
    installJpegErrors(s.err, s.cinfo.err);
    // A jump buffer is valid only while the function that called setjmp is still running, so Open,
    // WriteRows and Finish each set it anew.
    if (setjmp(s.err.jump)) {
        s.failed = true;
        return Error(std::string("jpeg: ") + s.err.message);
    }
    jpeg_create_compress(&s.cinfo);
    s.created = true;
    jpeg_stdio_dest(&s.cinfo, s.file);
    s.cinfo.image_width = static_cast<JDIMENSION>(width);
    s.cinfo.image_height = static_cast<JDIMENSION>(height);
    s.cinfo.input_components = 3;
    s.cinfo.in_color_space = JCS_RGB;
    // Needs in_color_space to be set already, as the defaults are chosen from it.
    jpeg_set_defaults(&s.cinfo);
    // Out-of-range qualities are pulled in: 0 becomes 1 and 150 becomes 100.
    jpeg_set_quality(&s.cinfo, std::clamp(quality, 1, 100), TRUE);
    jpeg_start_compress(&s.cinfo, TRUE);
    s.started = true;
    return OkStatus();
}

Status JPEGFileWriter::WriteRows(const uint8_t* rows, int count) {
    State& s = *state_;
    // After a libjpeg error the writer stays failed, so later calls are refused rather than
    // continuing a broken stream.
    if (!s.started || s.failed) return Error("jpeg: writer not ready");
    if (setjmp(s.err.jump)) {
        s.failed = true;
        return Error(std::string("jpeg: ") + s.err.message);
    }
    for (int i = 0; i < count; ++i) {
        // Rows are packed without padding, width * 3 bytes apart. The cast serves libjpeg's
        // non-const signature; the encoder just reads them.
        JSAMPROW row = const_cast<JSAMPROW>(rows + static_cast<size_t>(i) * s.width * 3);
        jpeg_write_scanlines(&s.cinfo, &row, 1);
    }
    return OkStatus();
}

Status JPEGFileWriter::Finish() {
    State& s = *state_;
    if (!s.started || s.failed) return Error("jpeg: writer not ready");
    if (setjmp(s.err.jump)) {
        s.failed = true;
        return Error(std::string("jpeg: ") + s.err.message);
    }
    // libjpeg raises an error here if fewer rows were written than the height given to Open.
    jpeg_finish_compress(&s.cinfo);
    // Makes a second Finish, or more rows, return "writer not ready".
    s.started = false;
    // fflush hands the buffer to the system and fsync waits for the disk, so a late write error is
    // still reported.
    bool flushed = std::fflush(s.file) == 0 && ::fsync(::fileno(s.file)) == 0;
    // Keeps the flush's errno from being overwritten by fclose. The file is closed either way, and
    // the first failure is the one reported.
    int e = errno;
    bool closed = std::fclose(s.file) == 0;
    if (!closed && flushed) e = errno;
    s.file = nullptr;
    if (!flushed || !closed) return Error(strprintf("write %s: %s", s.path.c_str(), errnoText(e).c_str()), e);
    return OkStatus();
}

Status WriteJPEGFile(const Image& img, const std::string& path, int quality, unsigned mode) {
    JPEGFileWriter w;
    // On an early return the writer's destructor releases the file and the encoder.
    if (Status st = w.Open(path, img.width, img.height, quality, mode); !st) return st;
    if (Status st = w.WriteRows(img.rgb.data(), img.height); !st) return st;
    return w.Finish();
}

Status WritePPMFile(const Image& img, const std::string& path, unsigned mode) {
    return WritePPMRows(path, img.width, img.height, mode, [&img](int y) { return img.row(y); });
}

Status WritePPMRows(const std::string& path, int width, int height, unsigned mode,
                    const std::function<const uint8_t*(int y)>& row) {
    auto file = createFile(path, mode);
    if (!file) return file.error();
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    bool ok = std::fprintf(*file, "P6\n%d %d\n255\n", width, height) > 0;
    // Asks for rows once each, from top to bottom, and writes one before asking for the next, so
    // the callback may reuse a single buffer. The first failure stops the loop.
    for (int y = 0; ok && y < height; ++y) ok = std::fwrite(row(y), 1, rowBytes, *file) == rowBytes;
    int e = errno;
    // Buffered bytes may reach the file only now, so a failing fclose counts as a write error,
    // unless an earlier one is already held in `e`.
    if (std::fclose(*file) != 0 && ok) {
        ok = false;
        e = errno;
    }
    // A failure that left errno at 0 is reported as EIO, so the error does not carry code 0.
    if (!ok) return Error(strprintf("write %s: %s", path.c_str(), errnoText(e ? e : EIO).c_str()), e ? e : EIO);
    return OkStatus();
}

}  // namespace mavlet::image
