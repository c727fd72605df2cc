/*
 * Finds a content type in two independent ways: from the extension of a name, looked up in the
 * platform component, or from the first bytes of the content. The sniffer tests binary signatures
 * first, then HTML openings behind leading white space. What is left is reported as plain text or
 * as an octet stream.
 */
#include "http/mime.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "platform/mime.h"

namespace mavlet::http {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Lowers s only, so prefix has to be given in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

bool looksLikeText(std::string_view head) {
    return std::none_of(head.begin(), head.end(), [](char ch) {
        // Unsigned, so that UTF-8 bytes above 0x7F do not turn negative and count as control
        // characters.
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b;
    });
}

}  // namespace

std::string contentTypeForName(std::string_view name) {
    size_t slash = name.find_last_of('/');
    // The directory goes first, so the dot in "v1.2/readme" is not taken for an extension. Of
    // "a.tar.gz" only ".gz" is looked up.
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return {};
    return platform::ContentTypeForExtension(name.substr(dot));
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
    // An empty head holds no control character and is therefore reported as text.
    return looksLikeText(head) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

}  // namespace mavlet::http
