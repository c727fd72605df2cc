// The stored form of moments: written, and told from other texts.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/utc_text.h"

namespace mavlet::platform {
namespace {

TEST(UTCText, WritesTheStoredForm) {
    EXPECT_EQ(UTCText(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(UTCText(1709649000), "2024-03-05T14:30:00Z");
}

TEST(UTCText, OnlyARealMomentInTheStoredFormCounts) {
    const std::pair<const char*, bool> cases[] = {
        {"2024-03-05T14:30:00Z", true},
        {"2024-02-29T23:59:59Z", true},  // a leap day
        {"1970-01-01T00:00:00Z", true},
        {"2023-02-29T10:00:00Z", false},  // no leap day that year
        {"2024-04-31T10:00:00Z", false},
        {"2024-13-01T10:00:00Z", false},
        {"2024-03-05T24:00:00Z", false},
        {"2024-03-05T14:60:00Z", false},
        {"2024-03-05T14:30:60Z", false},
        {"2024-03-05 14:30:00", false},  // another stored text form
        {"2024-03-05T14:30:00", false},  // no zone
        {"2024-03-05T14:30:00+01:00", false},
        {"2024-03-05T14:30:00.5Z", false},
        {"2024-03-05T14:30:00z", false},
        {"2024-03-05", false},
        {"20240305T143000Z", false},
        {"2024-3-05T14:30:00Z", false},
        {" 2024-03-05T14:30:00Z", false},
        {"2024-03-05T14:30:00Z ", false},
        {"yesterday", false},
        {"", false},
    };
    for (const auto& [text, stored] : cases) EXPECT_EQ(IsUTCText(text), stored) << text;
}

}  // namespace
}  // namespace mavlet::platform
