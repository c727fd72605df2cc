// XMP packets: a media item's descriptive metadata rendered byte for byte in
// one fixed layout (Marshal), written safely beside the media file (Write,
// SidecarPath) and into a sidecar that exists without losing what other
// programs wrote there (Merge), and read back from our own or foreign
// sidecars by a tolerant text search (Read, Parse). No database, no network,
// no XML library.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/held_file.h"
#include "platform/result.h"

namespace mavlet::xmp {

// A point in time; microseconds keep every four-digit year in range (written
// with whole seconds anyway).
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// Fields in the order of the packet's properties. A text may be empty, a list
// empty, a time unset: such fields are not written.
struct Metadata {
    std::string Title;                     // dc:title
    std::vector<std::string> Creator;      // dc:creator
    std::string Description;               // dc:description
    std::vector<std::string> Subject;      // dc:subject
    std::string Publisher;                 // dc:publisher
    std::vector<std::string> Contributor;  // dc:contributor
    std::optional<Time> Date;              // dc:date
    std::string Type;                      // dc:type
    std::string Format;                    // dc:format
    std::string Identifier;                // dc:identifier
    std::string Source;                    // dc:source
    std::string Language;                  // dc:language
    std::string Rights;                    // dc:rights
    std::string Coverage;                  // dc:coverage
    std::string CreatorTool;               // xmp:CreatorTool
    std::optional<Time> CreateDate;        // xmp:CreateDate
    std::optional<Time> ModifyDate;        // xmp:ModifyDate
    std::optional<Time> MetadataDate;      // xmp:MetadataDate
    std::string City;                      // Iptc4xmpCore:Location
    std::string Country;                   // Iptc4xmpCore:CountryName
    std::string CountryCode;               // Iptc4xmpCore:CountryCode

    bool operator==(const Metadata&) const = default;
};

// The line before which a writer that embeds the packet adds its own
// properties.
inline constexpr std::string_view kDescriptionEndLine = "  </rdf:Description>";

// Sidecars larger than this are refused by Read.
inline constexpr size_t kMaxSidecarBytes = 16u << 20;

// The packet as UTF-8 bytes, LF line ends, no padding. Never fails.
std::string Marshal(const Metadata& meta);

// The packet written over an existing sidecar's text. The properties this
// record writes replace theirs wherever they stand (as elements or as
// attributes, whatever prefix their namespace has there); in the description
// an earlier Marshal wrote, every property of the packet's table is replaced,
// so a field emptied since is gone. Every other property and element, and
// all the rest of the text, stay byte for byte; a description left without
// properties goes. The packet's description takes the place of that earlier
// one, else it is added last in rdf:RDF. Text of blanks only gives Marshal's
// packet. Fails with EBADMSG when the text is not XML this reader can follow
// (a document type declaration, tags that do not match) or holds no rdf:RDF.
Result<std::string> Merge(std::string_view existing, const Metadata& meta);

// Writes the packet to `sidecarPath`, creating its folder when missing,
// through a temporary file in that folder that is renamed over the target.
// A sidecar already there is merged with (Merge), never replaced whole. On
// failure the previous sidecar is untouched and no temporary is left.
Status Write(const std::string& sidecarPath, const Metadata& meta);

// The media path without its extension (the part from the last "." after
// the last "/" or "\"), plus ".xmp".
std::string SidecarPath(const std::string& mediaPath);

// Writes the packet to a sidecar held open by its folder (it may not exist
// yet; one that does is merged with, read through its descriptor), through a
// temporary file there that replaces it only while its name still holds the
// file that was opened (ESTALE otherwise; EEXIST when a sidecar that did not
// exist appeared meanwhile). On failure the sidecar is untouched and no
// temporary is left.
Status Write(const platform::HeldFile& sidecar, const Metadata& meta);

// Reads a sidecar and parses it; fails when the file cannot be read or is
// larger than kMaxSidecarBytes.
Result<Metadata> Read(const std::string& sidecarPath);
// The same for a sidecar held open (a missing one fails as ENOENT).
Result<Metadata> Read(const platform::HeldFile& sidecar);

// Reads what it can find; text without a packet gives an empty record. Every
// value comes back trimmed, with character references decoded and as valid
// UTF-8. Publisher, Type and MetadataDate are never read. Never fails.
Metadata Parse(std::string_view packet);

// XML character data: & < > " ' tab LF CR as references; bytes that start no
// valid UTF-8 sequence and characters outside the XML range as U+FFFD. Also
// for writers that embed the packet and add their own properties.
std::string escape(std::string_view text);

// RFC 3339 with an optional fraction of a second and "Z" or a signed
// hours:minutes offset; nullopt for any other text.
std::optional<Time> ParseRFC3339(std::string_view text);
// RFC 3339 in UTC with whole seconds and "Z" (2024-03-05T14:30:00Z).
std::string FormatUTC(Time t);

}  // namespace mavlet::xmp
