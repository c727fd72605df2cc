// The Content-Disposition of a download: an attachment whose file name
// stands in double quotes.
#pragma once

#include <string>
#include <string_view>

#include "http/response.h"

namespace mavlet::api {

// Quotes, backslashes and control characters in the name become "_", so the
// header always holds one well-formed quoted name.
inline void setAttachment(http::ResponseWriter& w, std::string_view filename) {
    std::string safe;
    safe.reserve(filename.size());
    for (char c : filename) {
        const auto u = static_cast<unsigned char>(c);
        safe.push_back(c == '"' || c == '\\' || u < 0x20 || u == 0x7F ? '_' : c);
    }
    w.headers().set("Content-Disposition", "attachment; filename=\"" + safe + "\"");
}

}  // namespace mavlet::api
