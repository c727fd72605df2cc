#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cmath>
#include <iterator>
#include <span>
#include <tuple>
#include <unordered_map>

#include "duplicates/duplicates.h"
#include "duplicates/internal.h"
#include "platform/text_fold.h"

namespace mavlet::duplicates {
namespace {

constexpr double kSizeSimilarity = 0.95;

int hamming(int64_t x, int64_t y) { return std::popcount(static_cast<uint64_t>(x ^ y)); }

// Every pair of positions with equal keys, through one sort of the keyed
// positions: a hash map of vectors cost a scattered allocation per key, and
// its share of the scan grew fastest with the library. With `groups`, each
// keyed position also gets the number of its key (equal keys, equal
// numbers); the others keep -1.
template <typename Key>
void equalKeyPairs(std::vector<std::pair<Key, int32_t>> keyed, Candidates& out, std::vector<int32_t>* groups) {
    std::sort(keyed.begin(), keyed.end());
    int32_t group = 0;
    for (size_t from = 0; from < keyed.size(); ++group) {
        size_t to = from + 1;
        while (to < keyed.size() && keyed[to].first == keyed[from].first) ++to;
        for (size_t i = from; i < to; ++i) {
            if (groups) (*groups)[static_cast<size_t>(keyed[i].second)] = group;
            for (size_t j = i + 1; j < to; ++j) out.emplace_back(keyed[i].second, keyed[j].second);
        }
        from = to;
    }
}

// ---- perceptual hashes: multi-index hashing over four 16-bit chunks ----

constexpr int kChunks = 4;
using ChunkRadii = std::array<int, kChunks>;

uint16_t chunkOf(uint64_t h, int c) { return static_cast<uint16_t>(h >> (16 * c)); }

// Radii whose sum plus kChunks exceeds maxDistance: two hashes at most
// maxDistance apart then differ in some chunk c by at most radii[c] bits. A
// radius of -1 leaves its chunk out.
ChunkRadii chunkRadii(int maxDistance) {
    const int budget = maxDistance + 1;
    ChunkRadii radii{};
    for (int c = 0; c < kChunks; ++c) radii[c] = budget / kChunks + (c < budget % kChunks ? 1 : 0) - 1;
    return radii;
}

std::vector<uint16_t> masksWithinRadius(int radius) {
    std::vector<uint16_t> masks;
    for (uint32_t m = 0; m <= 0xFFFF && radius >= 0; ++m) {
        if (std::popcount(m) <= radius) masks.push_back(static_cast<uint16_t>(m));
    }
    return masks;
}

// The first chunk in which two hashes differ by at most its radius; the pair
// is taken from that chunk's index only.
int firstCloseChunk(uint64_t diff, const ChunkRadii& radii) {
    for (int c = 0; c < kChunks; ++c) {
        if (std::popcount(chunkOf(diff, c)) <= radii[c]) return c;
    }
    return kChunks;
}

// Positions and hashes by chunk value, one compact table per chunk; the
// hashes sit beside the positions so a probe reads its bucket in one run.
struct ChunkIndex {
    std::vector<uint32_t> start;  // 65537 offsets
    std::vector<std::pair<int32_t, uint64_t>> entries;
};

ChunkIndex buildChunkIndex(const std::vector<std::pair<int32_t, uint64_t>>& hashed, int c) {
    ChunkIndex idx;
    idx.start.assign(65537, 0);
    for (const auto& [pos, h] : hashed) ++idx.start[chunkOf(h, c) + 1];
    for (size_t v = 1; v < idx.start.size(); ++v) idx.start[v] += idx.start[v - 1];
    idx.entries.resize(hashed.size());
    std::vector<uint32_t> fill(idx.start.begin(), idx.start.end() - 1);
    for (const auto& [pos, h] : hashed) idx.entries[fill[chunkOf(h, c)]++] = {pos, h};
    return idx;
}

// ---- names: pass-join segments over the lower-cased bytes ----

struct Segment {
    size_t pos = 0;
    size_t len = 0;
};

// The even split of a text of `length` bytes into `parts` segments, the
// longer segments last.
std::vector<Segment> splitEvenly(size_t length, size_t parts) {
    std::vector<Segment> out;
    const size_t shortLen = length / parts, longCount = length % parts;
    size_t pos = 0;
    for (size_t k = 0; k < parts; ++k) {
        const size_t len = shortLen + (k >= parts - longCount ? 1 : 0);
        out.push_back({pos, len});
        pos += len;
    }
    return out;
}

uint64_t segmentKey(size_t length, size_t k, std::string_view text) {
    uint64_t h = std::hash<std::string_view>{}(text);
    h ^= (static_cast<uint64_t>(length) << 20 | k) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 31;
    return h * 0xBF58476D1CE4E5B9ULL;
}

// Buckets above this size are searched through a trie of their names (one
// distance row per node, shared by every name below it) instead of one
// distance per member: names of a camera run share their first segment by
// the thousand.
constexpr size_t kLargeBucket = 32;

// A trie node. The children of a node sit side by side, their bytes in the
// bucket's `chars`, so a walk reads a node's children from one run of
// memory; the node at full length holds the range of equal names in the
// trie's leaves. `lastRank` is the name-order rank of the last name below
// the node.
struct TrieNode {
    int32_t firstChild = 0, childCount = 0;
    int32_t leafBegin = 0, leafEnd = 0;
    int32_t lastRank = -1;
};

// A bucket searched through its trie.
struct Bucket {
    std::span<const int32_t> members;
    std::vector<TrieNode> trie;   // built on the first search, node 0 the root
    std::vector<char> chars;      // the byte of each node
    std::vector<int32_t> leaves;  // the members the trie holds, in name order
    int32_t searchedBy = -1;      // the last probe that walked it
};

// A set of bytes, by their unsigned value.
using ByteSet = std::bitset<256>;

unsigned byteIndex(char c) { return static_cast<unsigned char>(c); }

// The members of every segment key, bucket after bucket in one array, found
// through one open-addressed table: a probe costs one or two cache lines,
// where a map of vectors cost a chain of scattered ones.
class SegmentBuckets {
public:
    void build(std::vector<std::pair<uint64_t, int32_t>> keyed) {
        std::sort(keyed.begin(), keyed.end());
        std::vector<uint64_t> keys;
        members_.reserve(keyed.size());
        for (size_t at = 0; at < keyed.size(); ++at) {
            if (at == 0 || keyed[at].first != keyed[at - 1].first) {
                keys.push_back(keyed[at].first);
                start_.push_back(static_cast<uint32_t>(at));
            }
            members_.push_back(keyed[at].second);
        }
        start_.push_back(static_cast<uint32_t>(keyed.size()));
        size_t slots = 16;
        while (slots < 2 * keys.size()) slots *= 2;
        mask_ = slots - 1;
        table_.assign(slots, Slot{});
        for (size_t b = 0; b < keys.size(); ++b) {
            size_t at = slotOf(keys[b]);
            while (table_[at].bucket >= 0) at = (at + 1) & mask_;
            table_[at] = {keys[b], static_cast<int32_t>(b)};
        }
    }

