/*
 * Opens HEIF data from memory or a descriptor, finds the primary picture and, when asked, decodes
 * it to RGB rows for an Image or a PPM file. Both ways of opening end in one step that yields a
 * context and a picture handle, and both decoders go through the same size checks. Before
 * decoding, a share of a process-wide pixel budget is taken, which may block until other decodes
 * finish. The share then travels with the decoded picture and is given back on destruction, or is
 * handed on to the caller with the PPM copy.
 */
#include <libheif/heif.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "image/image.h"
#include "platform/text.h"

namespace mavlet::image {
namespace {

struct ContextFree {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
    void operator()(heif_image* i) const { heif_image_release(i); }
};

// The subcode, not the text, tells a refusal for size from other failures, so callers can test the
// error code for kPictureTooLarge.
Error heifError(const heif_error& err) {
    const std::string message = std::string("heif: ") + (err.message ? err.message : "error");
    // libheif's own limits (picture size, box sizes) name what went past them.
    if (err.subcode == heif_suberror_Security_limit_exceeded)
        return Error("picture too large: " + message, kPictureTooLarge);
    return Error(message);
}

// libheif reads the file through its descriptor as it needs the parts: the
// boxes first, a picture's coded data only when it is decoded.
struct FileReader {
    int fd = -1;
    int64_t size = 0;
    int64_t position = 0;

    static int64_t getPosition(void* self) { return static_cast<FileReader*>(self)->position; }
    // Fills all of `size` or fails. Short reads are continued, and reaching the end of the file
    // first returns 1, which libheif takes as an error. pread leaves the descriptor's own offset
    // alone; `position` takes its place.
    static int read(void* data, size_t size, void* self) {
        auto* r = static_cast<FileReader*>(self);
        auto* out = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t got = ::pread(r->fd, out, size, r->position);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return 1;
            out += got;
            size -= static_cast<size_t>(got);
            r->position += got;
        }
        return 0;
    }
    static int seek(int64_t position, void* self) {
        static_cast<FileReader*>(self)->position = position;
        return 0;
    }
    // Answers at once from the size measured at opening, without waiting for the file to grow.
    static heif_reader_grow_status waitForFileSize(int64_t target, void* self) {
        return target > static_cast<FileReader*>(self)->size ? heif_reader_grow_status_size_beyond_eof
                                                             : heif_reader_grow_status_size_reached;
    }
};

const heif_reader kFileReader = {1, FileReader::getPosition, FileReader::read, FileReader::seek,
                                 FileReader::waitForFileSize};

// An opened HEIF file and its primary picture, not decoded yet.
struct Primary {
    // On the heap because libheif keeps its address while the Primary is moved about. Members are
    // destroyed from last to first, so the handle goes before the context, and the context before
    // the reader it uses.
    std::unique_ptr<FileReader> reader;  // what libheif reads a file through; none for bytes
    std::unique_ptr<heif_context, ContextFree> ctx;
    std::unique_ptr<heif_image_handle, HandleFree> handle;

    PictureSize shown() const {
        return {heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get())};
    }
};

// Takes over `opened`, so on an error the context and reader are released on return.
Result<Primary> findPrimary(Primary opened, heif_error read) {
    if (read.code != heif_error_Ok) return heifError(read);
    heif_image_handle* raw = nullptr;
    if (heif_error err = heif_context_get_primary_image_handle(opened.ctx.get(), &raw); err.code != heif_error_Ok) {
        return heifError(err);
    }
    opened.handle.reset(raw);
    return opened;
}

// libheif works on the caller's bytes without a copy, so they must outlive the returned Primary.
Result<Primary> openBytes(const std::string& bytes) {
    Primary opened;
    opened.ctx.reset(heif_context_alloc());
    if (!opened.ctx) return Error("heif: out of memory");
    const heif_error read =
        heif_context_read_from_memory_without_copy(opened.ctx.get(), bytes.data(), bytes.size(), nullptr);
    return findPrimary(std::move(opened), read);
}

// The descriptor is borrowed: it is not closed here and must stay open until decoding is done,
// since decoding still reads from it.
Result<Primary> openFile(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Error("heif: " + errnoText(errno), errno);
    Primary opened;
    opened.reader = std::make_unique<FileReader>(FileReader{fd, static_cast<int64_t>(st.st_size), 0});
    opened.ctx.reset(heif_context_alloc());
    if (!opened.ctx) return Error("heif: out of memory");
    const heif_error read = heif_context_read_from_reader(opened.ctx.get(), &kFileReader, opened.reader.get(), nullptr);
    return findPrimary(std::move(opened), read);
}

// A decoded picture: interleaved RGB or RGBA rows, and the pixels it holds
// of the decode budget (given back after the picture is freed).
struct Decoded {
    // Has to stay the first member: destruction runs backwards, which is what frees the image
    // before its units are returned.
    PixelBudget::Share share;
    std::unique_ptr<heif_image, ImageFree> image;
    const uint8_t* plane = nullptr;
    int stride = 0, width = 0, height = 0;
    bool alpha = false;
};

// 64-bit sides keep the product from overflowing. 16384x16384 is exactly the limit and passes; one
// more row is refused.
bool tooLarge(int64_t width, int64_t height) { return width * height > kMaxHEIFPixels; }

