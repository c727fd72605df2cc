// Search figures over 100,000 stored CLIP vectors and 100,000 transcript
// segments: the semantic search (ranking, the media rows of the best 50 and
// their tags) over vectors sealed with AES-256-GCM as the key manager seals
// them, beside a floor of a plain dot-product loop over the same floats held
// in memory; its first search, which reads and opens every blob once, beside
// the bare SQLite blob read with one decryption each; and the transcript
// search beside the bare FTS5 query. Target: at most 1.5 times the floor.
// Medians of several runs; prints figures, asserts nothing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

#include <sqlite3.h>

#include "ai/clip.h"
#include "ai/embedding.h"
#include "api/ai/ai_search.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "db/db.h"
#include "db/writer.h"

using namespace mavlet;
using Clock = std::chrono::steady_clock;

namespace {

// Also the total of transcript segments: fill writes kItems / kSegmentsPerTranscript, so 1000
// transcripts of 100 segments each.
constexpr int kItems = 100000;
constexpr int kSegmentsPerTranscript = 100;
constexpr int kRuns = 7;
constexpr size_t kLimit = 50;
constexpr double kTarget = 1.5;

// Words of the generated speech; earlier words are more frequent.
const char* const kWords[] = {"und",   "die",    "der",    "hallo",  "morgen", "abend", "strand", "sonne",
                              "berg",  "wasser", "haus",   "stadt",  "auto",   "zug",   "wald",   "feld",
                              "katze", "hund",   "vogel",  "fisch",  "blume",  "baum",  "regen",  "schnee",
                              "wind",  "nacht",  "licht",  "musik",  "tanz",   "lied",  "brief",  "buch",
                              "markt", "kirche", "schule", "garten", "insel",  "hafen", "brücke", "turm"};
// Derived from the array, 40 at present, so adding a word widens the choice in sentence without
// another edit.
constexpr int kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// A xorshift generator whose whole state is x. It must start from a non-zero value, since zero
// only ever yields zero. Passing it by reference makes the order of calls part of the data: an
// extra draw anywhere in fill changes everything generated after it.
struct Rng {
    uint64_t x;
    uint64_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    }
};

std::vector<float> randomVector(Rng& rng) {
    std::vector<float> v(ai::kCLIPDim);
    // Maps a remainder of 0 to 20000 onto -1.0 to 1.0, so 10000 becomes 0.
    for (float& f : v) f = static_cast<float>(rng.next() % 20001) / 10000.0f - 1.0f;
    ai::Normalize(v);
    return v;
}

// Joins 6 to 15 words with single spaces, with none before the first.
std::string sentence(Rng& rng) {
    std::string out;
    const int n = 6 + static_cast<int>(rng.next() % 10);
    for (int i = 0; i < n; ++i) {
        // Squaring skews the choice towards the first words.
        const double u = static_cast<double>(rng.next() % 10000) / 10000.0;
        // u stays below 1, so the index stays below kWordCount: 0.9999 gives 39, the last word,
        // and 0.5 gives 10, "haus". Half of all draws therefore land in the first ten words. "und"
        // takes about 16 percent of them and "turm" a little over 1 percent, which is what
        // separates the frequent from the rarer query in main.
        out += (i ? " " : "") + std::string(kWords[static_cast<int>(u * u * kWordCount)]);
    }
    return out;
}