    // The bucket of `key`, or -1.
    int32_t find(uint64_t key) const {
        for (size_t at = slotOf(key);; at = (at + 1) & mask_) {
            if (table_[at].bucket < 0 || table_[at].key == key) return table_[at].bucket;
        }
    }

    std::span<const int32_t> members(int32_t bucket) const {
        const auto b = static_cast<size_t>(bucket);
        return std::span<const int32_t>(members_).subspan(start_[b], start_[b + 1] - start_[b]);
    }

private:
    struct Slot {
        uint64_t key = 0;
        int32_t bucket = -1;
    };
    size_t slotOf(uint64_t key) const { return static_cast<size_t>(key ^ (key >> 29)) & mask_; }

    std::vector<int32_t> members_;
    std::vector<uint32_t> start_;
    std::vector<Slot> table_;
    size_t mask_ = 0;
};

class NameIndex {
public:
    explicit NameIndex(const std::vector<std::string>& names) : names_(names), rank_(names.size(), -1) {
        for (size_t i = 0; i < names.size(); ++i) {
            if (!names[i].empty()) byName_.push_back(static_cast<int32_t>(i));
        }
        std::sort(byName_.begin(), byName_.end(), [&](int32_t x, int32_t y) {
            const int c = names[static_cast<size_t>(x)].compare(names[static_cast<size_t>(y)]);
            return c != 0 ? c < 0 : x < y;
        });
        for (size_t k = 0; k < byName_.size(); ++k) rank_[static_cast<size_t>(byName_[k])] = static_cast<int32_t>(k);
        std::vector<std::pair<uint64_t, int32_t>> keyed;
        for (size_t i = 0; i < names.size(); ++i) {
            const size_t length = names[i].size();
            if (length == 0) continue;
            maxLength_ = std::max(maxLength_, length);
            const auto& segs = segmentsOf(length);
            for (size_t k = 0; k < segs.size(); ++k) {
                const std::string_view text = std::string_view(names[i]).substr(segs[k].pos, segs[k].len);
                keyed.emplace_back(segmentKey(length, k, text), static_cast<int32_t>(i));
            }
        }
        buckets_.build(std::move(keyed));
    }

