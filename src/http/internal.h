// Helpers shared by the sources of the http component only.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace mavlet::http::detail {

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::time_t t);
// Accepts the three date forms of HTTP/1.1 (IMF-fixdate, RFC 850, asctime).
std::optional<std::time_t> parseHttpDate(std::string_view text);

// Text for HTML content and attribute values: & < > " ' as entities.
std::string htmlEscape(std::string_view s);

// Standard reason phrase of a status code ("" when unknown).
std::string_view reasonPhrase(int status);

// Duration in the notation "1.5ms", "250µs", "2m3.5s".
std::string formatDuration(int64_t nanoseconds);

}  // namespace mavlet::http::detail