Result<Decoded> decode(const Primary& primary) {
    const PictureSize size = primary.shown();
    if (size.width <= 0 || size.height <= 0) return Error("heif: the picture has no size");
    // Checked before Take, so an oversized picture neither waits for units nor holds them.
    if (tooLarge(size.width, size.height)) {
        return Error(strprintf("picture too large: %dx%d pixels, more than %lld million", size.width, size.height,
                               static_cast<long long>(kMaxHEIFPixels / 1000000)),
                     kPictureTooLarge);
    }
    // May block. A 4000x3000 picture takes 12,000,000 units, and the error returns below give them
    // back by destroying `out`.
    Decoded out{HEIFDecodeBudget().Take(int64_t{size.width} * size.height), nullptr};
    // The decoder applies the file's own rotation, mirroring and crop.
    out.alpha = heif_image_handle_has_alpha_channel(primary.handle.get()) != 0;
    heif_image* raw = nullptr;
    const heif_error err =
        heif_decode_image(primary.handle.get(), &raw, heif_colorspace_RGB,
                          out.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
    if (err.code != heif_error_Ok) return heifError(err);
    out.image.reset(raw);
    // The stride can be larger than the bytes of a row's pixels, because rows may be padded.
    out.plane = heif_image_get_plane_readonly(raw, heif_channel_interleaved, &out.stride);
    out.width = heif_image_get_width(raw, heif_channel_interleaved);
    out.height = heif_image_get_height(raw, heif_channel_interleaved);
    // The decoded picture is measured again rather than trusting that it matches the size the
    // handle stated.
    if (!out.plane || out.width <= 0 || out.height <= 0 || tooLarge(out.width, out.height)) {
        return Error("heif: no picture decoded");
    }
    return out;
}

// Row y as RGB: the decoder's own row, or an RGBA row composited over black into `scratch`.
const uint8_t* rgbRow(const Decoded& d, int y, std::vector<uint8_t>& scratch) {
    const uint8_t* in = d.plane + static_cast<size_t>(y) * d.stride;
    if (!d.alpha) return in;
    scratch.resize(static_cast<size_t>(d.width) * 3);
    uint8_t* out = scratch.data();
    for (int x = 0; x < d.width; ++x, in += 4, out += 3) {
        // A colour of 200 at alpha 128 becomes 200 * 128 / 255 = 100.
        for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(in[c] * in[3] / 255);
    }
    // Holds until the next call with the same scratch, so a row must be used up before another is
    // asked for.
    return scratch.data();
}

}  // namespace

// A moved-from share has no owner and gives nothing back.
PixelBudget::Share::~Share() {
    if (owner_) owner_->giveBack(units_);
}

// Tickets keep strict order. With a total of 150 and 100 in use, a request for 60 waits, and a
// later one for 10 waits behind it although it would fit; this keeps large requests from being
// passed over for ever. A thread that already holds a share should not take another, as it could
// end up waiting for itself.
PixelBudget::Share PixelBudget::Take(int64_t units) {
    std::unique_lock lock(mu_);
    const uint64_t ticket = nextTicket_++;
    changed_.wait(lock, [&] { return ticket == serving_ && (inUse_ == 0 || inUse_ + units <= total_); });
    ++serving_;
    inUse_ += units;
    changed_.notify_all();  // the next in line may fit as well
    return Share(this, units);
}

int64_t PixelBudget::InUse() const {
    std::lock_guard lock(mu_);
    return inUse_;
}

int64_t PixelBudget::Waiting() const {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(nextTicket_ - serving_);
}

void PixelBudget::giveBack(int64_t units) {
    {
        std::lock_guard lock(mu_);
        inUse_ -= units;
    }
    // Everyone is woken because only the ticket being served may go on, and notify_one could pick
    // a different waiter.
    changed_.notify_all();
}

PixelBudget& HEIFDecodeBudget() {
    static PixelBudget budget(kHEIFDecodeBudget);
    return budget;
}

bool LooksLikeHEIF(std::string_view head) {
    // The other verdicts, such as a format libheif cannot decode or too few bytes to tell, give
    // false.
    return heif_check_filetype(reinterpret_cast<const uint8_t*>(head.data()), static_cast<int>(head.size())) ==
           heif_filetype_yes_supported;
}

// Opens without decoding, so it takes no units and never waits for the budget.
Result<PictureSize> HEIFSize(int fd) {
    auto primary = openFile(fd);
    if (!primary) return primary.error();
    return primary->shown();
}

Result<Image> DecodeHEIF(const std::string& bytes) {
    auto primary = openBytes(bytes);
    if (!primary) return primary.error();
    auto decoded = decode(*primary);
    if (!decoded) return decoded.error();
    Image img(decoded->width, decoded->height);
    std::vector<uint8_t> scratch;
    const size_t rowBytes = static_cast<size_t>(img.width) * 3;
    // Copies width * 3 bytes per row, which leaves out the decoder's padding. The units are held
    // until `decoded` goes at the return.
    for (int y = 0; y < img.height; ++y) std::copy_n(rgbRow(*decoded, y, scratch), rowBytes, img.row(y));
    return img;
}

Result<PixelBudget::Share> DecodeHEIFToPPM(int fd, const std::string& path, unsigned mode) {
    auto primary = openFile(fd);
    if (!primary) return primary.error();
    auto decoded = decode(*primary);
    if (!decoded) return decoded.error();
    std::vector<uint8_t> scratch;
    Status written =
        WritePPMRows(path, decoded->width, decoded->height, mode, [&](int y) { return rgbRow(*decoded, y, scratch); });
    if (!written) return written.error();
    // Moving the share out leaves `decoded` without an owner to pay back, so the picture is freed
    // here while its units stay taken until the caller drops them.
    return std::move(decoded->share);
}

}  // namespace mavlet::image
