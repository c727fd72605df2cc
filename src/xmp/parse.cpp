// The tolerant reader: a plain text search for the properties this system
// writes, good enough for its own packets and for the common layout of
// foreign ones. Nothing is expanded but the predefined and numeric character
// references, so a document type or entity declaration stays plain text.
#include <optional>

#include "platform/utf8.h"
#include "xmp/internal.h"
#include "xmp/xmp.h"

namespace mavlet::xmp {
namespace {

constexpr std::string_view kItemOpen = "<rdf:li>";
constexpr std::string_view kItemOpenWithAttributes = "<rdf:li ";
constexpr std::string_view kItemPrefix = "<rdf:li";
constexpr std::string_view kItemClose = "</rdf:li>";

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The text between the exact start tag "<name>" and the first "</name>"
// after it; nullopt when either is missing.
std::optional<std::string_view> elementContent(std::string_view packet, std::string_view name) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const size_t start = packet.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    const size_t contentStart = start + open.size();
    const size_t end = packet.find(close, contentStart);
    if (end == std::string_view::npos) return std::nullopt;
    return packet.substr(contentStart, end - contentStart);
}

// A value as the record holds it: references decoded, valid UTF-8.
std::string clean(std::string_view raw) { return platform::ToValidUTF8(decodeReferences(raw)); }

std::vector<std::string> cleanAll(const std::vector<std::string>& raw) {
    std::vector<std::string> out;
    out.reserve(raw.size());
    for (const auto& item : raw) out.push_back(clean(item));
    return out;
}

std::optional<Time> parseDate(const std::string& text) { return text.empty() ? std::nullopt : ParseRFC3339(text); }

}  // namespace

std::string extractSimple(std::string_view packet, std::string_view name) {
    const auto content = elementContent(packet, name);
    return content ? std::string(trim(*content)) : std::string();
}

std::string extractAltText(std::string_view packet, std::string_view name) {
    const auto content = elementContent(packet, name);
    if (!content) return {};
    const size_t item = content->find(kItemPrefix);
    if (item == std::string_view::npos) return {};
    const size_t textStart = content->find('>', item);
    if (textStart == std::string_view::npos) return {};
    const size_t textEnd = content->find(kItemClose, textStart + 1);
    if (textEnd == std::string_view::npos) return {};
    return std::string(trim(content->substr(textStart + 1, textEnd - textStart - 1)));
}

std::vector<std::string> extractListItems(std::string_view packet, std::string_view name) {
    std::vector<std::string> items;
    const auto content = elementContent(packet, name);
    if (!content) return items;
    std::string_view rest = *content;
    // Once no plain item is left in the rest, none is left in any later rest:
    // remembering it keeps a long list of items with attributes linear.
    bool plainLeft = true;
    while (true) {
        // Items without attributes first; one with attributes only when no
        // plain item is left.
        size_t textStart;
        const size_t plain = plainLeft ? rest.find(kItemOpen) : std::string_view::npos;
        plainLeft = plain != std::string_view::npos;
        if (plainLeft) {
            textStart = plain + kItemOpen.size();
        } else {
            const size_t withAttributes = rest.find(kItemOpenWithAttributes);
            if (withAttributes == std::string_view::npos) break;
            const size_t tagEnd = rest.find('>', withAttributes);
            if (tagEnd == std::string_view::npos) break;
            textStart = tagEnd + 1;
        }
        const size_t textEnd = rest.find(kItemClose, textStart);
        if (textEnd == std::string_view::npos) break;
        const std::string_view text = trim(rest.substr(textStart, textEnd - textStart));
        if (!text.empty()) items.emplace_back(text);
        rest = rest.substr(textEnd + kItemClose.size());
    }
    return items;
}

Metadata Parse(std::string_view packet) {
    Metadata m;
    m.Subject = cleanAll(extractListItems(packet, "dc:subject"));
    m.Creator = cleanAll(extractListItems(packet, "dc:creator"));
    m.Contributor = cleanAll(extractListItems(packet, "dc:contributor"));
    m.Title = clean(extractAltText(packet, "dc:title"));
    m.Description = clean(extractAltText(packet, "dc:description"));
    m.Rights = clean(extractAltText(packet, "dc:rights"));
    m.Format = clean(extractSimple(packet, "dc:format"));
    m.Identifier = clean(extractSimple(packet, "dc:identifier"));
    m.Source = clean(extractSimple(packet, "dc:source"));
    m.Coverage = clean(extractSimple(packet, "dc:coverage"));
    m.CreatorTool = clean(extractSimple(packet, "xmp:CreatorTool"));
    m.City = clean(extractSimple(packet, "Iptc4xmpCore:Location"));
    m.Country = clean(extractSimple(packet, "Iptc4xmpCore:CountryName"));
    m.CountryCode = clean(extractSimple(packet, "Iptc4xmpCore:CountryCode"));
    m.CreateDate = parseDate(clean(extractSimple(packet, "xmp:CreateDate")));
    m.ModifyDate = parseDate(clean(extractSimple(packet, "xmp:ModifyDate")));
    const auto dates = extractListItems(packet, "dc:date");
    if (!dates.empty()) m.Date = parseDate(clean(dates.front()));
    const auto languages = extractListItems(packet, "dc:language");
    if (!languages.empty()) m.Language = clean(languages.front());
    return m;
}

}  // namespace mavlet::xmp
