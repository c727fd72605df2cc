// JSON from outside parsed with its nesting capped.
#include <gtest/gtest.h>

#include <string>

#include "platform/json_parse.h"

namespace mavlet::platform {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// With `closed` false only the opening brackets are written: 2 levels give "[[" instead of "[[]]".
std::string nestedArrays(int levels, bool closed = true) {
    return std::string(levels, '[') + (closed ? std::string(levels, ']') : std::string());
}

// Two levels give {"a":{"a":1}}. The number in the middle is no level of its own, so the text
// nests exactly `levels` deep.
std::string nestedObjects(int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(levels, '}');
}

TEST(JSONParse, NestingUpToTheLimitParsesAndDeeperIsRefused) {
    struct Case {
        const char* what;
        std::string text;
        bool parses;
        bool tooDeep;
    };
    // Arrays and objects share one count: an object around kMaxJSONDepth arrays is one level too
    // deep, around one fewer it just fits. The first problem met decides the answer, so a stray
    // "}" after ten brackets is a plain syntax error, although a hundred thousand more brackets
    // follow.
    const Case cases[] = {
        {"arrays at the limit", nestedArrays(kMaxJSONDepth), true, false},
        {"objects at the limit", nestedObjects(kMaxJSONDepth), true, false},
        {"arrays one past", nestedArrays(kMaxJSONDepth + 1), false, true},
        {"objects one past", nestedObjects(kMaxJSONDepth + 1), false, true},
        {"a hundred thousand arrays", nestedArrays(100000), false, true},
        {"a hundred thousand objects", nestedObjects(100000), false, true},
        // Refused where the limit is passed: the unclosed rest is never read.
        {"deep and cut off", nestedArrays(100000, /*closed=*/false), false, true},
        {"broken before the limit", std::string(10, '[') + "}" + nestedArrays(100000), false, false},
        {"a deep member beside shallow ones", R"({"x":1,"y":)" + nestedArrays(kMaxJSONDepth) + "}", false, true},
        {"a member at the limit", R"({"x":1,"y":)" + nestedArrays(kMaxJSONDepth - 1) + "}", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto parsed = ParseJSON(c.text);
        EXPECT_EQ(static_cast<bool>(parsed), c.parses);
        EXPECT_EQ(parsed.tooDeep(), c.tooDeep);
        auto ordered = ParseOrderedJSON(c.text);
        EXPECT_EQ(static_cast<bool>(ordered), c.parses);
        EXPECT_EQ(ordered.tooDeep(), c.tooDeep);
        if (c.parses) {
            // Compared only for texts that should parse, as json::parse throws on broken ones and
            // has no such depth limit.
            EXPECT_EQ(*parsed, json::parse(c.text));
        }
    }
}

TEST(JSONParse, GivesTheValuesJsonParseGivesAndRefusesWhatItRefuses) {
    // 18446744073709551615 is the largest unsigned 64-bit value and would not fit a signed one.
    // The repeated key "a" must be settled the way json::parse settles it.
    for (const char* text : {R"({"b":[1,-2,3.5,18446744073709551615,true,null,"\u00e9\u003c"],"a":{}})", " [ ] ",
                             "\"x\"", "0", R"({"a":1,"a":2})"}) {
        SCOPED_TRACE(text);
        auto parsed = ParseJSON(text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, json::parse(text));
        // Equality alone is too weak, since the library holds 1 and 1.0 equal; their dumps differ.
        EXPECT_EQ(parsed->dump(), json::parse(text).dump());  // number kinds included
    }
    // Among these are text after a complete value, and the byte 0xff, which is not valid UTF-8.
    for (const char* text : {"", "{", "[1,]", "{} {}", "{\"a\":1} x", "nul", "[\"\xff\"]", "{'a':1}"}) {
        SCOPED_TRACE(text);
        auto parsed = ParseJSON(text);
        EXPECT_FALSE(parsed);
        // Broken but shallow text must not be reported as too deep.
        EXPECT_FALSE(parsed.tooDeep());
    }
    auto ordered = ParseOrderedJSON(R"({"z":1,"a":2})");
    ASSERT_TRUE(ordered);
    // The plain json type sorts its keys and would give "a" before "z".
    EXPECT_EQ(ordered->dump(), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace mavlet::platform
