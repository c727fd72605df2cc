// Smart tags and filename rules on rows of a real database.
#include <gtest/gtest.h>

#include <re2/re2.h>
#include <set>

#include "db/writer.h"
#include "scanner/smarttags.h"
#include "scanner_testkit.h"

namespace mavlet::scanner {
namespace {

// googletest builds a new fixture object for each test, so every test starts with its own
// database, without rules and with the single tag "given".
class RulesTest : public ::testing::Test {
protected:
    // The serial number keeps the chiffres of one test apart. The name doubles as the row's path.
    int64_t addMedia(const std::string& name) {
        return db.AddMedia("C" + std::to_string(++serial) + "XXXXX", name, name);
    }

    // The assignments go into the statement as they are, so callers write SQL literals with their
    // quotes, or NULL.
    void set(int64_t id, const std::string& assignments) {
        db.Exec("UPDATE media SET " + assignments + " WHERE id = " + std::to_string(id));
    }

    // Uses EXPECT because ASSERT cannot return from a function with a result. A failed insert
    // therefore hands back -1, an id that belongs to no tag.
    int64_t tag(const std::string& name) {
        auto r = db->Writer().Exec("INSERT INTO tags (name) VALUES (?)", name);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->lastInsertId : -1;
    }

    // ASSERT leaves just this helper when the insert fails; the calling test is marked as failed
    // but runs on.
    void smartRule(const std::string& type, const std::string& value, int64_t tagId, int active = 1) {
        auto r = db->Writer().Exec(
            "INSERT INTO smart_tags (name, rule_type, rule_value, tag_id, active) VALUES ('r', ?, ?, ?, ?)", type,
            value, tagId, active);
        ASSERT_TRUE(r.ok()) << r.error().message;
    }

    // The target is either a column such as rating or date_created, or else the name of a tag to
    // attach. Among rules for the same column the lowest priority number decides.
    void filenameRule(const std::string& pattern, const std::string& target, int priority = 0) {
        auto r = db->Writer().Exec("INSERT INTO filename_rules (pattern, target_field, priority) VALUES (?, ?, ?)",
                                   pattern, target, priority);
        ASSERT_TRUE(r.ok()) << r.error().message;
    }

    // A set hides a link stored twice, so a test that cares about duplicates has to count the rows
    // of media_tags instead.
    std::set<std::string> tagsOf(int64_t id) {
        std::set<std::string> out;
        Status st = db->Query(
            "SELECT t.name FROM media_tags mt JOIN tags t ON t.id = mt.tag_id WHERE mt.media_id = ?",
            [&](const db::Row& r) { out.insert(r.text(0)); }, id);
        EXPECT_TRUE(st.ok());
        return out;
    }

    // Clears the rules and tag links of earlier calls first, then adds one media row and one rule.
    // With a single rule in the table, a tag on the new row means that this rule held. Old media
    // rows stay but do not matter, since the new row has its own id.
    bool smartRuleHolds(const std::string& assignments, const std::string& type, const std::string& value) {
        db.Exec("DELETE FROM smart_tags; DELETE FROM media_tags;");
        const int64_t id = addMedia("item");
        if (!assignments.empty()) set(id, assignments);
        smartRule(type, value, tagId);
        ApplySmartTags(*db, id);
        return !tagsOf(id).empty();
    }

