// The facts a rename pattern is filled from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::curation {

// A live item's row and the names linked to it.
struct RenameFacts {
    std::string Path;  // as stored
    std::string OriginalName, DisplayTitle, DateCreated, MediaType;
    int64_t Rating = 0;
};
// nullopt when there is no live item of that id.
Result<std::optional<RenameFacts>> LoadRenameFacts(db::Database& database, int64_t mediaID);

// The first linked person's name ("" without one) and the first three tag
// names, as the database yields them.
struct RenameNames {
    std::string Person;
    std::vector<std::string> Tags;
};
Result<RenameNames> LoadRenameNames(db::Database& database, int64_t mediaID);

}  // namespace mavlet::curation