// Writes tags, then media with their embeddings and tag links, then transcripts, so each row is
// inserted after the rows whose ids it names. All of it runs in one transaction, and the first
// error is returned to main. The sealer must hold the same key as the one used for reading later.
Status fill(db::Database& database, ai::EmbeddingEncryptor& sealer) {
    Rng rng{0x9E3779B97F4A7C15ull};
    return database.Writer().WriteTx([&](db::Connection& conn) -> Status {
        for (int t = 1; t <= 20; ++t) {
            auto tag =
                conn.Exec("INSERT INTO tags (id, name, color) VALUES (?, ?, '#336699')", t, "tag" + std::to_string(t));
            if (!tag) return tag.error();
        }
        for (int i = 1; i <= kItems; ++i) {
            // Every fiftieth item gets a deletion time, 2000 of the 100,000, which leaves 98,000
            // live items for the search to choose from.
            auto m = conn.Exec(
                "INSERT INTO media (id, chiffre, original_name, media_type, path, file_size, deleted_at) "
                "VALUES (?, ?, ?, 'video', ?, 1000, ?)",
                i, "B" + std::to_string(100000 + i), "clip" + std::to_string(i) + ".mp4",
                "videos/clip" + std::to_string(i) + ".mp4",
                i % 50 == 0 ? std::optional<std::string>("2026-01-01T00:00:00Z") : std::nullopt);
            if (!m) return m.error();
            auto sealed = ai::SealEmbedding(&sealer, randomVector(rng));
            if (!sealed) return sealed.error();
            auto e = conn.Exec("INSERT INTO clip_embeddings (media_id, embedding, origin) VALUES (?, ?, 'server')", i,
                               db::Blob{std::move(*sealed)});
            if (!e) return e.error();
            // Three draws from tags 1 to 20. The same tag can come up twice for an item, and OR
            // IGNORE lets such a repeat pass where a uniqueness rule would refuse it, so an item
            // has at most three different tags.
            for (int k = 0; k < 3; ++k) {
                auto l = conn.Exec("INSERT OR IGNORE INTO media_tags (media_id, tag_id) VALUES (?, ?)", i,
                                   static_cast<int64_t>(1 + rng.next() % 20));
                if (!l) return l.error();
            }
        }
        // Transcript t belongs to media item t * 7. The last one, 1000, points at item 7000, well
        // within the items inserted above.
        for (int t = 1; t <= kItems / kSegmentsPerTranscript; ++t) {
            auto tr = conn.Exec("INSERT INTO transcripts (id, media_id, language) VALUES (?, ?, 'de')", t, t * 7);
            if (!tr) return tr.error();
            for (int s = 0; s < kSegmentsPerTranscript; ++s) {
                // Segments start every 3 seconds and last 2.5, so they never overlap; the last of
                // a transcript, s = 99, runs from 297.0 to 299.5.
                auto seg = conn.Exec(
                    "INSERT INTO transcript_segments (transcript_id, start_seconds, end_seconds, text) VALUES (?, ?, ?, ?)",
                    t, s * 3.0, s * 3.0 + 2.5, sentence(rng));
                if (!seg) return seg.error();
            }
        }
        return OkStatus();
    });
}

// Answers every text, image or video with the one embedding it was built with, so no model runs
// inside the timed search and the search compares against the same vector as the floors. The query
// text handed to the search has no influence on that vector.
class FixedCLIP : public ai::CLIPEmbedder {
public:
    explicit FixedCLIP(ai::Embedding e) : e_(std::move(e)) {}
    Result<ai::Embedding> ComputeVideoEmbedding(const std::string&, const std::string&, const std::string&,
                                                double) override {
        return e_;
    }
    Result<ai::Embedding> EmbedImage(const std::string&) override { return e_; }
    ai::Embedding EmbedText(const std::string&) override { return e_; }
    bool IsReady() const override { return true; }
    void SetInferenceServer(std::shared_ptr<ai::InferenceServer>) override {}
    Result<std::vector<ai::TagSuggestion>> SuggestTags(const std::string&, const std::vector<ai::TagInfo>&, float,
                                                       int) override {
        return std::vector<ai::TagSuggestion>{};
    }

private:
    ai::Embedding e_;
};

// Expects at least one value. It sorts its own copy and takes the middle one: index 3 of the seven
// regular runs, index 1 of the three warm reads.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double seconds(F&& run) {
    // The steady clock cannot jump when the system time is set, so a difference is real elapsed
    // time.
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seals as the key manager does, with one fixed key.
class FixedKeySealer : public ai::EmbeddingEncryptor {
public:
    // The key is the same in every instance and every run, so whatever fill sealed can be opened
    // by the floors and by the search.
    FixedKeySealer() { key_.bytes.fill(7); }
    Result<std::string> Encrypt(const std::string& plain) override { return crypto::EncryptWithKey(key_, plain); }
    Result<std::string> Decrypt(const std::string& sealed) override { return crypto::DecryptWithKey(key_, sealed); }

private:
    crypto::Key key_;
};

