// The level chain case by case, and the candidate scan against a plain loop
// over every pair written from the level table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "duplicates/duplicates.h"
#include "duplicates/internal.h"
#include "platform/text_fold.h"

namespace mavlet::duplicates {
namespace {

MediaEntry entry(int64_t id, std::string name) {
    MediaEntry e;
    e.id = id;
    e.originalName = std::move(name);
    return e;
}

// One row of the table. An empty level means the two entries must not match, and similarity is
// then not looked at; rows that leave out the last field run with all levels.
struct LevelCase {
    const char* what;
    MediaEntry a, b;
    std::optional<int> level;
    double similarity = 0;
    Levels levels = Levels::All;
};

// The with... helpers take and return the entry by value, so they can be nested to set several
// properties of one entry.
MediaEntry withPHash(MediaEntry e, int64_t h) {
    e.phash = h;
    return e;
}
MediaEntry withSize(MediaEntry e, int64_t size, double duration) {
    e.fileSize = size;
    e.duration = duration;
    return e;
}
MediaEntry withHash(MediaEntry e, std::string h) {
    e.fileHash = std::move(h);
    return e;
}

TEST(Levels, TableOfCases) {
    const int64_t base = 0x0123456789ABCDEFLL;
    // Flips the lowest `bits` bits, which puts the result exactly that many bits from base. For 5
    // the mask is 31, five ones, and the similarity is 1 - 5/64 = 0.921875.
    auto flipped = [&](int bits) { return base ^ static_cast<int64_t>((1ULL << bits) - 1); };
    // A level's number is not its rank: the "d 6 before names" row expects level 5 with 0.90625
    // although the names alone would give level 4 with 1.0. The duration rows are not symmetric
    // either, since only the first entry needs a duration above 0. Name lengths count in bytes:
    // "Überraschung" has 13, and turning Ü into U costs 2 edits, so 1 - 2/13 is about 0.85 and
    // fails, while 2 edits in 27 bytes pass.
    const std::vector<LevelCase> cases = {
        {"equal hashes", withHash(entry(1, "x"), "ab"), withHash(entry(2, "y"), "ab"), 0, 1.0},
        {"empty hashes never match", withHash(entry(1, "x"), ""), withHash(entry(2, "y"), ""), std::nullopt},
        {"hash before names", withHash(entry(1, "same"), "ab"), withHash(entry(2, "same"), "ab"), 0, 1.0},
        {"size and duration", withSize(entry(1, "x"), 500, 10.0), withSize(entry(2, "y"), 500, 10.999), 1, 0.95},
        {"durations one second apart", withSize(entry(1, "x"), 500, 10.0), withSize(entry(2, "y"), 500, 11.0),
         std::nullopt},
        {"photos of equal size", withSize(entry(1, "x"), 500, 0), withSize(entry(2, "y"), 500, 0), std::nullopt},
        {"photos of equal size, close pictures", withPHash(withSize(entry(1, "x"), 500, 0), base),
         withPHash(withSize(entry(2, "y"), 500, 0), flipped(3)), 2, 1.0 - 3 / 64.0},
        {"A without duration", withSize(entry(1, "x"), 500, 0), withSize(entry(2, "y"), 500, 0.5), std::nullopt},
        {"A with duration", withSize(entry(1, "x"), 500, 0.5), withSize(entry(2, "y"), 500, 0), 1, 0.95},
        {"size 0", withSize(entry(1, "x"), 0, 5), withSize(entry(2, "y"), 0, 5), std::nullopt},
        {"d 5", withPHash(entry(1, "x"), base), withPHash(entry(2, "y"), flipped(5)), 2, 0.921875},
        {"d 6", withPHash(entry(1, "x"), base), withPHash(entry(2, "y"), flipped(6)), 5, 0.90625},
        {"d 10", withPHash(entry(1, "x"), base), withPHash(entry(2, "y"), flipped(10)), 5, 0.84375},
        {"d 11", withPHash(entry(1, "x"), base), withPHash(entry(2, "y"), flipped(11)), std::nullopt},
        {"d 11, names equal", withPHash(entry(1, "Beach"), base), withPHash(entry(2, "beach"), flipped(11)), 4, 1.0},
        {"d 6 before names", withPHash(entry(1, "Beach"), base), withPHash(entry(2, "beach"), flipped(6)), 5, 0.90625},
        {"case only", entry(1, "Holiday"), entry(2, "HOLIDAY"), 4, 1.0},
        {"accented case", entry(1, "ÉTÉ"), entry(2, "été"), 4, 1.0},
        {"ten bytes, one differing", entry(1, "abcdefghij"), entry(2, "abcdefghiX"), 3, 0.9},
        {"ten bytes, two differing", entry(1, "abcdefghij"), entry(2, "abcdefghXY"), std::nullopt},
        {"umlaut costs two bytes", entry(1, "Überraschung"), entry(2, "Uberraschung"), std::nullopt},
        {"umlaut in a long name", entry(1, "Sommerurlaub in Österreich"), entry(2, "Sommerurlaub in Osterreich"), 3,
         1.0 - 2.0 / 27.0},
        {"camera run", entry(1, "IMG_20240715_1234"), entry(2, "IMG_20240715_1235"), 3, 1.0 - 1.0 / 17.0},
        {"post-import: d 6", withPHash(entry(1, "x"), base), withPHash(entry(2, "x"), flipped(6)), std::nullopt, 0,
         Levels::PostImport},
        {"post-import: names", entry(1, "Holiday"), entry(2, "holiday"), std::nullopt, 0, Levels::PostImport},
        {"post-import: d 5", withPHash(entry(1, "x"), base), withPHash(entry(2, "y"), flipped(5)), 2, 0.921875,
         Levels::PostImport},
    };
    for (const auto& c : cases) {
        const auto tested = TestPair(c.a, c.b, c.levels);
        // TestPair judges the two entries directly, while FindPairs has to come upon them in a
        // list first. Both must give the same answer, so a case also fails if the scan overlooks
        // the pair.
        const auto found = FindPairs({c.a, c.b}, PairSet{}, c.levels);
        ASSERT_EQ(found.size(), tested ? 1u : 0u) << c.what;
        if (!c.level) {
            // The message after << is evaluated only when the expectation fails, which is when
            // `tested` holds a value, so reading its level there is valid.
            EXPECT_FALSE(tested) << c.what << ": level " << tested->level;
            continue;
        }
        // This has to be an ASSERT, as the lines below read through `tested` and found[0].
        ASSERT_TRUE(tested) << c.what;
        EXPECT_EQ(tested->level, *c.level) << c.what;
        EXPECT_DOUBLE_EQ(tested->similarity, c.similarity) << c.what;
        EXPECT_EQ(found[0], *tested) << c.what;
    }
}

TEST(Levels, ARecordedPairInEitherOrderIsNotRecordedAgain) {
    const std::vector<MediaEntry> items = {withHash(entry(3, "a"), "h"), withHash(entry(8, "b"), "h")};
    for (auto [x, y] : {std::pair{3, 8}, std::pair{8, 3}}) {
        PairSet recorded;
        recorded.add(x, y);
        // A filled set is sealed after the last add and before FindPairs reads it; the random test
        // below keeps the same order.
        recorded.seal();
        EXPECT_TRUE(FindPairs(items, recorded, Levels::All).empty());
    }
}

// ---- the plain loop ----

std::optional<Pair> referenceTest(const MediaEntry& a, const MediaEntry& b, bool allLevels) {
    // The steps run in the order level 0, 1, 2, 5, 4, 3 and the first that holds decides. Two
    // empty hashes are equal strings but say nothing about the files, hence the checks for empty.
    if (!a.fileHash.empty() && !b.fileHash.empty() && a.fileHash == b.fileHash) return Pair{a.id, b.id, 0, 1.0};
    // Size 0 never matches, and the duration of `a` must be above 0, which keeps photos of equal
    // size out. The gap must stay below one second: 10.0 and 10.999 match, 10.0 and 11.0 do not.
    if (a.fileSize == b.fileSize && a.fileSize > 0 && a.duration > 0 && std::fabs(a.duration - b.duration) < 1) {
        return Pair{a.id, b.id, 1, 0.95};
    }
    // Needs a hash on both sides. Up to 5 differing bits is level 2 and 6 to 10 is level 5; from
    // 11 on the pair still goes on to the names. A post-import test ends before level 5 and never
    // looks at names.
    if (a.phash && b.phash) {
        const int d = __builtin_popcountll(static_cast<uint64_t>(*a.phash ^ *b.phash));
        if (d <= 5) return Pair{a.id, b.id, 2, 1 - d / 64.0};
        if (!allLevels) return std::nullopt;
        if (d >= 6 && d <= 10) return Pair{a.id, b.id, 5, 1 - d / 64.0};
    }
    if (!allLevels) return std::nullopt;
    // Runs before the similarity so that names differing only in case come out as level 4, not as
    // level 3 with similarity 1.
    if (platform::foldEqual(a.originalName, b.originalName)) return Pair{a.id, b.id, 4, 1.0};
    const std::string la = platform::lowerUnicode(a.originalName), lb = platform::lowerUnicode(b.originalName);
    double s = 0;
    if (la == lb) {
        s = 1.0;
    } else if (const size_t L = std::max(la.size(), lb.size()); L > 0) {
        // Distance and length are both in bytes of the lower-case forms. One edit in 10 bytes
        // gives exactly 0.9 and passes; two edits give 0.8.
        s = 1 - static_cast<double>(levenshtein(la, lb)) / static_cast<double>(L);
    }
    if (s >= 0.9) return Pair{a.id, b.id, 3, s};
    return std::nullopt;
}

std::vector<Pair> referenceScan(const std::vector<MediaEntry>& items,
                                const std::vector<std::pair<int64_t, int64_t>>& recorded, bool allLevels) {
    // Pairs are appended by rising position of the first entry, then of the second. The tests
    // compare whole vectors, so FindPairs must return this same order.
    std::vector<Pair> out;
    for (size_t i = 0; i < items.size(); ++i) {
        for (size_t j = i + 1; j < items.size(); ++j) {
            const int64_t a = items[i].id, b = items[j].id;
            const bool exists = std::any_of(recorded.begin(), recorded.end(), [&](const auto& r) {
                return (r.first == a && r.second == b) || (r.first == b && r.second == a);
            });
            if (exists) continue;
            if (auto p = referenceTest(items[i], items[j], allLevels)) out.push_back(*p);
        }
    }
    return out;
}

// A library with planted neighbours of every kind.
struct RandomLibrary {
    std::vector<MediaEntry> items;
    std::vector<std::pair<int64_t, int64_t>> recorded;
};

RandomLibrary randomLibrary(uint32_t seed, int n) {
    std::mt19937_64 rng(seed);
    // Taking the remainder directly, instead of using a standard distribution, keeps the numbers
    // for a seed the same across standard libraries, whose distributions may differ.
    auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<uint64_t>(k)); };
    // Neighbours that stress the name forms: case variants, ß against SS, sigma at the end of a
    // word, one-letter differences and the empty name.
    const std::vector<std::string> words = {"Holiday",
                                            "HOLIDAY",
                                            "holiday!",
                                            "ÉTÉ",
                                            "été",
                                            "Straße",
                                            "STRASSE",
                                            "Überraschung",
                                            "Uberraschung",
                                            "Geburtstag Oma",
                                            "Geburtstag 0ma",
                                            "",
                                            "a",
                                            "Ab",
                                            "\xff\xfe",
                                            "\xef\xbf\xbd\xef\xbf\xbd",
                                            "ΣΑΣ",
                                            "σας",
                                            "Sommerurlaub in Österreich",
                                            "Sommerurlaub in Osterreich"};
    RandomLibrary lib;
    int64_t id = 0;
    for (int i = 0; i < n; ++i) {
        MediaEntry e;
        // Ids rise by 1 to 3, so they have gaps and do not equal positions in the list. A scan
        // that mixed up the two would give wrong pairs.
        id += 1 + pick(3);
        e.id = id;
        const int kind = pick(6);
        if (kind == 0) {
            e.originalName = words[static_cast<size_t>(pick(static_cast<int>(words.size())))];
        } else if (kind == 1) {
            e.originalName = "IMG_2024071" + std::to_string(pick(3)) + "_12" + std::to_string(10 + pick(90));
        } else if (kind == 2 && !lib.items.empty()) {
            // One edit of an earlier name.
            e.originalName = lib.items[static_cast<size_t>(pick(static_cast<int>(lib.items.size())))].originalName;
            // The check avoids a remainder by zero on an empty name, which can then take an
            // insertion but no replacement. The position is a byte, so an edit may cut a
            // multi-byte character and leave invalid UTF-8.
            const size_t at = e.originalName.empty() ? 0 : rng() % e.originalName.size();
            if (pick(2))
                e.originalName.insert(at, 1, static_cast<char>('a' + pick(26)));
            else if (!e.originalName.empty())
                e.originalName[at] = static_cast<char>('A' + pick(26));
        } else {
            // Three to 32 letters out of only four, so short names have a chance of coming close
            // to each other. Kind 2 also lands here while the library is still empty.
            for (int k = 3 + pick(30); k > 0; --k) e.originalName += static_cast<char>('a' + pick(4));
        }
        // About a third of the entries get no perceptual hash and must go by their other
        // properties.
        if (pick(3)) {
            if (pick(2) && !lib.items.empty()) {
                const auto& near = lib.items[static_cast<size_t>(pick(static_cast<int>(lib.items.size())))];
                uint64_t h = static_cast<uint64_t>(near.phash.value_or(static_cast<int64_t>(rng())));
                // Up to 12 flips, which reaches past the limit of 10. The same bit can be hit
                // twice, so 12 is the most the distance can be, not always what it is.
                for (int flips = pick(13); flips > 0; --flips) h ^= 1ULL << pick(64);
                e.phash = static_cast<int64_t>(h);
            } else {
                e.phash = static_cast<int64_t>(rng());
            }
        }
        e.fileSize = pick(4) ? 1000 + pick(8) : 0;
        // Chosen around the one-second rule: 2.0 and 2.999 lie close enough, 2.0 and 3.0 are
        // exactly one second apart and do not. Sizes come from eight values, so equal sizes are
        // frequent.
        const double durations[] = {0, 0, 0.5, 1.0, 1.4, 2.0, 2.999, 3.0, 10.25};
        e.duration = durations[pick(9)];
        if (pick(4) == 0) e.fileHash = "h" + std::to_string(pick(6));
        lib.items.push_back(e);
    }
    for (int k = 0; k < n / 4; ++k) {
        const auto& x = lib.items[static_cast<size_t>(pick(n))];
        const auto& y = lib.items[static_cast<size_t>(pick(n))];
        // An entry drawn twice is dropped, because a pair needs two different items.
        if (x.id != y.id) lib.recorded.emplace_back(x.id, y.id);  // either order
    }
    return lib;
}

