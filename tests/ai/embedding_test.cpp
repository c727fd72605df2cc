/*
 * Checks how vectors become database blobs and come back, and how they compare. The plain tests
 * cover the byte layout and the cases where the cosine is defined as 0. The fixture tests store
 * and load through a real database, with and without a sealer, and look at the raw rows by SQL to
 * see what was written. They rest on one row per media item and table, and on plain rows staying
 * readable once a sealer is in use.
 */
#include <gtest/gtest.h>

#include "ai/ai_testkit.h"
#include "ai/clip.h"
#include "ai/embedding.h"
#include "ai/minilm.h"
#include "db/writer.h"

using namespace mavlet;
using namespace mavlet::ai;

namespace {

// Values start at one step, not at zero, so no slot is empty: ramp(512, 0.1f) runs from 0.1 to
// about 51.2. Ramps of different steps point the same way, so tests tell them apart by values and
// not by cosine.
std::vector<float> ramp(size_t n, float step) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = step * static_cast<float>(i + 1);
    return v;
}

// Seals by putting a marker in front and flipping every byte; refuses what
// it did not seal, or everything when told to fail.
class MarkerSealer : public EmbeddingEncryptor {
public:
    bool failEncrypt = false;
    Result<std::string> Encrypt(const std::string& plain) override {
        if (failEncrypt) return Error("sealer offline");
        std::string out = "SEAL";
        // Flipping all bits twice restores the byte, so Decrypt applies the same operation after
        // the four marker bytes.
        for (char c : plain) out += static_cast<char>(~c);
        return out;
    }
    Result<std::string> Decrypt(const std::string& sealed) override {
        if (sealed.rfind("SEAL", 0) != 0) return Error("not sealed");
        std::string out;
        for (size_t i = 4; i < sealed.size(); ++i) out += static_cast<char>(~sealed[i]);
        return out;
    }
};

class EmbeddingStore : public ::testing::Test {
protected:
    test::AIDB db;
};

}  // namespace

TEST(Embedding, BlobIsLittleEndianFloatsAndTrailingBytesAreIgnored) {
    const std::vector<float> v = {1.0f, -2.5f};
    // 1.0 is 0x3f800000 and -2.5 is 0xc0200000, written lowest byte first. The length 8 is given
    // because the text holds zero bytes, at which a plain literal would end.
    EXPECT_EQ(EmbeddingToBlob(v), std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
    std::string blob = EmbeddingToBlob(ramp(512, 0.001f)) + "xy";
    // 512 floats of 4 bytes plus the two extra bytes. Those two do not fill a float and are
    // dropped, just as the three bytes of abc give no value at all.
    ASSERT_EQ(blob.size(), 2050u);
    EXPECT_EQ(BlobToEmbedding(blob), ramp(512, 0.001f));
    EXPECT_TRUE(BlobToEmbedding("abc").empty());
}

TEST(Embedding, CosineOfMismatchedEmptyZeroOrForeignVectorsIsZero) {
    const auto a = ramp(512, 0.5f);
    EXPECT_FLOAT_EQ(CosineSimilarity(a, a), 1.0f);
    // These cases must give exactly 0, not NaN: a vector of zeros has no length to divide by. The
    // last check uses identical values, so only the differing origins can bring the result down to
    // 0.
    EXPECT_EQ(CosineSimilarity(ramp(512, 1), ramp(384, 1)), 0.0f);
    EXPECT_EQ(CosineSimilarity(std::vector<float>{}, std::vector<float>{}), 0.0f);
    EXPECT_EQ(CosineSimilarity(a, std::vector<float>(512, 0.0f)), 0.0f);
    Embedding local{a, Origin::Local}, server{a, Origin::Server};
    EXPECT_FLOAT_EQ(CosineSimilarity(server, server), 1.0f);
    EXPECT_EQ(CosineSimilarity(local, server), 0.0f);
}

TEST_F(EmbeddingStore, SecondStoreReplacesTheRowAndKeepsTheOrigin) {
    const int64_t media = db.addMedia("one");
    ASSERT_TRUE(StoreEmbedding(*db, nullptr, media, {ramp(512, 0.1f), Origin::Local}).ok());
    ASSERT_TRUE(StoreEmbedding(*db, nullptr, media, {ramp(512, 0.2f), Origin::Server}).ok());
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM clip_embeddings"), 1);
    // 2048 is 512 floats of 4 bytes, with nothing added when there is no sealer.
    EXPECT_EQ(db.count("SELECT length(embedding) FROM clip_embeddings"), 2048);
    auto loaded = LoadEmbedding(*db, nullptr, media);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->values, ramp(512, 0.2f));
    EXPECT_EQ(loaded->origin, Origin::Server);
    // An item without a vector is an error, not an empty embedding.
    EXPECT_FALSE(LoadEmbedding(*db, nullptr, media + 1).ok());
}

