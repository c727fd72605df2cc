// The facts of an item's row that its file routes read, the cover record,
// the transcripts, and the sample of hashed files.
#include <gtest/gtest.h>

#include <map>

#include "db/writer.h"
#include "library/library_fixture.h"
#include "library/media_files.h"

namespace mavlet::library::test {
namespace {

class ItemFileFactsTest : public LibraryTest {
protected:
    std::string idText(int64_t id) { return std::to_string(id); }
    int64_t count(const std::string& sql) {
        auto n = database->QueryInt(sql);
        EXPECT_TRUE(n.ok());
        // A failed query or a missing value becomes -1, which no row count can equal, so the
        // caller's comparison fails as well.
        return n.ok() ? n->value_or(-1) : -1;
    }
    // A transcript of `media` with cues starting at `starts`, stored out of order.
    void addTranscript(int64_t media, const std::vector<double>& starts) {
        exec("INSERT INTO transcripts (media_id) VALUES (" + idText(media) + ")");
        for (double s : starts) {
            // The highest transcript id is the one inserted just above, which ties the cues to the
            // right transcript. Each cue lasts one second: a start of 5 gives an end of 6 and the
            // text 'cue 5'.
            exec(
                "INSERT INTO transcript_segments (transcript_id, start_seconds, end_seconds, text) VALUES "
                "((SELECT MAX(id) FROM transcripts), " +
                std::to_string(s) + ", " + std::to_string(s + 1) + ", 'cue " + std::to_string(static_cast<int>(s)) +
                "')");
        }
    }
};

TEST_F(ItemFileFactsTest, RowFactsReadTrashedItemsAndNothingForAMissingOne) {
    const int64_t id = addMedia("clip");
    // Setting deleted_at puts the item in the trash, yet the lookups below must still find its
    // path, duration and trickplay name.
    exec(
        "UPDATE media SET duration_seconds = 12.5, deleted_at = '2024-01-01T00:00:00Z', trickplay_path = 'tp/7.vtt' "
        "WHERE id = " +
        idText(id));
    const int64_t photo = addMedia("still");
    exec("UPDATE media SET media_type = 'photo' WHERE id = " + idText(photo));
    const int64_t missing = photo + 100;

    exec("UPDATE media SET path = '/lib/clip.mp4' WHERE id = " + idText(id));
    auto path = GetStoredPath(*database, id);
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, "/lib/clip.mp4");
    // A missing item is a success without a value, not an error, so a caller can tell it from a
    // failed read.
    EXPECT_EQ(GetStoredPath(*database, missing).value(), std::nullopt);

    EXPECT_TRUE(ItemExists(*database, id).value());
    EXPECT_FALSE(ItemExists(*database, missing).value());

    auto stream = GetStreamSource(*database, id);
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(stream->has_value());
    EXPECT_EQ((*stream)->StoredPath, "/lib/clip.mp4");
    EXPECT_EQ((*stream)->Duration, 12.5);
    auto photoStream = GetStreamSource(*database, photo);
    ASSERT_TRUE(photoStream.ok() && photoStream->has_value());
    EXPECT_EQ((*photoStream)->Duration, std::nullopt);
    EXPECT_EQ(GetStreamSource(*database, missing).value(), std::nullopt);

    // This lookup answers in another form than the stream source: a missing item gives a struct
    // with its fields empty instead of an empty optional, and the photo gives its type and path
    // with no duration.
    auto frame = GetFrameSource(*database, photo);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->MediaType, "photo");
    EXPECT_TRUE(frame->StoredPath.has_value());
    EXPECT_EQ(frame->Duration, std::nullopt);
    auto none = GetFrameSource(*database, missing);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->StoredPath || none->MediaType || none->Duration);

    EXPECT_EQ(GetTrickplayName(*database, id).value(), "tp/7.vtt");
    EXPECT_EQ(GetTrickplayName(*database, photo).value(), std::nullopt);
}

