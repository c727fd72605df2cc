/*
 * Compares text appended by the direct JSON writers with the library-based result for the same
 * value, over numbers and strings picked for their edge cases.
 */
#include "platform/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mavlet::platform {
namespace {

// The fast writers must give the very text the JSON library's dump gives,
// since one reply can hold text from both.
TEST(JSONTextTest, NumbersAreWrittenAsTheLibraryDumpsThem) {
    // Includes negative zero, the smallest positive double (5e-324) and values large or small
    // enough to need an exponent.
    const double values[] = {0.0,    -0.0, 1.5, 95.0, 99.99, 0.1, 1e-7, 1e300, -2.25, 1e15, 1e16, 123456789012345678.0,
                             5e-324, 33.33};
    for (double v : values) {
        std::string out;
        AppendJSONNumber(out, v);
        EXPECT_EQ(out, nlohmann::ordered_json(v).dump()) << v;
    }
    // JSON has no form for these, so "null" is written.
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        std::string out;
        AppendJSONNumber(out, v);
        EXPECT_EQ(out, "null");
    }
}

TEST(JSONTextTest, StringsAreEscapedAsTheDumpEscapesThem) {
    // The byte 0xff makes the library's default dump throw, so DumpJSON is the reference here.
    const std::string texts[] = {"",        "plain",         "<b>&amp;</b>", "a \"quoted\" \\ path", "tab\there\n",
                                 "Ünïcödé", "bad \xff byte", "<<>>&&",       "ends with <",          "\x01"};
    for (const auto& text : texts) {
        std::string out;
        AppendJSONString(out, text);
        EXPECT_EQ(out, DumpJSON(nlohmann::ordered_json(text))) << text;
    }
}

}  // namespace
}  // namespace mavlet::platform
