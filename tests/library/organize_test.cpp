// The personal marks of a media item and the quick-tag slots on a real database.
#include <gtest/gtest.h>

#include "db/writer.h"
#include "library/library_fixture.h"
#include "library/organize.h"

namespace mavlet::library::test {
namespace {

// Tests rating, flags, votes, colour label and quick-tag slots on a single media item made afresh
// for each test. The functions under test work on a connection, so every write runs inside
// WriteTx, mostly by way of refusalOf or valueOf. Its effect is then read back through the
// database, from the media row, the logs or the list functions. A refused call both returns an
// error and fills a refusal text, and the helpers rely on that pairing.
class OrganizeTest : public LibraryTest {
protected:
    void SetUp() override {
        // The base set-up comes first because the writer and the item both come from the database
        // it provides.
        LibraryTest::SetUp();
        writer = &database->Writer();
        media = addMedia("item");
    }
    // Runs fn in a write transaction; the refusal it set, or "" when none.
    template <typename Fn>
    std::string refusalOf(Fn&& fn) {
        std::string refusal;
        Status st = writer->WriteTx([&](db::Connection& conn) -> Status { return fn(conn, refusal); });
        // Status and text must agree: ok with an empty refusal, an error with a filled one.
        // Without this check an error that set no text would look like success to the callers,
        // which compare with "".
        EXPECT_EQ(st.ok(), refusal.empty()) << (st.ok() ? "" : st.error().message);
        return refusal;
    }
    // The value fn gives inside a write transaction; -1 when it failed.
    template <typename Fn>
    int64_t valueOf(Fn&& fn) {
        int64_t value = -1;
        std::string refusal;
        Status st = writer->WriteTx([&](db::Connection& conn) -> Status {
            Result<int64_t> v = fn(conn, refusal);
            // Passing the error on makes the transaction fail, and value stays -1. The refusal
            // text is lost here, so tests that need it use refusalOf.
            if (!v) return v.error();
            value = *v;
            return OkStatus();
        });
        // value may already be set when the transaction itself fails, so the status decides.
        return st.ok() ? value : -1;
    }
    int64_t count(const std::string& sql) { return database->QueryInt(sql)->value_or(-1); }
    // Flattens the journal in order of writing, each entry as "action:old>new" and a space, so
    // that one comparison covers the entries, their order and the absence of others.
    std::string journal() {
        std::string out;
        Status st =
            database->Query("SELECT action, old_value, new_value FROM action_log ORDER BY id",
                            [&](const db::Row& r) { out += r.text(0) + ":" + r.text(1) + ">" + r.text(2) + " "; });
        EXPECT_TRUE(st.ok());
        return out;
    }

    db::DBWriter* writer = nullptr;
    int64_t media = 0;
};

TEST_F(OrganizeTest, RatingAndFlagsAreJournalledWithTheirOldValues) {
    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) { return SetRating(conn, media, 4, refusal); }), "");
    exec("UPDATE media SET favorite = 7 WHERE id = " + std::to_string(media));  // not 1: counts as unset
    auto toggle = [&](MediaFlag flag) {
        return valueOf([&](auto& conn, auto& refusal) { return ToggleFlag(conn, media, flag, refusal); });
    };
    // The stored 7 is not 1, so the first toggle switches the flag on instead of clearing it. The
    // journal below still records the 7 as the old value.
    EXPECT_EQ(toggle(MediaFlag::Favorite), 1);
    EXPECT_EQ(toggle(MediaFlag::Favorite), 0);
    EXPECT_EQ(toggle(MediaFlag::Organized), 1);
    EXPECT_EQ(journal(), "rating:0>4 favorite:7>1 favorite:1>0 organized:0>1 ");
    // A rating goes to a second log as well, activity_log, with the new value as its details.
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE action = 'rating' AND details = '4'"), 1);
    EXPECT_STREQ(FlagColumn(MediaFlag::Organized), "organized");
}

TEST_F(OrganizeTest, AMissingItemIsRefusedAndNothingIsWritten) {
    const int64_t gone = media + 100;
    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) { return SetRating(conn, gone, 3, refusal); }),
              "media not found");
    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) { return SetColorLabel(conn, gone, "red", refusal); }),
              "media not found");
    // ToggleFlag and Vote give a value or an error, while refusalOf expects a plain Status, so the
    // value is dropped and only the error passed on.
    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) -> Status {
                  auto v = ToggleFlag(conn, gone, MediaFlag::Favorite, refusal);
                  return v ? OkStatus() : Status(v.error());
              }),
              "media not found");
    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) -> Status {
                  auto v = Vote(conn, gone, 1, refusal);
                  return v ? OkStatus() : Status(v.error());
              }),
              "media not found");
    // No count can be below 0 here, so the sum is 0 only when all three tables are empty.
    EXPECT_EQ(count("SELECT COUNT(*) FROM action_log") + count("SELECT COUNT(*) FROM activity_log") +
                  count("SELECT COUNT(*) FROM thumbs_up_history"),
              0);
}