// The bare SQLite read of every blob with its decryption and one cosine
// each: what a search without the decoded copy cannot go below.
double floorReadAndOpen(sqlite3* conn, ai::EmbeddingEncryptor& sealer, const std::vector<float>& query) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn, "SELECT media_id, embedding FROM clip_embeddings", -1, &st, nullptr);
    // Starts below the lowest possible cosine, -1, so the first opened vector replaces it.
    double best = -2;
    while (sqlite3_step(st) == SQLITE_ROW) {
        // Copies the blob, because SQLite's pointer is valid only until the next step or finalize.
        const std::string sealed(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                                 static_cast<size_t>(sqlite3_column_bytes(st, 1)));
        auto plain = sealer.Decrypt(sealed);
        // A blob that does not open is left out of the maximum and the walk goes on.
        if (!plain) continue;
        best = std::max(best, static_cast<double>(ai::CosineSimilarity(query, ai::BlobToEmbedding(*plain))));
    }
    sqlite3_finalize(st);
    return best;
}

// The floor of the search: one dot product per vector over floats already
// in memory, in a plain loop (double sums, as the comparison takes them).
double floorDotProducts(const std::vector<float>& matrix, const std::vector<float>& query) {
    double best = -2;
    // Steps through the flat matrix one vector at a time, and the bound leaves out an incomplete
    // one at the end. The query must not be empty, since row would then never advance.
    for (size_t row = 0; row + query.size() <= matrix.size(); row += query.size()) {
        double dot = 0;
        for (size_t i = 0; i < query.size(); ++i) dot += static_cast<double>(query[i]) * matrix[row + i];
        best = std::max(best, dot);
    }
    return best;
}

// Opens every blob and lays the floats end to end, the layout floorDotProducts walks. Each vector
// must have the query's length, or the rows after it would be read at shifted positions. The query
// has no ORDER BY, which does no harm because only the best score is used.
std::vector<float> decodedMatrix(sqlite3* conn, ai::EmbeddingEncryptor& sealer) {
    std::vector<float> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn, "SELECT embedding FROM clip_embeddings", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        const std::string sealed(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                                 static_cast<size_t>(sqlite3_column_bytes(st, 0)));
        auto plain = sealer.Decrypt(sealed);
        if (!plain) continue;
        const auto v = ai::BlobToEmbedding(*plain);
        out.insert(out.end(), v.begin(), v.end());
    }
    sqlite3_finalize(st);
    return out;
}

// The floor of the transcript search: the FTS5 match alone.
int floorTranscripts(sqlite3* conn, const char* q) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn, "SELECT rowid FROM transcript_fts WHERE transcript_fts MATCH ? ORDER BY rank LIMIT 50", -1,
                       &st, nullptr);
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text; q outlives the
    // statement, which is finalized before the return.
    sqlite3_bind_text(st, 1, q, -1, SQLITE_STATIC);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    sqlite3_finalize(st);
    return rows;
}

// The ratio is taken between the two medians, not averaged over pairs of runs: medians of 0.020 s
// and 0.025 s print as 20.00 ms, 25.00 ms and 1.25.
void report(const char* what, const std::vector<double>& floorTimes, const std::vector<double>& ourTimes) {
    const double f = median(floorTimes), o = median(ourTimes);
    std::printf("%-44s floor %8.2f ms, search %8.2f ms, ratio %.2f (target <= %.1f)\n", what, f * 1000, o * 1000, o / f,
                kTarget);
}

}  // namespace

