// AI engine figures: 50,000 stored CLIP vectors loaded and ranked by cosine
// against a floor of the bare SQLite blob read plus a plain dot-product loop
// (target at most 1.5 times the floor), and the local fallback features of a
// 480-pixel thumbnail. Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

#include "ai/clip.h"
#include "ai/embedding.h"
#include "ai/local_features.h"
#include "config/config.h"
#include "db/db.h"
#include "db/writer.h"
#include "image/image.h"

using namespace mavlet;
using Clock = std::chrono::steady_clock;

namespace {

// Doubles as the number of media rows: fill gives ids 1 to 50000 one embedding each, so both sides
// read the same number of blobs.
constexpr int kVectors = 50000;
constexpr int kRuns = 5;
constexpr double kTarget = 1.5;

// Takes the vector by value, so sorting leaves the caller's order alone. It must not be empty;
// with kRuns at 5 it returns element 2, the third smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double seconds(F&& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Advances the caller's state through the reference, so successive calls give different vectors
// while a fixed seed repeats the whole series. The seed must not be zero, because the xor and
// shift steps would then stay at zero.
std::vector<float> randomVector(uint64_t& x) {
    std::vector<float> v(ai::kCLIPDim);
    for (float& f : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The remainder lies in 0 to 20000, which maps to -1.0 to 1.0; 15000 becomes 0.5.
        f = static_cast<float>(x % 20001) / 10000.0f - 1.0f;
    }
    // The floor takes a bare dot product, which equals the cosine only for vectors of unit length.
    ai::Normalize(v);
    return v;
}

// Stores everything in one write transaction. The first failing insert ends the loop by returning
// its error, which is printed once afterwards.
bool fill(db::Database& database) {
    uint64_t x = 0x9E3779B97F4A7C15ull;
    Status st = database.Writer().WriteTx([&](db::Connection& conn) -> Status {
        for (int i = 1; i <= kVectors; ++i) {
            auto m = conn.Exec(
                "INSERT INTO media (id, chiffre, original_name, media_type, path) VALUES (?, ?, ?, 'photo', ?)", i,
                "B" + std::to_string(100000 + i), "m", "/m/" + std::to_string(i));
            if (!m) return m.error();
            auto e = conn.Exec("INSERT INTO clip_embeddings (media_id, embedding, origin) VALUES (?, ?, 'local')", i,
                               db::Blob{ai::EmbeddingToBlob(randomVector(x))});
            if (!e) return e.error();
        }
        return OkStatus();
    });
    if (!st) std::fprintf(stderr, "fill: %s\n", st.error().message.c_str());
    return st.ok();
}

// The floor: read every blob, copy its floats and take one dot product each.
double floorRun(db::Database& database, const std::vector<float>& query) {
    std::vector<std::pair<float, int64_t>> scores;
    std::vector<float> v(ai::kCLIPDim);
    (void)database.Query("SELECT media_id, embedding FROM clip_embeddings", [&](const db::Row& row) {
        const std::string blob = row.blob(1);
        // The size is in bytes, four for each float; the minimum keeps a longer blob from running
        // past the buffer.
        std::memcpy(v.data(), blob.data(), std::min(blob.size(), v.size() * 4));
        float dot = 0;
        for (size_t i = 0; i < v.size(); ++i) dot += v[i] * query[i];
        scores.emplace_back(dot, row.int64(0));
    });
    // Only the first row's score is returned; it gives the caller a value that depends on the
    // loop.
    return scores.empty() ? 0 : scores.front().first;
}

// Ours: the store's loader and the cosine every comparison uses.
double storeRun(db::Database& database, const ai::Embedding& query) {
    // No encryptor is passed because fill stored the blobs unsealed.
    auto all = ai::LoadAllEmbeddings(database, nullptr);
    if (!all) return 0;
    std::vector<std::pair<float, int64_t>> scores;
    scores.reserve(all->size());
    for (const auto& [id, e] : *all) scores.emplace_back(ai::CosineSimilarity(query, e), id);
    return scores.empty() ? 0 : scores.front().first;
}

}  // namespace

int main() {
    const std::string dir = std::filesystem::temp_directory_path() / ("mavlet-ai-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto opened = db::OpenTuned(dir, config::DBTuning{});
    if (!opened || !db::Migrate(**opened).ok()) {
        std::fprintf(stderr, "cannot open the database\n");
        return 1;
    }
    db::DB database = *opened;
    if (!fill(*database)) return 1;
    // Differs from fill's seed, so the query is not simply the first stored vector.
    uint64_t x = 42;
    const ai::Embedding query{randomVector(x), ai::Origin::Local};

    std::vector<double> floorTimes, storeTimes;
    // Collects every run's result and is read in the printf below, so the optimiser cannot discard
    // the measured work.
    double sink = 0;
    // Floor and store alternate, so a change in machine load during the bench touches both sets of
    // times.
    for (int r = 0; r < kRuns; ++r) {
        floorTimes.push_back(seconds([&] { sink += floorRun(*database, query.values); }));
        storeTimes.push_back(seconds([&] { sink += storeRun(*database, query); }));
    }
    const double floorS = median(floorTimes), storeS = median(storeTimes);
    std::printf("ranking %d stored CLIP vectors: floor %.1f ms, store %.1f ms, ratio %.2f (target <= %.1f)%s\n",
                kVectors, floorS * 1000, storeS * 1000, storeS / floorS, kTarget, sink == 12345 ? "!" : "");

    image::Image thumb(480, 270);
    // Fills three bytes per pixel with a repeatable pattern. The casts wrap modulo 256: the first
    // byte at xx 479, y 269 is 3622, stored as 38.
    for (int y = 0; y < thumb.height; ++y) {
        for (int xx = 0; xx < thumb.width; ++xx) {
            uint8_t* p = thumb.row(y) + xx * 3;
            p[0] = static_cast<uint8_t>(xx * 7 + y);
            p[1] = static_cast<uint8_t>(y * 5);
            p[2] = static_cast<uint8_t>((xx ^ y) * 3);
        }
    }
    constexpr int kFeatureRuns = 200;
    float keep = 0;
    const double featureS = seconds([&] {
        // The index changes with each run, and the remainder keeps it below 512 even if
        // kFeatureRuns grows.
        for (int i = 0; i < kFeatureRuns; ++i) keep += ai::LocalImageFeatures(thumb)[static_cast<size_t>(i % 512)];
    });
    std::printf("local features of a 480x270 thumbnail: %.3f ms each%s\n", featureS * 1000 / kFeatureRuns,
                keep == 12345 ? "!" : "");

    // Closed before the folder is removed, so the database files are no longer in use.
    database->Close();
    std::filesystem::remove_all(dir);
    return 0;
}
