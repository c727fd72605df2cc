/*
 * Hashes stored media files again and sorts each row into matched, missing, mismatched or
 * unreadable. New builds a Checker and loads the last stored report; ScheduleFromConfig starts a
 * background loop that calls Check, which may also be called directly. Check reads its rows first,
 * compares file by file, writes audit rows when a file's state changes, then publishes the report
 * in memory and stores it as JSON for the next start. One mutex guards the last report and the
 * running flag and is not held while files are read. The schedule needs a Checker owned by a
 * shared_ptr.
 */
#include "fixity/fixity.h"

#include <cerrno>
#include <condition_variable>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "applog/applog.h"
#include "audit/audit.h"
#include "db/settings.h"
#include "db/writer.h"
#include "platform/hash.h"
#include "platform/text.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"

namespace mavlet::fixity {
namespace {

using nlohmann::ordered_json;

// ParseTime turns exactly this moment back into nullopt, so an unset time survives being stored
// and loaded.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";
constexpr const char* kReportKey = "fixityLastReport";

std::string formatTime(const std::optional<Clock::time_point>& t) {
    return t ? taskprogress::formatTimestamp(*t) : kZeroTime;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // The year is counted from March, so January and February belong to the year before and the
    // leap day comes last. For 1970-01-01 this gives year 1969, era 4, year of era 369 and day of
    // year 306, thus 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool readDigits(std::string_view text, size_t pos, size_t count, int64_t& out) {
    // Checking the length here lets ParseTime ask for digits near the end of the text without
    // reading past it. Signs and blanks are refused, as only 0 to 9 pass.
    if (pos + count > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

struct Row {
    int64_t id;
    std::string path;
    std::string hash;
};

// A row never verified sorts as '0', ahead of any timestamp that begins with a later year digit,
// and the id settles ties. A limit of 0 or less is passed as -1, which lifts the cap.
Result<std::vector<Row>> selectRows(db::Database& database, int64_t limit) {
    std::vector<Row> rows;
    // The whole selection is read before any file is touched, so no read
    // stays open during the long hashing.
    Status st = database.Query(
        "SELECT id, path, file_hash FROM media "
        "WHERE deleted_at IS NULL AND file_hash IS NOT NULL AND file_hash != '' "
        "ORDER BY COALESCE(last_fixity_check, '0') ASC, id ASC LIMIT ?",
        [&](const db::Row& r) {
            if (r.isNull(0) || r.isNull(1)) return;
            rows.push_back({r.int64(0), r.text(1), r.text(2)});
        },
        limit > 0 ? limit : int64_t{-1});
    if (!st) return Error("query media: " + st.error().message, st.error().code);
    return rows;
}

// Media ids whose latest fail-or-recovered audit row is a failure.
std::set<int64_t> knownFailures(db::Database& database) {
    // With a failure in row 10 and a recovery in row 12, the newest is 12 and the file is not
    // listed; a new failure in row 15 lists it again. If the query fails, the set is emptied and
    // the check goes on as if no failure were known.
    std::set<int64_t> ids;
    Status st = database.Query(
        "SELECT object_id FROM audit_log WHERE action = 'fixity_fail' AND object_id IS NOT NULL AND id IN ("
        "SELECT MAX(id) FROM audit_log WHERE action IN ('fixity_fail', 'fixity_recovered') GROUP BY object_id)",
        [&](const db::Row& r) { ids.insert(r.int64(0)); });
    if (!st) ids.clear();
    return ids;
}

Status audit(db::Database& database, const char* action, std::optional<int64_t> mediaID, const std::string& details) {
    return audit::InsertUnchained(database, action, "media", mediaID, details);
}

// A record the run could not store goes into the report's errors: the
// findings stand, the report says what was not kept.
void keep(Report& report, std::optional<int64_t> mediaID, const char* what, const Status& stored) {
    if (stored) return;
    const std::string where = mediaID ? strprintf("media %lld", static_cast<long long>(*mediaID)) : "run";
    report.Errors.push_back(strprintf("%s: %s not stored: %s", where.c_str(), what, stored.error().message.c_str()));
}

// ENOTDIR means that a parent in the path is not a folder, so the file cannot exist there either.
// Other causes, such as a denied access, do not count as missing.
bool missingCode(int code) { return code == ENOENT || code == ENOTDIR; }

bool fileMissing(const std::string& path) {
    struct stat st;
    // Any other stat error returns false, so Check goes on to read the file and reports the cause
    // of that failure. errno is read right after stat, before another call can change it.
    return ::stat(path.c_str(), &st) != 0 && missingCode(errno);
}

std::string nowForColumn() {
    // selectRows sorts this column as text, so the time is cut to whole seconds to keep fractions
    // of varying length out of it.
    return taskprogress::formatTimestamp(std::chrono::floor<std::chrono::seconds>(Clock::now()));
}

}  // namespace

ordered_json ToJSON(const Report& report) {
    ordered_json j;
    j["started_at"] = formatTime(report.StartedAt);
    j["ended_at"] = formatTime(report.EndedAt);
    j["checked"] = report.Checked;
    j["ok"] = report.OK;
    j["missing"] = report.Missing;
    j["mismatch"] = report.Mismatch;
    j["skipped"] = report.Skipped;
    if (!report.Errors.empty()) j["errors"] = report.Errors;
    return j;
}

Result<std::optional<Clock::time_point>> ParseTime(std::string_view text) {
    const Error bad("invalid time " + quoteText(text));
    int64_t year, month, day, hour, minute, second;
    // Twenty characters are the shortest form: 19 for date and time and one for "Z". This check
    // comes first, so the fixed positions below, and position 19 after it, can be read.
    if (text.size() < 20 || !readDigits(text, 0, 4, year) || text[4] != '-' || !readDigits(text, 5, 2, month) ||
        text[7] != '-' || !readDigits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
        !readDigits(text, 11, 2, hour) || text[13] != ':' || !readDigits(text, 14, 2, minute) || text[16] != ':' ||
        !readDigits(text, 17, 2, second)) {
        return bad;
    }
    // Second 60 is allowed for a leap second; the sum below carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return bad;
    size_t pos = 19;
    int64_t nanos = 0;
    if (text[pos] == '.') {
        size_t digits = 0;
        for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
            // Digits after the ninth are read past but dropped, as the value counts nanoseconds.
            // ".5" gives 5 with one digit, and the loop below multiplies by ten eight times to
            // reach 500000000.
            if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
        }
        if (digits == 0) return bad;
        for (size_t i = digits; i < 9; ++i) nanos *= 10;
    }
    int64_t offsetSeconds = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int64_t oh, om;
        if (!readDigits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !readDigits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
            return bad;
        }
        // The offset is how far local time is ahead of UTC, so it is subtracted below:
        // 12:00:00+02:00 becomes 10:00:00 UTC.
        offsetSeconds = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return bad;
    }
    // Text after the zone makes the whole time invalid.
    if (pos != text.size()) return bad;
    // Must come before the range check on the year, which would refuse year 1 and with it each
    // stored report that has an unset time.
    if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 && nanos == 0 &&
        offsetSeconds == 0) {
        return std::optional<Clock::time_point>();
    }
    // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
    if (year < 1678 || year > 2261) return bad;
    const int64_t epochSeconds =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    const auto since = std::chrono::seconds(epochSeconds) + std::chrono::nanoseconds(nanos);
    return std::optional<Clock::time_point>(Clock::time_point(std::chrono::duration_cast<Clock::duration>(since)));
}

