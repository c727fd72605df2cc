/*
 * Maps a file extension to its content type by binary search in a constant table. The extension is
 * lower-cased first, because the table holds lower-case keys. A new entry must go in at its sorted
 * place and the array size must grow with it, or the search can miss entries.
 */
#include "platform/mime.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace mavlet::platform {
namespace {

// Sorted by extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 60> kTypes = {{
    {".3gp", "video/3gpp"},
    {".aac", "audio/aac"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".flac", "audio/flac"},
    {".flv", "video/x-flv"},
    {".gif", "image/gif"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".j2k", "image/jp2"},
    {".jp2", "image/jp2"},
    {".jpeg", "image/jpeg"},
    {".jpf", "image/jpx"},
    {".jpg", "image/jpeg"},
    {".jpx", "image/jpx"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m3u8", "application/vnd.apple.mpegurl"},
    {".m4a", "audio/mp4"},
    {".m4v", "video/x-m4v"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".srt", "application/x-subrip"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ts", "video/mp2t"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".wmv", "video/x-ms-wmv"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".xmp", "application/rdf+xml"},
    {".zip", "application/zip"},
}};

}  // namespace

std::string ContentTypeForExtension(std::string_view ext) {
    std::string lower(ext);
    // tolower is undefined for negative values, which a plain char above 0x7F can be, hence the
    // cast to unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Finds the first entry not less than the extension: ".JPG" becomes ".jpg" and lands on
    // image/jpeg.
    auto it = std::lower_bound(kTypes.begin(), kTypes.end(), lower,
                               [](const auto& entry, const std::string& e) { return entry.first < e; });
    // The entry found may be another extension: ".mp5" lands on ".mpeg", so the keys are compared
    // again and the result is empty. An extension without its dot, such as "jpg", sorts after the
    // whole table and is empty too.
    return it != kTypes.end() && it->first == lower ? std::string(it->second) : std::string();
}

}  // namespace mavlet::platform
