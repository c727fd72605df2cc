/*
 * Pins down how live media are scored and ranked and how the library totals are counted. Both
 * tests give a few rows known values by SQL, add a trashed row with a higher rating that would
 * upset the results if it were counted, and compare the answer with figures worked out by hand.
 */
#include "curation/curate.h"

#include "curation/curation_fixture.h"

namespace mavlet::curation::test {
namespace {

using CurateTest = CurationTest;

TEST_F(CurateTest, ScoresRankLiveItemsAndIdsNarrowTheChoice) {
    const int64_t plain = addMedia("plain");
    const int64_t rated = addMedia("rated");      // 3 x 20 = 60
    const int64_t fav = addMedia("fav");          // 20 + 2 plays x 2 + 10 person = 34
    const int64_t quality = addMedia("quality");  // 45.5
    const int64_t trashed = addMedia("trashed");
    exec("UPDATE media SET rating = 3, display_title = NULL WHERE id = " + std::to_string(rated));
    exec("UPDATE media SET favorite = 1, play_count = 2 WHERE id = " + std::to_string(fav));
    exec("UPDATE media SET quality_score = 45.5 WHERE id = " + std::to_string(quality));
    // At 5 x 20 = 100 this item would rank first if the trash were not left out.
    exec("UPDATE media SET rating = 5, deleted_at = '2024-01-01T00:00:00Z' WHERE id = " + std::to_string(trashed));
    const int64_t person = addPerson("P");
    exec("INSERT INTO media_persons (media_id, person_id) VALUES (" + std::to_string(fav) + ", " +
         std::to_string(person) + ")");

    // An empty id list means no restriction; the last argument limits the number of results.
    auto all = AutoCurate(*database, {}, 20);
    ASSERT_TRUE(all.ok()) << all.error().message;
    ASSERT_EQ(all->size(), 4u);
    // The expected order is 60, 45.5, 34, then plain, which differs from the order of insertion.
    EXPECT_EQ((*all)[0].ID, rated);
    EXPECT_EQ((*all)[0].Score, 60);
    EXPECT_EQ((*all)[0].Title, "");
    EXPECT_EQ((*all)[0].Name, "rated.mp4");
    EXPECT_EQ((*all)[1].ID, quality);
    EXPECT_EQ((*all)[1].QualityScore, 45.5);
    EXPECT_EQ((*all)[2].ID, fav);
    EXPECT_EQ((*all)[2].Score, 34);
    EXPECT_TRUE((*all)[2].Favorite);
    EXPECT_EQ((*all)[2].PlayCount, 2);
    EXPECT_EQ((*all)[2].PersonCount, 1);
    EXPECT_EQ((*all)[3].ID, plain);
    EXPECT_EQ((*all)[3].Title, "plain");

    // Naming the trashed id does not bring it back, and the result is ranked by score, not by the
    // order of the ids given.
    auto chosen = AutoCurate(*database, {plain, fav, trashed}, 20);
    ASSERT_TRUE(chosen.ok());
    ASSERT_EQ(chosen->size(), 2u);
    EXPECT_EQ((*chosen)[0].ID, fav);
    EXPECT_EQ(AutoCurate(*database, {}, 1)->size(), 1u);
}

TEST_F(CurateTest, StatsCountLiveItemsAndTheMostUsedTags) {
    const int64_t a = addMedia("a", "photo");
    const int64_t b = addMedia("b");
    const int64_t c = addMedia("c");
    const int64_t gone = addMedia("gone");
    exec("UPDATE media SET rating = 4, favorite = 1 WHERE id = " + std::to_string(a));
    exec("UPDATE media SET rating = 1, organized = 1 WHERE id = " + std::to_string(b));
    exec("UPDATE media SET rating = 5, favorite = 1, deleted_at = 'x' WHERE id = " + std::to_string(gone));
    const int64_t common = addTag("common"), rare = addTag("rare");
    addTag("unused");
    for (int64_t m : {a, b, gone}) {
        exec("INSERT INTO media_tags (media_id, tag_id) VALUES (" + std::to_string(m) + ", " + std::to_string(common) +
             ")");
    }
    exec("INSERT INTO media_tags (media_id, tag_id) VALUES (" + std::to_string(c) + ", " + std::to_string(rare) + ")");
    exec("INSERT INTO media_persons (media_id, person_id) VALUES (" + std::to_string(c) + ", " +
         std::to_string(addPerson("p")) + ")");

    const MediaStats s = ReadMediaStats(*database, 10);
    EXPECT_EQ(s.Total, 3);
    EXPECT_EQ(s.Photos, 1);
    EXPECT_EQ(s.Videos, 2);
    EXPECT_EQ(s.Audios, 0);
    EXPECT_EQ(s.Favorites, 1);
    EXPECT_EQ(s.Organized, 1);
    EXPECT_EQ(s.Rated, 2);
    // a and b through common, c through rare.
    EXPECT_EQ(s.Tagged, 3);
    EXPECT_EQ(s.WithPersons, 1);
    // Counts the unused tag too, while TopTags below leaves it out although the limit of 10 has
    // room.
    EXPECT_EQ(s.TotalTags, 3);
    EXPECT_EQ(s.TotalPersons, 1);
    EXPECT_EQ(s.TotalPennants, 0);
    // (4 + 1) / 2: the unrated c is not in the divisor, which would give about 1.67, and the
    // trashed 5 is not in the sum.
    EXPECT_DOUBLE_EQ(s.AvgRating, 2.5);
    ASSERT_EQ(s.TopTags.size(), 2u);
    EXPECT_EQ(s.TopTags[0].Name, "common");
    EXPECT_EQ(s.TopTags[0].Count, 2);  // the trashed item does not count
    EXPECT_EQ(s.TopTags[1].Name, "rare");
    EXPECT_EQ(ReadMediaStats(*database, 1).TopTags.size(), 1u);
}

}  // namespace
}  // namespace mavlet::curation::test
