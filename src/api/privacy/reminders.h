// Review reminders: three recurring review tasks with their due state, and
// the acknowledgement that restarts a task's interval.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// Seconds since the epoch of an RFC 3339 time ("Z", "+hh:mm" or "-hh:mm",
// optional fractions of a second), with the time written again with whole
// seconds and its own offset ("Z" for a zero offset).
struct ParsedTime {
    int64_t unixSeconds = 0;
    std::string rewritten;
};
std::optional<ParsedTime> ParseRFC3339(std::string_view text);

// GET /api/reminders: the three reminders in their fixed order.
void ListReminders(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/reminders/ack {"key": ...}
void AckReminder(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
