// The person suggestions, merge candidates and queue rows over a migrated
// database.
#include "facescan/suggestions.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/migrated_db.h"

namespace mavlet::facescan {
namespace {

// The helpers build their SQL by pasting the arguments into the text, so a name, title or status
// must not contain a single quote. Each insert helper returns the new row's id, which the tests
// pass on as a foreign key or use as a handle for later lookups.
class SuggestionsTest : public mavlet::test::MigratedDBTest {
protected:
    // `name` gives the file name and, prefixed to five characters, the chiffre.
    int64_t media(const std::string& name, const std::string& title) {
        // "C1" gives the chiffre "CHF-C1", the original name "C1.mp4" and the path "v/CHF-C1.mp4".
        const std::string chiffre = "CHF-" + name;
        return insert(
            "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size) "
            "VALUES ('" +
            chiffre + "', '" + name + ".mp4', '" + title + "', 'video', 'v/" + chiffre + ".mp4', 1)");
    }
    // `portrait` goes into the statement as an SQL expression, not as a value: a path has to bring
    // its own quotes, as in "'same.jpg'", while the default NULL means no portrait.
    int64_t person(const std::string& name, bool detected = true, const std::string& portrait = "NULL") {
        return insert("INSERT INTO persons (name, auto_detected, profile_image_path) VALUES ('" + name + "', " +
                      (detected ? "1" : "0") + ", " + portrait + ")");
    }
    // std::to_string writes six decimals, so 0.5 is stored from the literal 0.500000; finer
    // confidences would be rounded here.
    int64_t suggestion(int64_t mediaId, int64_t personId, double confidence, const std::string& status = "open") {
        return insert("INSERT INTO tag_suggestions (media_id, person_id, confidence, status) VALUES (" +
                      std::to_string(mediaId) + ", " + std::to_string(personId) + ", " + std::to_string(confidence) +
                      ", '" + status + "')");
    }
    // A NULL or absent value reads as -1, which no COUNT or row id in these tests can equal, so it
    // cannot pass for a real result. The helper also reads single ids, not only counts.
    int64_t count(const std::string& sql) { return database->QueryInt(sql)->value_or(-1); }
    // A missing row reads as an empty string, which matches none of the statuses used here.
    std::string statusOf(int64_t id) {
        return database->QueryText("SELECT status FROM tag_suggestions WHERE id = ?", id)->value_or("");
    }
};

TEST_F(SuggestionsTest, ListsByStatusMostConfidentFirstWithTitles) {
    const int64_t m1 = media("C1", "Beach"), m2 = media("C2", "");
    const int64_t anna = person("Anna");
    // The less confident row gets the lower id, so a list in insertion order would fail the checks
    // below.
    const int64_t low = suggestion(m1, anna, 0.5), high = suggestion(m2, anna, 0.9);
    // This row has the highest confidence of the three: if the status filter were lost, it would
    // come first and the size would be 3.
    suggestion(m1, anna, 0.99, "rejected");
    auto list = ListPersonSuggestions(*database, "open");
    ASSERT_TRUE(list.ok()) << list.error().message;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].ID, high);
    EXPECT_EQ((*list)[0].MediaTitle, "C2.mp4");  // an empty display title gives the file name
    EXPECT_EQ((*list)[1].ID, low);
    EXPECT_EQ((*list)[1].MediaTitle, "Beach");
    EXPECT_EQ((*list)[1].PersonName, "Anna");
    EXPECT_EQ((*list)[1].Status, "open");
    // The rows are inserted without any thumbnail, and that has to arrive as no value rather than
    // as an empty path.
    EXPECT_FALSE((*list)[1].ThumbPath.has_value());
    EXPECT_DOUBLE_EQ((*list)[1].Confidence, 0.5);
}

TEST_F(SuggestionsTest, AnUnreadableValueLeavesItAndTheFieldsAfterItEmpty) {
    const int64_t m = media("C1", "Beach"), anna = person("Anna");
    const int64_t id = suggestion(m, anna, 0.5);
    // The column accepts text, so the row stays valid for the database but its confidence can no
    // longer be read as a number. The id returned by the helper has no meaning for an UPDATE and
    // is dropped.
    insert("UPDATE tag_suggestions SET confidence = 'high' WHERE id = " + std::to_string(id));
    auto list = ListPersonSuggestions(*database, "open");
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    // The person id is read before the confidence and keeps its value. The confidence, and the
    // status and name read after it, stay at their defaults, yet the row is still listed and the
    // call still succeeds.
    EXPECT_EQ((*list)[0].PersonID, anna);
    EXPECT_EQ((*list)[0].Confidence, 0);
    EXPECT_EQ((*list)[0].Status, "");
    EXPECT_EQ((*list)[0].PersonName, "");
}

