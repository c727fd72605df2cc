// Database backup files in the backups folder: "mavlet_<stamp>.db" and, from
// earlier versions, "velko_<stamp>.db"; the stamp (local year-month-day,
// underscore, hours-minutes) sorts in time order whichever prefix it carries.
#pragma once

#include <string>
#include <vector>

namespace mavlet::db {

// Full paths of the regular files (links not followed), newest first by the
// stamp in the name.
std::vector<std::string> BackupsNewestFirst(const std::string& backupDir);

}  // namespace mavlet::db
