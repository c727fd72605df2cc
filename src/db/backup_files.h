// Database backup files in the backups folder: "mavlet_<stamp>.db" and, from
// earlier versions, "velko_<stamp>.db". The stamp is the local year-month-day,
// an underscore and hours-minutes; a later backup of the same minute adds
// "-<seconds>", and a later one of the same second "_<n>" (2, 3, ...). They
// are ordered by that moment whichever prefix they carry: the plain minute
// (always the first of its minute) before its seconds, the seconds before
// their counters.
#pragma once

#include <string>
#include <vector>

namespace mavlet::db {

// Full paths of the regular files (links not followed), newest first by the
// stamp in the name.
std::vector<std::string> BackupsNewestFirst(const std::string& backupDir);

}  // namespace mavlet::db