std::optional<Report> ReportFromJSON(std::string_view text) {
    // With exceptions turned off, broken JSON comes back as a discarded value. Type errors further
    // down can still throw, hence the try block.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    Report r;
    try {
        for (auto [key, out] : {std::pair{"started_at", &r.StartedAt}, std::pair{"ended_at", &r.EndedAt}}) {
            // A missing key leaves the default, here the zero time and below a count of 0, but a
            // value of the wrong type rejects the whole report.
            if (!j.contains(key)) continue;
            if (!j[key].is_string()) return std::nullopt;
            auto t = ParseTime(j[key].get<std::string>());
            if (!t) return std::nullopt;
            *out = *t;
        }
        for (auto [key, out] :
             {std::pair{"checked", &r.Checked}, std::pair{"ok", &r.OK}, std::pair{"missing", &r.Missing},
              std::pair{"mismatch", &r.Mismatch}, std::pair{"skipped", &r.Skipped}}) {
            if (!j.contains(key) || j[key].is_null()) continue;
            if (!j[key].is_number_integer()) return std::nullopt;
            *out = j[key].get<int64_t>();
        }
        // An entry that is not a string makes the conversion throw, and the catch below then
        // rejects the report.
        if (j.contains("errors") && !j["errors"].is_null()) r.Errors = j["errors"].get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return r;
}

Checker::Checker(db::DB database, PathResolver resolve) : db_(std::move(database)), resolve_(std::move(resolve)) {}

Report Checker::LastRun() const {
    std::lock_guard lock(mu_);
    return lastRun_;
}

void Checker::finishRun() {
    std::lock_guard lock(mu_);
    running_ = false;
}

// A stop request to the run this serves (the schedule's, at the shutdown)
// ends the check after the file being read; the report covers those checked.
Result<Report> Checker::Check(int64_t limit) {
    const std::stop_token stop = taskprogress::CurrentStop();
    {
        std::lock_guard lock(mu_);
        // A flag instead of a lock held for the whole run lets a second caller fail at once and
        // LastRun answer while files are being hashed.
        if (running_) return Error(kAlreadyRunning);
        running_ = true;
    }
    // Clears the flag on each way out, including the early return when the selection fails. It is
    // set up only after the flag was taken, so a refused call cannot clear the flag of the run in
    // progress. It fires after the report is stored, so the next run cannot start before that.
    struct Finish {
        Checker* self;
        ~Finish() { self->finishRun(); }
    } finish{this};

    Report report;
    report.StartedAt = Clock::now();
    auto rows = selectRows(*db_, limit);
    if (!rows) return rows.error();

    std::set<int64_t> failed = knownFailures(*db_);
    // Remembered before the loop, because the set grows with each file that newly fails.
    const bool failuresAtStart = !failed.empty();
    for (const auto& row : *rows) {
        if (stop.stop_requested()) break;
        ++report.Checked;
        const Result<std::string> path = resolve_(row.path);
        if (path ? fileMissing(*path) : missingCode(path.error().code)) {
            ++report.Missing;
            // insert reports true only for an id not yet known as failing, so a file missing in
            // three runs in a row gets one audit row as long as that row was stored. The counter
            // still rises in each run.
            if (failed.insert(row.id).second) {
                keep(report, row.id, "audit row",
                     audit(*db_, "fixity_fail", row.id, strprintf("missing: expected=%s actual=", row.hash.c_str())));
            }
            continue;
        }
        // A refused file is an error of its row and is not read.
        auto actual = path ? platform::SHA256File(*path) : Result<std::string>(path.error());
        // Such a row counts in Checked and appears in Errors, but in none of the outcome counters,
        // so these may add up to less than Checked.
        if (!actual) {
            report.Errors.push_back(
                strprintf("media %lld: %s", static_cast<long long>(row.id), actual.error().message.c_str()));
            continue;
        }
        if (*actual == row.hash) {
            ++report.OK;
            // The check time moves on only after a match. A failing file keeps its old time and
            // therefore its early place in the next selection.
            auto checked =
                db_->Writer().Exec("UPDATE media SET last_fixity_check = ? WHERE id = ?", nowForColumn(), row.id);
            keep(report, row.id, "check time", checked ? OkStatus() : Status(checked.error()));
            // This row becomes the newest one for the file, so the next run no longer sees it as
            // failing and would log a new failure again.
            if (failed.count(row.id)) {
                keep(report, row.id, "audit row",
                     audit(*db_, "fixity_recovered", row.id, "file back and hash matches"));
            }
            continue;
        }
        ++report.Mismatch;
        // A file already known as missing that is back with other content adds no second audit
        // row; only the counter and the summary show the change.
        if (failed.insert(row.id).second) {
            keep(report, row.id, "audit row",
                 audit(*db_, "fixity_fail", row.id,
                       strprintf("mismatch: expected=%s actual=%s", row.hash.c_str(), actual->c_str())));
        }
    }
    report.EndedAt = Clock::now();

    // A run that finds everything in order while files were known broken at
    // its start stays silent: their recoveries are logged on their own.
    if (report.Mismatch > 0 || report.Missing > 0 || !failuresAtStart) {
        keep(report, std::nullopt, "audit row",
             audit(*db_, "fixity_check", std::nullopt,
                   strprintf("checked=%lld ok=%lld mismatch=%lld missing=%lld", static_cast<long long>(report.Checked),
                             static_cast<long long>(report.OK), static_cast<long long>(report.Mismatch),
                             static_cast<long long>(report.Missing))));
    }
    {
        // Published after the summary row was tried, so a failure to store that row is still among
        // the errors that LastRun returns.
        std::lock_guard lock(mu_);
        lastRun_ = report;
    }
    persistLastRun(report);
    return report;
}

void Checker::persistLastRun(const Report& report) {
    // A report without an end time does not belong to a finished run and must not replace the
    // stored one.
    if (!report.EndedAt) return;
    // The report stays in memory for this run; only the next start lacks it.
    if (Status st = db::writeSetting(*db_, kReportKey, ToJSON(report).dump()); !st)
        LOGF("Fixity: last run not stored: %s", st.error().message.c_str());
}

void Checker::loadPersistedLastRun() {
    auto stored = db::readSetting(*db_, kReportKey);
    // A failed read, an absent setting and an empty one all leave the report as it is.
    if (!stored || !stored->has_value() || (*stored)->empty()) return;
    auto report = ReportFromJSON(**stored);
    if (!report) return;
    std::lock_guard lock(mu_);
    lastRun_ = std::move(*report);
}

std::function<void()> Checker::SchedulePeriodic(taskprogress::BackgroundRuns& runs, std::chrono::milliseconds interval,
                                                int64_t limit, std::chrono::milliseconds firstDelay) {
    // Shared by the loop and the returned stop function through a shared_ptr, so either may
    // outlive the other.
    struct Control {
        std::mutex mu;
        std::condition_variable_any wake;
        bool stopped = false;
    };
    auto control = std::make_shared<Control>();
    // The captured self keeps the checker alive as long as the loop exists. shared_from_this
    // throws if no shared_ptr owns the checker.
    auto schedule = [self = shared_from_this(), control, interval, limit, firstDelay](std::stop_token shutdown) {
        std::chrono::milliseconds wait = firstDelay;
        while (true) {
            {
                std::unique_lock lock(control->mu);
                // Returns true only when the stop function was called. A timeout and a shutdown
                // both return false, so the next line tells them apart; without it a shutdown
                // would start one more check.
                if (control->wake.wait_for(lock, shutdown, wait, [&] { return control->stopped; })) return;
                if (shutdown.stop_requested()) return;
            }
            // The lock is released by now, so the stop function does not block during a long
            // check. A stop requested through it takes effect at the next wait, not in the middle
            // of the check. If another check is running, this turn is logged as an error and the
            // loop waits a full interval.
            auto report = self->Check(limit);
            if (!report) {
                LOGF("fixity: scheduled check error: %s", report.error().message.c_str());
            } else if (report->Mismatch > 0 || report->Missing > 0) {
                LOGF("fixity: ALERT \xE2\x80\x94 checked=%lld mismatch=%lld missing=%lld",
                     static_cast<long long>(report->Checked), static_cast<long long>(report->Mismatch),
                     static_cast<long long>(report->Missing));
            } else {
                LOGF("fixity: ok \xE2\x80\x94 checked=%lld", static_cast<long long>(report->Checked));
            }
            // Set after the check, so the pause counts from its end and runs of the schedule do
            // not pile up.
            wait = interval;
        }
    };
    // None starts once the shutdown has begun; the stop below is then a no-op.
    runs.Start("fixity_schedule", std::move(schedule));
    // Sets the flag and returns without waiting for the loop to end; calling it again changes
    // nothing.
    return [control] {
        std::lock_guard lock(control->mu);
        control->stopped = true;
        control->wake.notify_all();
    };
}

std::shared_ptr<Checker> New(db::DB database, PathResolver resolve) {
    // The stored report is loaded before the pointer is handed out, so no caller sees the empty
    // report first. make_shared also gives SchedulePeriodic the ownership it relies on.
    auto checker = std::make_shared<Checker>(std::move(database), std::move(resolve));
    checker->loadPersistedLastRun();
    return checker;
}

std::function<void()> ScheduleFromConfig(Checker& checker, taskprogress::BackgroundRuns& runs,
                                         const config::Fixity& settings) {
    // Bounded so that the timer arithmetic cannot overflow; a negative value,
    // which the configuration passes on, selects the default like 0 does.
    constexpr int64_t kMaxDays = 3650;
    // 0 and -3 give 7 days, 30 stays 30, and 5000 becomes 3650.
    int64_t days = settings.interval_days > 0 ? std::min(settings.interval_days, kMaxDays) : 7;
    // Unlike in Check, a limit of 0 does not mean all rows here: it becomes 500 before it is
    // passed on.
    int64_t limit = settings.batch_limit > 0 ? settings.batch_limit : 500;
    return checker.SchedulePeriodic(runs, std::chrono::hours(24) * days, limit);
}

}  // namespace mavlet::fixity