    // The positions of the non-empty names in name order (equal names by
    // position): the rank of a name is its place here.
    const std::vector<int32_t>& inNameOrder() const { return byName_; }

    // Every name at least as long as name i (and after it in name order when
    // equally long) within the threshold of it.
    void probe(int32_t i, std::vector<int32_t>& seenBy, NameMatches& out) {
        const std::string_view r = names_[static_cast<size_t>(i)];
        const size_t shorter = r.size();
        for (size_t length = shorter; length <= maxLength_; ++length) {
            const auto bound = static_cast<size_t>(maxNameDistance(length));
            if (length - bound > shorter) break;
            const auto& segs = segmentsOf(length);
            for (size_t k = 0; k < segs.size(); ++k) {
                if (segs[k].len > shorter) continue;
                const size_t lo = segs[k].pos > bound ? segs[k].pos - bound : 0;
                const size_t hi = std::min(shorter - segs[k].len, segs[k].pos + bound);
                for (size_t q = lo; q <= hi; ++q) {
                    const int32_t hit = buckets_.find(segmentKey(length, k, r.substr(q, segs[k].len)));
                    if (hit < 0) continue;
                    const std::span<const int32_t> members = buckets_.members(hit);
                    if (members.size() <= kLargeBucket) {
                        for (int32_t j : members) verify(i, j, length, bound, seenBy, out);
                        continue;
                    }
                    Bucket& bucket = large_.try_emplace(hit, Bucket{.members = members}).first->second;
                    if (bucket.searchedBy == i) continue;
                    bucket.searchedBy = i;
                    searchLarge(i, bucket, length, bound, seenBy, out);
                }
            }
        }
    }

private:
    // Whether name j is a partner of probe i: right length and order, not
    // taken yet by this probe. Of two names of one length, the one first in
    // name order takes the pair.
    bool admissible(int32_t i, int32_t j, size_t length, std::vector<int32_t>& seenBy) const {
        if (j == i || seenBy[static_cast<size_t>(j)] == i) return false;
        const size_t own = names_[static_cast<size_t>(i)].size();
        if (names_[static_cast<size_t>(j)].size() != length) return false;
        if (length == own && rank_[static_cast<size_t>(j)] < rank_[static_cast<size_t>(i)]) return false;
        seenBy[static_cast<size_t>(j)] = i;
        return true;
    }

    void accept(int32_t i, int32_t j, int64_t d, size_t bound, NameMatches& out) const {
        if (d > static_cast<int64_t>(bound)) return;
        const size_t longer = std::max(names_[static_cast<size_t>(i)].size(), names_[static_cast<size_t>(j)].size());
        if (similarityAtDistance(longer, d) < kNameThreshold) return;
        out.push_back({std::min(i, j), std::max(i, j), static_cast<int32_t>(d)});
    }

