// The person suggestions the face scan leaves for review (a person seen in a
// media item), the pairs of detected persons that may be one, and the rows of
// the scan's queues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::facescan {

// One suggestion as listed. A value that cannot be read as its type leaves it
// and the fields after it empty (in the order declared); the row still counts.
struct PersonSuggestion {
    int64_t ID = 0;
    int64_t MediaID = 0;
    int64_t PersonID = 0;
    double Confidence = 0;
    std::string Status;
    std::string CreatedAt;
    std::string PersonName;
    std::string MediaTitle;  // display title, else original name
    std::optional<std::string> ThumbPath;
};

// The suggestions of that status, trashed media included, most confident first.
Result<std::vector<PersonSuggestion>> ListPersonSuggestions(db::Database& database, const std::string& status);

struct SuggestionCounts {
    int64_t Confirmed = 0, Open = 0, Rejected = 0;
};
Result<SuggestionCounts> CountPersonSuggestions(db::Database& database);

// Links the suggested person to the item (confirmed, auto-tagged; an existing
// link stays) and marks the suggestion confirmed, whatever its status was.
// False, writing nothing, when there is no such suggestion.
Result<bool> ConfirmPersonSuggestion(db::Connection& conn, int64_t id);

// False when there is no such suggestion; a link made before stays.
Result<bool> RejectPersonSuggestion(db::Database& database, int64_t id);

enum class ReassignOutcome { Done, NoSuggestion, NoPerson };
// Links `personId` instead and confirms the suggestion for that person.
Result<ReassignOutcome> ReassignPersonSuggestion(db::Connection& conn, int64_t id, int64_t personId);

// Confirms those of `ids` that are still open; the number confirmed.
Result<int64_t> ConfirmOpenPersonSuggestions(db::Connection& conn, const std::vector<int64_t>& ids);

struct MergeCandidate {
    int64_t AID = 0;
    std::string AName;
    std::optional<std::string> AImage;
    int64_t BID = 0;
    std::string BName;
    std::optional<std::string> BImage;
};
struct MergeCandidates {
    std::vector<MergeCandidate> Pairs;
    // The portrait rule failed: the pairs hold the shared-media rule's only.
    std::optional<Error> PortraitError;
};
// Detected persons seen in one media item (by name), then those sharing a
// portrait that are not listed yet (by id); at most `perRule` of each rule.
// The shared-media rule's failure is the error.
Result<MergeCandidates> FindMergeCandidates(db::Database& database, int perRule);

// Empties the queue of media waiting for a scan.
Status ClearScanQueue(db::Database& database);

struct QueuedJob {
    int64_t ID = 0;
    std::string JobType;
    std::string Status;
    int64_t ProgressCurrent = 0;
    int64_t ProgressTotal = 0;
    std::string CreatedAt;
    std::optional<std::string> FinishedAt;
};
// The newest `limit` rows of the job queue, newest first.
Result<std::vector<QueuedJob>> RecentJobs(db::Database& database, int limit);

}  // namespace mavlet::facescan
