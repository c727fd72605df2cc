/*
 * Drives the semantic and transcript search routes through the handler and checks status codes,
 * exact bodies and ranking. Semantic cases store one vector per media item at an angle to the
 * query that grows with its rank, so the expected order is known without running a model.
 * Transcript cases insert rows with plain SQL and let the route search their text. A semantic case
 * must grant consent before it can expect results; a transcript case needs none. Tests change the
 * query vector, the sealer or the worker midway to switch the behaviour under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "ai/clip.h"
#include "api/ai/ai_search.h"
#include "api/ai_fixture.h"
#include "db/writer.h"

namespace mavlet::api::test {
namespace {

// A unit vector at `angle` radians from the first axis, in the plane of the
// first two: its cosine with the first axis is cos(angle).
std::vector<float> atAngle(double angle) {
    // The remaining components stay zero, so the length is 1 for every angle because the squares
    // of cosine and sine add up to 1. For example, atAngle(0.01) has a cosine of about 0.99995
    // with atAngle(0).
    std::vector<float> v(ai::kCLIPDim, 0.0f);
    v[0] = static_cast<float>(std::cos(angle));
    v[1] = static_cast<float>(std::sin(angle));
    return v;
}

class AISearchTest : public AIRoutesTest {
protected:
    void SetUp() override {
        AIRoutesTest::SetUp();
        // The query vector is fixed to the first axis, so the word sent as q does not influence
        // the ranking. Tests that need another origin overwrite clip->text.origin afterwards.
        clip->text = {atAngle(0), ai::Origin::Server};
    }
    // A media item whose stored vector ranks `rank` (0 best) against the query.
    int64_t addRanked(int rank, ai::Origin origin = ai::Origin::Server) {
        // The angle is 0.01 * (rank + 1): rank 0 lies 0.01 radians from the query and rank 59 lies
        // 0.6 away. The cosine falls steadily over that range, so a lower rank is the better
        // match. The file name carries the rank too, which lets a test recognise the best item as
        // m0.mp4.
        int64_t id = addMedia("m" + std::to_string(rank) + ".mp4");
        // A test that leaves sealer unset passes a null pointer here; the sealing test relies on
        // that for its one unsealed row.
        Status st = ai::StoreEmbedding(*db, sealer.get(), id, {atAngle(0.01 * (rank + 1)), origin});
        EXPECT_TRUE(st.ok());
        return id;
    }
    // Seals what addRanked stores; the handler opens with its own.
    std::shared_ptr<ai::EmbeddingEncryptor> sealer;
    // Keeps the order of the response, so comparing the result with a vector checks the ranking as
    // well as the membership.
    std::vector<int64_t> ids(const json& list) {
        std::vector<int64_t> out;
        for (const auto& item : list) out.push_back(item["id"].get<int64_t>());
        return out;
    }
    int64_t addSegment(int64_t transcriptId, double start, const std::string& text) {
        // Each segment lasts one second. When the insert fails, the expectation reports it and 0
        // is returned, since there is no result to read an id from.
        auto r = db->Writer().Exec(
            "INSERT INTO transcript_segments (transcript_id, start_seconds, end_seconds, text) "
            "VALUES (?, ?, ?, ?)",
            transcriptId, start, start + 1, text);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->lastInsertId : 0;
    }
    int64_t addTranscript(int64_t mediaId) {
        // A second call for the same item adds another transcript beside the first, which the
        // transcript search test makes use of.
        auto r = db->Writer().Exec("INSERT INTO transcripts (media_id, language) VALUES (?, 'de')", mediaId);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->lastInsertId : 0;
    }
};

// ---- semantic search -------------------------------------------------------

TEST_F(AISearchTest, SemanticSearchAsksConsentBeforeAnythingElse) {
    // The targets have no q, an empty q, a good q and a malformed limit. All four must give the
    // same 403, so the consent check has to stay ahead of any reading of the parameters.
    for (const char* target : {"/api/ai/search/semantic", "/api/ai/search/semantic?q=",
                               "/api/ai/search/semantic?q=beach", "/api/ai/search/semantic?q=beach&limit=abc"}) {
        Response r = get(target);
        EXPECT_EQ(r.status, 403) << target;
        EXPECT_EQ(r.body, "{\"error\":\"ai_analysis consent not granted\"}\n");
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
    // A revoked grant counts as none.
    exec(
        "INSERT INTO consent_log (consent_type, granted, granted_at, revoked_at) "
        "VALUES ('ai_analysis', 1, '2026-01-01T00:00:00Z', '2026-01-02T00:00:00Z')");
    EXPECT_EQ(get("/api/ai/search/semantic?q=beach").status, 403);
    grantConsent();
    // With consent, an empty query is answered with an empty list and not with an error.
    EXPECT_EQ(get("/api/ai/search/semantic?q=").body, "[]\n");
    EXPECT_EQ(get("/api/ai/search/semantic?q=beach").body, "[]\n");  // nothing stored
    // One entry means that neither the five refused requests nor the empty query reached the
    // embedder. The query for beach was embedded although no vector was stored.
    EXPECT_TRUE(clip->embedded == std::vector<std::string>{"beach"});
}

TEST_F(AISearchTest, LimitOutsideItsRangeMeansFifty) {
    grantConsent();
    // Sixty items lie between the default of 50 and the maximum of 500, so a fallback shows up as
    // 50 while an accepted 500 shows up as 60.
    for (int i = 0; i < 60; ++i) addRanked(i);
    struct Case {
        std::string limit;
        size_t count;
    };
    // 501 is one past the top of the range and falls back instead of being cut to 500. Likewise
    // 2.5 is not shortened to 2, and 55 shows that a valid limit may exceed the default.
    for (const Case& c : {Case{"", 50}, Case{"0", 50}, Case{"501", 50}, Case{"-5", 50}, Case{"abc", 50},
                          Case{"2.5", 50}, Case{"1", 1}, Case{"55", 55}, Case{"500", 60}}) {
        json list = getJSON("/api/ai/search/semantic?q=x&limit=" + c.limit);
        EXPECT_EQ(list.size(), c.count) << "limit=" << c.limit;
    }
    json one = getJSON("/api/ai/search/semantic?q=x&limit=1");
    EXPECT_EQ(one[0]["original_name"], "m0.mp4");
}

TEST_F(AISearchTest, TrashedItemsAreDroppedWithoutRefill) {
    grantConsent();
    std::vector<int64_t> ranked;
    for (int i = 0; i < 10; ++i) ranked.push_back(addRanked(i));
    // The limit is applied before the trash is filtered out: limit=5 picks ranks 0 to 4, the three
    // trashed ones drop out, and only ranks 3 and 4 remain.
    for (int i = 0; i < 3; ++i) trash(ranked[i]);
    json list = getJSON("/api/ai/search/semantic?q=x&limit=5");
    EXPECT_EQ(ids(list), (std::vector<int64_t>{ranked[3], ranked[4]}));
    // A deleted item no longer takes a place in the ranking, unlike a trashed one. The best five
    // are now ranks 0, 1, 2, 4 and 5, of which 4 and 5 survive the filter.
    exec("DELETE FROM media WHERE id = " + std::to_string(ranked[3]));  // its vector goes with it
    EXPECT_EQ(ids(getJSON("/api/ai/search/semantic?q=x&limit=5")), (std::vector<int64_t>{ranked[4], ranked[5]}));
}

TEST_F(AISearchTest, OnlyVectorsOfTheQueryOriginAreCompared) {
    grantConsent();
    int64_t localBest = addRanked(0, ai::Origin::Local);
    int64_t server = addRanked(5, ai::Origin::Server);
    // The local vector would win; it is another model's and is not ranked.
    EXPECT_EQ(ids(getJSON("/api/ai/search/semantic?q=x")), (std::vector<int64_t>{server}));
    // Only the origin changes and the query vector stays the same, so the different result must
    // come from the origin filter.
    clip->text.origin = ai::Origin::Local;
    EXPECT_EQ(ids(getJSON("/api/ai/search/semantic?q=x")), (std::vector<int64_t>{localBest}));

    // A server vector is still stored, but none matches the local query, and that gives 503. An
    // entirely empty store gave an empty list in the consent test, so the two cases must stay
    // distinct.
    exec("DELETE FROM clip_embeddings WHERE origin = 'local'");
    Response r = get("/api/ai/search/semantic?q=x");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "CLIP model not available\n");

    ai->worker = nullptr;  // no worker, no CLIP model
    EXPECT_EQ(get("/api/ai/search/semantic?q=x").body, "CLIP model not available\n");
}

TEST_F(AISearchTest, SemanticItemsCarryTheListingFieldsAndTagsOnlyWhenTheyHaveSome) {
    grantConsent();
    int64_t tagged = addRanked(0);
    int64_t bare = addRanked(1);
    exec(
        "UPDATE media SET favorite = 1, rating = 4, thumb_path = '5.jpg', thumbs_up = NULL, latitude = 1.5 "
        "WHERE id = " +
        std::to_string(tagged));
    int64_t beach = addTag("beach", "#00aaff");
    int64_t dusk = addTag("dusk", std::nullopt);
    // Both tags hold a solid flag and a text colour in the database, so the false and null
    // expected below are not the stored values: this search leaves those columns out.
    exec("UPDATE tags SET solid = 1, text_color = '#000000'");
    for (int64_t t : {beach, dusk}) {
        exec("INSERT INTO media_tags (media_id, tag_id) VALUES (" + std::to_string(tagged) + ", " + std::to_string(t) +
             ")");
    }
    Response r = get("/api/ai/search/semantic?q=x");
    json list = parse(r);
    ASSERT_EQ(ids(list), (std::vector<int64_t>{tagged, bare}));
    const json& item = list[0];
    EXPECT_EQ(item["favorite"], true);
    EXPECT_EQ(item["organized"], false);
    EXPECT_EQ(item["rating"], 4);
    EXPECT_EQ(item["thumbs_up"], 0);
    EXPECT_EQ(item["path"], "videos/m0.mp4");
    EXPECT_EQ(item["latitude"], nullptr);  // not read by this search
    EXPECT_EQ(item["trickplay_path"], nullptr);
    for (const char* absent : {"language", "rights", "publisher", "pennants", "persons"}) {
        EXPECT_FALSE(item.contains(absent)) << absent;
    }
    ASSERT_EQ(item["tags"].size(), 2u);
    json tags = item["tags"];
    // The response order of the tags is not part of the check, so they are sorted by id before
    // being compared by position.
    std::sort(tags.begin(), tags.end(), [](const json& a, const json& b) { return a["id"] < b["id"]; });
    EXPECT_EQ(tags[0].dump(), json::parse(R"({"id":)" + std::to_string(beach) +
                                          R"(,"name":"beach","color":"#00aaff","solid":false,"text_color":null})")
                                  .dump());
    EXPECT_EQ(tags[1]["color"], nullptr);
    EXPECT_FALSE(list[1].contains("tags"));
    // The raw text is searched because this also fixes the key order, with chiffre directly after
    // id.
    EXPECT_NE(r.body.find(R"([{"id":)" + std::to_string(tagged) + R"(,"chiffre":")"), std::string::npos);
}

TEST_F(AISearchTest, SealedVectorsAreOpenedForTheRanking) {
    grantConsent();
    struct Sealer : ai::EmbeddingEncryptor {
        // The prefix is the whole seal: Decrypt cuts off its four characters and gives an error
        // for any text without it.
        Result<std::string> Encrypt(const std::string& plain) override { return "SEAL" + plain; }
        Result<std::string> Decrypt(const std::string& sealed) override {
            if (!sealed.starts_with("SEAL")) return Error("not sealed");
            return sealed.substr(4);
        }
    };
    sealer = std::make_shared<Sealer>();
    // The weaker match is stored first, so insertion order cannot pass for the ranking.
    int64_t second = addRanked(1);
    int64_t first = addRanked(0);
    sealer = nullptr;
    int64_t plainThird = addRanked(2);  // written before sealing was installed
    ai->sealer = std::make_shared<Sealer>();
    // The third row carries no seal and Decrypt would refuse it, yet it must still be ranked next
    // to the sealed ones.
    EXPECT_EQ(ids(getJSON("/api/ai/search/semantic?q=x")), (std::vector<int64_t>{first, second, plainThird}));
}

// ---- transcript search -----------------------------------------------------

TEST_F(AISearchTest, TranscriptSearchFindsEverySegmentBestFirst) {
    int64_t video = addMedia("talk.mp4", std::string("Der Vortrag"));
    int64_t other = addMedia("older.mp4");
    int64_t t = addTranscript(video);
    // Three hits in a text of three words should outrank a single hit in a longer one, which is
    // why only this first place is checked by position.
    addSegment(t, 3.5, "hallo hallo hallo");
    addSegment(t, 10, "und dann sagte sie hallo zu allen die im langen saal warteten");
    addSegment(t, 20, "hallo welt");
    addSegment(t, 30, "nichts davon");
    int64_t older = addTranscript(other);
    addSegment(older, 1.25, "ein altes hallo");
    addTranscript(other);  // a newer transcript of the same item
    // Trashing does not hide an item from this search: the segment at 1.25 is among the four
    // expected hits, although its transcript is also not the newest of that item.
    trash(other);

    Response r = get("/api/ai/search/transcripts?q=hallo");
    ASSERT_EQ(r.status, 200);
    json hits = parse(r);
    ASSERT_EQ(hits.size(), 4u);
    EXPECT_EQ(hits[0]["start_seconds"], 3.5);
    EXPECT_EQ(hits[0]["media_title"], "Der Vortrag");
    std::set<double> starts;
    for (const auto& h : hits) starts.insert(h["start_seconds"].get<double>());
    EXPECT_EQ(starts, (std::set<double>{1.25, 3.5, 10, 20}));
    for (const auto& h : hits) {
        if (h["media_id"] == other) {
            EXPECT_EQ(h["media_title"], "older.mp4");
        }
    }
    EXPECT_NE(r.body.find(
                  R"({"media_id":)" + std::to_string(video) +
                  R"(,"media_title":"Der Vortrag","thumb_path":null,"start_seconds":3.5,"text":"hallo hallo hallo"})"),
              std::string::npos)
        << r.body;
}

TEST_F(AISearchTest, TranscriptQueriesAreFTS5ExpressionsAndFailSoftly) {
    int64_t video = addMedia("talk.mp4");
    int64_t t = addTranscript(video);
    addSegment(t, 1, "guten morgen zusammen");
    addSegment(t, 2, "guten abend");
    struct Case {
        std::string q;  // already URL-encoded
        size_t hits;
    };
    // A plus sign decodes to a space, which FTS5 reads as AND, and %22 is a quote that makes a
    // phrase. So guten+morgen matches one segment, the prefix mor* matches morgen, NOT leaves out
    // the second segment and OR takes both.
    for (const Case& c :
         {Case{"", 0}, Case{"nacht", 0}, Case{"guten", 2}, Case{"guten+morgen", 1}, Case{"%22guten+abend%22", 1},
          Case{"mor*", 1}, Case{"guten+NOT+abend", 1}, Case{"morgen+OR+abend", 2}}) {
        Response r = get("/api/ai/search/transcripts?q=" + c.q);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(parse(r).size(), c.hits) << c.q;
        if (c.hits == 0) {
            EXPECT_EQ(r.body, "[]\n");
        }
    }
    // The open quote is a syntax error for FTS5. Capturing starts just before this request, so
    // output of the earlier queries is not counted.
    testing::internal::CaptureStderr();
    Response bad = get("/api/ai/search/transcripts?q=%22unclosed");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad.status, 200);
    EXPECT_EQ(bad.body, "[]\n");
    size_t lines = 0;
    // The search resumes one character after each find, so repeated messages are counted and a
    // second log line for one failure would be noticed.
    for (size_t at = log.find("Transcript search error: "); at != std::string::npos;
         at = log.find("Transcript search error: ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
    // No consent is asked.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM consent_log"), 0);
}

}  // namespace
}  // namespace mavlet::api::test