    void verify(int32_t i, int32_t j, size_t length, size_t bound, std::vector<int32_t>& seenBy, NameMatches& out) {
        if (!admissible(i, j, length, seenBy)) return;
        const std::string& r = names_[static_cast<size_t>(i)];
        const std::string& s = names_[static_cast<size_t>(j)];
        accept(i, j, bandedLevenshtein(r, s, static_cast<int64_t>(bound)), bound, out);
    }

    // Every name of the bucket within the bound of probe i, by a walk of the
    // trie that skips each subtree whose row already exceeds the bound.
    void searchLarge(int32_t i, Bucket& bucket, size_t length, size_t bound, std::vector<int32_t>& seenBy,
                     NameMatches& out) {
        if (bucket.trie.empty()) buildTrie(bucket, length);
        const std::string_view r = names_[static_cast<size_t>(i)];
        rows_.resize((length + 1) * (r.size() + 1));
        rowMin_.resize(length + 1);
        for (size_t c = 0; c <= r.size(); ++c) rows_[c] = static_cast<int64_t>(c);
        rowMin_[0] = 0;
        walk(i, bucket, 0, 0, length, bound, seenBy, out);
    }

    void walk(int32_t i, const Bucket& bucket, int32_t node, size_t depth, size_t length, size_t bound,
              std::vector<int32_t>& seenBy, NameMatches& out) {
        const std::string_view r = names_[static_cast<size_t>(i)];
        const TrieNode& n = bucket.trie[static_cast<size_t>(node)];
        const bool exhausted = rowMin_[depth] >= static_cast<int64_t>(bound);
        const ByteSet wanted = exhausted ? diagonalBytes(r, depth, bound) : ByteSet{};
        // Names of the probe's own length that come before it in name order
        // take the pair themselves: a subtree of only such names is skipped.
        const int32_t before = length == r.size() ? rank_[static_cast<size_t>(i)] : -1;
        for (int32_t child = n.firstChild; child < n.firstChild + n.childCount; ++child) {
            const char c = bucket.chars[static_cast<size_t>(child)];
            if (exhausted && !wanted[byteIndex(c)]) continue;
            if (bucket.trie[static_cast<size_t>(child)].lastRank < before) continue;
            if (!stepRow(r, c, depth + 1, length, bound)) continue;
            if (depth + 1 < length) {
                walk(i, bucket, child, depth + 1, length, bound, seenBy, out);
                continue;
            }
            const TrieNode& leaf = bucket.trie[static_cast<size_t>(child)];
            const int64_t d = cell(r.size() + 1, length, r.size(), bound);
            for (int32_t at = leaf.leafBegin; at < leaf.leafEnd; ++at) {
                const int32_t j = bucket.leaves[static_cast<size_t>(at)];
                if (admissible(i, j, length, seenBy)) accept(i, j, d, bound, out);
            }
        }
    }

    // Once no cell of row `depth` is below the bound, only a match on the
    // diagonal keeps a cell at it: the next byte must be a byte of the probe
    // just after a cell at the bound. Stepping only those children saves a
    // row per dead child, which in a full trie is most of them.
    ByteSet diagonalBytes(std::string_view r, size_t depth, size_t bound) const {
        ByteSet bytes;
        const size_t width = r.size() + 1;
        const size_t lo = depth > bound ? depth - bound : 0, hi = std::min(r.size(), depth + bound);
        for (size_t j = lo; j <= hi && j < r.size(); ++j) {
            if (rows_[depth * width + j] == static_cast<int64_t>(bound)) bytes[byteIndex(r[j])] = true;
        }
        return bytes;
    }

