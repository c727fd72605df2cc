// Pennants, their media links, the conversions between tags and pennants and
// the card overlay layout on a real database.
#include <gtest/gtest.h>

#include "db/writer.h"
#include "library/library_fixture.h"
#include "library/pennants.h"

namespace mavlet::library::test {
namespace {

// Tests pennants from creation and editing to their links with media, their conversion from and to
// tags, and the overlay layout of a media item. Changes run on a connection inside WriteTx,
// through create for new pennants, convert for conversions and refusalOf for calls that can be
// refused. Results are read back from the database afterwards. The conversions hand their links
// and tag group over, so the round trip test uses the outcome of the first as input for the
// second.
class PennantsTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        writer = &database->Writer();
    }
    // Runs fn in a write transaction; the refusal it set, or "" when none.
    template <typename Fn>
    std::string refusalOf(Fn&& fn) {
        std::string refusal;
        Status st = writer->WriteTx([&](db::Connection& conn) -> Status { return fn(conn, refusal); });
        // The message is guarded because this can also fail with an ok status, when a refusal was
        // set without an error; there would be no error to read then.
        EXPECT_EQ(st.ok(), refusal.empty()) << (st.ok() ? "" : st.error().message);
        return refusal;
    }
    int64_t create(const NewPennant& p) {
        int64_t id = 0;
        Status st = writer->WriteTx([&](db::Connection& conn) -> Status {
            auto made = CreatePennant(conn, p);
            if (!made) return made.error();
            id = *made;
            return OkStatus();
        });
        // gtest evaluates the streamed part only when the expectation fails, so error() is read
        // only from a failed status.
        EXPECT_TRUE(st.ok()) << st.error().message;
        return id;
    }
    // The conversion's outcome once committed.
    template <typename Fn>
    Conversion convert(Fn&& fn) {
        Conversion out;
        // The conversions take this as a second way to report an error, apart from their result.
        // No test here provokes one, so it has to stay empty.
        std::optional<Error> createFailure;
        Status st = writer->WriteTx([&](db::Connection& conn) -> Status {
            auto c = fn(conn, createFailure);
            if (!c) return c.error();
            out = *c;
            return OkStatus();
        });
        EXPECT_TRUE(st.ok()) << st.error().message;
        EXPECT_FALSE(createFailure.has_value());
        return out;
    }
    int64_t count(const std::string& sql) { return database->QueryInt(sql)->value_or(-1); }
    // Gives the short labels in the order of the list, so that a comparison also checks the order
    // of the links.
    std::vector<std::string> mediaPennants(int64_t media) {
        std::vector<std::string> out;
        auto list = MediaPennants(*database, media);
        EXPECT_TRUE(list.ok());
        for (const auto& p : *list) out.push_back(p.ShortLabel);
        return out;
    }

    db::DBWriter* writer = nullptr;
};

TEST_F(PennantsTest, CreatedWithDefaultColoursListedByPositionAndEditedByField) {
    // The values are name, short label, colour and text colour. Empty colours are replaced by
    // defaults, which are checked below.
    const int64_t hd = create({"Ultra HD", "4K", "", ""});
    const int64_t de = create({"Germany", "DE", "#000", "#ff0"});
    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) {
                  // Only the named fields are changed; those left out keep their stored value, as
                  // the name and colours do below.
                  return UpdatePennant(conn, hd, PennantEdit{.ShortLabel = "UHD", .SortOrder = 5}, refusal);
              }),
              "");
    auto list = ListPennants(*database);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    // hd was made first, but its new position 5 puts it behind de.
    EXPECT_EQ((*list)[0].ID, de);
    EXPECT_EQ((*list)[0].TextColor, "#ff0");
    EXPECT_EQ((*list)[1].Name, "Ultra HD");  // the name stayed
    EXPECT_EQ((*list)[1].ShortLabel, "UHD");
    EXPECT_EQ((*list)[1].Color, "#e50914");
    EXPECT_EQ((*list)[1].TextColor, "#ffffff");
    EXPECT_EQ((*list)[1].SortOrder, 5);
    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) { return UpdatePennant(conn, 99, {.Name = "x"}, refusal); }),
              "pennant not found");
}

TEST_F(PennantsTest, MediaLinksAreOrderedAndRefuseWhatIsMissing) {
    const int64_t media = addMedia("item");
    const int64_t a = create({"A", "A", "", ""});
    const int64_t b = create({"B", "B", "", ""});
    auto add = [&](int64_t m, int64_t p) {
        return refusalOf([&](auto& conn, auto& refusal) { return AddMediaPennant(conn, m, p, refusal); });
    };
    EXPECT_EQ(add(media, a), "");
    EXPECT_EQ(add(media, b), "");
    // Linking twice is no refusal and adds no second link: the list below holds each pennant once.
    EXPECT_EQ(add(media, a), "");  // already linked
    // A missing pennant and a missing item give the same text here, whereas RemoveMediaPennant
    // tells the two apart.
    EXPECT_EQ(add(media, 99), "not found");
    EXPECT_EQ(add(media + 100, a), "not found");
    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) {
                  return ReorderMediaPennants(conn, media, {b, a}, refusal);
              }),
              "");
    // The links take the order of the ids passed, {b, a}, and no longer that in which they were
    // added.
    EXPECT_EQ(mediaPennants(media), (std::vector<std::string>{"B", "A"}));

    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) { return ReorderMediaPennants(conn, 99, {a}, refusal); }),
              "media not found");
    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) { return RemoveMediaPennant(conn, media, 99, refusal); }),
              "pennant not found");
    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) { return RemoveMediaPennant(conn, 99, a, refusal); }),
              "media not found");
    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) { return RemoveMediaPennant(conn, media, b, refusal); }), "");
    EXPECT_EQ(mediaPennants(media), (std::vector<std::string>{"A"}));
    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) { return DeletePennant(conn, a, refusal); }), "");
    // The link to b was removed by its own call; that to a goes together with its pennant.
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_pennants"), 0);
    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) { return DeletePennant(conn, a, refusal); }),
              "pennant not found");
}

