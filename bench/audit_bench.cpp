// Audit-chain verification against a bare walk of the same table: 200,000
// chained rows (or the count given as the first argument) in a fresh
// temporary database, the median of several full verifications beside the
// median of several SELECT walks that only read the columns, and beside the
// hashing floor: the same walk computing the digests Verify computes (both
// texts of a legacy row) with the algorithm fetched once and one reused
// context. Prints figures; asserts nothing. Target: within 1.3 times the
// hashing floor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "audit/audit.h"
#include "config/config.h"
#include "db/db.h"
#include "db/writer.h"

using namespace mavlet;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 5;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Rows inserted without hash, then chained by the start-up step, as a long
// running installation would have them.
bool fill(db::Database& database, int64_t rows) {
    Status st = database.Writer().WriteTx([&](db::Connection& conn) -> Status {
        auto insert =
            conn.Prepare("INSERT INTO audit_log (action, object_type, object_id, details) VALUES (?, ?, ?, ?)");
        if (!insert) return insert.error();
        for (int64_t i = 0; i < rows; ++i) {
            insert->bindAll(i % 3 ? "fixity_check" : "nsfw_classified", "media", i,
                            "checked=500 ok=500 mismatch=0 missing=0 row " + std::to_string(i));
            if (auto r = insert->step(); !r) return r.error();
            if (Status reset = insert->reset(); !reset) return reset;
        }
        return OkStatus();
    });
    if (!st) {
        std::fprintf(stderr, "fill: %s\n", st.error().message.c_str());
        return false;
    }
    audit::Backfill(database);
    return true;
}

int64_t bareWalk(db::Database& database) {
    int64_t seen = 0;
    (void)database.Query(
        "SELECT id, action, object_type, COALESCE(details, ''), COALESCE(hash, ''), COALESCE(prev_hash, ''), "
        "COALESCE(timestamp, '') FROM audit_log ORDER BY id",
        [&](const db::Row& r) { seen += static_cast<int64_t>(r.text(4).size() > 0); });
    return seen;
}

// One digest of `text` as hex, through the fetched algorithm and a reused context.
std::string rawDigest(EVP_MD_CTX* ctx, const EVP_MD* md, const std::string& text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, text.data(), text.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    static const char* digits = "0123456789abcdef";
    std::string hex(2 * len, '0');
    for (unsigned i = 0; i < len; ++i) {
        hex[2 * i] = digits[out[i] >> 4];
        hex[2 * i + 1] = digits[out[i] & 15];
    }
    return hex;
}

// The walk with the hashing Verify does on every row, and no more.
int64_t hashingWalk(db::Database& database, EVP_MD_CTX* ctx, const EVP_MD* md) {
    int64_t matched = 0;
    (void)database.Query(
        "SELECT id, action, object_type, COALESCE(details, ''), COALESCE(hash, ''), COALESCE(prev_hash, ''), "
        "COALESCE(timestamp, '') FROM audit_log ORDER BY id",
        [&](const db::Row& r) {
            const std::string hash = r.text(4), prev = r.text(5), action = r.text(1), details = r.text(3);
            if (rawDigest(ctx, md, prev + "|" + action + "|" + r.text(2) + "|" + details + "|now") == hash ||
                rawDigest(ctx, md, prev + "|" + action + "|" + r.text(6) + "|" + details) == hash) {
                ++matched;
            }
        });
    return matched;
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 200000;
    const auto dir = std::filesystem::temp_directory_path() / ("audit_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        auto opened = db::OpenTuned(dir.string(), config::DBTuning{});
        if (!opened || !db::Migrate(**opened).ok()) {
            std::fprintf(stderr, "cannot open the database\n");
            return 1;
        }
        db::DB database = *opened;
        const auto filled = Clock::now();
        if (!fill(*database, rows)) return 1;
        std::printf("rows: %lld (inserted and chained in %.2f s)\n", static_cast<long long>(rows), seconds(filled));

        EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::vector<double> verifyTimes, walkTimes, floorTimes;
        int64_t floorMatched = 0;
        bool verified = true;
        for (int i = 0; i < kRuns; ++i) {
            auto start = Clock::now();
            auto result = audit::Verify(*database);
            verifyTimes.push_back(seconds(start));
            verified = verified && result.report && result.report->Verified;
            start = Clock::now();
            (void)bareWalk(*database);
            walkTimes.push_back(seconds(start));
            start = Clock::now();
            floorMatched = hashingWalk(*database, ctx, md);
            floorTimes.push_back(seconds(start));
        }
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
        const double v = median(verifyTimes), w = median(walkTimes);
        std::printf("Verify:      %.3f s median of %d (%.0f rows/s), verified=%s\n", v, kRuns, rows / v,
                    verified ? "true" : "false");
        std::printf("SELECT walk: %.3f s median of %d (%.0f rows/s)\n", w, kRuns, rows / w);
        const double f = median(floorTimes);
        std::printf("hashing floor: %.3f s median of %d (%.0f rows/s, %lld rows matched)\n", f, kRuns, rows / f,
                    static_cast<long long>(floorMatched));
        std::printf("ratio:       %.2f x the bare walk, %.2f x the hashing floor\n", v / w, v / f);
        database->Close();
    }
    std::filesystem::remove_all(dir);
    return 0;
}