TEST(CandidateScan, EqualsThePlainLoopOnRandomLibraries) {
    std::set<int> levelsSeen;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        const RandomLibrary lib = randomLibrary(seed, 300);
        PairSet recorded;
        for (const auto& [x, y] : lib.recorded) recorded.add(x, y);
        recorded.seal();
        // The same library is scanned with all levels and as after an import, where only levels 0
        // to 2 may appear.
        for (bool all : {true, false}) {
            const auto expected = referenceScan(lib.items, lib.recorded, all);
            const auto found = FindPairs(lib.items, recorded, all ? Levels::All : Levels::PostImport);
            EXPECT_EQ(found, expected) << "seed " << seed << (all ? " all levels" : " post-import");
            for (const auto& p : expected) levelsSeen.insert(p.level);
        }
    }
    // Without this the comparison could pass on libraries in which some level never occurred.
    EXPECT_EQ(levelsSeen, (std::set<int>{0, 1, 2, 3, 4, 5}));
}

// Thousands of names sharing their first segment are searched together; the
// result must not change.
TEST(CandidateScan, CameraRunsEqualThePlainLoop) {
    std::mt19937_64 rng(3);
    std::vector<MediaEntry> items;
    for (int i = 0; i < 900; ++i) {
        // Four days times 300 numbers make 1200 possible names for 900 items, so exact repeats
        // occur next to near misses. A name of 17 bytes may differ by one edit (1 - 1/17 is about
        // 0.94) but not by two (about 0.88).
        const int day = static_cast<int>(rng() % 4), number = static_cast<int>(rng() % 300);
        std::string name = "IMG_2024071" + std::to_string(day) + "_" + std::to_string(1000 + number);
        if (rng() % 5 == 0) name[rng() % name.size()] = static_cast<char>('0' + rng() % 10);
        // The suffix makes 20 bytes, where two edits are just allowed: 1 - 2/20 = 0.9.
        if (rng() % 7 == 0) name += "(1)";
        if (rng() % 9 == 0) name = "Screenshot 2024-07-1" + std::to_string(day) + " at 12." + std::to_string(number);
        items.push_back(entry(i + 1, name));
    }
    const auto expected = referenceScan(items, {}, true);
    EXPECT_GT(expected.size(), 1000u);
    EXPECT_EQ(FindPairs(items, PairSet{}, Levels::All), expected);
}