    // The trie of the bucket's names of `length` bytes (a key shared by
    // chance may bring names of other lengths), built level by level from
    // the sorted names: the children of a node are the runs of equal bytes
    // at its depth within its range of names.
    void buildTrie(Bucket& bucket, size_t length) {
        auto& m = bucket.leaves;
        std::copy_if(bucket.members.begin(), bucket.members.end(), std::back_inserter(m),
                     [&](int32_t x) { return names_[static_cast<size_t>(x)].size() == length; });
        std::sort(m.begin(), m.end(),
                  [&](int32_t x, int32_t y) { return rank_[static_cast<size_t>(x)] < rank_[static_cast<size_t>(y)]; });
        auto byteAt = [&](int32_t at, size_t depth) {
            return names_[static_cast<size_t>(m[static_cast<size_t>(at)])][depth];
        };
        auto rankAt = [&](int32_t at) { return rank_[static_cast<size_t>(m[static_cast<size_t>(at)])]; };
        struct Range {
            int32_t node, begin, end;
        };
        bucket.trie.emplace_back();
        bucket.chars.push_back(0);
        std::vector<Range> level = {{0, 0, static_cast<int32_t>(m.size())}}, next;
        for (size_t depth = 0; depth < length; ++depth) {
            next.clear();
            for (const Range& range : level) {
                const auto first = static_cast<int32_t>(bucket.trie.size());
                for (int32_t at = range.begin; at < range.end;) {
                    const char c = byteAt(at, depth);
                    int32_t to = at + 1;
                    while (to < range.end && byteAt(to, depth) == c) ++to;
                    next.push_back({static_cast<int32_t>(bucket.trie.size()), at, to});
                    bucket.trie.emplace_back();
                    bucket.chars.push_back(c);
                    at = to;
                }
                TrieNode& parent = bucket.trie[static_cast<size_t>(range.node)];
                if (range.end > range.begin) parent.lastRank = rankAt(range.end - 1);
                parent.firstChild = first;
                parent.childCount = static_cast<int32_t>(bucket.trie.size()) - first;
            }
            std::swap(level, next);
        }
        for (const Range& range : level) {
            TrieNode& leaf = bucket.trie[static_cast<size_t>(range.node)];
            leaf.leafBegin = range.begin;
            leaf.leafEnd = range.end;
            leaf.lastRank = rankAt(range.end - 1);
        }
    }

    // Cell j of a row; cells more than `bound` off the diagonal are never
    // computed and read as over the bound (the distance is at least |d - j|).
    int64_t cell(size_t width, size_t depth, size_t j, size_t bound) const {
        if (j + bound < depth || j > depth + bound) return static_cast<int64_t>(bound) + 1;
        return rows_[depth * width + j];
    }

    // Row `depth` from row depth-1 with the name's character c, inside the
    // band; false when no cell can still end within the bound. From cell j
    // the two rests are `length - depth` and `r.size() - j` bytes long, and
    // their distance is at least the difference of those lengths.
    bool stepRow(std::string_view r, char c, size_t depth, size_t length, size_t bound) {
        const size_t width = r.size() + 1;
        const int64_t over = static_cast<int64_t>(bound) + 1;
        const size_t lo = depth > bound ? depth - bound : 0, hi = std::min(r.size(), depth + bound);
        int64_t* cur = &rows_[depth * width];
        const auto restOfName = static_cast<int64_t>(length - depth);
        int64_t least = over, rowMin = over;
        for (size_t j = lo; j <= hi; ++j) {
            int64_t v = static_cast<int64_t>(depth);
            if (j > 0) {
                const int64_t left = j > lo ? cur[j - 1] : over;
                v = std::min({cell(width, depth - 1, j, bound) + 1, left + 1,
                              cell(width, depth - 1, j - 1, bound) + (r[j - 1] == c ? 0 : 1)});
            }
            cur[j] = std::min(v, over);
            rowMin = std::min(rowMin, cur[j]);
            const int64_t restOfProbe = static_cast<int64_t>(r.size() - j);
            least = std::min(least, cur[j] + std::abs(restOfName - restOfProbe));
        }
        rowMin_[depth] = rowMin;
        return least <= static_cast<int64_t>(bound);
    }

    const std::vector<Segment>& segmentsOf(size_t length) {
        auto it = splits_.find(length);
        if (it != splits_.end()) return it->second;
        const auto parts = static_cast<size_t>(maxNameDistance(length)) + 1;
        return splits_.emplace(length, splitEvenly(length, parts)).first->second;
    }