TEST_F(OrganizeTest, VotesKeepTheirHistoryAndDeletingOneTakesItBack) {
    auto vote = [&](int delta) {
        return valueOf([&](auto& conn, auto& refusal) { return Vote(conn, media, delta, refusal); });
    };
    EXPECT_EQ(vote(-1), 0);  // never below 0, still recorded
    EXPECT_EQ(vote(1), 1);
    // The counter is not the sum of the history: -1, 1 and 1 add up to 1, but the first vote
    // stopped at 0, which leaves 2.
    EXPECT_EQ(vote(1), 2);
    auto history = ThumbsHistory(*database, media);
    ASSERT_TRUE(history.ok());
    ASSERT_EQ(history->size(), 3u);
    EXPECT_EQ((*history)[2].Delta, -1);  // same second: newest id first

    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) {
                  return SetThumbsEntryTime(conn, (*history)[2].ID, "2030-01-01T00:00:00Z", refusal);
              }),
              "");
    // The list has to be read again, since the new time changes its order: the down vote moves
    // from index 2 to 0, and the two up votes follow. The indices used for the removals below rest
    // on this.
    history = ThumbsHistory(*database, media);
    ASSERT_TRUE(history.ok());
    EXPECT_EQ((*history)[0].CreatedAt, "2030-01-01T00:00:00Z");
    EXPECT_EQ(
        refusalOf([&](auto& conn, auto& refusal) { return SetThumbsEntryTime(conn, 999, std::nullopt, refusal); }),
        "entry not found");

    // Taking back the down vote raises the counter, an up vote lowers it.
    auto remove = [&](int64_t entry) {
        // Starts at -1 so that a failed transaction cannot be taken for nullopt, which means that
        // there was no such entry.
        std::optional<int64_t> counter = -1;
        Status st = writer->WriteTx([&](db::Connection& conn) -> Status {
            auto c = DeleteThumbsEntry(conn, entry);
            if (!c) return c.error();
            counter = *c;
            return OkStatus();
        });
        EXPECT_TRUE(st.ok());
        return counter;
    };
    // The entry's delta is subtracted from the counter: 2 - (-1) = 3, and then 3 - 1 = 2 for an up
    // vote.
    EXPECT_EQ(remove((*history)[0].ID), 3);
    EXPECT_EQ(remove((*history)[1].ID), 2);
    // history is still the list read before the removals, so this is the entry just deleted. A
    // second removal gives nullopt and no error.
    EXPECT_EQ(remove((*history)[1].ID), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM thumbs_up_history"), 1);
}

TEST_F(OrganizeTest, QuickTagSlotsTakeATagAndEmptyWithZero) {
    exec("INSERT INTO tags (id, name, color) VALUES (5, 'five', '#555'), (6, 'six', NULL)");
    auto set = [&](int64_t slot, int64_t tag) {
        return refusalOf([&](auto& conn, auto& refusal) { return SetQuickTag(conn, slot, tag, refusal); });
    };
    EXPECT_EQ(set(3, 6), "");
    EXPECT_EQ(set(1, 6), "");
    EXPECT_EQ(set(1, 5), "");  // replaces
    // A refused tag leaves the slot as it was: slot 2 does not appear in the list below.
    EXPECT_EQ(set(2, 99), "tag not found");
    auto slots = [&] {
        std::vector<std::string> out;
        auto list = ListQuickTags(*database);
        EXPECT_TRUE(list.ok());
        for (const auto& q : *list)
            out.push_back(std::to_string(q.SlotNumber) + ":" + q.TagName + ":" + q.Color.value_or("-"));
        return out;
    };
    // Slots are listed by number although 3 was filled first. A tag without a colour has nullopt
    // there, shown as "-".
    EXPECT_EQ(slots(), (std::vector<std::string>{"1:five:#555", "3:six:-"}));
    // 0 is not looked up as a tag, which would be refused like 99. The emptied slot leaves the
    // list altogether.
    EXPECT_EQ(set(3, 0), "");
    EXPECT_EQ(slots(), (std::vector<std::string>{"1:five:#555"}));
}

TEST_F(OrganizeTest, ColorLabelIsSetAndClearedInTheActivityFeed) {
    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) { return SetColorLabel(conn, media, "blue", refusal); }), "");
    EXPECT_EQ(*database->QueryText("SELECT color_label FROM media WHERE id = ?", media), "blue");
    EXPECT_EQ(refusalOf([&](auto& conn, auto& refusal) { return SetColorLabel(conn, media, std::nullopt, refusal); }),
              "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE color_label IS NULL"), 1);
    // Clearing is logged too, with an empty text as its details, while the column in media becomes
    // NULL.
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE action = 'color_label' AND details = ''"), 1);
}

}  // namespace
}  // namespace mavlet::library::test
