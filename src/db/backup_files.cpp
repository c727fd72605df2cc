#include "db/backup_files.h"

#include <algorithm>
#include <charconv>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/text.h"

namespace mavlet::db {
namespace {

constexpr std::string_view kExtension = ".db";
constexpr size_t kMinuteLength = std::string_view("2026-05-01_14-30").size();

bool isBackupName(std::string_view name) {
    return (startsWith(name, "mavlet_") || startsWith(name, "velko_")) && endsWith(name, kExtension);
}

// The moment in a backup's name. A stamp of another form keeps its whole
// text as the minute and is ordered by it.
struct Stamp {
    std::string minute;
    int64_t second = -1;  // -1: the plain minute
    int64_t counter = 1;
    auto operator<=>(const Stamp&) const = default;
};

// A decimal number of the whole text, or nothing.
std::optional<int64_t> numberOf(std::string_view text) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || at != end || text.front() == '-') return std::nullopt;
    return value;
}

Stamp stampOf(std::string_view name) {
    name.remove_prefix(name.find('_') + 1);
    name.remove_suffix(kExtension.size());
    Stamp whole{std::string(name)};
    if (name.size() <= kMinuteLength) return whole;
    std::string_view rest = name.substr(kMinuteLength);
    if (rest.size() < 3 || rest[0] != '-') return whole;
    auto second = numberOf(rest.substr(1, 2));
    if (!second) return whole;
    Stamp s{std::string(name.substr(0, kMinuteLength)), *second};
    rest.remove_prefix(3);
    if (rest.empty()) return s;
    auto counter = rest[0] == '_' ? numberOf(rest.substr(1)) : std::nullopt;
    if (!counter) return whole;
    s.counter = *counter;
    return s;
}

}  // namespace

std::vector<std::string> BackupsNewestFirst(const std::string& backupDir) {
    std::vector<std::pair<Stamp, std::string>> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(backupDir, ec)) {
        // A link or a folder under a backup's name is no backup: reading it
        // would reach, and reveal, whatever it points to.
        std::error_code typeError;
        if (entry.symlink_status(typeError).type() != std::filesystem::file_type::regular) continue;
        std::string name = entry.path().filename().string();
        if (isBackupName(name)) found.emplace_back(stampOf(name), std::move(name));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
    std::vector<std::string> paths;
    for (const auto& [stamp, name] : found) paths.push_back(backupDir + "/" + name);
    return paths;
}

}  // namespace mavlet::db
