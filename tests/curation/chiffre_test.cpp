/*
 * Checks the lookups between media rows and their chiffre, and the registry that records which
 * media item holds a chiffre. The lookups read rows that the fixture inserted and SQL then
 * updated; the registry changes run inside the writer's transaction, and their effect is read back
 * from the table.
 */
#include "curation/chiffre.h"
#include <set>

#include "curation/curation_fixture.h"
#include "curation/media_rows.h"

namespace mavlet::curation::test {
namespace {

using ChiffreTest = CurationTest;

TEST_F(ChiffreTest, ItemsLoadLiveOrTrashedAndTheMappingListsLiveOnesByChiffre) {
    const int64_t a = addMedia("a", "video", "v/a.mp4");
    const int64_t b = addMedia("b", "video", "v/b.mp4");
    const int64_t c = addMedia("c", "video", "v/c.mp4");
    // The chiffres run against the id order, so the mapping must sort by chiffre to pass: b with
    // AAAAA before a with ZZZZZ.
    exec("UPDATE media SET chiffre = 'ZZZZZ' WHERE id = " + std::to_string(a));
    exec("UPDATE media SET chiffre = 'AAAAA' WHERE id = " + std::to_string(b));
    exec("UPDATE media SET chiffre = 'MMMMM', deleted_at = 'x' WHERE id = " + std::to_string(c));

    auto item = LoadChiffreItem(*database, c);
    ASSERT_TRUE(item.ok() && item->has_value());
    EXPECT_EQ((*item)->Path, "v/c.mp4");
    EXPECT_EQ((*item)->Chiffre, "MMMMM");
    EXPECT_EQ((*item)->OriginalName, "c.mp4");
    // An id without a row gives an empty optional, not an error.
    EXPECT_FALSE(LoadChiffreItem(*database, c + 100)->has_value());

    auto mapping = ChiffreMapping(*database);
    ASSERT_TRUE(mapping.ok());
    ASSERT_EQ(mapping->size(), 2u);
    EXPECT_EQ((*mapping)[0].Chiffre, "AAAAA");
    EXPECT_EQ((*mapping)[0].OriginalName, "b.mp4");
    EXPECT_EQ((*mapping)[0].Path, "v/b.mp4");
    EXPECT_EQ((*mapping)[1].Chiffre, "ZZZZZ");

    auto live = LiveMediaIDs(*database);
    ASSERT_TRUE(live.ok());
    // Compared as a set, so the order of the ids is left open.
    EXPECT_EQ(std::set<int64_t>(live->begin(), live->end()), (std::set<int64_t>{a, b}));
}

TEST_F(ChiffreTest, RegistryAssignKeepsAnExistingRowAndReleaseStampsIt) {
    const int64_t a = addMedia("a");
    const int64_t b = addMedia("b");
    auto change = [&](RegistryChange ch, const std::string& chiffre, int64_t id) {
        return writer->WriteTx([&](db::Connection& c) { return UpdateChiffreRegistry(c, ch, chiffre, id); });
    };
    ASSERT_TRUE(change(RegistryChange::Assign, "QWERT", a).ok());
    ASSERT_TRUE(change(RegistryChange::Assign, "QWERT", b).ok());  // taken: the first row stays
    EXPECT_EQ(queryInt("SELECT media_id FROM chiffre_registry WHERE chiffre = 'QWERT'"), a);
    // The query needs no WHERE, since the second assignment added no row.
    EXPECT_EQ(queryText("SELECT released_at FROM chiffre_registry"), "NULL");

    ASSERT_TRUE(change(RegistryChange::Release, "QWERT", a).ok());
    EXPECT_EQ(queryText("SELECT released_at FROM chiffre_registry").size(), 20u);  // 2024-01-01T00:00:00Z
    ASSERT_TRUE(change(RegistryChange::Release, "NOROW", a).ok());                 // nothing to release

    // From here on an insert into the table fails, so this has to stay the last step. The rfind
    // check below passes only if the message starts with the prefix.
    exec("CREATE TRIGGER forced BEFORE INSERT ON chiffre_registry BEGIN SELECT RAISE(ABORT, 'forced'); END");
    auto refused = change(RegistryChange::Assign, "ASDFG", a);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message.rfind("chiffre registry", 0), 0u) << refused.error().message;
}

}  // namespace
}  // namespace mavlet::curation::test
