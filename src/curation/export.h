// The rows of a ZIP export: the chosen live items with their tags and persons.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::curation {

struct ExportRow {
    int64_t ID = 0;
    std::string Path;                                                            // as stored
    std::string OriginalName, Title, Notes, MediaType, DateCreated, ColorLabel;  // "" for NULL
    int64_t Rating = 0;
    bool Favorite = false, Organized = false;
    std::vector<std::string> Tags, Persons;  // empty when they cannot be read
};

// Every live item (all) or the live ones of `ids`, in ascending id; rows
// without rating, favourite or organised flag are passed over. The names are
// read on the same connection as the rows.
Result<std::vector<ExportRow>> LoadExportRows(db::Database& database, bool all, const std::vector<int64_t>& ids);

}  // namespace mavlet::curation