int main() {
    const std::string dir =
        std::filesystem::temp_directory_path() / ("mavlet-ai-search-bench-" + std::to_string(::getpid()));
    // The process id in the name keeps benches that run at the same time in separate folders.
    std::filesystem::create_directories(dir);
    auto opened = db::OpenTuned(dir, config::DBTuning{});
    if (!opened || !db::Migrate(**opened).ok()) {
        std::fprintf(stderr, "cannot open the database\n");
        return 1;
    }
    db::DB database = *opened;
    auto sealer = std::make_shared<FixedKeySealer>();
    if (Status st = fill(*database, *sealer); !st) {
        std::fprintf(stderr, "fill: %s\n", st.error().message.c_str());
        return 1;
    }
    (void)database->ExecScript("PRAGMA wal_checkpoint(TRUNCATE); ANALYZE");
    // A second, read-only connection for the floors, opened only after fill and the checkpoint, so
    // the floors go straight to SQLite without the database class in between.
    sqlite3* bare = nullptr;
    if (sqlite3_open_v2(database->path().c_str(), &bare, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open the database file\n");
        return 1;
    }
    // The pool's tuning, so both read through the same caches.
    sqlite3_exec(bare, "PRAGMA mmap_size=268435456; PRAGMA cache_size=-20480", nullptr, nullptr, nullptr);

    // A seed other than fill's, so the query does not repeat the first stored vector.
    Rng rng{42};
    const ai::Embedding query{randomVector(rng), ai::Origin::Server};
    FixedCLIP clip(query);
    // Sums the floors' results and is read in the return statement, which keeps the optimiser from
    // dropping their loops.
    double sink = 0;
    size_t found = 0;
    std::vector<double> floorTimes, ourTimes;
    // Runs the whole search as a caller would and notes the number of items. A failed search shows
    // up as 0 items in the printed line, so that line tells whether the times beside it mean
    // anything.
    auto search = [&] {
        auto res = api::FindSimilarMedia(*database, sealer.get(), clip, "beach at sunset", kLimit);
        found = res ? res->items.size() : 0;
    };
    // The first search reads and opens every sealed blob once; both sides
    // read the file for the first time through their connection.
    floorTimes.push_back(seconds([&] { sink += floorReadAndOpen(bare, *sealer, query.values); }));
    // This has to be the first call of search, because later ones no longer pay for opening every
    // blob.
    ourTimes.push_back(seconds(search));
    std::printf("%d sealed CLIP vectors, %d transcript segments (%d runs, medians)\n", kItems, kItems, kRuns);
    std::printf("%-44s floor %8.2f ms, search %8.2f ms (each reads and opens every blob once)\n",
                "first semantic search:", floorTimes[0] * 1000, ourTimes[0] * 1000);
    // Drops the first reading, which includes the first pass over the file, so that the next
    // median covers warm reads only.
    floorTimes.clear();
    for (int r = 0; r < 3; ++r) {
        floorTimes.push_back(seconds([&] { sink += floorReadAndOpen(bare, *sealer, query.values); }));
    }
    std::printf("%-44s %8.2f ms (what every search cost before the decoded copy)\n",
                "  read and open every blob, warm:", median(floorTimes) * 1000);
    // Decoded outside the timing, so the floor below measures arithmetic over memory and neither
    // SQLite nor decryption.
    const std::vector<float> matrix = decodedMatrix(bare, *sealer);
    floorTimes.clear();
    ourTimes.clear();
    // Floor and search take turns, so a slow spell of the machine affects both medians.
    for (int r = 0; r < kRuns; ++r) {
        floorTimes.push_back(seconds([&] { sink += floorDotProducts(matrix, query.values); }));
        ourTimes.push_back(seconds(search));
    }
    report("semantic search, best 50 with rows and tags:", floorTimes, ourTimes);
    std::printf("  (%zu live items answered; decoded copy %.1f MiB)\n", found,
                static_cast<double>(ai::StoredEmbeddingMemory(*database)) / (1 << 20));

    struct Query {
        const char* label;
        const char* q;
    };
    // Four kinds of FTS5 query: two single words, a phrase, whose inner double quotes require the
    // words next to each other, and a prefix, whose star matches any word beginning that way; in
    // the generated text only "brücke" does.
    for (const Query& q : {Query{"transcript search, frequent word \"und\":", "und"},
                           Query{"transcript search, rarer word \"turm\":", "turm"},
                           Query{"transcript search, phrase \"hallo morgen\":", "\"hallo morgen\""},
                           Query{"transcript search, prefix \"brü*\":", "brü*"}}) {
        // Emptied for each query, so that no median mixes times of different searches.
        floorTimes.clear();
        ourTimes.clear();
        int rows = 0;
        for (int r = 0; r < kRuns; ++r) {
            // The floor counts at most 50 rows because of its LIMIT, so rows and the number of
            // matches from the search need not agree.
            floorTimes.push_back(seconds([&] { rows = floorTranscripts(bare, q.q); }));
            ourTimes.push_back(seconds([&] {
                auto m = api::FindTranscriptSegments(*database, q.q);
                found = m ? m->size() : 0;
            }));
        }
        report(q.label, floorTimes, ourTimes);
        std::printf("  (%d floor rows, %zu matches)\n", rows, found);
    }
    // Both connections are closed before the folder with the database file is deleted.
    sqlite3_close(bare);
    database->Close();
    std::filesystem::remove_all(dir);
    // Reads sink so that the sums count as used. It adds eleven best cosines of at most about 1
    // each, so it stays far from 12345 and the exit code is 0.
    return sink == 12345 ? 1 : 0;
}
