// The set order of the pairs of one status (see ListPairWindow), built once
// for a state of the pairs and cut into windows many times.
#pragma once

#include <cstdint>
#include <vector>

#include "duplicates/duplicates.h"

namespace mavlet::duplicates {

// A pair as the order needs it.
struct OrderedPair {
    int64_t id = 0;
    int64_t a = 0, b = 0;  // the two media ids
    double similarity = 0;
    int32_t level = 0;
    bool hasSimilarity = false;
};

// Where the levels stand in the order: the strongest evidence first.
size_t levelRank(int64_t level);

class SetOrder {
public:
    // `pairs` in ascending id order; the order takes them over.
    static SetOrder Of(std::vector<OrderedPair> pairs);

    // The pairs of the window's level, after its key and capped per set as
    // it asks: how many the whole order holds, and the ids of those in the
    // window's offset and limit, in order.
    struct Cut {
        size_t total = 0;
        std::vector<int64_t> ids;
    };
    Cut cut(const PairWindow& window) const;

    size_t pairCount() const { return ids_.size(); }
    // The memory the order holds.
    size_t bytes() const;

private:
    struct Set {
        int64_t newest = 0;
        int64_t level = 0;
        uint32_t first = 0;         // its first pair's place in ids_
        uint32_t firstJoining = 0;  // its first place in joining_
    };
    // Set s ends where set s + 1 begins.
    size_t pairsOf(size_t s) const;
    size_t joiningOf(size_t s) const;
    // The sets [first, second) that the window's level and key leave.
    std::pair<size_t, size_t> setsOf(const PairWindow& window) const;

    std::vector<int64_t> ids_;       // the pair ids in set order
    std::vector<uint32_t> joining_;  // the places of the pairs that make each set's tree
    std::vector<Set> sets_;
};

}  // namespace mavlet::duplicates