TEST_F(ItemFileFactsTest, ACoverIsRecordedOnlyForAnExistingItem) {
    const int64_t id = addMedia("covered");
    auto lease = database->Acquire();
    ASSERT_TRUE(lease.ok());
    auto set = SetCoverName(**lease, id, "42.jpg");
    ASSERT_TRUE(set.ok());
    EXPECT_TRUE(*set);
    // The table holds one row, so id + 1 names no item. The call succeeds and reports false, and
    // the count at the end shows that the name was written nowhere.
    auto absent = SetCoverName(**lease, id + 1, "43.jpg");
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(*absent);
    EXPECT_EQ((*lease)->QueryText("SELECT thumb_path FROM media WHERE id = ?", id).value(), "42.jpg");
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE thumb_path = '43.jpg'"), 0);
}

TEST_F(ItemFileFactsTest, TranscriptCuesComeInStartOrderAndGoOnlyForTheirItem) {
    const int64_t id = addMedia("spoken");
    const int64_t other = addMedia("other");
    // Two transcripts for one item, the first with its starts out of order: the cues must come
    // back merged and sorted as 5, 12, 30, not transcript by transcript.
    addTranscript(id, {30, 5});
    addTranscript(id, {12});
    addTranscript(other, {1});

    auto cues = GetTranscriptCues(*database, id);
    ASSERT_TRUE(cues.ok()) << cues.error().message;
    ASSERT_EQ(cues->size(), 3u);
    EXPECT_EQ((*cues)[0].Start, 5);
    EXPECT_EQ((*cues)[0].End, 6);
    EXPECT_EQ((*cues)[0].Text, "cue 5");
    EXPECT_EQ((*cues)[1].Start, 12);
    EXPECT_EQ((*cues)[2].Start, 30);

    db::DBWriter& writer = database->Writer();
    ASSERT_TRUE(DeleteTranscripts(writer, id).ok());
    EXPECT_TRUE(GetTranscriptCues(*database, id).value().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE media_id = " + idText(id)), 0);
    EXPECT_EQ(GetTranscriptCues(*database, other).value().size(), 1u);
    // Of the four cues stored, three belonged to the item; the one left is the other item's, so
    // deleting transcripts takes their segments along.
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments"), 1);
}

TEST_F(ItemFileFactsTest, TheHashSampleHoldsOnlyLiveItemsWithAHashUpToItsSize) {
    std::map<int64_t, std::string> hashed;  // id, hash
    for (int i = 0; i < 5; ++i) {
        const int64_t id = addMedia("hashed" + std::to_string(i));
        hashed[id] = "h" + std::to_string(i);
        exec("UPDATE media SET file_hash = '" + hashed[id] + "' WHERE id = " + idText(id));
    }
    const int64_t trashed = addMedia("trashed");
    exec("UPDATE media SET file_hash = 'ht', deleted_at = '2024-01-01T00:00:00Z' WHERE id = " + idText(trashed));
    const int64_t empty = addMedia("empty");
    exec("UPDATE media SET file_hash = '' WHERE id = " + idText(empty));
    addMedia("unhashed");

    // Ten are asked for and five qualify: the trashed row has a hash but is not live, the empty
    // one has a blank hash, and the last never had one set. Maps compare ids and hashes without
    // regard to the order.
    auto all = SampleHashedFiles(*database, 10);
    ASSERT_TRUE(all.ok()) << all.error().message;
    std::map<int64_t, std::string> seen;
    for (const auto& f : *all) {
        seen[f.ID] = f.Hash;
        EXPECT_EQ(GetStoredPath(*database, f.ID).value(), f.StoredPath);
    }
    EXPECT_EQ(seen, hashed);
    auto few = SampleHashedFiles(*database, 2);
    ASSERT_TRUE(few.ok());
    ASSERT_EQ(few->size(), 2u);
    // Which two of the five come back is left open; they must be distinct and among the hashed
    // ones.
    EXPECT_NE((*few)[0].ID, (*few)[1].ID);
    for (const auto& f : *few) EXPECT_TRUE(hashed.count(f.ID)) << f.ID;
}

}  // namespace
}  // namespace mavlet::library::test
