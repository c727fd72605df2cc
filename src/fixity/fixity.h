// The fixity checker: recomputes the SHA-256 of stored media files and
// compares it with the hash recorded in their media rows, periodically and on
// request. A file that newly fails, a file that recovers and each run's
// summary go to the audit log; the last report is kept in memory and in the
// settings table (key "fixityLastReport"), so it survives a restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "db/db.h"
#include "platform/result.h"
#include "taskprogress/background.h"

namespace mavlet::fixity {

using Clock = std::chrono::system_clock;

// Turns a stored media path into the path to read (over the media roots as
// configured at the time of the call); an error refuses the file, which is
// then not read. A refusal for a name that does not exist counts as missing.
using PathResolver = std::function<Result<std::string>(const std::string& stored)>;

struct Report {
    // nullopt is the zero time, written as 0001-01-01T00:00:00Z.
    std::optional<Clock::time_point> StartedAt;
    std::optional<Clock::time_point> EndedAt;
    int64_t Checked = 0;              // media rows visited
    int64_t OK = 0;                   // hash matched
    int64_t Missing = 0;              // file does not exist
    int64_t Mismatch = 0;             // hash differs
    int64_t Skipped = 0;              // always 0
    std::vector<std::string> Errors;  // unreadable files and records not stored, "media <id>: <cause>"
};

// started_at, ended_at, checked, ok, missing, mismatch, skipped, then errors
// when there are any. Times in RFC 3339, local zone, fraction without
// trailing zeros.
nlohmann::ordered_json ToJSON(const Report& report);
// The report of its JSON text; nullopt when the text is not such a report.
std::optional<Report> ReportFromJSON(std::string_view text);

// The error a check returns while another one runs.
inline constexpr const char* kAlreadyRunning = "fixity check already running";

// Delay of the first periodic run after the start.
inline constexpr std::chrono::seconds kFirstRunDelay{300};

class Checker : public std::enable_shared_from_this<Checker> {
public:
    Checker(db::DB database, PathResolver resolve);

    // Runs one check now on the caller's thread. A limit above 0 caps the
    // rows visited (verified longest ago first, never verified before all);
    // 0 or less checks every live row with a recorded hash. Fails at once
    // with kAlreadyRunning while another check runs, and with
    // "query media: <cause>" when the rows cannot be selected.
    Result<Report> Check(int64_t limit);

    // A copy of the report of the last finished run.
    Report LastRun() const;

    // Starts the periodic background check: first after firstDelay, then
    // `interval` after the end of each run, as a run of `runs` (which the
    // shutdown stops and joins). Returns the function that stops it.
    std::function<void()> SchedulePeriodic(taskprogress::BackgroundRuns& runs, std::chrono::milliseconds interval,
                                           int64_t limit, std::chrono::milliseconds firstDelay = kFirstRunDelay);

    // Takes the stored report as the last run; any failure keeps the zero report.
    void loadPersistedLastRun();
    // Stores the report's JSON under the settings key; failures are ignored.
    void persistLastRun(const Report& report);

private:
    void finishRun();

    db::DB db_;
    PathResolver resolve_;
    mutable std::mutex mu_;
    Report lastRun_;
    bool running_ = false;
};

// Builds the checker and lets it take its stored report.
std::shared_ptr<Checker> New(db::DB database, PathResolver resolve);

// Starts the schedule from the configuration: every interval_days days (7 when
// 0 or negative) with batch_limit rows (500 when 0 or negative).
std::function<void()> ScheduleFromConfig(Checker& checker, taskprogress::BackgroundRuns& runs,
                                         const config::Fixity& settings);

// Reads a time of the report's JSON (RFC 3339 with "Z" or a numeric offset,
// optional fraction); nullopt for the zero time 0001-01-01T00:00:00Z.
Result<std::optional<Clock::time_point>> ParseTime(std::string_view text);

}  // namespace mavlet::fixity
