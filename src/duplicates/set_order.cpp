#include "duplicates/set_order.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <numeric>
#include <tuple>

namespace mavlet::duplicates {
namespace {

// The media ids of the pairs as small numbers in the same order, so the sets
// are found in arrays rather than maps: ids that lie close together (as row
// ids do) by their distance from the smallest, others by their rank.
class ItemNumbers {
public:
    explicit ItemNumbers(const std::vector<OrderedPair>& pairs) : ofPair_(pairs.size()) {
        if (pairs.empty()) return;
        int64_t lo = pairs.front().a, hi = lo;
        for (const OrderedPair& p : pairs) {
            lo = std::min({lo, p.a, p.b});
            hi = std::max({hi, p.a, p.b});
        }
        const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
        if (span < 4 * static_cast<uint64_t>(pairs.size()) + 1024) {
            lo_ = lo;
            count_ = static_cast<uint32_t>(span + 1);
            auto number = [&](int64_t id) {
                return static_cast<uint32_t>(static_cast<uint64_t>(id) - static_cast<uint64_t>(lo));
            };
            for (size_t i = 0; i < pairs.size(); ++i) ofPair_[i] = {number(pairs[i].a), number(pairs[i].b)};
            return;
        }
        for (const OrderedPair& p : pairs) ranked_.insert(ranked_.end(), {p.a, p.b});
        std::sort(ranked_.begin(), ranked_.end());
        ranked_.erase(std::unique(ranked_.begin(), ranked_.end()), ranked_.end());
        count_ = static_cast<uint32_t>(ranked_.size());
        auto number = [&](int64_t id) {
            return static_cast<uint32_t>(std::lower_bound(ranked_.begin(), ranked_.end(), id) - ranked_.begin());
        };
        for (size_t i = 0; i < pairs.size(); ++i) ofPair_[i] = {number(pairs[i].a), number(pairs[i].b)};
    }

    uint32_t count() const { return count_; }
    // The numbers of the pair at position i.
    const std::array<uint32_t, 2>& of(size_t i) const { return ofPair_[i]; }
    int64_t id(uint32_t number) const {
        return ranked_.empty() ? static_cast<int64_t>(static_cast<uint64_t>(lo_) + number) : ranked_[number];
    }

private:
    std::vector<std::array<uint32_t, 2>> ofPair_;
    int64_t lo_ = 0;
    uint32_t count_ = 0;
    std::vector<int64_t> ranked_;  // empty while the ids lie close enough
};

// The items that one level's pairs join: each number points towards its
// set's root, whose newest item is kept. Only the numbers a level touched
// are reset for the next.
class Joins {
public:
    explicit Joins(uint32_t items) : parent_(items), newest_(items) {
        std::iota(parent_.begin(), parent_.end(), 0u);
        std::iota(newest_.begin(), newest_.end(), 0u);
    }
    // False when the two were joined already.
    bool join(uint32_t x, uint32_t y) {
        touched_.insert(touched_.end(), {x, y});
        const uint32_t a = root(x), b = root(y);
        if (a == b) return false;
        parent_[b] = a;
        newest_[a] = std::max(newest_[a], newest_[b]);
        return true;
    }
    uint32_t newestOf(uint32_t x) { return newest_[root(x)]; }
    void reset() {
        for (uint32_t x : touched_) parent_[x] = newest_[x] = x;
        touched_.clear();
    }

private:
    uint32_t root(uint32_t x) {
        while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
        return x;
    }
    std::vector<uint32_t> parent_, newest_;
    std::vector<uint32_t> touched_;
};

// The positions of the pairs by falling similarity, pairs without one last,
// equal ones in id order.
std::vector<uint32_t> bySimilarity(const std::vector<OrderedPair>& pairs) {
    std::vector<uint32_t> order(pairs.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        const OrderedPair &p = pairs[x], &q = pairs[y];
        if (p.hasSimilarity != q.hasSimilarity) return p.hasSimilarity;
        if (p.hasSimilarity && p.similarity != q.similarity) return p.similarity > q.similarity;
        return x < y;
    });
    return order;
}

// The levels present, in their order.
std::vector<int32_t> levelsOf(const std::vector<OrderedPair>& pairs) {
    std::vector<int32_t> levels;
    for (const OrderedPair& p : pairs) {
        if (std::find(levels.begin(), levels.end(), p.level) == levels.end()) levels.push_back(p.level);
    }
    std::sort(levels.begin(), levels.end(),
              [](int32_t x, int32_t y) { return std::tuple(levelRank(x), x) < std::tuple(levelRank(y), y); });
    return levels;
}

}  // namespace

size_t levelRank(int64_t level) {
    constexpr int64_t kOrder[] = {0, 1, 2, 5, 4, 3};
    const auto* at = std::find(std::begin(kOrder), std::end(kOrder), level);
    return static_cast<size_t>(at - std::begin(kOrder));
}

