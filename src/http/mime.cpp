#include "http/mime.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace mavlet::http {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 50> kTypes = {{
    {".avif", "image/avif"},
    {".avi", "video/x-msvideo"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".heic", "image/heic"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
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
}};

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

bool looksLikeText(std::string_view head) {
    return std::none_of(head.begin(), head.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b;
    });
}

}  // namespace

std::string contentTypeForName(std::string_view name) {
    size_t slash = name.find_last_of('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : kTypes) {
        if (e == ext) return std::string(type);
    }
    return {};
}

std::string sniffContentType(std::string_view head) {
    if (startsWith(head, "\xFF\xD8\xFF")) return "image/jpeg";
    if (startsWith(head, "\x89PNG\r\n\x1A\n")) return "image/png";
    if (startsWith(head, "GIF87a") || startsWith(head, "GIF89a")) return "image/gif";
    if (startsWith(head, "RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
    if (startsWith(head, "%PDF-")) return "application/pdf";
    if (head.size() >= 8 && head.substr(4, 4) == "ftyp") return "video/mp4";
    if (startsWith(head, "\x1A\x45\xDF\xA3")) return "video/webm";
    std::string_view trimmed = head;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    if (startsWithNoCase(trimmed, "<!doctype html") || startsWithNoCase(trimmed, "<html")) {
        return "text/html; charset=utf-8";
    }
    return looksLikeText(head) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

}  // namespace mavlet::http
