// Strict readers for the date texts stored in media.date_created: the capture
// dates of the smart tags (calendar fields as written) and the points in time
// of the burst detection.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace mavlet::scanner {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

struct CalendarTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Reads "YYYY-MM-DDTHH:MM:SSZ", "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD" and
// returns the fields as written, without any time-zone conversion.
std::optional<CalendarTime> parseCaptureDate(std::string_view text);

// 0 for Sunday up to 6 for Saturday (proleptic Gregorian calendar).
int weekdayOf(const CalendarTime& t);

// Reads, in this order, RFC 3339 with fraction and zone, RFC 3339 with zone,
// "YYYY-MM-DDTHH:MM:SSZ", "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DD", "YYYY-MM" and
// "YYYY"; forms without a zone count as UTC. Empty text does not read.
std::optional<TimePoint> parseISO8601(std::string_view text);

}  // namespace mavlet::scanner
