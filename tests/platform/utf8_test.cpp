// The shared UTF-8 decoder: which byte sequences are valid, and the repair of
// text that holds invalid ones.
#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace mavlet::platform {
namespace {

TEST(UTF8, DecodesValidSequencesAndRefusesTheRest) {
    struct Case {
        std::string bytes;
        char32_t codePoint;
        size_t length;
    };
    const Case cases[] = {
        {"A", U'A', 1},
        {"\xC3\xA4", U'\u00E4', 2},
        {"\xE2\x82\xAC", U'\u20AC', 3},
        {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
        {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
        {"\xC0\xAF", 0, 0},          // overlong "/"
        {"\xE0\x80\xAF", 0, 0},      // overlong, three bytes
        {"\xED\xA0\x80", 0, 0},      // surrogate
        {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},  // no such lead byte
        {"\x80", 0, 0},              // continuation without lead
        {"\xE2\x82", 0, 0},          // cut short
        {"\xE2\x28\xA1", 0, 0},      // bad continuation
    };
    for (const auto& c : cases) {
        const UTF8Char got = DecodeUTF8At(c.bytes, 0);
        EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.bytes);
        if (c.length != 0) {
            EXPECT_EQ(got.codePoint, c.codePoint) << testing::PrintToString(c.bytes);
        }
    }
}

TEST(UTF8, RepairReplacesEachInvalidByte) {
    EXPECT_EQ(ToValidUTF8("plain \xC3\xA4"), "plain \xC3\xA4");
    EXPECT_EQ(ToValidUTF8("a\xFF"
                          "b\xC0\xAF"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(ToValidUTF8(std::string("\0x", 2)), std::string("\0x", 2));
}

TEST(UTF8, AppendWritesEveryLength) {
    std::string out;
    for (char32_t cp : {U'A', U'\u00E4', U'\u20AC', U'\U0001F600'}) AppendUTF8(out, cp);
    EXPECT_EQ(out, "A\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
    size_t pos = 0;
    for (char32_t cp : {U'A', U'\u00E4', U'\u20AC', U'\U0001F600'}) {
        const UTF8Char got = DecodeUTF8At(out, pos);
        EXPECT_EQ(got.codePoint, cp);
        pos += got.length;
    }
    EXPECT_EQ(pos, out.size());
}

}  // namespace
}  // namespace mavlet::platform
