#include <gtest/gtest.h>

#include "ai/ai_testkit.h"
#include "ai/inference_server.h"
#include "ai/local_features.h"
#include "ai/minilm.h"
#include "support/standin.h"

using namespace mavlet;
using namespace mavlet::ai;

namespace {

// A test database with a map from tag name to ID, so media naming the same tag share one row.
// Names are matched exactly: "Y" and "y" become two tags.
struct Library {
    test::AIDB db;
    std::map<std::string, int64_t> tags;
    // Adds one medium and links its tags, creating each tag on first use. With deleted set, the
    // medium keeps its links but must be ignored by the model.
    int64_t media(const std::string& name, const std::vector<std::string>& tagNames, bool deleted = false) {
        const int64_t id = db.addMedia(name, deleted);
        for (const auto& t : tagNames) {
            if (!tags.count(t)) tags[t] = db.addTag(t);
            db.link(id, tags[t]);
        }
        return id;
    }
};

// Reduces suggestions to the two values the tests compare, and checks on the way that each one
// names the same source.
std::vector<std::pair<std::string, float>> namesAndConfidence(const std::vector<TagSuggestion>& s) {
    std::vector<std::pair<std::string, float>> out;
    for (const auto& t : s) {
        EXPECT_EQ(t.Source, "minilm_similar");
        out.emplace_back(t.TagName, t.Confidence);
    }
    return out;
}

}  // namespace

TEST(MiniLM, RecommendsNeighbourTagsTheItemLacksInAnyLetterCase) {
    Library lib;
    const int64_t a = lib.media("A", {"x", "Y"});
    lib.media("B", {"x", "y"});
    const int64_t c = lib.media("C", {"x", "z"});
    MiniLMModel model;

    auto forA = model.RecommendTags(*lib.db, a, 3);
    ASSERT_TRUE(forA.ok()) << forA.error().message;
    // B offers only "x" and "y", which A already has when case is ignored. That leaves "z",
    // carried by one of the two neighbours: 1/2 = 0.5.
    EXPECT_EQ(namesAndConfidence(*forA), (std::vector<std::pair<std::string, float>>{{"z", 0.5f}}));
    EXPECT_EQ((*forA)[0].TagID, lib.tags["z"]);

    auto forC = model.RecommendTags(*lib.db, c, 3);
    ASSERT_TRUE(forC.ok());
    auto got = namesAndConfidence(*forC);
    // Both confidences are equal, so sorting removes any dependence on the order of ties; "Y"
    // sorts before "y" in ASCII. The two spellings are counted separately, each on one neighbour
    // of two.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, float>>{{"Y", 0.5f}, {"y", 0.5f}}));
}

TEST(MiniLM, TagOnEveryNeighbourHasConfidenceOneAndTheCountCuts) {
    Library lib;
    const int64_t item = lib.media("item", {"beach"});
    lib.media("n1", {"beach", "sun", "sea"});
    lib.media("n2", {"beach", "sun"});
    lib.media("trashed", {"beach", "sun", "hidden"}, true);
    MiniLMModel model;
    auto s = model.RecommendTags(*lib.db, item, 1);
    ASSERT_TRUE(s.ok());
    // "sun" is on both live neighbours, 2/2 = 1.0, and the count of 1 drops "sea". Were the
    // trashed medium counted, "hidden" would show up below and "sea" would fall to 1/3.
    EXPECT_EQ(namesAndConfidence(*s), (std::vector<std::pair<std::string, float>>{{"sun", 1.0f}}));
    auto all = model.RecommendTags(*lib.db, item, 5);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(namesAndConfidence(*all), (std::vector<std::pair<std::string, float>>{{"sun", 1.0f}, {"sea", 0.5f}}));
}

TEST(MiniLM, NeighboursAreTheOtherLiveTaggedMediaMostSimilarFirst) {
    Library lib;
    const int64_t item = lib.media("item", {"red car"});
    // Added before the closer match, so returning media in insertion order would fail the test.
    const int64_t far = lib.media("far", {"zzz"});
    const int64_t near = lib.media("near", {"red cars"});
    lib.media("untagged", {});
    lib.media("deleted", {"red car"}, true);
    MiniLMModel model;
    auto n = model.FindSimilarVideos(*lib.db, item, 5);
    ASSERT_TRUE(n.ok());
    // Five were asked for, but only two other media are both live and tagged; the item itself is
    // left out as well.
    ASSERT_EQ(n->size(), 2u);
    EXPECT_EQ((*n)[0].MediaID, near);
    EXPECT_EQ((*n)[1].MediaID, far);
    EXPECT_GT((*n)[0].Similarity, (*n)[1].Similarity);
    auto one = model.FindSimilarVideos(*lib.db, item, 1);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one->size(), 1u);
}

TEST(MiniLM, ItemWithoutTagsHasNoNeighboursAndNoRecommendations) {
    Library lib;
    const int64_t bare = lib.media("bare", {});
    lib.media("other", {"x"});
    MiniLMModel model;
    auto n = model.FindSimilarVideos(*lib.db, bare, 5);
    // Lacking tags is an ordinary empty result, not an error, for all three calls.
    ASSERT_TRUE(n.ok());
    EXPECT_TRUE(n->empty());
    auto s = model.RecommendTags(*lib.db, bare, 3);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s->empty());
    auto names = getMediaTagNames(*lib.db, bare);
    ASSERT_TRUE(names.ok());
    EXPECT_TRUE(names->empty());
}

TEST(MiniLM, TagVectorsJoinTheNamesAndComeFromTheServerWhileItAnswers) {
    MiniLMModel model;
    EXPECT_EQ(model.EmbedTags({}).values, std::vector<float>(384, 0.0f));
    EXPECT_EQ(model.EmbedTags({"AB"}).values, LocalSentenceFeatures("ab", 384));
    // Names are joined with a comma and a space in the order given. The local formula folds case,
    // so the lower-case text yields the same vector.
    EXPECT_EQ(model.EmbedTags({"one", "Two"}).values, LocalSentenceFeatures("one, two", 384));

    test::TempDir dir;
    test::StandInServer server("tests/ai/ai_server.py", {"--control", dir.file("control.json")});
    model.SetInferenceServer(std::make_shared<InferenceServer>(server.url(), "", dir.path()));
    auto served = model.EmbedTags({"one", "Two"});
    EXPECT_EQ(served.origin, Origin::Server);
    EXPECT_EQ(served.values.size(), 384u);
    auto log = server.requests();
    // The embedding call is the second of two requests the server saw. Its body shows that names
    // go out in their own case, "one, Two".
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["path"], "/minilm/embed");
    EXPECT_EQ(nlohmann::json::parse(log[1]["body"].get<std::string>()), (nlohmann::json{{"text", "one, Two"}}));
    EXPECT_TRUE(log[1]["secret"].is_null());  // no secret, no header

    // The control file changes the answers of the server already running. The error must lead to
    // the local vector, with the origin saying so, and not to a failed or empty embedding.
    test::writeControl(dir.file("control.json"), {{"error", {{"/minilm/embed", "model not loaded"}}}});
    auto fallback = model.EmbedTags({"AB"});
    EXPECT_EQ(fallback.origin, Origin::Local);
    EXPECT_EQ(fallback.values, LocalSentenceFeatures("ab", 384));
}
