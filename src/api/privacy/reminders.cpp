/*
 * Reports how overdue a fixed set of recurring tasks is and records when one has been done. Each
 * task's last acknowledgement is a time stored as a setting: AckReminder writes it, and
 * ListReminders parses it back with ParseRFC3339 and compares it with the clock. Nothing is
 * scheduled; the due state is worked out on each request.
 */
#include "api/privacy/reminders.h"

#include <ctime>

#include "api/core/reply.h"
#include "db/settings.h"
#include "audit/audit.h"
#include "platform/text.h"
#include "platform/utc_text.h"

namespace mavlet::api {
namespace {

struct ReminderDef {
    const char* key;
    const char* label;
    int64_t intervalDays;
};

// The key is both the setting's name and what a client sends to acknowledge. Changing one cuts the
// reminder off from its stored time, and it then shows as never acknowledged.
constexpr ReminderDef kReminderDefs[] = {
    {"reminder.last.key_rotation", "Schluessel-Rotation (alle 90 Tage)", 90},
    {"reminder.last.backup_verify", "Backup-Verify (woechentlich)", 7},
    {"reminder.last.consent_renewal", "Consent-Renewal ER-007 (jaehrlich)", 365},
};

// Reads exactly n ASCII digits, with no sign or blank allowed. On false, out may hold a partial
// number and must not be used.
bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// The month is checked before it indexes the table. Century years are leap only when divisible by
// 400: 29 February passes for 2000 but not for 1900.
bool validDate(int year, int month, int day) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace

std::optional<ParsedTime> ParseRFC3339(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The shortest accepted form is 19 characters of date and time plus "Z". Testing the size
    // first keeps the fixed indexes up to 19 inside the text.
    if (s.size() < 20 || !digitsAt(s, 0, 4, year) || s[4] != '-' || !digitsAt(s, 5, 2, month) || s[7] != '-' ||
        !digitsAt(s, 8, 2, day) || s[10] != 'T' || !digitsAt(s, 11, 2, hour) || s[13] != ':' ||
        !digitsAt(s, 14, 2, minute) || s[16] != ':' || !digitsAt(s, 17, 2, second)) {
        return std::nullopt;
    }
    if (!validDate(year, month, day) || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    size_t pos = 19;
    // Fractions are skipped, not rounded, so 10:00:00.9Z counts as 10:00:00. A point without
    // digits is rejected.
    if (s[pos] == '.') {
        size_t digits = 0;
        while (pos + 1 + digits < s.size() && s[pos + 1 + digits] >= '0' && s[pos + 1 + digits] <= '9') ++digits;
        if (digits == 0) return std::nullopt;
        pos += 1 + digits;
    }
    int offsetMinutes = 0;
    std::string zone;
    if (pos < s.size() && s[pos] == 'Z') {
        if (pos + 1 != s.size()) return std::nullopt;
        zone = "Z";
    } else {
        int oh, om;
        // The size test must come first: after a fraction, pos may already be at the end of the
        // text, and it keeps the later indexes in range.
        if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !digitsAt(s, pos + 1, 2, oh) ||
            s[pos + 3] != ':' || !digitsAt(s, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offsetMinutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        zone = offsetMinutes == 0 ? "Z" : std::string(s.substr(pos, 6));
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    ParsedTime out;
    // timegm takes the fields as UTC whatever the machine's zone, so the offset is subtracted
    // afterwards: 2024-03-01T01:30:00+02:00 becomes 23:30 UTC on 29 February.
    out.unixSeconds = static_cast<int64_t>(timegm(&tm)) - offsetMinutes * 60;
    out.rewritten = std::string(s.substr(0, 19)) + zone;
    return out;
}

void ListReminders(Handler& h, http::Request&, http::ResponseWriter& w) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    ordered_json list = ordered_json::array();
    for (const auto& def : kReminderDefs) {
        ordered_json item;
        item["key"] = def.key;
        item["label"] = def.label;
        item["interval_days"] = def.intervalDays;
        // These starting values stand when the setting is empty or does not parse: overdue by one
        // full interval, and no last_run in the item.
        int64_t overdueDays = def.intervalDays;
        std::string severity = "critical";  // never acknowledged
        if (auto last = ParseRFC3339(h.getSettingValue(def.key))) {
            item["last_run"] = last->rewritten;
            // Whole days elapsed, truncated toward zero like the hours they come from.
            const int64_t elapsedDays = (now - last->unixSeconds) / 86400;
            const int64_t overdue = elapsedDays - def.intervalDays;
            overdueDays = overdue > 0 ? overdue : 0;
            // With 7 days, 7 / 2 is 3: up to 7 elapsed days give "info", 8 to 10 "warning", 11 or
            // more "critical". A last run in the future also ends as "info" with 0 overdue days.
            severity = overdue <= 0 ? "info" : overdue > def.intervalDays / 2 ? "critical" : "warning";
        }
        item["overdue_days"] = overdueDays;
        item["severity"] = severity;
        list.push_back(std::move(item));
    }
    writeJSON(w, list);
}

void AckReminder(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string key;
    if (!decodeJSON(
            req, w, [&](JSONFields& f) { f.get("key", key); }, "key required"))
        return;
    if (key.empty()) return w.error(400, "key required");
    bool known = false;
    // The key names the setting written below, so only keys from the table pass; any other would
    // create or overwrite an unrelated setting.
    for (const auto& def : kReminderDefs) known = known || key == def.key;
    if (!known) return w.error(400, "unknown reminder key");
    // Taken once, so the stored time and the last_run in the reply are the same.
    const std::string now = platform::UTCText(std::time(nullptr));
    // The acknowledgement and its audit row together or not at all.
    Status st = h.writer.WriteTx([&](db::Connection& conn) -> Status {
        if (Status written = writeSetting(conn, key, now); !written) return written;
        return audit::InsertUnchained(conn, "reminder_ack", "reminder", std::nullopt, key);
    });
    if (!st) return internalError(w, "AckReminder", st.error());
    writeJSON(w, {{"status", "ok"}, {"key", key}, {"last_run", now}});
}

}  // namespace mavlet::api
