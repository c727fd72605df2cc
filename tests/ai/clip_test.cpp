/*
 * Exercises CLIP embeddings and the tags, video vectors and rankings built on them. The model
 * tests run CLIPModel with no inference server, so results come from local features, or against a
 * scripted server whose control file decides what each route answers. Every vector carries an
 * origin, Server or Local, and only vectors of equal origin are comparable, so the tests check the
 * origin beside the values. The ranking tests write to a real database and, after each change,
 * compare RankStoredEmbeddings with a plain row-by-row recomputation of the same query.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <filesystem>

#include "ai/ai_testkit.h"
#include "ai/clip.h"
#include "ai/inference_server.h"
#include "ai/local_features.h"
#include "db/writer.h"
#include "platform/text.h"
#include "support/media_fixtures.h"
#include "support/standin.h"

using namespace mavlet;
using namespace mavlet::ai;

namespace {

const std::string kGreenBlock = mavlet::test::SourceDir() + "/tests/ai/data/black_green.png";

// Ids are given by position from 1, so expected ids follow from the list: in a, aa, aaa, ab, abc,
// b, ba the tag ba gets id 7.
std::vector<TagInfo> tagsNamed(const std::vector<std::string>& names) {
    std::vector<TagInfo> out;
    int64_t id = 1;
    for (const auto& n : names) out.push_back({id++, n});
    return out;
}

// The iterator throws when the folder does not exist, so a check that this is empty also requires
// the folder itself to be there.
std::vector<std::string> entriesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

// The stand-in on its own port, with a control file and the secret "s3cret".
struct ServerStandIn {
    test::TempDir dir;
    // Members are built in the order declared: the server's arguments need dir, and the handle
    // needs the server's address. Moving one of them up would read an unbuilt member.
    test::StandInServer server{"tests/ai/ai_server.py", {"--control", dir.file("control.json")}};
    std::shared_ptr<InferenceServer> handle = std::make_shared<InferenceServer>(server.url(), "s3cret", dir.path());
    void control(const nlohmann::json& c) { test::writeControl(dir.file("control.json"), c); }
};

}  // namespace

// Pins the ranking, the confidence floor and the limit on the number of tags with exact local
// features. Eight tags go in with a floor of 0.25 and a limit of 5; ab and ba are both expected at
// 0.66667, and their order is pinned too.
TEST(CLIPModel, SuggestTagsRanksByCosineWithTheExchangeOrderAndCuts) {
    CLIPModel model("/nonexistent/models");
    auto s = model.SuggestTags(kGreenBlock, tagsNamed({"a", "aa", "aaa", "ab", "abc", "b", "ba", "xyz"}), 0.25f, 5);
    ASSERT_TRUE(s.ok()) << s.error().message;
    struct Want {
        std::string name;
        int64_t id;
        float confidence;
    };
    const Want want[] = {
        {"a", 1, 1.0f}, {"aa", 2, 0.97014f}, {"aaa", 3, 0.94573f}, {"ab", 4, 0.66667f}, {"ba", 7, 0.66667f}};
    ASSERT_EQ(s->size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ((*s)[i].TagName, want[i].name) << i;
        EXPECT_EQ((*s)[i].TagID, want[i].id) << i;
        EXPECT_NEAR((*s)[i].Confidence, want[i].confidence, 5e-6) << i;
        EXPECT_EQ((*s)[i].Source, "clip_auto");
    }
    // The best match must be exactly 1, not merely near it, because the JSON text below prints
    // 1.0. That text also fixes the key order, which a plain nlohmann::json object would sort by
    // name, putting confidence first.
    EXPECT_EQ((*s)[0].Confidence, 1.0f);
    EXPECT_EQ(ToJSON((*s)[0]).dump(), R"({"tag_id":1,"tag_name":"a","confidence":1.0,"source":"clip_auto"})");

    // The same names in another order with a floor of 0.7: aaa at 0.94573 stays and ab at 0.66667
    // goes, so the floor cuts here and the limit of 5 is not reached. The output follows the
    // confidence, not the input order.
    auto high = model.SuggestTags(kGreenBlock, tagsNamed({"xyz", "aaa", "a", "ab", "aa"}), 0.7f, 5);
    ASSERT_TRUE(high.ok());
    std::vector<std::string> names;
    for (const auto& t : *high) names.push_back(t.TagName);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "aa", "aaa"}));

    // No tags is a success with an empty list, not an error.
    auto none = model.SuggestTags(kGreenBlock, {}, 0.25f, 5);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST(CLIPModel, LocalImageErrorsNameTheStep) {
    test::TempDir dir;
    test::writeFile(dir.file("note.jpg"), "just text");
    // The eight bytes are the PNG signature, so the file is recognised as a PNG and fails later,
    // inside that decoder. The text file carries no known signature and fails one step earlier,
    // whatever its .jpg name says.
    test::writeFile(dir.file("broken.png"), std::string("\x89PNG\r\n\x1a\n", 8) + "garbage");
    CLIPModel model(dir.path());
    struct Case {
        std::string path;
        std::string prefix;
    };
    const Case cases[] = {{dir.file("missing.jpg"), "open image: "},
                          {dir.file("note.jpg"), "decode image: image: unknown format"},
                          {dir.file("broken.png"), "decode image: png: "}};
    for (const auto& c : cases) {
        auto r = model.EmbedImage(c.path);
        ASSERT_FALSE(r.ok()) << c.path;
        // Only the start is compared, since the rest of the message may hold details of the system
        // or the decoder.
        EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
        // The image error must come through SuggestTags as an error; an empty list would look like
        // a picture that matches no tag.
        auto tags = model.SuggestTags(c.path, tagsNamed({"a"}), 0.1f, 5);
        EXPECT_FALSE(tags.ok());
    }
    EXPECT_FALSE(model.IsReady());
    // One model file alone must not count as ready; the flag turns true only once both the visual
    // and the text file are there.
    test::writeFile(dir.file("clip-vit-b32-visual.onnx"), "");
    EXPECT_FALSE(model.IsReady());
    test::writeFile(dir.file("clip-vit-b32-text.onnx"), "");
    EXPECT_TRUE(model.IsReady());  // presence is enough
}

// Text without content gives a vector of full length rather than an empty one. Its norm is 0, so
// its cosine with any vector has to be defined as 0 instead of dividing by zero.
TEST(CLIPModel, EmptyTextWithoutServerIsZeros) {
    CLIPModel model("/nonexistent");
    auto v = model.EmbedText("");
    EXPECT_EQ(v.values, std::vector<float>(512, 0.0f));
    EXPECT_EQ(v.origin, Origin::Local);
    EXPECT_EQ(CosineSimilarity(v, model.EmbedText("a")), 0.0f);
}

TEST(CLIPModel, AnsweringServerDecidesAndAFailingOneFallsBackToLocal) {
    ServerStandIn standIn;
    std::vector<float> served(512, 0.0f);
    // The length of this vector is 0.25, so a client that normalised the answer would return 1.0
    // in slot 5 and fail the comparison below.
    served[5] = 0.25f;
    standIn.control({{"values", {{"/clip/text", served}, {"/clip/image", served}}}});
    CLIPModel model("/nonexistent");
    model.SetInferenceServer(standIn.handle);

    auto text = model.EmbedText("hello");
    EXPECT_EQ(text.origin, Origin::Server);
    EXPECT_EQ(text.values, served);                      // returned as it came, not normalised
    auto image = model.EmbedImage("/no/such/file.jpg");  // the server reads the file, not us
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(image->origin, Origin::Server);

    // Two embeddings make four requests, because a health probe precedes an embedding request.
    // Entry 0 is the probe, entry 1 the text request and entry 3 the image request, whose body
    // holds just the path.
    auto log = standIn.server.requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["path"], "/health");
    EXPECT_EQ(log[1]["path"], "/clip/text");
    EXPECT_EQ(nlohmann::json::parse(log[1]["body"].get<std::string>()), (nlohmann::json{{"text", "hello"}}));
    EXPECT_EQ(log[1]["secret"], "s3cret");
    EXPECT_EQ(log[1]["content_type"], "application/json");
    EXPECT_EQ(nlohmann::json::parse(log[3]["body"].get<std::string>()),
              (nlohmann::json{{"path", "/no/such/file.jpg"}}));

    // A failing request or a vector of the wrong length: local features.
    for (const nlohmann::json& c :
         {nlohmann::json{{"status", {{"/clip/text", 500}}}}, nlohmann::json{{"dim", {{"/clip/text", 100}}}}}) {
        // The control file is rewritten while the server runs, so each case takes effect on the
        // next request. The first answers with status 500, the second with 100 values instead of
        // 512.
        standIn.control(c);
        auto fallback = model.EmbedText("ab");
        EXPECT_EQ(fallback.origin, Origin::Local) << c;
        EXPECT_EQ(fallback.values, LocalTextFeatures("ab")) << c;
    }
    // Not ready: no embedding request at all.
    standIn.control({{"health_status", 503}});
    // The single extra request allowed is the health probe itself, answered with 503.
    const size_t before = standIn.server.requests().size();
    EXPECT_EQ(model.EmbedText("ab").origin, Origin::Local);
    EXPECT_EQ(standIn.server.requests().size(), before + 1);
}

TEST(CLIPModel, VideoEmbeddingSamplesFiveFramesInItsOwnFolder) {
    test::TempDir dir;
    test::makeClip(dir.file("clip.mp4"), 2.0);
    // An ffmpeg that records its arguments before doing the work.
    test::writeFile(dir.file("ffmpeg-logged"),
                    "#!/bin/sh\necho \"$@\" >> \"" + dir.file("calls.log") + "\"\nexec ffmpeg \"$@\"\n");
    // A freshly written file has no execute permission, and the wrapper is started as a program.
    std::filesystem::permissions(dir.file("ffmpeg-logged"), std::filesystem::perms::owner_all);
    const std::string tmp = dir.file("tmp");

    CLIPModel model("/nonexistent");
    // The duration is passed in by the caller, so the seek positions checked below depend on this
    // 2.0 and not on the length of the clip file.
    auto v = model.ComputeVideoEmbedding(dir.file("clip.mp4"), dir.file("ffmpeg-logged"), tmp, 2.0);
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_EQ(v->origin, Origin::Local);
    ASSERT_EQ(v->values.size(), 512u);
    // The combined vector must have length 1: the squares are summed in double and may miss 1 by
    // 1e-5.
    double norm = 0;
    for (float x : v->values) norm += double(x) * x;
    EXPECT_NEAR(norm, 1.0, 1e-5);

    // The wrapper writes one line per run, so the lines give the number and order of the frame
    // grabs. The seek option has to come first, before the input, which leaves the position as the
    // second word.
    std::vector<std::string> seeks;
    for (const auto& line : splitString(test::readFile(dir.file("calls.log")), '\n')) {
        if (line.empty()) continue;
        auto parts = splitString(line, ' ');
        ASSERT_GE(parts.size(), 3u);
        EXPECT_EQ(parts[0], "-ss");
        seeks.push_back(parts[1]);
        EXPECT_NE(line.find(" -vframes 1 -vf scale=224:224:force_original_aspect_ratio=decrease,"
                            "pad=224:224:(ow-iw)/2:(oh-ih)/2 -q:v 3 -y " +
                            tmp + "/clip_frames-"),
                  std::string::npos)
            << line;
    }
    // The last four positions lie 0.30 s apart, which is 15 percent of 2.0 s. The first is 0.50,
    // not the 0.40 that this spacing would give.
    EXPECT_EQ(seeks, (std::vector<std::string>{"0.50", "0.70", "1.00", "1.30", "1.60"}));
    EXPECT_TRUE(entriesIn(tmp).empty());  // the frame folder went with the call
}

TEST(CLIPModel, VideoWithoutAnyFrameFailsAndLeavesNothing) {
    test::TempDir dir;
    test::writeFile(dir.file("fake.mp4"), "not a video");
    CLIPModel model("/nonexistent");
    // Two ways to get no frame: the real ffmpeg meets a file it cannot read, and the command false
    // fails without doing anything. Both must end in the same message and leave no frame folder
    // behind.
    for (const std::string ffmpeg : {"ffmpeg", "false"}) {
        auto v = model.ComputeVideoEmbedding(dir.file("fake.mp4"), ffmpeg, dir.file("tmp"), 10.0);
        ASSERT_FALSE(v.ok()) << ffmpeg;
        EXPECT_EQ(v.error().message, "could not embed any frames from video");
        EXPECT_TRUE(entriesIn(dir.file("tmp")).empty());
    }
}

TEST(CLIPModel, VideoFramesFromTheServerGiveAServerVector) {
    ServerStandIn standIn;
    std::vector<float> served(512, 0.0f);
    // Each frame gets the same answer, with 3.0 in one slot and zeros elsewhere. Unlike a single
    // served embedding, the video vector is normalised, so 3.0 becomes exactly 1.0 and can be
    // compared without a tolerance.
    served[7] = 3.0f;
    standIn.control({{"values", {{"/clip/image", served}}}});
    test::TempDir dir;
    test::makeClip(dir.file("clip.mp4"), 2.0);
    CLIPModel model("/nonexistent");
    model.SetInferenceServer(standIn.handle);
    auto v = model.ComputeVideoEmbedding(dir.file("clip.mp4"), "ffmpeg", dir.file("tmp"), 2.0);
    ASSERT_TRUE(v.ok()) << v.error().message;
    EXPECT_EQ(v->origin, Origin::Server);
    std::vector<float> unit(512, 0.0f);
    unit[7] = 1.0f;
    EXPECT_EQ(v->values, unit);
}

TEST(CLIPStore, ExistingTagsComeOrderedByName) {
    test::AIDB db;
    // Added before apple, so a result in insertion order would put zebra first and fail.
    const int64_t zebra = db.addTag("zebra");
    const int64_t apple = db.addTag("apple");
    auto tags = LoadExistingTags(*db);
    ASSERT_TRUE(tags.ok());
    ASSERT_EQ(tags->size(), 2u);
    EXPECT_EQ((*tags)[0].ID, apple);
    EXPECT_EQ((*tags)[0].Name, "apple");
    EXPECT_EQ((*tags)[1].ID, zebra);
}

namespace {

// The ranking as the store reads row by row: every vector in row order, one
// cosine each, the best first.
EmbeddingRanking rankRowByRow(db::Database& database, EmbeddingEncryptor* sealer, const Embedding& query) {
    // This is the reference the real ranking is held against, so it keeps no state between calls
    // and reads the table anew each time.
    EmbeddingRanking out;
    Status st =
        database.Query("SELECT media_id, embedding, origin FROM clip_embeddings ORDER BY id", [&](const db::Row& r) {
            // Counted before the origin check: Stored covers the whole table, Comparable just the
            // rows of the query's origin.
            ++out.Stored;
            Embedding stored{OpenEmbedding(sealer, r.blob(1)), ParseOrigin(r.optText(2))};
            if (stored.origin != query.origin) return;
            ++out.Comparable;
            out.Best.push_back({r.int64(0), CosineSimilarity(query.values, stored.values)});
        });
    EXPECT_TRUE(st.ok());
    // Rows were read in id order and the sort is stable, so equal similarities stay in row order
    // and the expected text is fully determined.
    std::stable_sort(out.Best.begin(), out.Best.end(),
                     [](const ScoredMedia& a, const ScoredMedia& b) { return a.Similarity > b.Similarity; });
    return out;
}

// Normal samples in each slot, scaled to length 1, give a direction that favours no axis. The
// generator is passed by reference, so each call yields a new vector.
std::vector<float> randomUnit(std::mt19937& rng) {
    std::normal_distribution<float> normal;
    std::vector<float> v(kCLIPDim);
    for (float& x : v) x = normal(rng);
    Normalize(v);
    return v;
}

// Media id and similarity of each ranked item, and the two counts.
std::string describe(const EmbeddingRanking& r) {
    std::string out = strprintf("stored %lld comparable %lld:", static_cast<long long>(r.Stored),
                                static_cast<long long>(r.Comparable));
    // Nine significant digits tell any two different floats apart, so equal texts mean equal
    // similarities and not just close ones.
    for (const auto& s : r.Best) out += strprintf(" %lld=%.9g", static_cast<long long>(s.MediaID), s.Similarity);
    return out;
}

// Fixture whose expectCurrent is called after each write to the store. The generator has a fixed
// seed, so a run can be repeated with the same vectors, and a test that wants sealed blobs sets
// sealer before its first addVector.
class StoredRankingTest : public ::testing::Test {
protected:
    int64_t addVector(const std::string& name, Origin origin) {
        const int64_t id = db.addMedia(name);
        // A helper that returns a value cannot use ASSERT, so a failed store is reported and the
        // test goes on.
        EXPECT_TRUE(StoreEmbedding(*db, sealer.get(), id, {randomUnit(rng), origin}).ok());
        return id;
    }
    // The ranking must equal the row-by-row reading of the store as it is now.
    void expectCurrent(const char* step) {
        SCOPED_TRACE(step);
        for (const Origin origin : {Origin::Server, Origin::Local}) {
            const Embedding query{randomUnit(rng), origin};
            // The limit of 1000 is far above what these tests store, so the full order is compared
            // first and the cut to the best three afterwards.
            auto ranked = RankStoredEmbeddings(*db, sealer.get(), query, 1000);
            ASSERT_TRUE(ranked.ok()) << ranked.error().message;
            EXPECT_EQ(describe(*ranked), describe(rankRowByRow(*db, sealer.get(), query)));
            auto best = RankStoredEmbeddings(*db, sealer.get(), query, 3);
            ASSERT_TRUE(best.ok());
            auto all = rankRowByRow(*db, sealer.get(), query);
            // The minimum keeps resize from padding a shorter list with empty entries. The counts
            // stay uncut, so a limited ranking must still report every stored and comparable row.
            all.Best.resize(std::min<size_t>(3, all.Best.size()));
            EXPECT_EQ(describe(*best), describe(all));
        }
    }

    std::mt19937 rng{11};
    test::AIDB db;
    std::shared_ptr<EmbeddingEncryptor> sealer;  // none: plain blobs
};

// A sealer that marks what it seals, so a blob read without it is garbage.
struct MarkSealer : EmbeddingEncryptor {
    Result<std::string> Encrypt(const std::string& plain) override { return "SEAL" + plain; }
    Result<std::string> Decrypt(const std::string& sealed) override {
        // Plain blobs are refused, so a row that skipped the sealer cannot pass for a sealed one.
        if (!sealed.starts_with("SEAL")) return Error("not sealed");
        return sealed.substr(4);
    }
};

// Walks the store through each kind of change with a search after it, so a ranking that kept old
// vectors would differ from the row-by-row one. Of the 13 vectors, numbers 0, 3, 6, 9 and 12 are
// Local and eight are Server; the odd one makes 14 rows, nine of them Server.
TEST_F(StoredRankingTest, FollowsEveryWriteToTheStore) {
    sealer = std::make_shared<MarkSealer>();
    std::vector<int64_t> media;
    for (int i = 0; i < 13; ++i)
        media.push_back(addVector("m" + std::to_string(i), i % 3 ? Origin::Server : Origin::Local));
    // A vector of another length ranks with similarity 0.
    const int64_t odd = db.addMedia("odd");
    ASSERT_TRUE(db->Writer()
                    .Exec("INSERT INTO clip_embeddings (media_id, embedding, origin) VALUES (?, ?, 'server')", odd,
                          db::Blob{"SEAL" + EmbeddingToBlob({1.0f, 0.5f})})
                    .ok());
    expectCurrent("first search");
    // After a search the decoded vectors are held in memory; the bound counts the 13 full ones and
    // leaves out the two-value row.
    EXPECT_GE(StoredEmbeddingMemory(*db), 13u * kCLIPDim * sizeof(float));

    ASSERT_TRUE(StoreEmbedding(*db, sealer.get(), media[4], {randomUnit(rng), Origin::Server}).ok());
    expectCurrent("a vector replaced");
    addVector("new", Origin::Local);
    expectCurrent("a vector added");
    ASSERT_TRUE(db->Writer().Exec("DELETE FROM media WHERE id = ?", media[7]).ok());
    expectCurrent("an item deleted with its vector");
    // Two rows go and one comes with no search between, so 14 rows become 13 and both changes must
    // be noticed together.
    ASSERT_TRUE(db->Writer().Exec("DELETE FROM clip_embeddings WHERE media_id IN (?, ?)", media[0], media[12]).ok());
    addVector("after the deletion", Origin::Server);
    expectCurrent("vectors deleted and one added");
    ASSERT_TRUE(db->Writer().Exec("DELETE FROM clip_embeddings").ok());
    expectCurrent("the store emptied");
    addVector("again", Origin::Server);
    expectCurrent("a vector in the emptied store");
}

// An UPDATE changes neither the number of rows nor their ids. Code that rewrites vectors this way
// has to call ForgetStoredEmbeddings before the next search, as done here.
TEST_F(StoredRankingTest, RewritesInPlaceShowAfterTheCopyIsForgotten) {
    const int64_t a = addVector("a", Origin::Server), b = addVector("b", Origin::Server);
    expectCurrent("first search");
    // The re-sealing of a key change rewrites rows in place.
    for (int64_t id : {a, b}) {
        ASSERT_TRUE(db->Writer()
                        .Exec("UPDATE clip_embeddings SET embedding = ? WHERE media_id = ?",
                              db::Blob{EmbeddingToBlob(randomUnit(rng))}, id)
                        .ok());
    }
    ForgetStoredEmbeddings(*db);
    expectCurrent("rewritten in place");
}

// Searches alternate between two open databases, so vectors held in memory for one must not appear
// in the ranking of the other.
TEST_F(StoredRankingTest, EachDatabaseRanksItsOwnStore) {
    addVector("a", Origin::Server);
    expectCurrent("first database");
    test::AIDB other;
    const int64_t id = other.addMedia("x");
    const std::vector<float> v = randomUnit(rng);
    ASSERT_TRUE(StoreEmbedding(*other, sealer.get(), id, {v, Origin::Server}).ok());
    auto ranked = RankStoredEmbeddings(*other, sealer.get(), {v, Origin::Server}, 10);
    ASSERT_TRUE(ranked.ok());
    ASSERT_EQ(ranked->Best.size(), 1u);
    EXPECT_EQ(ranked->Best[0].MediaID, id);
    expectCurrent("first database again");
}

}  // namespace
