#include <libheif/heif.h>

#include <memory>

#include "image/image.h"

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

Error heifError(const heif_error& err) { return Error(std::string("heif: ") + (err.message ? err.message : "error")); }

// Interleaved RGB or RGBA rows into `img`; RGBA is composited over black.
void copyRows(const uint8_t* plane, int stride, bool alpha, Image& img) {
    for (int y = 0; y < img.height; ++y) {
        const uint8_t* in = plane + static_cast<size_t>(y) * stride;
        uint8_t* out = img.row(y);
        for (int x = 0; x < img.width; ++x, in += alpha ? 4 : 3, out += 3) {
            for (int c = 0; c < 3; ++c) out[c] = alpha ? static_cast<uint8_t>(in[c] * in[3] / 255) : in[c];
        }
    }
}

}  // namespace

bool LooksLikeHEIF(std::string_view head) {
    return heif_check_filetype(reinterpret_cast<const uint8_t*>(head.data()), static_cast<int>(head.size())) ==
           heif_filetype_yes_supported;
}

Result<Image> DecodeHEIF(const std::string& bytes) {
    std::unique_ptr<heif_context, ContextFree> ctx(heif_context_alloc());
    if (!ctx) return Error("heif: out of memory");
    heif_error err = heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr);
    if (err.code != heif_error_Ok) return heifError(err);
    heif_image_handle* rawHandle = nullptr;
    err = heif_context_get_primary_image_handle(ctx.get(), &rawHandle);
    if (err.code != heif_error_Ok) return heifError(err);
    std::unique_ptr<heif_image_handle, HandleFree> handle(rawHandle);
    const int64_t w = heif_image_handle_get_width(handle.get()), h = heif_image_handle_get_height(handle.get());
    if (w <= 0 || h <= 0 || w * h > kMaxDecodePixels) return Error("heif: image too large");

    // The decoder applies the file's own rotation, mirroring and crop.
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
    heif_image* rawImage = nullptr;
    err = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                            alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
    if (err.code != heif_error_Ok) return heifError(err);
    std::unique_ptr<heif_image, ImageFree> decoded(rawImage);
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
    if (!plane || width <= 0 || height <= 0 || int64_t{width} * height > kMaxDecodePixels) {
        return Error("heif: no picture decoded");
    }
    Image img(width, height);
    copyRows(plane, stride, alpha, img);
    return img;
}

}  // namespace mavlet::image
