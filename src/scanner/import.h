// The import of one file found under a media root (used by the scanner).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/db.h"
#include "mediafile/rewrite.h"
#include "platform/result.h"
#include "taskprogress/registry.h"
#include "scanner/probe.h"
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

// When a file counts as settled (no longer being written): the same size and
// modification time at two looks at least settleGap apart, and modified at
// least minAge ago.
struct SettleRule {
    std::chrono::milliseconds settleGap{2000};
    std::chrono::milliseconds minAge{5000};
};

// The import of one root: the walk hands every file to Consider, which deals
// with known files and moved chiffre files at once and keeps the new ones;
// ImportPending then imports those that have settled. Probes and marker
// rewrites run on a bounded pool; rows are inserted and files renamed by one
// writer in walk order, so ids follow the walk as they would one at a time.
class RootImporter {
public:
    // progress counts the media files seen by the whole scan. Once `stop` is
    // requested the import ends after the files being worked on; the others
    // keep their names and get no row. The marker rewrites hold the media
    // locks of `changes` and pass its gate.
    RootImporter(db::Database& db, mediafile::FileChanges changes, std::vector<std::string> roots, KnownPaths known,
                 int64_t& progress, taskprogress::Registry& tasks, SettleRule settle, int workers,
                 std::stop_token stop = {})
        : db_(db),
          changes_(std::move(changes)),
          roots_(std::move(roots)),
          known_(std::move(known)),
          progress_(progress),
          tasks_(tasks),
          settle_(settle),
          workers_(workers),
          stop_(std::move(stop)) {}

    void Consider(const WalkEntry& entry);

    // The number of files imported under their chiffre; an error ends the
    // scan of the root (a transaction could not begin or no chiffre could be
    // drawn), the files imported before it keep their rows.
    Result<int64_t> ImportPending();

    // Files left for a later scan because they were still being written.
    int64_t unsettled() const { return unsettled_; }

private:
    struct Candidate {
        WalkEntry entry;
        std::string name, ext, mediaType, rel;
        std::chrono::steady_clock::time_point lookedAt;
    };
    struct Probed {
        ProbeResult data;
        std::optional<double> lat, lon;
        std::vector<mediafile::StreamInfo> streams;
        bool writable = false;
    };
    struct Renamed {
        int64_t mediaId = 0;
        std::string path, name, ext;
        std::vector<mediafile::StreamInfo> streams;
    };

    bool isKnown(const std::string& abs, const std::string& rel) const;
    void countSeen();
    // true when the entry is dealt with by its existing row.
    bool handleExistingChiffre(const std::string& chiffre, const std::string& rel);
    std::vector<Candidate> settledCandidates();
    // Probe data and folder writability of one file (runs on the pool).
    static Probed examine(const Candidate& c);
    // The row, then the rename; set when the file now carries its chiffre.
    Result<std::optional<Renamed>> insertAndRename(const Candidate& c, const Probed& p);
    void insertOne(const Candidate& c, const Probed& probed, std::optional<Renamed>& renamed, int64_t& imported,
                   std::optional<Error>& stopped);
    std::optional<int64_t> writeMarker(const Renamed& r);
    void recordSizes(const std::vector<std::optional<Renamed>>& renamed,
                     const std::vector<std::optional<int64_t>>& sizes);
    bool renameToChiffre(int64_t mediaId, const std::string& from, const std::string& dir, const std::string& ext,
                         std::string& chiffre, std::string& newPath);
    bool sidecarsFollow(int64_t mediaId, const std::string& chiffre, const std::string& from, const std::string& to);
    void forgetRow(int64_t mediaId, const std::string& chiffre);

    db::Database& db_;
    mediafile::FileChanges changes_;
    std::vector<std::string> roots_;
    KnownPaths known_;
    int64_t& progress_;
    taskprogress::Registry& tasks_;  // where the scan's task counts the files seen
    SettleRule settle_;
    int workers_;
    std::stop_token stop_;
    std::vector<Candidate> pending_;
    int64_t unsettled_ = 0;
};

}  // namespace mavlet::scanner
