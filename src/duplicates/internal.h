// Pieces of the candidate scan shared by its sources and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"
#include "duplicates/duplicates.h"

namespace mavlet::duplicates {

inline constexpr double kNameThreshold = 0.9;
inline constexpr int kMaxPHashDistance = 10;
inline constexpr int kMaxPostImportPHashDistance = 5;

// Positions in the id-ordered item list, first < second.
using Candidates = std::vector<std::pair<int32_t, int32_t>>;

// The similarity of two lower-cased texts at their byte distance, the longer
// of them `longer` bytes long: equal texts (distance 0) give 1.0.
double similarityAtDistance(size_t longer, int64_t distance);
// The largest distance at which names whose longer one has `longer` bytes
// still reach the threshold.
int64_t maxNameDistance(size_t longer);
// The edit distance when it is at most `bound`, else bound + 1.
int64_t bandedLevenshtein(std::string_view a, std::string_view b, int64_t bound);

// One generator per level: every pair that the level's test accepts. The
// generators of equal keys can also number the keys by position (equal keys,
// equal numbers; -1 for none).
void equalHashCandidates(const std::vector<MediaEntry>& items, Candidates& out, std::vector<int32_t>* groups = nullptr);
void sizeDurationCandidates(const std::vector<MediaEntry>& items, Candidates& out);
void phashCandidates(const std::vector<MediaEntry>& items, int maxDistance, Candidates& out);
// The original names of the items, by position, as the name levels compare
// them: case-folded (level 4) and lower-cased (level 3).
struct NameForms {
    std::vector<std::string> folded;
    std::vector<std::string> lowered;
    static NameForms Of(const std::vector<MediaEntry>& items);
};
void foldedNameCandidates(const NameForms& names, Candidates& out, std::vector<int32_t>* groups = nullptr);
// A pair of positions whose lower-cased names reach the name threshold, with
// their byte distance, so the level chain need not compute it again.
struct NameMatch {
    int32_t first = 0;
    int32_t second = 0;
    int32_t distance = 0;
    auto operator<=>(const NameMatch&) const = default;
};
using NameMatches = std::vector<NameMatch>;
// Every pair of names that reaches the threshold, each once.
void similarNameCandidates(const NameForms& names, NameMatches& out);

// The ids of the media rows as a transaction on one connection sees them.
// They are read again only when another connection has committed since the
// last read (rows this connection changes itself are not noticed): the pair
// insert checks each of its parts against them, and reading every id once per
// part made it grow with parts times items.
class MediaIds {
public:
    // Call inside the transaction, so no delete can come between the read
    // and what the ids are used for.
    Status refresh(db::Connection& tx);
    bool contains(int64_t id) const;

private:
    std::vector<int64_t> ids_;
    std::vector<bool> present_;  // by id - ids_.front(), when the ids are dense
    std::optional<int64_t> version_;
};

}  // namespace mavlet::duplicates