TEST_F(EmbeddingStore, RowsWithoutOriginReadAsLocal) {
    const int64_t media = db.addMedia("old");
    // Written by SQL because StoreEmbedding takes an origin with the vector, and this row must
    // lack one.
    ASSERT_TRUE(db->Writer()
                    .Exec("INSERT INTO clip_embeddings (media_id, embedding) VALUES (?, ?)", media,
                          db::Blob{EmbeddingToBlob(ramp(512, 0.3f))})
                    .ok());
    auto all = LoadAllEmbeddings(*db, nullptr);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->at(media).origin, Origin::Local);
    EXPECT_EQ(all->at(media).values, ramp(512, 0.3f));
}

TEST_F(EmbeddingStore, InstalledSealerSealsEveryStoredBlobAndPlainRowsStillLoad) {
    const int64_t plainMedia = db.addMedia("plain");
    const int64_t sealedMedia = db.addMedia("sealed");
    ASSERT_TRUE(StoreEmbedding(*db, nullptr, plainMedia, {ramp(512, 0.1f), Origin::Local}).ok());

    auto sealer = std::make_shared<MarkerSealer>();
    ASSERT_TRUE(StoreEmbedding(*db, sealer.get(), sealedMedia, {ramp(512, 0.2f), Origin::Local}).ok());
    ASSERT_TRUE(StoreMiniLMEmbedding(*db, sealer.get(), sealedMedia, {ramp(384, 0.2f), Origin::Local}).ok());
    // 2052 is the four marker bytes plus 2048 bytes of floats.
    EXPECT_EQ(db.count("SELECT length(embedding) FROM clip_embeddings WHERE media_id = " + std::to_string(sealedMedia)),
              2052);
    // SQLite never treats a text as equal to a blob, so the marker is cast before it is compared
    // with the start of the column.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM minilm_embeddings WHERE substr(embedding, 1, 4) = CAST('SEAL' AS BLOB)"),
              1);

    auto all = LoadAllEmbeddings(*db, sealer.get());
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->at(sealedMedia).values, ramp(512, 0.2f));
    EXPECT_EQ(all->at(plainMedia).values, ramp(512, 0.1f));  // does not decrypt: read as plain floats

    // A failing seal stores nothing and says why.
    sealer->failEncrypt = true;
    // The target already has a plain row, so this would be a replacement. The final load must
    // still find the 0.1 ramp, which shows that sealing comes before any change to the row.
    Status st = StoreEmbedding(*db, sealer.get(), plainMedia, {ramp(512, 0.9f), Origin::Local});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "encrypt embedding: sealer offline");
    Status mini = StoreMiniLMEmbedding(*db, sealer.get(), plainMedia, {ramp(384, 0.9f), Origin::Local});
    // The message is read only on failure; a store that wrongly succeeds compares as an empty text
    // and fails the check.
    EXPECT_EQ(mini.ok() ? "" : mini.error().message, "encrypt embedding: sealer offline");
    EXPECT_EQ(LoadEmbedding(*db, sealer.get(), plainMedia)->values, ramp(512, 0.1f));
}

TEST_F(EmbeddingStore, DeletingTheMediaRowDeletesItsVectors) {
    const int64_t media = db.addMedia("gone");
    ASSERT_TRUE(StoreEmbedding(*db, nullptr, media, {ramp(512, 0.1f), Origin::Local}).ok());
    ASSERT_TRUE(StoreMiniLMEmbedding(*db, nullptr, media, {ramp(384, 0.1f), Origin::Local}).ok());
    // Stored twice so that the count of 1 shows the sentence table replaces its row too.
    ASSERT_TRUE(StoreMiniLMEmbedding(*db, nullptr, media, {ramp(384, 0.2f), Origin::Local}).ok());
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM minilm_embeddings"), 1);
    ASSERT_TRUE(db->Writer().Exec("DELETE FROM media WHERE id = ?", media).ok());
    // Both counts are zero or more, so a sum of 0 means both tables lost their row.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM clip_embeddings") + db.count("SELECT COUNT(*) FROM minilm_embeddings"), 0);
}
