// The import of one file found under a media root (used by the scanner).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/db.h"
#include "platform/result.h"
#include "scanner/walk.h"

namespace mavlet::scanner {

using PathSet = std::unordered_set<std::string>;

// Paths the import must pass by: every media row (live or in the trash)
// and every ignored path, as stored.
struct KnownPaths {
    PathSet media;
    PathSet ignored;
};

Result<KnownPaths> LoadKnownPaths(db::Database& db);

class RootImporter {
public:
    // progress counts the media files seen by the whole scan.
    RootImporter(db::Database& db, std::vector<std::string> roots, KnownPaths known, int64_t& progress)
        : db_(db), roots_(std::move(roots)), known_(std::move(known)), progress_(progress) {}

    // true when the file was imported under its chiffre; an error ends the
    // scan of the root (the transaction could not begin or no chiffre could
    // be drawn).
    Result<bool> ImportFile(const WalkEntry& entry);

private:
    bool isKnown(const std::string& abs, const std::string& rel) const;
    // true when the entry is dealt with by its existing row.
    bool handleExistingChiffre(const std::string& chiffre, const std::string& rel);
    Result<bool> importNew(const WalkEntry& entry, const std::string& name, const std::string& ext,
                           const std::string& mediaType, const std::string& rel);
    bool renameToChiffre(int64_t mediaId, const std::string& from, const std::string& dir, const std::string& ext,
                         std::string& chiffre, std::string& newPath);
    void forgetRow(int64_t mediaId, const std::string& chiffre);

    db::Database& db_;
    std::vector<std::string> roots_;
    KnownPaths known_;
    int64_t& progress_;
};

}  // namespace mavlet::scanner
