// The AI engine's stored results over a migrated database: transcripts and
// their search, the media lists of the batch runs, and the review of tag and
// marker suggestions.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ai/batch_media.h"
#include "ai/search.h"
#include "ai/suggestions.h"
#include "config/config.h"
#include "db/writer.h"
#include "support/migrated_db.h"

namespace mavlet::ai {
namespace {

// Rows are written with plain SQL and not through the functions under test, so a fault in those
// cannot hide in the set-up. The texts are pasted into the statements unescaped: a name with a
// single quote would break them.
class StoreTest : public mavlet::test::MigratedDBTest {
protected:
    // A live video; `extra` sets more columns, e.g. ", deleted_at = 'x'".
    int64_t media(const std::string& title, const std::string& extra = "") {
        // The counter runs on through all tests of the process, so every item gets its own
        // chiffre, name and path, starting with C10001.
        static int serial = 0;
        const std::string c = "C" + std::to_string(10000 + ++serial);
        // An empty title is stored as NULL and not as an empty text, which lets tests reach the
        // fallback to original_name.
        const int64_t id = insert(
            "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size) VALUES ('" + c +
            "', '" + c + ".mp4', " + (title.empty() ? "NULL" : "'" + title + "'") + ", 'video', 'v/" + c + "', 1)");
        // Setting id to itself changes nothing; it is there so that `extra` can begin with a comma
        // and still make a valid statement.
        if (!extra.empty()) insert("UPDATE media SET id = id" + extra + " WHERE id = " + std::to_string(id));
        return id;
    }
    int64_t tag(const std::string& name, const std::string& extra = "") {
        return insert("INSERT INTO tags (name) VALUES ('" + name + "')" + extra);
    }
    int64_t tagSuggestion(int64_t mediaID, int64_t tagID, double confidence, const std::string& status = "pending",
                          const std::string& source = "clip_auto") {
        return insert("INSERT INTO ai_tag_suggestions (media_id, tag_id, confidence, source, status) VALUES (" +
                      std::to_string(mediaID) + ", " + std::to_string(tagID) + ", " + std::to_string(confidence) +
                      ", '" + source + "', '" + status + "')");
    }
    // The source is left out, so the row takes the default of the table, which a test below
    // expects to be clip_scene.
    int64_t markerSuggestion(int64_t mediaID, double at, const std::string& status = "pending") {
        return insert("INSERT INTO marker_suggestions (media_id, timestamp, confidence, status) VALUES (" +
                      std::to_string(mediaID) + ", " + std::to_string(at) + ", 0.5, '" + status + "')");
    }
    int64_t transcript(int64_t mediaID, const std::string& language) {
        return insert("INSERT INTO transcripts (media_id, language, model_version) VALUES (" + std::to_string(mediaID) +
                      ", '" + language + "', 'base')");
    }
    // The confidence is passed as SQL text so that a caller can give "NULL" as well as a number.
    // Each segment ends one second after its start.
    int64_t segment(int64_t transcriptID, double start, const std::string& text, const std::string& confidence) {
        return insert(
            "INSERT INTO transcript_segments (transcript_id, start_seconds, end_seconds, text, confidence) "
            "VALUES (" +
            std::to_string(transcriptID) + ", " + std::to_string(start) + ", " + std::to_string(start + 1) + ", '" +
            text + "', " + confidence + ")");
    }
    // No COUNT can give -1, so a query without a value fails the comparison instead of passing as
    // 0.
    int64_t count(const std::string& sql) { return database->QueryInt(sql)->value_or(-1); }
    std::string text(const std::string& sql) { return database->QueryText(sql)->value_or("<null>"); }
    // The accept functions take a connection and not the database, because they change several
    // tables that must change together; this runs them inside one write transaction. The reject
    // functions need no such wrapper.
    template <typename F>
    Status inTx(F&& fn) {
        return database->Writer().WriteTx(fn);
    }
};

// ---- transcripts ----

TEST_F(StoreTest, LatestTranscriptIsTheNewestWithSegmentsInTimeOrder) {
    const int64_t m = media("Talk");
    // Having no transcript is a successful result with an empty optional, not an error.
    EXPECT_FALSE(LatestTranscript(*database, m)->has_value());
    EXPECT_FALSE(*HasTranscript(*database, m));
    const int64_t old = transcript(m, "en");
    segment(old, 1, "old words", "NULL");
    const int64_t latest = transcript(m, "de");
    // The later segment is inserted first and has the lower id, so the order expected below can
    // only come from the start times.
    const int64_t late = segment(latest, 9, "spaeter", "NULL");
    const int64_t early = segment(latest, 2, "frueh", "0.75");

    EXPECT_TRUE(*HasTranscript(*database, m));
    auto t = LatestTranscript(*database, m);
    ASSERT_TRUE(t.ok()) << t.error().message;
    ASSERT_TRUE(t->has_value());
    EXPECT_EQ((*t)->ID, latest);
    EXPECT_EQ((*t)->Language, "de");
    EXPECT_EQ((*t)->ModelVersion, "base");
    EXPECT_FALSE((*t)->TranscribedAt.empty());
    ASSERT_EQ((*t)->Segments.size(), 2u);
    EXPECT_EQ((*t)->Segments[0].ID, early);
    EXPECT_EQ((*t)->Segments[0].Text, "frueh");
    EXPECT_EQ((*t)->Segments[0].Confidence, 0.75);
    EXPECT_DOUBLE_EQ((*t)->Segments[0].EndSeconds, 3);
    EXPECT_EQ((*t)->Segments[1].ID, late);
    // A NULL confidence stays empty and must not turn into 0, which would read as a real
    // measurement.
    EXPECT_FALSE((*t)->Segments[1].Confidence.has_value());
}

TEST_F(StoreTest, TranscriptSearchMatchesSegmentsOfTrashedMediaTooAndRejectsABadExpression) {
    const int64_t titled = media("Lecture", ", thumb_path = 'l.jpg'");
    const int64_t untitled = media("", ", deleted_at = '2024-01-01'");
    segment(transcript(titled, "en"), 12.5, "the quick brown fox", "NULL");
    segment(transcript(untitled, "en"), 3, "a brown bear", "NULL");
    // This makes the second transcript of the same item the newest one. The word searched for is
    // only in the older one and must still be found, so the search is not limited to the latest
    // transcript.
    segment(transcript(untitled, "en"), 4, "nothing here", "NULL");

    auto found = FindTranscriptSegments(*database, "brown");
    ASSERT_TRUE(found.ok()) << found.error().message;
    ASSERT_EQ(found->size(), 2u);
    // Keyed by item because the order of the matches is not checked here.
    std::map<int64_t, TranscriptMatch> byMedia;
    for (const auto& m : *found) byMedia[m.MediaID] = m;
    EXPECT_EQ(byMedia[titled].MediaTitle, "Lecture");
    EXPECT_EQ(byMedia[titled].ThumbPath, "l.jpg");
    EXPECT_DOUBLE_EQ(byMedia[titled].StartSeconds, 12.5);
    EXPECT_EQ(byMedia[titled].Text, "the quick brown fox");
    // Without a display title the match shows the original file name.
    EXPECT_EQ(byMedia[untitled].MediaTitle,
              text("SELECT original_name FROM media WHERE id = " + std::to_string(untitled)));
    EXPECT_FALSE(byMedia[untitled].ThumbPath.has_value());

    EXPECT_TRUE(FindTranscriptSegments(*database, "fox")->size() == 1);
    // The text is read as a search expression, so an unclosed quote is a syntax error and has to
    // come back as a failed result, not as an empty list.
    EXPECT_FALSE(FindTranscriptSegments(*database, "\"unclosed").ok());
}

// ---- batch lists ----

TEST_F(StoreTest, BatchListsHoldLiveItemsInIdOrder) {
    const int64_t a = media("a"), b = media("b"), c = media("c");
    media("trashed", ", deleted_at = '2024-01-01'");
    const int64_t t = tag("x");
    // A rejected suggestion still shows that the item has been through Ollama, so b is left out of
    // the list.
    tagSuggestion(b, t, 0.5, "rejected", "ollama");  // any status counts
    // A suggestion from another source says nothing about Ollama, so c stays in the list.
    tagSuggestion(c, t, 0.5, "pending", "clip_auto");
    EXPECT_EQ(*LiveMediaInIDOrder(*database), (std::vector<int64_t>{a, b, c}));
    EXPECT_EQ(*MediaWithoutOllamaTags(*database), (std::vector<int64_t>{a, c}));
}

// ---- tag suggestions ----

TEST_F(StoreTest, TagSuggestionsListedByStatusWithTagAndMediaDetails) {
    const int64_t m = media("Beach", ", thumb_path = 'b.jpg'"), bare = media("");
    const int64_t red = tag("red");
    insert("UPDATE tags SET color = '#f00', solid = 1, text_color = '#fff' WHERE id = " + std::to_string(red));
    const int64_t plain = tag("plain");
    // The weaker suggestion is made first, so the list below, with the stronger one in front,
    // shows sorting by falling confidence and not by id.
    const int64_t low = tagSuggestion(m, red, 0.3), high = tagSuggestion(bare, plain, 0.9);
    // With 0.99 this would head the list if the status were not filtered.
    tagSuggestion(m, plain, 0.99, "accepted");

    auto list = ListTagSuggestions(*database, "pending");
    ASSERT_TRUE(list.ok()) << list.error().message;
    ASSERT_EQ(list->size(), 2u);
    const StoredTagSuggestion& first = (*list)[0];
    EXPECT_EQ(first.ID, high);
    EXPECT_EQ(first.TagName, "plain");
    // A tag without colours gives empty optionals, and its solid flag reads as false.
    EXPECT_FALSE(first.TagColor.has_value());
    EXPECT_FALSE(first.TagSolid);
    EXPECT_FALSE(first.TagTextColor.has_value());
    EXPECT_EQ(first.MediaTitle, text("SELECT original_name FROM media WHERE id = " + std::to_string(bare)));
    EXPECT_FALSE(first.ThumbPath.has_value());
    const StoredTagSuggestion& second = (*list)[1];
    EXPECT_EQ(second.ID, low);
    EXPECT_EQ(second.MediaID, m);
    EXPECT_EQ(second.TagID, red);
    EXPECT_EQ(second.Source, "clip_auto");
    EXPECT_EQ(second.Status, "pending");
    EXPECT_FALSE(second.CreatedAt.empty());
    EXPECT_EQ(second.TagColor, "#f00");
    EXPECT_TRUE(second.TagSolid);
    EXPECT_EQ(second.TagTextColor, "#fff");
    EXPECT_EQ(second.MediaTitle, "Beach");
    EXPECT_EQ(second.ThumbPath, "b.jpg");

    EXPECT_EQ(*CountTagSuggestions(*database, "pending"), 2);
    EXPECT_EQ(*CountTagSuggestions(*database, "accepted"), 1);
    // A status that no row has counts as 0, not as an error.
    EXPECT_EQ(*CountTagSuggestions(*database, "rejected"), 0);
}

TEST_F(StoreTest, AcceptingATagSuggestionLinksTheTagOnce) {
    const int64_t m = media("a"), t = tag("x");
    // The suggestion starts as rejected, so accepting also has to work on one that was decided
    // before.
    const int64_t id = tagSuggestion(m, t, 0.5, "rejected");
    // The item carries the tag already. Accepting must put up with the existing link: neither fail
    // on it nor add a second one.
    insert("INSERT INTO media_tags (media_id, tag_id) VALUES (" + std::to_string(m) + ", " + std::to_string(t) + ")");
    bool found = false;
    ASSERT_TRUE(inTx([&](db::Connection& c) -> Status {
                    auto r = AcceptTagSuggestion(c, id);
                    if (!r) return r.error();
                    found = *r;
                    return OkStatus();
                }).ok());
    EXPECT_TRUE(found);
    EXPECT_EQ(text("SELECT status FROM ai_tag_suggestions WHERE id = " + std::to_string(id)), "accepted");
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags"), 1);
    // An unknown id is no error: the transaction succeeds and the function answers false. `found`
    // is still true from the first call, so the false below must come from this one.
    ASSERT_TRUE(inTx([&](db::Connection& c) -> Status {
                    auto r = AcceptTagSuggestion(c, id + 100);
                    if (!r) return r.error();
                    found = *r;
                    return OkStatus();
                }).ok());
    EXPECT_FALSE(found);
}

TEST_F(StoreTest, AcceptAndRejectAllPending) {
    const int64_t m = media("a"), x = tag("x"), y = tag("y"), z = tag("z");
    tagSuggestion(m, x, 0.5);
    tagSuggestion(m, y, 0.5);
    // Must come through the bulk accept untouched: it is not counted, and its tag z is not linked.
    const int64_t rejected = tagSuggestion(m, z, 0.5, "rejected");
    int64_t accepted = -1;
    ASSERT_TRUE(inTx([&](db::Connection& c) -> Status {
                    auto n = AcceptPendingTagSuggestions(c);
                    if (!n) return n.error();
                    accepted = *n;
                    return OkStatus();
                }).ok());
    EXPECT_EQ(accepted, 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags"), 2);
    EXPECT_EQ(text("SELECT status FROM ai_tag_suggestions WHERE id = " + std::to_string(rejected)), "rejected");

    const int64_t w = tag("w");
    tagSuggestion(m, w, 0.5);
    EXPECT_EQ(*RejectPendingTagSuggestions(*database), 1);
    // The first call left nothing pending, so repeating it changes no row and returns 0.
    EXPECT_EQ(*RejectPendingTagSuggestions(*database), 0);
    // These are z, rejected from the start, and w; the two accepted suggestions were not touched
    // by the bulk reject.
    EXPECT_EQ(*CountTagSuggestions(*database, "rejected"), 2);
}

TEST_F(StoreTest, RejectOneTellsAMissingSuggestion) {
    const int64_t m = media("a"), t = tag("x");
    // Already accepted, so this case also shows that a decision can be turned round; the marker
    // case starts from pending.
    const int64_t tagID = tagSuggestion(m, t, 0.5, "accepted");
    const int64_t markerID = markerSuggestion(m, 4);
    // Both functions have the same signature, so one table of function pointers puts tags and
    // markers through the same checks. The table name is needed for reading the status back and
    // for naming the failing case.
    const struct {
        Result<bool> (*reject)(db::Database&, int64_t);
        int64_t id;
        const char* table;
    } cases[] = {{RejectTagSuggestion, tagID, "ai_tag_suggestions"},
                 {RejectMarkerSuggestion, markerID, "marker_suggestions"}};
    for (const auto& c : cases) {
        EXPECT_TRUE(*c.reject(*database, c.id)) << c.table;
        EXPECT_EQ(text(std::string("SELECT status FROM ") + c.table + " WHERE id = " + std::to_string(c.id)),
                  "rejected");
        // An id that no row has gives a successful result holding false, which lets a caller tell
        // a missing suggestion from a database error.
        EXPECT_FALSE(*c.reject(*database, c.id + 100)) << c.table;
    }
}

// ---- marker suggestions ----

TEST_F(StoreTest, MarkerSuggestionsOfOneItemInTimeOrder) {
    const int64_t m = media("a"), other = media("b");
    // The later marker is made first, so id order and time order differ. It is also rejected and
    // still expected: this list, unlike the one for tags, is not filtered by status.
    const int64_t later = markerSuggestion(m, 30, "rejected"), sooner = markerSuggestion(m, 5);
    // At second 1 this would come first if suggestions of other items were let in.
    markerSuggestion(other, 1);
    auto list = ListMarkerSuggestions(*database, m);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].ID, sooner);
    EXPECT_DOUBLE_EQ((*list)[0].Timestamp, 5);
    EXPECT_DOUBLE_EQ((*list)[0].Confidence, 0.5);
    EXPECT_EQ((*list)[0].Source, "clip_scene");
    EXPECT_EQ((*list)[0].Status, "pending");
    EXPECT_EQ((*list)[1].ID, later);
    EXPECT_EQ((*list)[1].Status, "rejected");
}

TEST_F(StoreTest, AcceptingAMarkerSuggestionMakesOneMarker) {
    const int64_t m = media("a");
    const int64_t named = markerSuggestion(m, 94.5), unnamed = markerSuggestion(m, 95.5);
    // EXPECT is used here because ASSERT needs a function that returns void, and this one returns
    // whether the suggestion was found.
    auto accept = [&](int64_t id, const std::string& label) {
        bool found = false;
        EXPECT_TRUE(inTx([&](db::Connection& c) -> Status {
                        auto r = AcceptMarkerSuggestion(c, id, label);
                        if (!r) return r.error();
                        found = *r;
                        return OkStatus();
                    }).ok());
        return found;
    };
    EXPECT_TRUE(accept(named, "Goal"));
    // The answer is still true, since it tells that the suggestion exists and not that a marker
    // was made.
    EXPECT_TRUE(accept(named, "Again"));  // accepted before: no second marker
    EXPECT_TRUE(accept(unnamed, ""));
    EXPECT_FALSE(accept(unnamed + 100, ""));
    // The inner query sorts by id so that the joined text follows the order of making. The missing
    // "Again" shows that the second accept neither added a marker nor renamed the first.
    EXPECT_EQ(text("SELECT group_concat(label || '@' || timestamp_start, ',') FROM "
                   "(SELECT label, timestamp_start FROM markers ORDER BY id)"),
              "Goal@94.5,Scene @ 96s@95.5");
    EXPECT_EQ(count("SELECT COUNT(*) FROM marker_suggestions WHERE status = 'accepted'"), 2);
    // Halves are rounded to the even second: 94.5 gives 94 here, while 95.5 gave 96 above.
    // Ordinary rounding up would give 95 for the first.
    EXPECT_EQ(DefaultSceneLabel(94.5), "Scene @ 94s");
}

}  // namespace
}  // namespace mavlet::ai
