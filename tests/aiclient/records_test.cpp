// The stored results of the image services over a migrated database: content
// scores with their tag suggestions, age estimates with their audit rows, and
// quality scores.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ageestim/records.h"
#include "config/config.h"
#include "db/writer.h"
#include "imagequality/records.h"
#include "nsfw/records.h"
#include "support/migrated_db.h"

namespace mavlet {
namespace {

// The base fixture supplies the migrated database and insert(). Tests set up rows with plain SQL,
// call the function under test, and read the columns back through count() and text().
class RecordsTest : public mavlet::test::MigratedDBTest {
protected:
    // A live item; `extra` sets more columns, e.g. ", nsfw_score = 0.7".
    int64_t media(const std::string& type, const std::string& extra = "") {
        // The counter is static, so it runs on through all tests in the process and no two items
        // share a chiffre: C10001, C10002 and so on.
        static int serial = 0;
        const std::string c = "C" + std::to_string(10000 + ++serial);
        const int64_t id =
            insert("INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size) VALUES ('" +
                   c + "', '" + c + ".bin', '" + c + "', '" + type + "', 'p/" + c + "', 1)");
        // The assignment "id = id" changes nothing, but it lets `extra` start with a comma and
        // hold one column or several. insert() serves here to run an UPDATE.
        if (!extra.empty()) insert("UPDATE media SET id = id" + extra + " WHERE id = " + std::to_string(id));
        return id;
    }
    // A missing value gives -1, which cannot be mistaken for a real count of 0.
    int64_t count(const std::string& sql) { return database->QueryInt(sql)->value_or(-1); }
    // NULL and a missing row both read as "<null>", so comparing with EXPECT_NE shows that the row
    // exists and the column is set.
    std::string text(const std::string& sql) { return database->QueryText(sql)->value_or("<null>"); }
    // The store functions take the connection of an open write transaction. This runs `fn` in one
    // and hands back its status.
    template <typename F>
    Status inTx(F&& fn) {
        return database->Writer().WriteTx(fn);
    }
};

// ---- content classification ----

TEST_F(RecordsTest, ClassificationStoresScoreTimeAndOneSuggestionPerNewTag) {
    const int64_t m = media("photo");
    const int64_t carried = insert("INSERT INTO tags (name) VALUES ('nsfw_safe')");
    insert("INSERT INTO media_tags (media_id, tag_id) VALUES (" + std::to_string(m) + ", " + std::to_string(carried) +
           ")");
    ASSERT_TRUE(inTx([&](db::Connection& c) {
                    // Of the three tags, nsfw_safe is already on the item and nsfw_explicit is
                    // given twice, so one suggestion is left.
                    return nsfw::StoreClassification(c, m, 0.8, {"nsfw_explicit", "nsfw_safe", "nsfw_explicit"});
                }).ok());
    const std::string id = std::to_string(m);
    EXPECT_EQ(text("SELECT nsfw_score FROM media WHERE id = " + id), "0.8");
    EXPECT_NE(text("SELECT nsfw_classified_at FROM media WHERE id = " + id), "<null>");
    // The carried tag gets none, the new one exactly one, made as a tag.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_tag_suggestions"), 1);
    // The join also proves that the tag row for nsfw_explicit was created, since the test inserted
    // only nsfw_safe.
    EXPECT_EQ(text("SELECT t.name || '/' || s.source || '/' || s.status || '/' || s.confidence FROM "
                   "ai_tag_suggestions s JOIN tags t ON t.id = s.tag_id"),
              "nsfw_explicit/nsfw/pending/0.8");

    // A second run keeps the existing suggestion as it is.
    insert("UPDATE ai_tag_suggestions SET status = 'rejected'");
    // The new score 0.9 replaces the one on the item, but the suggestion stays rejected with its
    // old confidence of 0.8. A later run must not reopen what a user has turned down.
    ASSERT_TRUE(inTx([&](db::Connection& c) { return nsfw::StoreClassification(c, m, 0.9, {"nsfw_explicit"}); }).ok());
    EXPECT_EQ(text("SELECT status || '/' || confidence FROM ai_tag_suggestions"), "rejected/0.8");
    EXPECT_EQ(text("SELECT nsfw_score FROM media WHERE id = " + id), "0.9");
}

// Each item left out fails exactly one condition, so a dropped condition in the query shows up as
// an extra id. Videos count as well as photos.
TEST_F(RecordsTest, UnclassifiedIDsAreLiveItemsWithAThumbnailInIdOrder) {
    const int64_t a = media("photo", ", thumb_path = 'a.jpg'");
    media("photo");                                                       // no thumbnail
    media("video", ", thumb_path = 'c.jpg', nsfw_score = 0.1");           // classified
    media("photo", ", thumb_path = 'd.jpg', deleted_at = '2024-01-01'");  // trashed
    const int64_t e = media("video", ", thumb_path = 'e.jpg'");
    auto ids = nsfw::UnclassifiedIDs(*database);
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, (std::vector<int64_t>{a, e}));
}

// Unlike UnclassifiedIDs, this lookup does not filter by deletion. An item without a thumbnail and
// an unknown id both give an empty optional, not an error.
TEST_F(RecordsTest, ThumbnailOfIncludesTrashedItems) {
    const int64_t trashed = media("photo", ", thumb_path = 't.jpg', deleted_at = '2024-01-01'");
    const int64_t none = media("photo");
    EXPECT_EQ(*nsfw::ThumbnailOf(*database, trashed), "t.jpg");
    EXPECT_FALSE(nsfw::ThumbnailOf(*database, none)->has_value());
    EXPECT_FALSE(nsfw::ThumbnailOf(*database, none + 100)->has_value());
}

// Three live photos make the total and one of them has a score. The scored video and the scored
// photo in the trash must add to neither number.
TEST_F(RecordsTest, CountsLivePhotosAndTheClassifiedOnes) {
    media("photo", ", nsfw_score = 0.2");
    media("photo");
    media("photo");
    media("video", ", nsfw_score = 0.9");
    media("photo", ", nsfw_score = 0.9, deleted_at = '2024-01-01'");
    auto counts = nsfw::CountClassifiedPhotos(*database);
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->Total, 3);
    EXPECT_EQ(counts->Classified, 1);
}

