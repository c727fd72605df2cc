#include <gtest/gtest.h>

#include "api/core/csv.h"

using mavlet::api::csvEscape;

TEST(CsvEscape, Cases) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"=SUM(A1)", "\"'=SUM(A1)\""},
        {"+1", "\"'+1\""},
        {"-1", "\"'-1\""},
        {"@cmd", "\"'@cmd\""},
        {"\tx", "\"'\tx\""},
        {"=a,\"b\"", "\"'=a,\"\"b\"\"\""},
        {"mid=dle", "mid=dle"},
    };
    for (const auto& c : cases) EXPECT_EQ(csvEscape(c.in), c.out) << c.in;
}