    const std::vector<std::string>& names_;
    std::vector<int32_t> byName_;
    std::vector<int32_t> rank_;  // by position; -1 for an empty name
    size_t maxLength_ = 0;
    SegmentBuckets buckets_;
    std::unordered_map<int32_t, Bucket> large_;  // the buckets above kLargeBucket, once searched
    std::unordered_map<size_t, std::vector<Segment>> splits_;
    std::vector<int64_t> rows_;
    std::vector<int64_t> rowMin_;  // the least cell of each row
};

}  // namespace

// ---- the level chain ----

namespace {

// The chain over anything that carries an item's id, size, duration and
// pHash, with the tests that need more given: `hashesEqual()` for level 0,
// `namesEqual()` for level 4 and `nameSimilarity()` for level 3, which may
// answer anything below the threshold for names that do not reach it.
template <typename Item, typename HashesEqual, typename NamesEqual, typename NameSimilarity>
std::optional<Pair> levelChain(const Item& a, const Item& b, Levels levels, HashesEqual hashesEqual,
                               NamesEqual namesEqual, NameSimilarity nameSimilarity) {
    auto found = [&](int level, double similarity) { return Pair{a.id, b.id, level, similarity}; };
    if (hashesEqual()) return found(0, 1.0);
    if (a.fileSize == b.fileSize && a.fileSize > 0 && a.duration > 0 && std::abs(a.duration - b.duration) < 1.0) {
        return found(1, kSizeSimilarity);
    }
    if (a.phash && b.phash) {
        const int d = hamming(*a.phash, *b.phash);
        if (d <= kMaxPostImportPHashDistance) return found(2, 1.0 - d / 64.0);
        if (levels == Levels::PostImport) return std::nullopt;
        if (d <= kMaxPHashDistance) return found(5, 1.0 - d / 64.0);
    }
    if (levels == Levels::PostImport) return std::nullopt;
    if (namesEqual()) return found(4, 1.0);
    const double similarity = nameSimilarity();
    if (similarity >= kNameThreshold) return found(3, similarity);
    return std::nullopt;
}

}  // namespace

std::optional<Pair> TestPair(const MediaEntry& a, const MediaEntry& b, Levels levels) {
    return levelChain(
        a, b, levels, [&] { return !a.fileHash.empty() && a.fileHash == b.fileHash; },
        [&] { return platform::foldEqual(a.originalName, b.originalName); },
        [&] { return stringSimilarity(a.originalName, b.originalName); });
}

// ---- generators ----

void equalHashCandidates(const std::vector<MediaEntry>& items, Candidates& out, std::vector<int32_t>* groups) {
    std::vector<std::pair<std::string_view, int32_t>> keyed;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].fileHash.empty()) keyed.emplace_back(items[i].fileHash, static_cast<int32_t>(i));
    }
    if (groups) groups->assign(items.size(), -1);
    equalKeyPairs(std::move(keyed), out, groups);
}

void sizeDurationCandidates(const std::vector<MediaEntry>& items, Candidates& out) {
    // By size, then by duration within a size.
    std::vector<int32_t> order;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].fileSize > 0) order.push_back(static_cast<int32_t>(i));
    }
    auto size = [&](int32_t p) { return items[static_cast<size_t>(p)].fileSize; };
    auto dur = [&](int32_t p) { return items[static_cast<size_t>(p)].duration; };
    std::sort(order.begin(), order.end(),
              [&](int32_t x, int32_t y) { return std::tuple(size(x), dur(x), x) < std::tuple(size(y), dur(y), y); });
    for (size_t from = 0; from < order.size();) {
        size_t to = from + 1;
        while (to < order.size() && size(order[to]) == size(order[from])) ++to;
        for (size_t k = from; k < to; ++k) {
            const int32_t a = order[k];
            // Only the lower id's duration must be positive: it takes its
            // partners from both sides of the sorted window.
            if (!(dur(a) > 0)) continue;
            for (size_t t = k + 1; t < to && dur(order[t]) - dur(a) < 1.0; ++t) {
                if (order[t] > a) out.emplace_back(a, order[t]);
            }
            for (size_t t = k; t-- > from && dur(a) - dur(order[t]) < 1.0;) {
                if (order[t] > a) out.emplace_back(a, order[t]);
            }
        }
        from = to;
    }
}