// An item without a score belongs to "sfw", and a score of exactly 0.6 already belongs to "nsfw".
// The dates differ from the order of insertion, so the "all" list shows that the newest created_at
// comes first.
TEST_F(RecordsTest, PersonMediaFilteredAndOrderedByMode) {
    const int64_t person = insert("INSERT INTO persons (name) VALUES ('P')");
    const int64_t safe = media("photo", ", nsfw_score = 0.1, created_at = '2024-01-03'");
    const int64_t unscored = media("video", ", created_at = '2024-01-04', thumb_path = 'u.jpg'");
    const int64_t edge = media("photo", ", nsfw_score = 0.6, created_at = '2024-01-01'");
    const int64_t high = media("photo", ", nsfw_score = 0.95, created_at = '2024-01-02'");
    // It is linked to the person like the others, so its deletion date alone keeps it out of the
    // lists and counts.
    const int64_t trashed = media("photo", ", nsfw_score = 0.99, deleted_at = '2024-01-01'");
    media("photo", ", nsfw_score = 0.99");  // another person's
    for (int64_t m : {safe, unscored, edge, high, trashed}) {
        insert("INSERT INTO media_persons (media_id, person_id) VALUES (" + std::to_string(m) + ", " +
               std::to_string(person) + ")");
    }
    // A mode that is not known, here "other", gives the same list as "all".
    const struct {
        const char* mode;
        std::vector<int64_t> ids;
    } cases[] = {
        {"all", {unscored, safe, high, edge}},
        {"sfw", {unscored, safe}},
        {"nsfw", {high, edge}},
        {"other", {unscored, safe, high, edge}},
    };
    for (const auto& c : cases) {
        auto found = nsfw::PersonMediaByScore(*database, person, c.mode);
        ASSERT_TRUE(found.ok()) << found.error().message;
        std::vector<int64_t> ids;
        for (const auto& item : found->Items) ids.push_back(item.ID);
        EXPECT_EQ(ids, c.ids) << c.mode;
        // The two counts describe the person's whole live set and do not change with the mode:
        // four items, two of them at 0.6 or above.
        EXPECT_EQ(found->All, 4) << c.mode;
        EXPECT_EQ(found->Explicit, 2) << c.mode;
    }
    // Item 0 is the video without a score and item 1 the photo without a thumbnail. A NULL score
    // reads as 0 and a NULL path as an empty string.
    auto all = nsfw::PersonMediaByScore(*database, person, "all");
    EXPECT_EQ(all->Items[0].Type, "video");
    EXPECT_EQ(all->Items[0].ThumbPath, "u.jpg");
    EXPECT_EQ(all->Items[0].Score, 0);
    EXPECT_EQ(all->Items[1].ThumbPath, "");
    EXPECT_DOUBLE_EQ(all->Items[1].Score, 0.1);
    EXPECT_FALSE(all->Items[1].Name.empty());
}

// ---- age estimates ----

class AgeRecordsTest : public RecordsTest {
protected:
    // A face hangs on a link between item and person. Each call makes a new person, so several
    // faces on one item never repeat the same link.
    int64_t face(int64_t mediaID) {
        const int64_t person = insert("INSERT INTO persons (name) VALUES ('P')");
        const int64_t link = insert("INSERT INTO media_persons (media_id, person_id) VALUES (" +
                                    std::to_string(mediaID) + ", " + std::to_string(person) + ")");
        return insert("INSERT INTO face_embeddings (media_person_id) VALUES (" + std::to_string(link) + ")");
    }
};

TEST_F(AgeRecordsTest, FaceMediaPathOnlyForLiveItems) {
    const int64_t live = media("photo");
    const int64_t trashed = media("photo", ", deleted_at = '2024-01-01'");
    // Both faces exist, so the empty result for the second comes from the deletion of its item. An
    // unknown face gives the same empty result.
    const int64_t liveFace = face(live), trashedFace = face(trashed);
    auto path = ageestim::FaceMediaPath(*database, liveFace);
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(path->value_or(""), text("SELECT path FROM media WHERE id = " + std::to_string(live)));
    EXPECT_FALSE(ageestim::FaceMediaPath(*database, trashedFace)->has_value());
    EXPECT_FALSE(ageestim::FaceMediaPath(*database, liveFace + 100)->has_value());
}

