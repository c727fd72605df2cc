/*
 * Recognises backup files by name, reads the time stamp out of the name and lists a folder's
 * backups with the newest first. The order comes from names alone, never from file times, so a
 * copied file keeps its place. A file with a backup's prefix and extension but no readable stamp
 * is still listed, after the dated ones.
 */
#include "db/backup_files.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <tuple>

#include "platform/text.h"

namespace mavlet::db {
namespace {

constexpr std::string_view kExtension = ".db";
// Where the digits of "2026-05-01_14-30" stand, and what separates them.
constexpr std::string_view kMinuteForm = "dddd-dd-dd_dd-dd";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Checks the shape against kMinuteForm, where 'd' stands for a digit and every other character
// must match itself. Ranges are not checked, so a month of 99 passes.
bool isMinute(std::string_view text) {
    if (text.size() != kMinuteForm.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (kMinuteForm[i] == 'd' ? !isDigit(text[i]) : text[i] != kMinuteForm[i]) return false;
    }
    return true;
}

// A decimal number of digits only, or nothing.
std::optional<int64_t> numberOf(std::string_view text) {
    // The digit test comes first because from_chars would accept a leading minus sign. A number
    // too large for int64_t is turned down below through ec.
    if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
    int64_t value = 0;
    auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || at != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

bool IsBackupName(std::string_view name) {
    return (startsWith(name, "mavlet_") || startsWith(name, "velko_")) && endsWith(name, kExtension);
}

// Accepts a minute, then optional seconds, then an optional counter, and nothing after them.
// "mavlet_2026-05-01_14-30-07_2.db" gives the minute "2026-05-01_14-30", second 7 and counter 2. A
// counter without seconds, as in "14-30_2", is refused.
std::optional<BackupStamp> BackupStampOf(std::string_view name) {
    if (!IsBackupName(name)) return std::nullopt;
    // IsBackupName has made sure of a prefix ending in '_', so find succeeds and the cut falls
    // behind the first underscore, not the one inside the stamp.
    name.remove_prefix(name.find('_') + 1);
    name.remove_suffix(kExtension.size());
    const std::string_view minute = name.substr(0, std::min(name.size(), kMinuteForm.size()));
    if (!isMinute(minute)) return std::nullopt;
    BackupStamp stamp{std::string(minute)};
    std::string_view rest = name.substr(minute.size());
    if (rest.empty()) return stamp;
    if (rest.size() < 3 || rest[0] != '-' || !isDigit(rest[1]) || !isDigit(rest[2])) return std::nullopt;
    stamp.second = (rest[1] - '0') * 10 + (rest[2] - '0');
    rest.remove_prefix(3);
    if (rest.empty()) return stamp;
    auto counter = rest[0] == '_' ? numberOf(rest.substr(1)) : std::nullopt;
    if (!counter) return std::nullopt;
    stamp.counter = *counter;
    return stamp;
}

std::vector<std::string> BackupsNewestFirst(const std::string& backupDir) {
    // Sorted descending: a file with a stamp before every file without one.
    std::vector<std::tuple<bool, std::optional<BackupStamp>, std::string>> found;
    std::error_code ec;
    // With the error code given, a folder that cannot be opened yields no entries instead of
    // throwing, and the result is empty.
    for (const auto& entry : std::filesystem::directory_iterator(backupDir, ec)) {
        // A link or a folder under a backup's name is no backup: reading it
        // would reach, and reveal, whatever it points to.
        std::error_code typeError;
        if (entry.symlink_status(typeError).type() != std::filesystem::file_type::regular) continue;
        std::string name = entry.path().filename().string();
        if (!IsBackupName(name)) continue;
        auto stamp = BackupStampOf(name);
        found.emplace_back(stamp.has_value(), std::move(stamp), std::move(name));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a);
        if (!std::get<0>(a)) return std::get<2>(a) < std::get<2>(b);  // undated: by name
        // The > turns the order round for newest first; equal stamps fall back to the name, also
        // descending, so the order does not depend on how the folder was read.
        return std::tie(std::get<1>(a), std::get<2>(a)) > std::tie(std::get<1>(b), std::get<2>(b));
    });
    std::vector<std::string> paths;
    for (const auto& [dated, stamp, name] : found) paths.push_back(backupDir + "/" + name);
    return paths;
}

}  // namespace mavlet::db
