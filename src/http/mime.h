// Content types by file extension.
#pragma once

#include <string>
#include <string_view>

namespace mavlet::http {

// Content type for a file name by its extension (case-insensitive), "" when
// the extension is unknown.
std::string contentTypeForName(std::string_view name);

// Content type guessed from the first bytes of a body: a few well-known
// signatures, else "text/plain; charset=utf-8" for text and
// "application/octet-stream" for anything else.
std::string sniffContentType(std::string_view head);

}  // namespace mavlet::http