TEST_F(AgeRecordsTest, StoreCountAndClearLeaveTheirAuditRows) {
    const int64_t m = media("photo");
    const int64_t a = face(m), b = face(m);
    // This face never gets an estimate, so the count of 2 below shows that faces without one are
    // left out.
    face(m);
    ageestim::Estimate e;
    e.point = 34.5;
    e.uncertainty = 6;
    e.model = "dex";
    for (int64_t f : {a, b}) {
        ASSERT_TRUE(inTx([&](db::Connection& c) { return ageestim::StoreEstimate(c, f, e); }).ok());
    }
    EXPECT_EQ(*ageestim::CountEstimatedFaces(*database), 2);
    // The uncertainty was set to the whole number 6 but reads back as "6.0", because it is stored
    // as a floating-point value.
    EXPECT_EQ(
        text("SELECT age_estimate || '/' || age_uncertainty FROM face_embeddings WHERE id = " + std::to_string(a)),
        "34.5/6.0");
    EXPECT_NE(text("SELECT age_estimated_at FROM face_embeddings WHERE id = " + std::to_string(a)), "<null>");
    // The oldest row belongs to face `a`, which was stored first. Its details are JSON with the
    // keys in alphabetical order, and the text must match exactly.
    EXPECT_EQ(text("SELECT object_type || '/' || object_id || '/' || details FROM audit_log "
                   "WHERE action = 'age_estimated' ORDER BY id LIMIT 1"),
              "face_embedding/" + std::to_string(a) + R"(/{"face_id":)" + std::to_string(a) +
                  R"(,"model":"dex","point":34.5,"uncertainty":6.0})");

    // The first pass clears both estimates and the second finds none, which must still succeed and
    // report 0.
    for (int64_t expected : {2, 0}) {
        // Starting at -1 makes the check fail if the count is never assigned, even in the pass
        // that expects 0.
        int64_t cleared = -1;
        ASSERT_TRUE(inTx([&](db::Connection& c) -> Status {
                        auto n = ageestim::ClearEstimates(c);
                        if (!n) return n.error();
                        cleared = *n;
                        return OkStatus();
                    }).ok());
        EXPECT_EQ(cleared, expected);
    }
    EXPECT_EQ(*ageestim::CountEstimatedFaces(*database), 0);
    // Clearing must empty the uncertainty and the time along with the estimate.
    EXPECT_EQ(count("SELECT COUNT(*) FROM face_embeddings WHERE age_uncertainty IS NOT NULL OR "
                    "age_estimated_at IS NOT NULL"),
              0);
    // The inner query sorts first so that the details are joined in the order they were written.
    // object_id is NULL because the action covers all faces, and the pass that cleared nothing
    // leaves a row too.
    EXPECT_EQ(text("SELECT group_concat(details, ',') FROM (SELECT details FROM audit_log "
                   "WHERE action = 'age_estimations_cleared' AND object_id IS NULL ORDER BY id)"),
              "cleared=2,cleared=0");
}

// ---- quality scores ----

TEST_F(RecordsTest, QualityScoreIsStoredOutOfAHundred) {
    // The service's score lies between 0 and 1 and the column holds it times 100: 0.425 becomes
    // 42.5.
    const int64_t m = media("photo");
    ASSERT_TRUE(inTx([&](db::Connection& c) { return imagequality::StoreQualityScore(c, m, 0.425); }).ok());
    EXPECT_EQ(text("SELECT quality_score FROM media WHERE id = " + std::to_string(m)), "42.5");
}

// The dates are inserted as oldest, newest, middle, so neither ascending nor descending id order
// would give the expected list. The scored photo, the video and the trashed photo must all be
// missing.
TEST_F(RecordsTest, UnscoredPhotosAreLiveNewestFirstUpToTheLimit) {
    const int64_t older = media("photo", ", created_at = '2024-01-01'");
    const int64_t newer = media("photo", ", created_at = '2024-01-03'");
    const int64_t middle = media("photo", ", created_at = '2024-01-02'");
    media("photo", ", quality_score = 50");
    media("video");
    media("photo", ", deleted_at = '2024-01-01'");
    auto all = imagequality::UnscoredPhotos(*database, 200);
    ASSERT_TRUE(all.ok());
    std::vector<int64_t> ids;
    for (const auto& p : *all) ids.push_back(p.ID);
    EXPECT_EQ(ids, (std::vector<int64_t>{newer, middle, older}));
    EXPECT_EQ((*all)[0].Path, text("SELECT path FROM media WHERE id = " + std::to_string(newer)));
    auto two = imagequality::UnscoredPhotos(*database, 2);
    ASSERT_TRUE(two.ok());
    // Three photos qualify, so the limit of 2 really cuts the list.
    EXPECT_EQ(two->size(), 2u);
}

}  // namespace
}  // namespace mavlet