SetOrder SetOrder::Of(std::vector<OrderedPair> pairs) {
    SetOrder order;
    const ItemNumbers numbers(pairs);
    const std::vector<uint32_t> similar = bySimilarity(pairs);
    Joins joins(numbers.count());
    Joins tree(numbers.count());  // the pairs of a set that join it, in its order
    order.ids_.reserve(pairs.size());
    // A level's pairs by the set's newest item, then the newer item
    // descending, then their place in the similarity order.
    struct Placed {
        uint64_t key;
        uint32_t similar;
        uint32_t pair;
    };
    std::vector<Placed> level;
    for (const int32_t lv : levelsOf(pairs)) {
        level.clear();
        for (uint32_t rank = 0; rank < similar.size(); ++rank) {
            const uint32_t i = similar[rank];
            if (pairs[i].level != lv) continue;
            joins.join(numbers.of(i)[0], numbers.of(i)[1]);
            level.push_back({0, rank, i});
        }
        for (Placed& at : level) {
            const uint32_t newer = std::max(numbers.of(at.pair)[0], numbers.of(at.pair)[1]);
            at.key = (uint64_t{joins.newestOf(newer)} << 32) | (std::numeric_limits<uint32_t>::max() - newer);
        }
        joins.reset();
        std::sort(level.begin(), level.end(), [](const Placed& x, const Placed& y) {
            return std::tie(x.key, x.similar) < std::tie(y.key, y.similar);
        });
        for (size_t from = 0; from < level.size();) {
            const uint64_t set = level[from].key >> 32;
            size_t to = from;
            while (to < level.size() && level[to].key >> 32 == set) ++to;
            order.sets_.push_back({.newest = numbers.id(static_cast<uint32_t>(set)),
                                   .level = lv,
                                   .first = static_cast<uint32_t>(order.ids_.size()),
                                   .firstJoining = static_cast<uint32_t>(order.joining_.size())});
            // A pair joins the set when the pairs before it have not joined
            // its two items yet: these pairs make one tree over the set.
            for (size_t i = from; i < to; ++i) {
                const auto [x, y] = numbers.of(level[i].pair);
                if (tree.join(x, y)) order.joining_.push_back(static_cast<uint32_t>(order.ids_.size()));
                order.ids_.push_back(pairs[level[i].pair].id);
            }
            tree.reset();
            from = to;
        }
    }
    order.ids_.shrink_to_fit();
    order.joining_.shrink_to_fit();
    order.sets_.shrink_to_fit();
    return order;
}

size_t SetOrder::pairsOf(size_t s) const {
    const size_t end = s + 1 < sets_.size() ? sets_[s + 1].first : ids_.size();
    return end - sets_[s].first;
}

size_t SetOrder::joiningOf(size_t s) const {
    const size_t end = s + 1 < sets_.size() ? sets_[s + 1].firstJoining : joining_.size();
    return end - sets_[s].firstJoining;
}

std::pair<size_t, size_t> SetOrder::setsOf(const PairWindow& window) const {
    using Place = std::tuple<size_t, int64_t, int64_t>;
    auto place = [](int64_t level, int64_t newest) { return Place(levelRank(level), level, newest); };
    // The first set placed after `key`.
    auto firstAfter = [&](const Place& key) {
        return static_cast<size_t>(
            std::upper_bound(sets_.begin(), sets_.end(), key,
                             [&](const Place& k, const Set& s) { return k < place(s.level, s.newest); }) -
            sets_.begin());
    };
    constexpr int64_t kLeast = std::numeric_limits<int64_t>::min(), kMost = std::numeric_limits<int64_t>::max();
    size_t first = 0, last = sets_.size();
    if (window.Level) {
        // No set's newest item is the least id there is.
        first = firstAfter(place(*window.Level, kLeast));
        last = firstAfter(place(*window.Level, kMost));
    }
    if (window.After) first = std::max(first, firstAfter(place(window.After->Level, window.After->Newest)));
    return {first, std::max(first, last)};
}

SetOrder::Cut SetOrder::cut(const PairWindow& window) const {
    Cut cut;
    const auto [first, last] = setsOf(window);
    auto capped = [&](size_t s) { return window.SetPairs && pairsOf(s) > *window.SetPairs; };
    auto listed = [&](size_t s) { return capped(s) ? joiningOf(s) : pairsOf(s); };
    if (!window.SetPairs) {
        const size_t begin = first < sets_.size() ? sets_[first].first : ids_.size();
        const size_t end = last < sets_.size() ? sets_[last].first : ids_.size();
        cut.total = end - begin;
        if (window.Offset >= cut.total) return cut;
        const size_t take = std::min(window.Limit.value_or(cut.total), cut.total - window.Offset);
        cut.ids.assign(ids_.begin() + static_cast<std::ptrdiff_t>(begin + window.Offset),
                       ids_.begin() + static_cast<std::ptrdiff_t>(begin + window.Offset + take));
        return cut;
    }
    for (size_t s = first; s < last; ++s) cut.total += listed(s);
    if (window.Offset >= cut.total) return cut;
    size_t skip = window.Offset;
    size_t want = std::min(window.Limit.value_or(cut.total), cut.total - window.Offset);
    cut.ids.reserve(want);
    for (size_t s = first; s < last && want > 0; ++s) {
        const size_t n = listed(s);
        if (skip >= n) {
            skip -= n;
            continue;
        }
        for (size_t i = skip; i < n && want > 0; ++i, --want) {
            const size_t at = capped(s) ? joining_[sets_[s].firstJoining + i] : sets_[s].first + i;
            cut.ids.push_back(ids_[at]);
        }
        skip = 0;
    }
    return cut;
}

size_t SetOrder::bytes() const {
    return ids_.capacity() * sizeof(int64_t) + joining_.capacity() * sizeof(uint32_t) + sets_.capacity() * sizeof(Set);
}

}  // namespace mavlet::duplicates
