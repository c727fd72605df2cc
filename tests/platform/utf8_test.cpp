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

// Text files of unknown encoding: UTF-8 stays, UTF-16 is read by its byte
// order mark, UTF-8 with a few stray bytes stays UTF-8, anything else is read
// as Windows-1252, and a byte order mark goes.
TEST(UTF8, TextFilesOfOtherEncodingsBecomeUTF8) {
    const struct {
        std::string bytes, utf8;
    } cases[] = {
        {"caf\xC3\xA9 Gr\xC3\xB6\xC3\x9F"
         "e",
         "caf\xC3\xA9 Gr\xC3\xB6\xC3\x9F"
         "e"},  // UTF-8
        {"caf\xE9 Gr\xF6\xDF"
         "e",
         "caf\xC3\xA9 Gr\xC3\xB6\xC3\x9F"
         "e"},  // Latin-1
        {"\x80 5, \x93quoted\x94 \x85 \x8A\x9F",
         "\xE2\x82\xAC 5, \xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\xA6 \xC5\xA0\xC5\xB8"},
        {"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},  // undefined in Windows-1252
        {"\xEF\xBB\xBF"
         "caf\xC3\xA9",
         "caf\xC3\xA9"},  // byte order mark
        {"\xEF\xBB\xBF"
         "caf\xE9",
         "caf\xC3\xA9"},
        {"x\xEF\xBB\xBFy", "x\xEF\xBB\xBFy"},  // only a leading one goes
        {"", ""},
        // UTF-16 by its byte order mark: LE and BE, a pair of surrogates
        // joined, a lone surrogate and an odd last byte replaced.
        {std::string("\xFF\xFE"
                     "c\0\xE9\0\x1C\x20",
                     8),
         "c\xC3\xA9\xE2\x80\x9C"},
        {std::string("\xFE\xFF"
                     "\0c\0\xE9\x20\x1C",
                     8),
         "c\xC3\xA9\xE2\x80\x9C"},
        {std::string("\xFF\xFE"
                     "=\xD8\x00\xDE"
                     "a\0",
                     8),
         "\xF0\x9F\x98\x80"
         "a"},  // U+1F600
        {std::string("\xFF\xFE"
                     "\x00\xDE"
                     "a\0"
                     "b",
                     7),
         "\xEF\xBF\xBD"
         "a"
         "\xEF\xBF\xBD"},
        {"\xFF\xFE", ""},
        // UTF-8 with a few stray bytes (fewer than its valid multi-byte
        // sequences) stays UTF-8, each stray byte U+FFFD.
        {"caf\xC3\xA9 \x96 Gr\xC3\xB6\xC3\x9F"
         "e",
         "caf\xC3\xA9 \xEF\xBF\xBD Gr\xC3\xB6\xC3\x9F"
         "e"},
        {"\xC3\xA9\xC3\xA9\xE9", "\xC3\xA9\xC3\xA9\xEF\xBF\xBD"},
        {"\xC3\xA9\xC3\xA9\xE2\x82\xAC\xE2\x82",  // a cut-off last character
         "\xC3\xA9\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD"},
        // As many stray bytes as valid sequences, or more: Windows-1252.
        {"\xC3\xA9\xE9", "\xC3\x83\xC2\xA9\xC3\xA9"},
        {"\xC3\xA9 caf\xE9 Gr\xF6\xDF"
         "e",
         "\xC3\x83\xC2\xA9 caf\xC3\xA9 Gr\xC3\xB6\xC3\x9F"
         "e"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TextFileAsUTF8(c.bytes), c.utf8) << testing::PrintToString(c.bytes);
        EXPECT_TRUE(IsValidUTF8(TextFileAsUTF8(c.bytes)));
    }
    EXPECT_FALSE(IsValidUTF8("caf\xE9"));
    EXPECT_FALSE(IsValidUTF8("\xE2\x82"));
}

}  // namespace
}  // namespace mavlet::platform