TEST_F(SuggestionsTest, CountsEachStatus) {
    const int64_t m = media("C1", "a"), p = person("P");
    // All four rows are for the same media and person, so the counts are of suggestions and not of
    // distinct pairs. Two rejected ones make that count differ from the other two.
    suggestion(m, p, 0.1);
    suggestion(m, p, 0.1, "confirmed");
    suggestion(m, p, 0.1, "rejected");
    suggestion(m, p, 0.1, "rejected");
    auto counts = CountPersonSuggestions(*database);
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->Open, 1);
    EXPECT_EQ(counts->Confirmed, 1);
    EXPECT_EQ(counts->Rejected, 2);
}

TEST_F(SuggestionsTest, ConfirmLinksOnceAndConfirmsAnyStatus) {
    const int64_t m = media("C1", "a"), p = person("P");
    const int64_t id = suggestion(m, p, 0.7, "rejected");
    // The first round starts from a rejected suggestion, the second from one that is already
    // confirmed. Both must report true, and the second must not add another link.
    for (int round = 0; round < 2; ++round) {
        auto conn = database->Acquire();
        ASSERT_TRUE(conn.ok());
        auto done = ConfirmPersonSuggestion(**conn, id);
        ASSERT_TRUE(done.ok()) << done.error().message;
        EXPECT_TRUE(*done);
    }
    EXPECT_EQ(statusOf(id), "confirmed");
    // The WHERE clause also checks how the link is marked: a row without both flags set would not
    // be counted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_persons WHERE confirmed = 1 AND auto_tagged = 1"), 1);

    auto conn = database->Acquire();
    // No row has this id. That is not an error: the result is ok and holds false, so callers must
    // test both the result and its value.
    auto missing = ConfirmPersonSuggestion(**conn, id + 100);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(*missing);
}

TEST_F(SuggestionsTest, RejectKeepsAnEarlierLinkAndReportsAMissingOne) {
    const int64_t m = media("C1", "a"), p = person("P");
    const int64_t id = suggestion(m, p, 0.7);
    {
        // The block limits the connection's lifetime to the confirmation; the calls after it go
        // through the database object instead.
        auto conn = database->Acquire();
        ASSERT_TRUE(ConfirmPersonSuggestion(**conn, id).ok());
    }
    auto rejected = RejectPersonSuggestion(*database, id);
    ASSERT_TRUE(rejected.ok());
    EXPECT_TRUE(*rejected);
    EXPECT_EQ(statusOf(id), "rejected");
    // Rejecting changes the suggestion's status only. The link made by the earlier confirmation
    // stays and has to be removed separately if it is unwanted.
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_persons"), 1);
    EXPECT_FALSE(*RejectPersonSuggestion(*database, id + 100));
}

TEST_F(SuggestionsTest, ReassignOutcomes) {
    const int64_t m = media("C1", "a"), p = person("P"), q = person("Q");
    const int64_t id = suggestion(m, p, 0.7);
    auto conn = database->Acquire();
    ASSERT_TRUE(conn.ok());
    // The two failing calls come first, while the suggestion is still open, so that the status
    // check after them can show that they wrote nothing.
    EXPECT_EQ(*ReassignPersonSuggestion(**conn, id + 100, q), ReassignOutcome::NoSuggestion);
    EXPECT_EQ(*ReassignPersonSuggestion(**conn, id, q + 100), ReassignOutcome::NoPerson);
    EXPECT_EQ(statusOf(id), "open");
    EXPECT_EQ(*ReassignPersonSuggestion(**conn, id, q), ReassignOutcome::Done);
    EXPECT_EQ(statusOf(id), "confirmed");
    // Reassigning rewrites the person on the suggestion itself and also links the media to the new
    // person, so both tables have to name `q`.
    EXPECT_EQ(count("SELECT person_id FROM tag_suggestions WHERE id = " + std::to_string(id)), q);
    EXPECT_EQ(count("SELECT person_id FROM media_persons"), q);
}

