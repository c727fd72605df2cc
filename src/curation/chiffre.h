// The rows behind chiffre renaming: an item's names, the chiffre registry and
// the mapping between chiffres and original names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::curation {

struct ChiffreItem {
    std::string Path;  // as stored
    std::string Chiffre;
    std::string OriginalName;
};

// The row of a media item, live or trashed; nullopt when there is none.
Result<std::optional<ChiffreItem>> LoadChiffreItem(db::Database& database, int64_t mediaID);

// What a move does to the chiffre registry.
enum class RegistryChange {
    Assign,   // the file takes its chiffre name: a row for it (an existing one, released or not, stays as it is)
    Release,  // the file takes back its original name: its row is marked released now
};
// Runs inside the caller's transaction that stores the move.
Status UpdateChiffreRegistry(db::Connection& conn, RegistryChange change, const std::string& chiffre, int64_t mediaID);

struct ChiffreMappingRow {
    std::string Chiffre, OriginalName;
    std::string Path;  // as stored
};
// Every live item, by chiffre.
Result<std::vector<ChiffreMappingRow>> ChiffreMapping(db::Database& database);

}  // namespace mavlet::curation
