// XMP sidecars of media items: write one item's sidecar, take one sidecar
// back into the library, take back the sidecars of every live item.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"
#include "xmp/xmp.h"

namespace mavlet::api {

// POST /api/media/{id}/xmp-sidecar: writes the item's metadata beside its file.
void WriteXMPSidecar(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/{id}/xmp-import: title and description when still empty,
// the language, and the subjects and contributors as tags and persons.
void ReadXMPSidecar(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/batch-xmp-import: titles, subjects and contributors of
// every live item's sidecar, inside the request.
void BatchImportXMP(Handler& h, http::Request& req, http::ResponseWriter& w);

// A stored time text: RFC 3339 (fraction allowed), "YYYY-MM-DDTHH:MM:SSZ",
// "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD" (midnight); forms without a zone are
// UTC. nullopt when none of them reads the text.
std::optional<xmp::Time> parseAnyTime(std::string_view text);

// A capture date as the import stores it: local wall-clock time marked "Z"
// (or unmarked). A time of day without an explicit offset is therefore read
// as local time; explicit offsets hold; a bare date is midnight UTC.
std::optional<xmp::Time> parseCaptureTime(std::string_view text);

// The MIME type named in dc:format, by the end of the lower-cased path.
std::string mimeType(std::string_view path);

}  // namespace mavlet::api
