// The rows behind a person's portrait.
#include <gtest/gtest.h>

#include "db/writer.h"
#include "library/library_fixture.h"
#include "library/person_portraits.h"

namespace mavlet::library::test {
namespace {

using PersonPortraitsTest = LibraryTest;

// Three outcomes are told apart: an item with a thumbnail, one without, whose name is then an
// empty string, and no such item, which is an ok result holding nullopt.
TEST_F(PersonPortraitsTest, SourceIsTheMediaPathAndThumbnailOrNothing) {
    const int64_t withThumb = addMedia("with");
    const int64_t without = addMedia("without");
    exec("UPDATE media SET thumb_path = 't.jpg' WHERE id = " + std::to_string(withThumb));
    auto a = ReadPortraitSource(*database, withThumb);
    // Both levels need checking before the value is used, since a result can be ok and still hold
    // no row.
    ASSERT_TRUE(a.ok() && a->has_value());
    EXPECT_EQ((*a)->ThumbName, "t.jpg");
    // The path is the one addMedia made up; only its beginning is compared.
    EXPECT_EQ((*a)->Path.substr(0, 2), "v/");
    auto b = ReadPortraitSource(*database, without);
    ASSERT_TRUE(b.ok() && b->has_value());
    EXPECT_EQ((*b)->ThumbName, "");
    auto none = ReadPortraitSource(*database, without + 100);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
}

// The column is set, cleared with nullopt and finally refused for a person who does not exist. The
// file name is built from the person's id alone, here 7.
TEST_F(PersonPortraitsTest, PortraitColumnIsSetAndClearedAndAMissingPersonRefused) {
    exec("INSERT INTO persons (id, name) VALUES (7, 'Ann')");
    EXPECT_EQ(PortraitFileName(7), "person_7.jpg");
    auto exists = PersonExists(*database, 7);
    ASSERT_TRUE(exists.ok());
    EXPECT_TRUE(*exists);
    exists = PersonExists(*database, 8);
    ASSERT_TRUE(exists.ok());
    EXPECT_FALSE(*exists);

    db::DBWriter& writer = database->Writer();
    // The refusal is passed by reference, so the text set inside the transaction can still be read
    // after it has failed.
    auto set = [&](int64_t person, const std::optional<std::string>& name, std::string& refusal) {
        return writer.WriteTx([&](db::Connection& conn) { return SetPersonPortrait(conn, person, name, refusal); });
    };
    std::string refusal;
    ASSERT_TRUE(set(7, PortraitFileName(7), refusal).ok());
    EXPECT_EQ(*database->QueryText("SELECT profile_image_path FROM persons WHERE id = 7"), "person_7.jpg");
    ASSERT_TRUE(set(7, std::nullopt, refusal).ok());
    // The NULL check is made in SQL, which gives 1 for a cleared column. If the query gave no
    // value, value_or(0) would make the comparison fail.
    auto cleared = database->QueryInt("SELECT profile_image_path IS NULL FROM persons WHERE id = 7");
    EXPECT_EQ(cleared->value_or(0), 1);
    // PersonExists need not be asked first: the call itself fails for an unknown person and says
    // why in refusal.
    EXPECT_FALSE(set(8, "x.jpg", refusal).ok());
    EXPECT_EQ(refusal, "person not found");
}

}  // namespace
}  // namespace mavlet::library::test