// Most of the search is counting the bits of hash differences: where the
// processor has an instruction for it, the search uses it instead of the
// generic routine the baseline x86-64 build calls.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("popcnt", "default")))
#endif
void phashCandidates(const std::vector<MediaEntry>& items, int maxDistance, Candidates& out) {
    std::vector<std::pair<int32_t, uint64_t>> hashed;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].phash) hashed.emplace_back(static_cast<int32_t>(i), static_cast<uint64_t>(*items[i].phash));
    }
    const ChunkRadii radii = chunkRadii(maxDistance);
    auto within = [&](uint64_t x, uint64_t y, int c) {
        return std::popcount(x ^ y) <= maxDistance && firstCloseChunk(x ^ y, radii) == c;
    };
    for (int c = 0; c < kChunks; ++c) {
        if (radii[c] < 0) continue;
        const std::vector<uint16_t> masks = masksWithinRadius(radii[c]);
        const ChunkIndex idx = buildChunkIndex(hashed, c);
        // Bucket against bucket: each unordered pair of chunk values once,
        // so every pair of hashes is compared once per chunk.
        for (uint32_t first = 0; first < idx.entries.size();) {
            const uint16_t u = chunkOf(idx.entries[first].second, c);
            const uint32_t end = idx.start[u + 1u];
            for (uint16_t mask : masks) {
                const auto v = static_cast<uint16_t>(u ^ mask);
                if (v < u) continue;
                for (uint32_t e = first; e < end; ++e) {
                    const auto& [pos, h] = idx.entries[e];
                    for (uint32_t f = v == u ? e + 1 : idx.start[v]; f < idx.start[v + 1u]; ++f) {
                        const auto& [other, otherHash] = idx.entries[f];
                        if (within(h, otherHash, c)) out.emplace_back(std::min(pos, other), std::max(pos, other));
                    }
                }
            }
            first = end;
        }
    }
}

NameForms NameForms::Of(const std::vector<MediaEntry>& items) {
    NameForms forms;
    forms.folded.reserve(items.size());
    forms.lowered.reserve(items.size());
    for (const auto& e : items) {
        forms.folded.push_back(platform::foldCase(e.originalName));
        forms.lowered.push_back(platform::lowerUnicode(e.originalName));
    }
    return forms;
}

void foldedNameCandidates(const NameForms& names, Candidates& out, std::vector<int32_t>* groups) {
    std::vector<std::pair<std::string_view, int32_t>> keyed;
    keyed.reserve(names.folded.size());
    for (size_t i = 0; i < names.folded.size(); ++i) keyed.emplace_back(names.folded[i], static_cast<int32_t>(i));
    if (groups) groups->assign(names.folded.size(), -1);
    equalKeyPairs(std::move(keyed), out, groups);
}

void similarNameCandidates(const NameForms& names, NameMatches& out) {
    const std::vector<std::string>& lowered = names.lowered;
    std::vector<int32_t> empty;
    for (size_t i = 0; i < lowered.size(); ++i) {
        if (lowered[i].empty()) empty.push_back(static_cast<int32_t>(i));
    }
    // Equal texts give 1.0 even without a length.
    for (size_t i = 0; i < empty.size(); ++i) {
        for (size_t j = i + 1; j < empty.size(); ++j) out.push_back({empty[i], empty[j], 0});
    }
    NameIndex index(lowered);
    std::vector<int32_t> seenBy(lowered.size(), -1);
    // The probes go in name order: names side by side walk the same parts
    // of the same tries, which then stay in the cache. Which probe finds a
    // pair does not depend on the order.
    for (int32_t i : index.inNameOrder()) index.probe(i, seenBy, out);
}

// ---- the scan over all candidates ----

