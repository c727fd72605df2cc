// Find-or-create of tags, pennants and persons under each name rule.
#include <gtest/gtest.h>

#include "library/library_fixture.h"
#include "library/names.h"

namespace mavlet::library::test {
namespace {

// Checks that looking up a name gives the id of the row the match rule allows, or makes a new row
// with the name and look passed in. The functions take the database directly, so the tests open no
// transaction. Within a test the calls build on each other: a row made by one call can be found by
// a later one.
class NamesTest : public LibraryTest {};

TEST_F(NamesTest, EachRuleFindsOrCreatesTheTagItMeans) {
    exec("INSERT INTO tags (id, name) VALUES (1, 'Beach'), (2, 'Ärger'), (3, 'twin'), (4, 'twin')");
    struct Case {
        const char* name;
        NameMatch match;
        int64_t found;  // 0: a new tag is made
    };
    // The order matters. The second case adds 'beach' beside 'Beach', so 'BEACH' then matches two
    // rows and must give the older, id 1. ASCII folding keeps 'ä' and 'Ä' apart, so 'ärger'
    // becomes a new tag; Unicode folding then matches both spellings and again gives the older, id
    // 2. Of the two equal 'twin' rows the lower id wins.
    const Case cases[] = {
        {"Beach", NameMatch::Exact, 1},
        {"beach", NameMatch::Exact, 0},
        {"BEACH", NameMatch::AsciiCaseInsensitive, 1},
        {"ärger", NameMatch::AsciiCaseInsensitive, 0},
        {"ÄRGER", NameMatch::UnicodeCaseInsensitive, 2},
        {"twin", NameMatch::Exact, 3},
    };
    for (const auto& c : cases) {
        auto before = database->QueryInt("SELECT MAX(id) FROM tags");
        ASSERT_TRUE(before.ok());
        auto id = FindOrCreateTag(*database, c.name, c.match);
        ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().message;
        if (c.found) {
            EXPECT_EQ(*id, c.found) << c.name;
        } else {
            // An id above the former maximum proves that a row was made and no existing one
            // returned.
            EXPECT_GT(*id, **before) << c.name;
            auto stored = database->QueryText("SELECT name FROM tags WHERE id = ?", *id);
            EXPECT_EQ(stored->value_or(""), c.name);
        }
    }
}

TEST_F(NamesTest, NewRowsTakeTheGivenLook) {
    auto tag = FindOrCreateTag(*database, "sea", NameMatch::Exact, std::string("#90a4ae"));
    ASSERT_TRUE(tag.ok());
    EXPECT_EQ(database->QueryText("SELECT color FROM tags WHERE id = ?", *tag)->value_or(""), "#90a4ae");
    auto plain = FindOrCreateTag(*database, "land", NameMatch::Exact);
    ASSERT_TRUE(plain.ok());
    // Without a colour the column stays NULL; a tag gets no default.
    EXPECT_FALSE(database->QueryText("SELECT color FROM tags WHERE id = ?", *plain)->has_value());

    auto pennant = FindOrCreatePennant(*database, "Germany", NameMatch::Exact, {"DE", "#000000"});
    ASSERT_TRUE(pennant.ok());
    std::string look;
    ASSERT_TRUE(database
                    ->Query(
                        "SELECT short_label || color || text_color FROM pennants WHERE id = ?",
                        [&](const db::Row& r) { look = r.text(0); }, *pennant)
                    .ok());
    // In SQLite, || gives NULL as soon as one part is NULL, so this also shows that all three
    // columns are filled. The text colour was not passed and is the default.
    EXPECT_EQ(look, "DE#000000#ffffff");
    // The look plays no part in the match: another label and colour still lead to the same row.
    auto again = FindOrCreatePennant(*database, "Germany", NameMatch::Exact, {"X", "#111111"});
    EXPECT_EQ(*again, *pennant);

    auto person = FindOrCreatePerson(*database, "Ann", NameMatch::Exact);
    ASSERT_TRUE(person.ok());
    EXPECT_EQ(*FindOrCreatePerson(*database, "Ann", NameMatch::Exact), *person);
}

}  // namespace
}  // namespace mavlet::library::test