    testkit::TestDB db;
    int serial = 0;
    // Runs tag(), which needs the database, so it has to be declared after db: members are
    // initialised in the order of their declaration.
    int64_t tagId = tag("given");
};

struct SmartCase {
    const char* media;  // SET clause for the media row
    const char* type;
    const char* value;
    bool holds;
};

// Month names and the two weekday groups are compared without regard to case, while "kurz" and
// "4k" fail because duration and resolution names have to match exactly. A day's own name, such as
// "Montag", is no weekday value. A date with an offset, an empty one or NULL cannot be read, so no
// date rule holds for it.
TEST_F(RulesTest, SmartTagConditions) {
    // The number rows sit on the limits. A duration above 0 and below 60 is Kurz, 60 up to and
    // including 600 is Mittel, and 600.5 is Lang; 0 and NULL are none of them. For resolutions the
    // width decides: 1279x720 is SD and 1280x720 is 720p at the same height. A position needs both
    // coordinates, and just the pair 0, 0 counts as none, so latitude 0 with longitude 7.5 holds.
    const SmartCase cases[] = {
        // Calendar fields as written, whatever the machine's zone: 9 March 2024 was a Saturday.
        {"date_created = '2024-03-09T23:30:00Z'", "date_year", "2024", true},
        {"date_created = '2024-03-09T23:30:00Z'", "date_year", "2023", false},
        {"date_created = '2024-03-09T23:30:00Z'", "date_month", "März", true},
        {"date_created = '2024-03-09T23:30:00Z'", "date_month", "märz", true},
        {"date_created = '2024-03-09T23:30:00Z'", "date_month", "MÄRZ", true},
        {"date_created = '2024-03-09T23:30:00Z'", "date_month", "April", false},
        {"date_created = '2024-03-09T23:30:00Z'", "date_weekday", "Wochenende", true},
        {"date_created = '2024-03-09T23:30:00Z'", "date_weekday", "wochenende", true},
        {"date_created = '2024-03-09T23:30:00Z'", "date_weekday", "Wochentag", false},
        {"date_created = '2024-03-11 08:00:00'", "date_weekday", "Wochentag", true},
        {"date_created = '2024-03-11'", "date_weekday", "WOCHENTAG", true},
        {"date_created = '2024-03-11'", "date_weekday", "Montag", false},
        {"date_created = '2024-03-09T23:30:00+01:00'", "date_year", "2024", false},
        {"date_created = ''", "date_year", "2024", false},
        {"date_created = NULL", "date_month", "März", false},
        {"latitude = 0, longitude = 7.5", "location", "", true},
        {"latitude = 0, longitude = 0", "location", "", false},
        {"latitude = 48.1, longitude = NULL", "location", "", false},
        {"duration_seconds = 0", "duration_range", "Kurz", false},
        {"duration_seconds = 0", "duration_range", "Mittel", false},
        {"duration_seconds = 0", "duration_range", "Lang", false},
        {"duration_seconds = 59.9", "duration_range", "Kurz", true},
        {"duration_seconds = 59.9", "duration_range", "kurz", false},
        {"duration_seconds = 60", "duration_range", "Mittel", true},
        {"duration_seconds = 600", "duration_range", "Mittel", true},
        {"duration_seconds = 600.5", "duration_range", "Lang", true},
        {"duration_seconds = NULL", "duration_range", "Kurz", false},
        {"resolution = '1279x720'", "resolution", "SD", true},
        {"resolution = '1280x720'", "resolution", "720p", true},
        {"resolution = '1280x720'", "resolution", "SD", false},
        {"resolution = '1920x1080'", "resolution", "1080p", true},
        {"resolution = '3840x2160'", "resolution", "4K", true},
        {"resolution = '3840x2160'", "resolution", "4k", false},
        {"resolution = '1920'", "resolution", "1080p", false},
        {"resolution = 'ax1080'", "resolution", "SD", false},
        {"resolution = NULL", "resolution", "SD", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.media) + " / " + c.type + " " + c.value);
        EXPECT_EQ(smartRuleHolds(c.media, c.type, c.value), c.holds);
    }
}

// Rules add up: the year rule for "other" and the month rule for "given" both match and both tags
// are attached. The switched-off rule matches the same year and is left out.
TEST_F(RulesTest, OnlyActiveSmartRulesWithATagApply) {
    const int64_t id = addMedia("item");
    set(id, "date_created = '2024-03-09'");
    const int64_t inactive = tag("inactive"), other = tag("other");
    smartRule("date_year", "2024", inactive, 0);
    smartRule("date_year", "2024", other);
    // This rule matches the date but has no tag to attach, and it must not keep the others from
    // being applied.
    db.Exec(
        "INSERT INTO smart_tags (name, rule_type, rule_value, tag_id) VALUES ('no tag', 'date_year', '2024', NULL)");
    smartRule("date_month", "März", tagId);
    ApplySmartTags(*db, id);
    EXPECT_EQ(tagsOf(id), (std::set<std::string>{"given", "other"}));
    // Applying again adds nothing twice.
    ApplySmartTags(*db, id);
    // Counts rows because tagsOf would not show a link stored twice. Two tags remain after two
    // runs.
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM media_tags"), 2);
}

// The name holds "5stars" and "Urlaub", texts that other tests have rules for. Without a rule in
// the table they mean nothing, and the rating and date set by hand stay.
TEST_F(RulesTest, NoRulesChangeNothing) {
    const int64_t id = addMedia("IMG 5stars Urlaub");
    set(id, "rating = 2, date_created = '2024-01-01'");
    ApplyFilenameRules(*db, id, "IMG 5stars Urlaub.jpg");
    ApplySmartTags(*db, id);
    EXPECT_EQ(db.Int("SELECT rating FROM media"), 2);
    EXPECT_EQ(db.Text("SELECT date_created FROM media"), "2024-01-01");
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM media_tags"), 0);
}

// Each row starts with rating 1, so an expected 1 means that the rule left the rating alone.
struct RatingCase {
    const char* fileName;
    int64_t rating;
};

TEST_F(RulesTest, RatingRuleTakesOnlyValuesFromZeroToFive) {
    // The minus sign is part of the group, so "r-1" is captured as -1 and has to be turned away by
    // the range check. "r7" fails the same check, while 0 is a proper value and replaces the 1.
    filenameRule("r(-?\\d+)", "rating");
    const RatingCase cases[] = {
        {"clip r4.mp4", 4}, {"clip r7.mp4", 1}, {"clip r-1.mp4", 1}, {"clip r0.mp4", 0}, {"no match.mp4", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileName);
        const int64_t id = addMedia(c.fileName);
        set(id, "rating = 1");
        ApplyFilenameRules(*db, id, c.fileName);
        EXPECT_EQ(db.Int("SELECT rating FROM media WHERE id = " + std::to_string(id)), c.rating);
    }
}

// A target that is no known column is taken as a tag name; the tag is created at the first match
// and used again at the second, so two files share one row in tags. A date rule writes the text of
// its group, and a name without a date leaves the column NULL.
TEST_F(RulesTest, TagRuleCreatesTheTagOnceAndDateRuleWritesTheValue) {
    filenameRule("Urlaub", "Urlaub");
    filenameRule("(\\d{4}-\\d{2}-\\d{2})", "date_created");
    const int64_t a = addMedia("a"), b = addMedia("b");
    ApplyFilenameRules(*db, a, "Urlaub 2023-07-01.jpg");
    ApplyFilenameRules(*db, b, "Sommer Urlaub.jpg");
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM tags WHERE name = 'Urlaub'"), 1);
    EXPECT_EQ(tagsOf(a), std::set<std::string>{"Urlaub"});
    EXPECT_EQ(tagsOf(b), std::set<std::string>{"Urlaub"});
    EXPECT_EQ(db.Text("SELECT date_created FROM media WHERE id = " + std::to_string(a)), "2023-07-01");
    EXPECT_EQ(db.Text("SELECT date_created FROM media WHERE id = " + std::to_string(b)), std::nullopt);
    // The tag name is compared exactly: a tag "urlaub" is another tag.
    filenameRule("Sommer", "urlaub");
    ApplyFilenameRules(*db, b, "Sommer Urlaub.jpg");
    EXPECT_EQ(tagsOf(b), (std::set<std::string>{"Urlaub", "urlaub"}));
}

// For "b3 x5.jpg" the rule with priority 10 would capture 3 and the one with priority 1 captures
// 5, so the rating is 5. The pattern "([" does not compile: it is passed over without stopping the
// rules around it, and its target does not become a tag.
TEST_F(RulesTest, LowestPriorityDecidesAndBadPatternsArePassedBy) {
    filenameRule("(\\d)", "rating", 10);
    filenameRule("x(\\d)", "rating", 1);
    filenameRule("([", "broken", 5);
    filenameRule("(a)|(b)", "date_created", 3);  // first group takes no part for "b"
    const int64_t id = addMedia("m");
    ApplyFilenameRules(*db, id, "b3 x5.jpg");
    EXPECT_EQ(db.Int("SELECT rating FROM media WHERE id = " + std::to_string(id)), 5);
    // The pattern matched through its second group, so the first one is empty, and that empty text
    // is written. The column is "" here and not NULL.
    EXPECT_EQ(db.Text("SELECT date_created FROM media WHERE id = " + std::to_string(id)), "");
    EXPECT_EQ(db.Int("SELECT COUNT(*) FROM tags WHERE name = 'broken'"), 0);
}

// The pattern would match this name, so a missing tag can only come from the rule being switched
// off.
TEST_F(RulesTest, InactiveFilenameRulesAreSkipped) {
    filenameRule("Urlaub", "Urlaub");
    db.Exec("UPDATE filename_rules SET active = 0");
    const int64_t id = addMedia("m");
    ApplyFilenameRules(*db, id, "Urlaub.jpg");
    EXPECT_TRUE(tagsOf(id).empty());
}

// For "a|ab" the first alternative that fits wins at the leftmost place. In "xab" that is "a",
// where a search for the longest match would give "ab".
TEST(CompilePattern, ReportsCompilerErrorsAndMatchesLeftmostFirst) {
    EXPECT_FALSE(compilePattern("(unclosed").ok());
    auto re = compilePattern("a|ab");
    ASSERT_TRUE(re.ok());
    re2::StringPiece match;
    // Searches the bytes 0 to 3 of the text; the single result slot receives the whole match.
    ASSERT_TRUE((*re)->Match("xab", 0, 3, re2::RE2::UNANCHORED, &match, 1));
    EXPECT_EQ(std::string(match.data(), match.size()), "a");
}

// Months count from 1. A number past 12 gives an empty name and no error.
TEST(GermanMonths, NamesByNumber) {
    EXPECT_EQ(germanMonthName(1), "Januar");
    EXPECT_EQ(germanMonthName(3), "März");
    EXPECT_EQ(germanMonthName(12), "Dezember");
    EXPECT_EQ(germanMonthName(13), "");
}

}  // namespace
}  // namespace mavlet::scanner