// Names built to sit on the edges of the name levels: camera runs sharing a
// long prefix, copies carrying exactly the largest allowed number of edits
// or one more, long names (larger bounds), Unicode texts whose lower case
// changes their length, case variants and empty names.
std::vector<MediaEntry> boundaryNames(uint32_t seed, int n) {
    std::mt19937_64 rng(seed);
    auto pick = [&](size_t k) { return static_cast<size_t>(rng() % k); };
    const std::vector<std::string> unicode = {
        "Überraschung im Garten", "ÉTÉ à Paris", "Straße nach Köln", "ΣΑΣ και σας", "İstanbul gece", "Ærø Øresund"};
    // Applies random byte edits one after another. A later edit can undo or overlap an earlier
    // one, so the distance to the start is at most `edits`. An empty text can only grow, which
    // also keeps erase and replace inside the string.
    auto edited = [&](std::string s, size_t edits) {
        for (; edits > 0; --edits) {
            const size_t at = s.empty() ? 0 : pick(s.size());
            const int kind = static_cast<int>(pick(3));
            // Covers the 75 characters from '0' to 'z', upper-case letters included, so an edit
            // may disappear again once the name is lowered.
            const char c = static_cast<char>('0' + pick(75));
            if (kind == 0 || s.empty())
                s.insert(at, 1, c);
            else if (kind == 1)
                s.erase(at, 1);
            else
                s[at] = c;
        }
        return s;
    };
    std::vector<MediaEntry> items;
    for (int i = 0; i < n; ++i) {
        std::string name;
        const int kind = static_cast<int>(pick(8));
        if (kind <= 2) {
            char text[32];
            // Two months, three days and 60 numbers give 360 different names of 17 bytes, which
            // fill the list with repeats and neighbours.
            std::snprintf(text, sizeof text, "IMG_2024%02zu%02zu_%04zu", 1 + pick(2), 1 + pick(3), 1000 + pick(60));
            name = text;
        } else if (kind == 3) {
            name = unicode[pick(unicode.size())];
        } else if (kind == 4) {
            // These are 47 or 48 bytes long, where the 0.9 rule allows 4 edits. They differ in at
            // most two digits, so all of them match one another.
            name = "Sommerurlaub mit der ganzen Familie am Strand " + std::to_string(pick(40));
        } else if (kind == 5 && !items.empty()) {
            name = items[pick(items.size())].originalName;
            if (pick(2))
                std::transform(name.begin(), name.end(), name.begin(),
                               [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
        } else if (kind == 6 && !items.empty()) {
            const std::string& base = items[pick(items.size())].originalName;
            // The bound is taken from the length of the name before the edits, so a copy that grew
            // can be allowed more edits than this.
            const auto bound = static_cast<size_t>(maxNameDistance(base.size()));
            name = edited(base, bound + pick(2));  // at the bound or one past it
        } else {
            // At about four bytes a single edit already breaks the 0.9 rule, so short names match
            // only when their lower-case forms are equal.
            name = pick(10) == 0 ? "" : edited("clip", pick(3));
        }
        items.push_back(entry(i + 1, name));
    }
    return items;
}

// The name levels' rule applied to every pair of positions.
Candidates allPairsByNameRule(const std::vector<MediaEntry>& items, bool folded) {
    // The forms are computed once per name, as the loop below visits about 4.5 million pairs for
    // 3000 names. With `folded` only equal forms match; otherwise the similarity rule applies too.
    std::vector<std::string> forms;
    for (const auto& e : items) {
        forms.push_back(folded ? platform::foldCase(e.originalName) : platform::lowerUnicode(e.originalName));
    }
    Candidates out;
    for (size_t i = 0; i < forms.size(); ++i) {
        for (size_t j = i + 1; j < forms.size(); ++j) {
            const std::string &a = forms[i], &b = forms[j];
            bool match = a == b;
            const size_t longer = std::max(a.size(), b.size()), shorter = std::min(a.size(), b.size());
            // The distance is at least the difference of the lengths: beyond a
            // tenth of the longer the similarity cannot reach 0.9.
            if (!folded && !match && longer > 0 && (longer - shorter) * 10 <= longer) {
                // Only pairs that pass the length test pay for the full table. Lengths 17 and 20
                // are skipped since 3 * 10 is more than 20; 16 and 17 go on.
                match = 1.0 - static_cast<double>(levenshtein(a, b)) / static_cast<double>(longer) >= 0.9;
            }
            if (match) out.emplace_back(static_cast<int32_t>(i), static_cast<int32_t>(j));
        }
    }
    return out;
}

// Works on a copy, so the caller's list keeps its repeats. Removing them here would hide a pair
// found twice, which is why the tests that forbid repeats also compare sizes.
Candidates sortedUnique(Candidates c) {
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    return c;
}

TEST(NameCandidates, EqualTheAllPairsRuleOnBoundaryNames) {
    for (uint32_t seed : {5u, 6u}) {
        const auto items = boundaryNames(seed, 3000);
        const NameForms forms = NameForms::Of(items);
        NameMatches similar;
        Candidates folded;
        similarNameCandidates(forms, similar);
        foldedNameCandidates(forms, folded);
        const Candidates expectedSimilar = allPairsByNameRule(items, false);
        // Guards against a generator that produces hardly any matches, for which equality would
        // prove little.
        EXPECT_GT(expectedSimilar.size(), 20000u);
        // Each pair once, carrying the distance the full table gives.
        Candidates similarPairs;
        // Wrong distances are counted and reported once per seed, not as one failure for each of
        // thousands of matches.
        size_t wrongDistances = 0;
        for (const NameMatch& m : similar) {
            similarPairs.emplace_back(m.first, m.second);
            const auto& a = forms.lowered[static_cast<size_t>(m.first)];
            const auto& b = forms.lowered[static_cast<size_t>(m.second)];
            if (m.distance != levenshtein(a, b)) ++wrongDistances;
        }
        EXPECT_EQ(similarPairs.size(), expectedSimilar.size()) << "seed " << seed;
        EXPECT_EQ(sortedUnique(similarPairs), expectedSimilar) << "seed " << seed;
        EXPECT_EQ(wrongDistances, 0u) << "seed " << seed;
        // No size check goes with the folded list, so a pair may be yielded there more than once.
        EXPECT_EQ(sortedUnique(folded), allPairsByNameRule(items, true)) << "seed " << seed;

        // The names reach both sides of the bound at several bounds.
        std::set<int64_t> boundsReached, boundsMissedByOne;
        // The first 400 names against all later ones, about 1.1 million pairs, are enough to show
        // the spread without running through the whole square.
        for (size_t i = 0; i < 400; ++i) {
            for (size_t j = i + 1; j < forms.lowered.size(); ++j) {
                const std::string &a = forms.lowered[i], &b = forms.lowered[j];
                const int64_t bound = maxNameDistance(std::max(a.size(), b.size()));
                // The limit passed is one past the bound, because the second set below looks for
                // pairs that miss by exactly one edit.
                const int64_t d = bandedLevenshtein(a, b, bound + 1);
                // A bound of 0 allows only equal names and says nothing about the edge, so it is
                // not counted.
                if (d == bound && bound > 0) boundsReached.insert(bound);
                if (d == bound + 1 && bound > 0) boundsMissedByOne.insert(bound);
            }
        }
        EXPECT_GE(boundsReached.size(), 3u);
        EXPECT_GE(boundsMissedByOne.size(), 3u);
    }
}

// ---- perceptual hashes ----

// Hashes around a few centres at every distance up to two past the largest
// threshold (the flips spread over every part of the 64 bits, or packed into
// one part), copies, the all-zero and all-one hashes and plain random ones.
std::vector<MediaEntry> boundaryHashes(uint32_t seed, int n) {
    std::mt19937_64 rng(seed);
    // Positions are collected in a set until it holds `bits` different ones, so the result lies
    // exactly that far from h. A packed run wraps around: 6 bits from position 60 are 60, 61, 62,
    // 63, 0 and 1.
    auto flipped = [&](uint64_t h, int bits, bool packed) {
        const int first = static_cast<int>(rng() % 64);
        std::set<int> at;
        while (static_cast<int>(at.size()) < bits) {
            at.insert(packed ? (first + static_cast<int>(at.size())) % 64 : static_cast<int>(rng() % 64));
        }
        for (int b : at) h ^= 1ULL << b;
        return h;
    };
    const std::vector<uint64_t> centres = {0, ~0ULL, rng(), rng(), rng(), 0x00000000FFFFFFFFULL};
    std::vector<MediaEntry> items;
    for (int i = 0; i < n; ++i) {
        MediaEntry e = entry(i + 1, "");
        const uint64_t kind = rng() % 10;
        if (kind < 6) {
            // The number of flips is 0 to 12, so two items near one centre can lie on either side
            // of both limits used below.
            e.phash = static_cast<int64_t>(
                flipped(centres[rng() % centres.size()], static_cast<int>(rng() % 13), rng() % 2 == 0));
        } else if (kind < 8 && !items.empty() && items[rng() % items.size()].phash) {
            e.phash = static_cast<int64_t>(flipped(static_cast<uint64_t>(*items[rng() % items.size()].phash),
                                                   static_cast<int>(rng() % 13), rng() % 2 == 0));
        } else if (kind == 8) {
            // Kind 9 gets no hash, so the list also contains items that must never turn up in a
            // pair.
            e.phash = static_cast<int64_t>(rng());
        }
        items.push_back(e);
    }
    return items;
}

// Every pair of positions whose hashes lie within `maxDistance` bits.
Candidates allPairsWithin(const std::vector<MediaEntry>& items, int maxDistance) {
    Candidates out;
    for (size_t i = 0; i < items.size(); ++i) {
        for (size_t j = i + 1; j < items.size(); ++j) {
            if (!items[i].phash || !items[j].phash) continue;
            const int d = __builtin_popcountll(static_cast<uint64_t>(*items[i].phash ^ *items[j].phash));
            if (d <= maxDistance) out.emplace_back(static_cast<int32_t>(i), static_cast<int32_t>(j));
        }
    }
    return out;
}

TEST(PHashCandidates, EqualTheAllPairsRuleOnRandomAndBoundaryHashes) {
    for (uint32_t seed : {11u, 12u, 13u}) {
        const auto items = boundaryHashes(seed, 2500);
        // The two limits are those of level 2 and level 5.
        for (int maxDistance : {5, 10}) {
            Candidates found;
            phashCandidates(items, maxDistance, found);
            const Candidates expected = allPairsWithin(items, maxDistance);
            EXPECT_GT(expected.size(), 2000u);
            // Compared before the repeats are removed, since the next line alone would accept a
            // pair that several parts of the search had found.
            EXPECT_EQ(found.size(), expected.size()) << "each pair is yielded once";
            EXPECT_EQ(sortedUnique(found), expected) << "seed " << seed << ", distance " << maxDistance;
        }
        // The library reaches every distance from 0 to two past the threshold.
        std::set<int> distances;
        for (size_t i = 0; i < 300; ++i) {
            for (size_t j = i + 1; j < items.size(); ++j) {
                if (!items[i].phash || !items[j].phash) continue;
                const int d = __builtin_popcountll(static_cast<uint64_t>(*items[i].phash ^ *items[j].phash));
                if (d <= 12) distances.insert(d);
            }
        }
        // Distances 0 to 12 are 13 values; a gap would mean that a limit is not tested from both
        // sides.
        EXPECT_EQ(distances.size(), 13u) << "seed " << seed;
    }
}

}  // namespace
}  // namespace mavlet::duplicates