TEST_F(PennantsTest, ATagBecomesAPennantWithItsLinksAndGroupAndBack) {
    const int64_t m1 = addMedia("one");
    const int64_t m2 = addMedia("two");
    exec(
        "INSERT INTO tag_groups (id, name, number) VALUES (3, 'Countries', 1);"
        "INSERT INTO tags (id, name, tag_group_id) VALUES (10, 'Sonnenuntergang', 3);"
        "INSERT INTO media_tags (media_id, tag_id) VALUES (" +
        std::to_string(m1) + ", 10), (" + std::to_string(m2) + ", 10)");
    Conversion toPennant = convert([](auto& conn, auto& failure) { return ConvertTagToPennant(conn, 10, failure); });
    ASSERT_TRUE(toPennant.Found);
    // Migrated counts the media links carried over, one for each of the two items. The tag and its
    // own links are gone afterwards.
    EXPECT_EQ(toPennant.Migrated, 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags"), 0);
    // A tag has no short label, so one is cut from its name: 'Sonnenuntergang' gives its first six
    // letters.
    EXPECT_EQ(mediaPennants(m1), (std::vector<std::string>{"Sonnen"}));
    // The pennant remembers the tag's group, which is what lets the way back restore it. The
    // filter on the colour also shows that a tag without one leads to the default.
    EXPECT_EQ(count("SELECT source_tag_group_id FROM pennants WHERE color = '#e50914'"), 3);

    // Back again: a tag of the name in another case is joined, and takes the group.
    exec("INSERT INTO tags (id, name) VALUES (20, 'SONNENUNTERGANG')");
    // Tag 20 differs from the pennant's name only in case, so it is reused and no new tag made. It
    // had no group and gets 3, along with both links.
    Conversion toTag =
        convert([&](auto& conn, auto& failure) { return ConvertPennantToTag(conn, toPennant.ID, failure); });
    ASSERT_TRUE(toTag.Found);
    EXPECT_EQ(toTag.ID, 20);
    EXPECT_EQ(toTag.Migrated, 2);
    EXPECT_EQ(count("SELECT tag_group_id FROM tags WHERE id = 20"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pennants"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags WHERE tag_id = 20"), 2);

    // Tag 10 went with the first conversion and pennant 99 never existed. Both give Found as false
    // with a transaction that succeeds, not an error.
    EXPECT_FALSE(convert([](auto& conn, auto& failure) { return ConvertTagToPennant(conn, 10, failure); }).Found);
    EXPECT_FALSE(convert([](auto& conn, auto& failure) { return ConvertPennantToTag(conn, 99, failure); }).Found);
}

TEST_F(PennantsTest, AFlagPennantWithoutGroupTakesThatOfTheOldestGroupedFlagTag) {
    // The escapes are pairs of regional indicator characters, which show as one flag. Two flag
    // tags with different groups are needed to tell which of them is followed, and the plain tag
    // has neither flag nor group.
    exec(
        "INSERT INTO tag_groups (id, name, number) VALUES (4, 'Flags', 1), (5, 'Later', 2);"
        "INSERT INTO tags (name, tag_group_id) VALUES ('\U0001F1EB\U0001F1F7 France', 4), "
        "('\U0001F1EE\U0001F1F9 Italy', 5), ('plain', NULL)");
    // Neither pennant was made from a tag, so neither has a group of its own to give back.
    const int64_t flag = create({"\U0001F1E9\U0001F1EA Germany", "\U0001F1E9\U0001F1EA", "", ""});
    const int64_t plain = create({"Widescreen", "WS", "", ""});
    Conversion f = convert([&](auto& conn, auto& failure) { return ConvertPennantToTag(conn, flag, failure); });
    Conversion p = convert([&](auto& conn, auto& failure) { return ConvertPennantToTag(conn, plain, failure); });
    // France was inserted before Italy, so its group 4 is taken and not 5.
    EXPECT_EQ(count("SELECT tag_group_id FROM tags WHERE id = " + std::to_string(f.ID)), 4);
    // Without a flag no group is borrowed, and the new tag's stays NULL.
    EXPECT_EQ(count("SELECT tag_group_id IS NULL FROM tags WHERE id = " + std::to_string(p.ID)), 1);
}

TEST_F(PennantsTest, OverlayLayoutIsStoredForAnExistingItemOnly) {
    const int64_t media = addMedia("item");
    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) {
                  return SetOverlayLayout(conn, media, R"({"title":"top"})", refusal);
              }),
              "");
    // The layout comes back exactly as the text passed in.
    EXPECT_EQ(*database->QueryText("SELECT overlay_layout FROM media WHERE id = ?", media), R"({"title":"top"})");
    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) { return SetOverlayLayout(conn, 99, "null", refusal); }),
              "media not found");
}

}  // namespace
}  // namespace mavlet::library::test
