// Smart and built-in collections and the memories on a real database.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/writer.h"
#include "library/collections.h"
#include "library/library_fixture.h"

namespace mavlet::library::test {
namespace {

// Checks stored collections, built-in ones and the day's memories against a real database. Each
// test inserts media through the fixture, adjusts columns with raw SQL where needed, then reads
// back through the library functions and compares names, counts or titles in order. Smart
// collections are created and deleted inside the writer's transactions, while every listing reads
// from the database directly.
class CollectionsTest : public LibraryTest {
protected:
    std::vector<std::string> titles(const std::vector<MediaItem>& items) {
        std::vector<std::string> out;
        for (const auto& item : items) out.push_back(item.DisplayTitle);
        return out;
    }
    // The assignments go into the statement as they stand, so text values need their own SQL
    // quotes; several columns can be set at once, separated by commas.
    void set(int64_t id, const std::string& assignments) {
        exec("UPDATE media SET " + assignments + " WHERE id = " + std::to_string(id));
    }
};

TEST_F(CollectionsTest, SmartCollectionsAreStoredListedByPositionAndDeleted) {
    db::DBWriter& writer = database->Writer();
    std::vector<int64_t> ids;
    for (const char* name : {"first", "second"}) {
        Status st = writer.WriteTx([&](db::Connection& conn) -> Status {
            // The name is wrapped in std::string because comparing two char pointers would compare
            // addresses. The first collection gets no icon and the second gets "*", so both forms
            // are read back below.
            auto id = CreateSmartCollection(
                conn, name, "[]", name == std::string("first") ? std::nullopt : std::optional<std::string>("*"));
            if (!id) return id.error();
            ids.push_back(*id);
            return OkStatus();
        });
        ASSERT_TRUE(st.ok()) << st.error().message;
    }
    // Position 0 goes to the collection made last, so creation order would fail the checks. The
    // other keeps a null position and must come after it, whereas a plain ascending ORDER BY in
    // SQLite puts nulls first.
    exec("UPDATE smart_collections SET sort_order = 0, show_on_start = 1 WHERE id = " + std::to_string(ids[1]));
    auto list = ListSmartCollections(*database);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Name, "second");
    EXPECT_TRUE((*list)[0].ShowOnStart);
    EXPECT_EQ((*list)[0].Icon, "*");
    EXPECT_EQ((*list)[0].SortOrder, 0);
    EXPECT_EQ((*list)[1].Name, "first");
    EXPECT_FALSE((*list)[1].Icon.has_value());
    EXPECT_FALSE((*list)[1].SortOrder.has_value());

    auto rules = SmartCollectionRuleJSON(*database, ids[0]);
    ASSERT_TRUE(rules.ok());
    EXPECT_EQ(*rules, "[]");
    std::string refusal;
    ASSERT_TRUE(
        writer.WriteTx([&](db::Connection& conn) { return DeleteSmartCollection(conn, ids[0], refusal); }).ok());
    // Reading the rules of a deleted collection succeeds with an empty optional; deleting it a
    // second time is an error that also fills the refusal text.
    rules = SmartCollectionRuleJSON(*database, ids[0]);
    ASSERT_TRUE(rules.ok());
    EXPECT_FALSE(rules->has_value());
    EXPECT_FALSE(
        writer.WriteTx([&](db::Connection& conn) { return DeleteSmartCollection(conn, ids[0], refusal); }).ok());
    EXPECT_EQ(refusal, "collection not found");
}

TEST_F(CollectionsTest, SmartRulesSelectLiveMediaNewestFirst) {
    const int64_t old = addMedia("old", "2020-01-01T00:00:00Z");
    const int64_t recent = addMedia("recent", "2023-01-01T00:00:00Z");
    const int64_t low = addMedia("low", "2024-01-01T00:00:00Z");
    const int64_t trashed = addMedia("trashed", "2024-06-01T00:00:00Z");
    // The trashed item meets the rule and is the newest, so it would head the list if deleted rows
    // were let in. The low one is newer than both expected items, so it would show if the rule
    // were ignored.
    for (int64_t id : {old, recent, trashed}) set(id, "rating = 4");
    set(low, "rating = 2");
    set(trashed, "deleted_at = '2024-07-01T00:00:00Z'");
    auto rules = ParseSmartRules(R"([{"field":"rating","operator":">=","value":4}])");
    ASSERT_TRUE(rules.ok());
    auto items = SmartCollectionMedia(*database, *rules);
    ASSERT_TRUE(items.ok()) << items.error().message;
    EXPECT_EQ(titles(*items), (std::vector<std::string>{"recent", "old"}));
}

TEST_F(CollectionsTest, BuiltinsCountTheirMediaAndListTheEmptyOnlyWhenAlwaysShown) {
    auto names = [](const std::vector<BuiltinCollection>& list) {
        std::vector<std::string> out;
        for (const auto& b : list) out.push_back(b.Name + "=" + std::to_string(b.Count));
        return out;
    };
    // With no media, three built-ins are still listed at zero; "Most watched" and "Highlights"
    // stay out until they have an item.
    EXPECT_EQ(names(ListBuiltinCollections(*database)),
              (std::vector<std::string>{"Recently added=0", "Never watched=0", "Not curated=0"}));
    for (int i = 0; i < 55; ++i) addMedia("m" + std::to_string(i));
    const int64_t watched = addMedia("watched");
    const int64_t best = addMedia("best");
    set(watched, "play_count = 3");
    set(best, "rating = 5, favorite = 1, organized = 1");
    // There are 55 + 2 = 57 items. "Recently added" stops at 50, the one played item leaves 56
    // never watched, and the rated, favorite and organized one leaves 56 not curated.
    EXPECT_EQ(names(ListBuiltinCollections(*database)),
              (std::vector<std::string>{"Recently added=50", "Never watched=56", "Most watched=1", "Highlights=1",
                                        "Not curated=56"}));
}

TEST_F(CollectionsTest, BuiltinMediaByNameAndNoneForAnUnknownName) {
    addMedia("plain");
    const int64_t best = addMedia("best");
    set(best, "rating = 4, favorite = 1");
    auto highlights = BuiltinCollectionMedia(*database, "Highlights");
    ASSERT_TRUE(highlights.ok() && highlights->has_value());
    EXPECT_EQ(titles(**highlights), (std::vector<std::string>{"best"}));
    // Names match by exact case. An unknown name is a success without a value, which keeps it
    // apart from a failed read.
    auto unknown = BuiltinCollectionMedia(*database, "highlights");
    ASSERT_TRUE(unknown.ok());
    EXPECT_FALSE(unknown->has_value());
}

TEST_F(CollectionsTest, MemoriesAreTheItemsOfTodaysDateInAnyYearOldestFirst) {
    // The month and day come from SQLite's own clock, in UTC, and each item puts its year in
    // front: "05-01T12:00:00Z" becomes "2021-05-01T12:00:00Z".
    auto today = database->QueryText("SELECT strftime('%m-%dT12:00:00Z', 'now')");
    ASSERT_TRUE(today.ok() && today->has_value());
    // The newer item goes in first, so insertion order would not pass for oldest first.
    addMedia("newer", "2021-" + **today);
    addMedia("older", "2019-" + **today);
    addMedia("other day", "2019-02-30T12:00:00Z");
    auto items = Memories(*database);
    ASSERT_TRUE(items.ok());
    EXPECT_EQ(titles(*items), (std::vector<std::string>{"older", "newer"}));
}

}  // namespace
}  // namespace mavlet::library::test
