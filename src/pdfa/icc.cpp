/*
 * Reads a caller's ICC profile file after a brief header check, and looks up the built-in sRGB
 * profile among the embedded assets.
 */
#include "pdfa/icc.h"

#include "platform/embed/embedded.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mavlet::embedded {
std::span<const File> pdfa_assets();
}  // namespace mavlet::embedded

namespace mavlet::pdfa {

Result<std::string> LoadICCProfile(const std::string& path) {
    if (path.empty()) return std::string();
    auto data = platform::ReadFile(path);
    if (!data) return data.error().wrap("load ICC profile " + quoteText(path));
    if (data->size() < 128) return Error("ICC profile " + quoteText(path) + " too small (<128 bytes)");
    // At least 128 bytes are present here, so offset 36 lies inside the data; compare throws when
    // its start is past the end.
    if (data->compare(36, 4, "acsp") != 0) return Error("ICC profile " + quoteText(path) + " missing 'acsp' signature");
    return data;
}

std::string_view EmbeddedSRGB() {
    const auto* file = embedded::findFile(embedded::pdfa_assets(), "sRGB.icc");
    return file ? file->data : std::string_view();
}

}  // namespace mavlet::pdfa
