// The one table of content types by file extension, for replies and for the
// media formats alike.
#pragma once

#include <string>
#include <string_view>

namespace mavlet::platform {

// Content type of an extension with its dot (any case); "" when unknown.
std::string ContentTypeForExtension(std::string_view ext);

}  // namespace mavlet::platform
