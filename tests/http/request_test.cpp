/*
 * Pins down how requests, headers, durations and HTTP dates are parsed and printed, without a
 * server. Request::make parses a target into raw and decoded forms, or fails. Headers and context
 * values are then set on the object and read back through its lookups. Tables drive the duration
 * and date helpers from the detail namespace.
 */
#include <gtest/gtest.h>

#include "http/internal.h"
#include "http/request.h"

namespace mavlet::http {
namespace {

TEST(Request, QueryPathAndRawForms) {
    // A plus sign stays a plus in the path but means a space in the query, while percent escapes
    // are decoded in both. The raw forms keep the text as it came.
    auto r = Request::make("GET", "/media/a%20b%2Fc+d?a=1&a=2&b=x+y&c=%41&flag&e=");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->path(), "/media/a b/c+d");
    EXPECT_EQ(r->rawPath(), "/media/a%20b%2Fc+d");
    EXPECT_EQ(r->rawQuery(), "a=1&a=2&b=x+y&c=%41&flag&e=");
    EXPECT_EQ(r->target(), "/media/a%20b%2Fc+d?a=1&a=2&b=x+y&c=%41&flag&e=");
    EXPECT_EQ(r->queryValues("a"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(r->query("a"), "1");
    EXPECT_EQ(r->query("b"), "x y");
    EXPECT_EQ(r->query("c"), "A");
    EXPECT_TRUE(r->hasQuery("flag"));
    EXPECT_TRUE(r->hasQuery("e"));
    EXPECT_FALSE(r->hasQuery("missing"));
    EXPECT_EQ(r->query("missing"), "");
}

TEST(Request, RejectsBadTargets) {
    // The first two hold a broken escape: zz is not hexadecimal, and %4 lacks its second digit.
    for (const char* target : {"/x%zz", "/x%4", "http://evil.example/", "*", ""}) {
        EXPECT_FALSE(Request::make("GET", target).ok()) << target;
    }
}

TEST(Request, HeadersAndCookies) {
    auto r = Request::make("GET", "/");
    ASSERT_TRUE(r.ok());
    r->headers().add("cookie", "a=1; velko_token=abc123; b=\"quoted\"");
    r->headers().add("X-Multi", "one");
    r->headers().add("x-multi", "two");
    EXPECT_EQ(r->header("COOKIE"), "a=1; velko_token=abc123; b=\"quoted\"");
    EXPECT_EQ(r->cookie("velko_token"), "abc123");
    EXPECT_EQ(r->cookie("b"), "quoted");
    EXPECT_EQ(r->cookie("a"), "1");
    // A name that is only the beginning of a stored cookie's name must not match.
    EXPECT_EQ(r->cookie("velko"), std::nullopt);
    EXPECT_EQ(r->headers().values("X-MULTI"), (std::vector<std::string>{"one", "two"}));
}

TEST(Request, ContextValues) {
    Request r;
    r.setValue("user", std::string("me"));
    ASSERT_NE(r.valueAs<std::string>("user"), nullptr);
    EXPECT_EQ(*r.valueAs<std::string>("user"), "me");
    EXPECT_EQ(r.valueAs<int>("user"), nullptr);  // wrong type
    EXPECT_EQ(r.value("nobody"), nullptr);
}

TEST(Headers, SetReplacesAndLineBreaksCannotSplitTheBlock) {
    Headers h;
    h.add("Vary", "Origin");
    h.add("vary", "Accept");
    h.set("VARY", "x\r\nInjected: yes");
    // CR and LF each turn into a space, hence the two spaces. The value stays on one header line.
    EXPECT_EQ(h.values("Vary"), (std::vector<std::string>{"x  Injected: yes"}));
    h.remove("vary");
    EXPECT_FALSE(h.has("Vary"));
}

TEST(Duration, GoNotation) {
    struct Case {
        int64_t ns;
        const char* text;
    } cases[] = {
        {0, "0s"},          {999, "999ns"},     {1500, "1.5\xC2\xB5s"},  {1234567, "1.234567ms"},
        {1500000, "1.5ms"}, {2000000000, "2s"}, {61500000000, "1m1.5s"}, {3723000000000, "1h2m3s"},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::formatDuration(c.ns), c.text) << c.ns;
}

TEST(HttpDate, FormatsAndParsesAllThreeForms) {
    EXPECT_EQ(detail::httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    for (const char* text :
         {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
        // The second form has a two-digit year, and 94 must come out as 1994 to give the same
        // time.
        EXPECT_EQ(detail::parseHttpDate(text), std::optional<std::time_t>(784111777)) << text;
    }
    EXPECT_EQ(detail::parseHttpDate("yesterday"), std::nullopt);
    EXPECT_EQ(detail::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
}

}  // namespace
}  // namespace mavlet::http
