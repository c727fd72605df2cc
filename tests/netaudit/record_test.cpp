#include <gtest/gtest.h>

#include <string>

#include "netaudit/netaudit.h"

namespace mavlet::netaudit {
namespace {

class RecordTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
};

TEST_F(RecordTest, StartsEmpty) { EXPECT_TRUE(Entries().empty()); }

TEST_F(RecordTest, KeepsTheNewestHundredOldestFirst) {
    for (int i = 1; i <= 101; ++i) Log("GET", "http://h/" + std::to_string(i), "h", "update-check", 200);
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 100u);
    EXPECT_EQ(entries.front().URL, "http://h/2");
    EXPECT_EQ(entries.back().URL, "http://h/101");
}

TEST_F(RecordTest, EntryCarriesEveryFieldAndAUTCStamp) {
    Log("POST", "https://example.org/x?y=1", "example.org", "feedback", 0);
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    const Entry& e = entries[0];
    EXPECT_EQ(e.Method, "POST");
    EXPECT_EQ(e.URL, "https://example.org/x?y=1");
    EXPECT_EQ(e.Host, "example.org");
    EXPECT_EQ(e.Purpose, "feedback");
    EXPECT_EQ(e.StatusCode, 0);
    ASSERT_EQ(e.Timestamp.size(), 20u) << e.Timestamp;
    EXPECT_EQ(e.Timestamp[10], 'T');
    EXPECT_EQ(e.Timestamp.back(), 'Z');
}

TEST_F(RecordTest, CopyIsNotChangedByLaterRequests) {
    Log("GET", "http://a/", "a", "update-check", 200);
    auto copy = Entries();
    Log("GET", "http://b/", "b", "update-check", 200);
    EXPECT_EQ(copy.size(), 1u);
}

TEST(URLPartsTest, CredentialsLeaveTheURLAndTheHostKeepsItsPort) {
    struct Case {
        const char* url;
        const char* redacted;
        const char* host;
    } cases[] = {
        {"http://127.0.0.1:8080/a?b=c", "http://127.0.0.1:8080/a?b=c", "127.0.0.1:8080"},
        {"https://user:secret@example.org/file", "https://example.org/file", "example.org"},
        {"https://user@example.org:444", "https://example.org:444", "example.org:444"},
        {"http://[::1]:9/x@y", "http://[::1]:9/x@y", "[::1]:9"},
        {"http://example.org?q=a@b", "http://example.org?q=a@b", "example.org"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RedactedURL(c.url), c.redacted) << c.url;
        EXPECT_EQ(HostOf(c.url), c.host) << c.url;
    }
}

}  // namespace
}  // namespace mavlet::netaudit
