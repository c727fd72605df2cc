// Database backup files in the backups folder: "mavlet_<stamp>.db" and, from
// earlier versions, "velko_<stamp>.db". The stamp is the local year-month-day,
// an underscore and hours-minutes; a later backup of the same minute adds
// "-<seconds>", and a later one of the same second "_<n>" (2, 3, ...). They
// are ordered by that moment whichever prefix they carry: the plain minute
// (always the first of its minute) before its seconds, the seconds before
// their counters. A file of either prefix whose name carries no such stamp (a
// copy put there by hand, "mavlet_before-upgrade.db") is a backup too, but
// never counts as newer than one that carries a stamp.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavlet::db {

// The moment in a backup's name.
struct BackupStamp {
    std::string minute;   // "2026-05-01_14-30"
    int64_t second = -1;  // -1: the plain minute
    int64_t counter = 1;  // 1: no counter
    auto operator<=>(const BackupStamp&) const = default;
};

// Whether a file name is a backup's ("mavlet_" or "velko_", then ".db").
bool IsBackupName(std::string_view fileName);

// The moment a backup's file name carries, in one of the forms above;
// nullopt for a name of another form (or no backup's name at all).
std::optional<BackupStamp> BackupStampOf(std::string_view fileName);

// Full paths of the regular files (links not followed) under backups' names:
// those with a stamp newest first by it, then those without, by name.
std::vector<std::string> BackupsNewestFirst(const std::string& backupDir);

}  // namespace mavlet::db