TEST_F(SuggestionsTest, BulkConfirmTakesOnlyOpenOnes) {
    const int64_t m = media("C1", "a"), p = person("P"), q = person("Q");
    const int64_t open = suggestion(m, p, 0.7), rejected = suggestion(m, q, 0.7, "rejected");
    auto conn = database->Acquire();
    // One id is open, one is rejected and one has no row. Only the first counts, so the result is
    // 1; the other two are passed over without an error.
    auto n = ConfirmOpenPersonSuggestions(**conn, {open, rejected, open + 100});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(statusOf(open), "confirmed");
    EXPECT_EQ(statusOf(rejected), "rejected");
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_persons"), 1);
}

TEST_F(SuggestionsTest, MergeCandidatesShareMediaFirstThenPortraitsWithoutRepeats) {
    const int64_t m = media("C1", "a");
    // Zoe gets the lower id but the later name, so finding her on the A side below shows that a
    // pair is ordered by id and not alphabetically.
    const int64_t zoe = person("Zoe", true, "'same.jpg'"), ben = person("Ben", true, "'same.jpg'");
    // These two share a portrait but no media, so only the portrait search can find them, and
    // their pair comes after the one found through media.
    const int64_t cid = person("Cid", true, "'c.jpg'"), dan = person("Dan", true, "'c.jpg'");
    // A person who was not detected automatically is no candidate. If this one were, Zoe+Manual
    // and Ben+Manual would join the list through the shared media and make four pairs instead of
    // two.
    const int64_t manual = person("Manual", false);
    for (int64_t p : {zoe, ben, manual}) {
        insert("INSERT INTO media_persons (media_id, person_id) VALUES (" + std::to_string(m) + ", " +
               std::to_string(p) + ")");
    }
    auto found = FindMergeCandidates(*database, 200);
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_FALSE(found->PortraitError.has_value());
    ASSERT_EQ(found->Pairs.size(), 2u);  // Zoe+Ben once, though they share the portrait too
    EXPECT_EQ(found->Pairs[0].AID, zoe);
    EXPECT_EQ(found->Pairs[0].BID, ben);
    EXPECT_EQ(found->Pairs[0].AImage, "same.jpg");
    EXPECT_EQ(found->Pairs[1].AID, cid);
    EXPECT_EQ(found->Pairs[1].BName, "Dan");
    EXPECT_EQ(found->Pairs[1].BID, dan);

    // A limit of 0 yields no pairs; it does not mean "no limit".
    auto limited = FindMergeCandidates(*database, 0);
    ASSERT_TRUE(limited.ok());
    EXPECT_TRUE(limited->Pairs.empty());
}

TEST_F(SuggestionsTest, ClearsTheScanQueueAndListsRecentJobsNewestFirst) {
    const int64_t m = media("C1", "a");
    insert("INSERT INTO scan_queue (media_id) VALUES (" + std::to_string(m) + ")");
    ASSERT_TRUE(ClearScanQueue(*database).ok());
    EXPECT_EQ(count("SELECT COUNT(*) FROM scan_queue"), 0);

    const int64_t first =
        insert("INSERT INTO job_queue (job_type, finished_at) VALUES ('scan', '2024-01-01T00:00:00Z')");
    const int64_t second =
        insert("INSERT INTO job_queue (job_type, progress_current, progress_total) VALUES ('tag', 2, 5)");
    insert("INSERT INTO job_queue (job_type) VALUES ('third')");
    // Three jobs exist and two are asked for, so the oldest one drops out and the rest come in
    // reverse order of insertion.
    auto jobs = RecentJobs(*database, 2);
    ASSERT_TRUE(jobs.ok());
    ASSERT_EQ(jobs->size(), 2u);
    EXPECT_EQ((*jobs)[0].JobType, "third");
    EXPECT_EQ((*jobs)[1].ID, second);
    EXPECT_EQ((*jobs)[1].ProgressCurrent, 2);
    EXPECT_EQ((*jobs)[1].ProgressTotal, 5);
    EXPECT_FALSE((*jobs)[1].FinishedAt.has_value());
    // A limit above the number of rows returns them all, which puts the first job last. It is the
    // only one with a finish time, so it shows that a stored time is handed back unchanged.
    auto all = RecentJobs(*database, 20);
    EXPECT_EQ(all->back().ID, first);
    EXPECT_EQ(all->back().FinishedAt, "2024-01-01T00:00:00Z");
}

}  // namespace
}  // namespace mavlet::facescan
