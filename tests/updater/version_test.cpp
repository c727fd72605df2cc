/*
 * Compares pairs of version strings in both orders and checks the parts a version is split into.
 */
#include <gtest/gtest.h>

#include "updater/version.h"

namespace mavlet::updater {
namespace {

TEST(VersionTest, ComparesAgainstTheRunningVersion) {
    struct Case {
        const char* manifest;
        const char* running;
        int expected;
    };
    // Pre-release parts compare as text: "rc2" is above "rc10" because "2" sorts after "1". A
    // number too large to parse counts as 0, so the last pair is 0.1 against 0.1.
    const Case cases[] = {
        {"v1.5", "1.4", 1},
        {"1.5", "1.4", 1},
        {"1.4", "1.4", 0},
        {"1.4-beta", "1.4", -1},
        {"2", "1.4", 1},
        {"1.10", "1.4", 1},
        {"1.4.1", "1.4", -1},  // 4.1 is no integer: 1.0
        {"1.5-rc2", "1.5-rc10", 1},
        {"1.5-rc10", "1.5-rc2", -1},
        {"1.5", "1.5-rc2", 1},
        {"x.y", "0.0", 0},
        {"v2605.5", "2605.4", 1},
        {"99999999999999999999.1", "0.1", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersions(c.manifest, c.running), c.expected) << c.manifest << " vs " << c.running;
        // The swapped pair must give the opposite sign, which catches a rule applied to one side
        // only.
        EXPECT_EQ(compareVersions(c.running, c.manifest), -c.expected) << c.running << " vs " << c.manifest;
    }
}

TEST(VersionTest, ParsesCoreAndPreRelease) {
    // The first hyphen ends the core, so the second stays in the pre-release part; "07" reads as
    // decimal 7.
    const ParsedVersion v = parseVersion("v3.07-rc1-x");
    EXPECT_EQ(v.major, 3);
    EXPECT_EQ(v.minor, 7);
    EXPECT_EQ(v.pre, "rc1-x");
    EXPECT_EQ(parseVersion("4").minor, 0);
    EXPECT_EQ(parseVersion("vv1.2").major, 0);  // only one "v" is removed
}

}  // namespace
}  // namespace mavlet::updater