void PairSet::add(int64_t x, int64_t y) { keys_.emplace_back(std::min(x, y), std::max(x, y)); }

void PairSet::seal() {
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
}

bool PairSet::contains(int64_t x, int64_t y) const {
    return std::binary_search(keys_.begin(), keys_.end(), std::pair{std::min(x, y), std::max(x, y)});
}

namespace {

// What the level chain reads of an item, packed: equal file hashes and equal
// folded names are equal numbers here, so the test of a pair reads two small
// records where it read four strings on the heap.
struct ChainFacts {
    int64_t id = 0;
    int64_t fileSize = 0;
    double duration = 0;
    std::optional<int64_t> phash;
    int32_t hashGroup = -1;  // -1: no file hash
    int32_t foldedGroup = -1;
    int32_t nameLength = 0;  // of the lower-cased name
};

std::vector<ChainFacts> chainFacts(const std::vector<MediaEntry>& items, const std::vector<int32_t>& hashGroups,
                                   const std::vector<int32_t>& foldedGroups, const NameForms& names) {
    std::vector<ChainFacts> facts(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const MediaEntry& e = items[i];
        facts[i] = {.id = e.id,
                    .fileSize = e.fileSize,
                    .duration = e.duration,
                    .phash = e.phash,
                    .hashGroup = hashGroups[i],
                    .foldedGroup = foldedGroups.empty() ? -1 : foldedGroups[i],
                    .nameLength = names.lowered.empty() ? 0 : static_cast<int32_t>(names.lowered[i].size())};
    }
    return facts;
}

}  // namespace

std::vector<Pair> FindPairs(const std::vector<MediaEntry>& items, const PairSet& recorded, Levels levels) {
    Candidates candidates;
    std::vector<int32_t> hashGroups, foldedGroups;
    equalHashCandidates(items, candidates, &hashGroups);
    sizeDurationCandidates(items, candidates);
    phashCandidates(items, levels == Levels::All ? kMaxPHashDistance : kMaxPostImportPHashDistance, candidates);
    NameForms names;
    NameMatches similar;
    if (levels == Levels::All) {
        names = NameForms::Of(items);
        foldedNameCandidates(names, candidates, &foldedGroups);
        similarNameCandidates(names, similar);
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::sort(similar.begin(), similar.end());
    const std::vector<ChainFacts> facts = chainFacts(items, hashGroups, foldedGroups, names);

    // The chain of TestPair over the union of both lists in (i, j) order,
    // with the names' forms computed once per item. A pair the name search
    // did not yield stays below the name threshold.
    std::vector<Pair> pairs;
    pairs.reserve(candidates.size() + similar.size());
    auto decide = [&](int32_t i, int32_t j, std::optional<int32_t> nameDistance) {
        const ChainFacts& a = facts[static_cast<size_t>(i)];
        const ChainFacts& b = facts[static_cast<size_t>(j)];
        if (recorded.contains(a.id, b.id)) return;
        auto p = levelChain(
            a, b, levels, [&] { return a.hashGroup >= 0 && a.hashGroup == b.hashGroup; },
            [&] { return a.foldedGroup == b.foldedGroup; },
            [&] {
                if (!nameDistance) return -1.0;
                return similarityAtDistance(static_cast<size_t>(std::max(a.nameLength, b.nameLength)), *nameDistance);
            });
        if (p) pairs.push_back(*p);
    };
    size_t c = 0, s = 0;
    while (c < candidates.size() || s < similar.size()) {
        const bool fromSimilar =
            s < similar.size() &&
            (c == candidates.size() || std::pair{similar[s].first, similar[s].second} <= candidates[c]);
        if (!fromSimilar) {
            decide(candidates[c].first, candidates[c].second, std::nullopt);
            ++c;
            continue;
        }
        const NameMatch& m = similar[s++];
        if (c < candidates.size() && candidates[c] == std::pair{m.first, m.second}) ++c;
        decide(m.first, m.second, m.distance);
    }
    return pairs;
}

}  // namespace mavlet::duplicates
