// The decoded CLIP store, held in memory per database so that a search
// compares against plain floats instead of opening every sealed blob.
//
// The copy follows the table through its row ids: `clip_embeddings.id` is
// AUTOINCREMENT, so every row written after the copy was taken (a new vector
// or one that replaced an older one) has a higher id than any row it holds.
// Before each search the count and the highest id are compared with the
// copy's; on a difference only the rows above the copy's highest id are read
// and decoded, and rows that are gone are dropped. Writes that change a row
// in place (the re-sealing of a key change) call ForgetStoredEmbeddings.
#include <algorithm>
#include <cmath>
#include <shared_mutex>
#include <unordered_map>

#include "ai/clip.h"

namespace mavlet::ai {
namespace {

struct Fingerprint {
    int64_t rows = 0;
    int64_t highestID = 0;
    bool operator==(const Fingerprint&) const = default;
};

// One vector's place in the flat store.
struct StoredRow {
    int64_t rowID = 0;
    int64_t mediaID = 0;
    Origin origin = Origin::Local;
    size_t begin = 0;  // first float in `values`
    size_t size = 0;
    double squares = 0;  // sum of squares, as the cosine takes it
};

double sumOfSquares(const float* v, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(v[i]) * static_cast<double>(v[i]);
    return sum;
}

// The cosine as CosineSimilarity computes it, from the parts known before.
float cosineOf(double dot, double querySquares, double rowSquares) {
    const double denom = std::sqrt(querySquares) * std::sqrt(rowSquares);
    if (denom == 0) return 0;
    return static_cast<float>(dot / denom);
}

class EmbeddingIndex {
public:
    explicit EmbeddingIndex(std::weak_ptr<db::Database> owner) : owner_(std::move(owner)) {}

    bool ownedBy(const db::Database& database) const {
        auto owner = owner_.lock();
        return owner && owner.get() == &database;
    }
    bool orphaned() const { return owner_.expired(); }

    void forget() {
        std::unique_lock lock(mu_);
        ++generation_;
        current_ = false;
    }

    size_t memoryBytes() const {
        std::shared_lock lock(mu_);
        return values_.capacity() * sizeof(float) + rows_.capacity() * sizeof(StoredRow);
    }

    Result<EmbeddingRanking> rank(db::Database& database, EmbeddingEncryptor* sealer, const Embedding& query,
                                  size_t limit) {
        if (Status st = refresh(database, sealer); !st) return st.error();
        std::shared_lock lock(mu_);
        return score(query, limit);
    }

private:
    Status refresh(db::Database& database, EmbeddingEncryptor* sealer) {
        uint64_t generation;
        {
            std::shared_lock lock(mu_);
            generation = generation_;
        }
        auto lease = database.Acquire();
        if (!lease) return lease.error();
        db::Connection& conn = **lease;
        // One snapshot for the fingerprint and every row read after it.
        if (Status st = conn.ExecScript("BEGIN"); !st) return st;
        Status st = refreshIn(conn, sealer, generation);
        // The snapshot only read: a failed COMMIT loses nothing, and the pool
        // rolls back a connection that comes back inside a transaction.
        (void)conn.ExecScript("COMMIT");
        return st;
    }

    // `generation`: the one current before the snapshot began; a copy read
    // across a later ForgetStoredEmbeddings is read again next time.
    Status refreshIn(db::Connection& conn, EmbeddingEncryptor* sealer, uint64_t generation) {
        Fingerprint now;
        Status st = conn.Query("SELECT count(*), COALESCE(max(id), 0) FROM clip_embeddings", [&](const db::Row& r) {
            now = {r.int64(0), r.int64(1)};
        });
        if (!st) return st;
        std::unique_lock lock(mu_);
        if (current_ && now == seen_) return OkStatus();
        if (!current_) {
            rows_.clear();
            values_.clear();
        }
        const int64_t above = rows_.empty() ? 0 : rows_.back().rowID;
        // Room for the rows to come at once: growing a store of hundreds of
        // megabytes step by step copies it again and again.
        if (const auto more =
                static_cast<size_t>(std::max<int64_t>(0, now.rows - static_cast<int64_t>(rows_.size())))) {
            rows_.reserve(rows_.size() + more);
            values_.reserve(values_.size() + more * kCLIPDim);
        }
        if (st = readRowsAbove(conn, sealer, above); !st) return st;
        if (static_cast<int64_t>(rows_.size()) != now.rows) {
            if (st = dropRowsGone(conn); !st) return st;
        }
        seen_ = now;
        current_ = generation == generation_;
        return OkStatus();
    }

    // Appends the rows with an id above `above`, in id order.
    Status readRowsAbove(db::Connection& conn, EmbeddingEncryptor* sealer, int64_t above) {
        return conn.Query(
            "SELECT id, media_id, embedding, origin FROM clip_embeddings WHERE id > ? ORDER BY id",
            [&](const db::Row& r) {
                if (r.isNull(1)) return;
                // NULL or anything but "server" is a local vector, as ParseOrigin reads it.
                const bool server = !r.isNull(3) && r.textView(3) == "server";
                const std::vector<float> v = OpenEmbedding(sealer, r.blob(2));
                StoredRow row{r.int64(0),     r.int64(1), server ? Origin::Server : Origin::Local,
                              values_.size(), v.size(),   sumOfSquares(v.data(), v.size())};
                values_.insert(values_.end(), v.begin(), v.end());
                rows_.push_back(row);
            },
            above);
    }

    // Keeps only the rows whose id is still in the table, in their order.
    Status dropRowsGone(db::Connection& conn) {
        std::vector<int64_t> live;
        Status st = conn.Query("SELECT id FROM clip_embeddings WHERE media_id IS NOT NULL ORDER BY id",
                               [&](const db::Row& r) { live.push_back(r.int64(0)); });
        if (!st) return st;
        std::vector<StoredRow> kept;
        kept.reserve(live.size());
        size_t to = 0;
        for (const StoredRow& row : rows_) {
            if (!std::binary_search(live.begin(), live.end(), row.rowID)) continue;
            std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(row.begin), row.size,
                        values_.begin() + static_cast<std::ptrdiff_t>(to));
            kept.push_back(row);
            kept.back().begin = to;
            to += row.size;
        }
        values_.resize(to);
        rows_ = std::move(kept);
        return OkStatus();
    }

    // Every row of the query's origin scored in id order (the order the table
    // is read in), the best `limit` kept. Rows of the query's length are
    // taken four at a time, each with its own sum in the same order as the
    // single cosine, so the figures are those of CosineSimilarity.
    EmbeddingRanking score(const Embedding& query, size_t limit) const {
        EmbeddingRanking ranking;
        ranking.Stored = static_cast<int64_t>(rows_.size());
        const std::vector<float>& q = query.values;
        const double querySquares = sumOfSquares(q.data(), q.size());
        std::vector<const StoredRow*> comparable;
        comparable.reserve(rows_.size());
        for (const StoredRow& row : rows_) {
            if (row.origin == query.origin) comparable.push_back(&row);
        }
        ranking.Comparable = static_cast<int64_t>(comparable.size());
        std::vector<ScoredMedia> scored(comparable.size());
        auto fits = [&](const StoredRow* row) { return !q.empty() && row->size == q.size(); };
        size_t k = 0;
        for (; k + 4 <= comparable.size(); k += 4) {
            const StoredRow* const four[4] = {comparable[k], comparable[k + 1], comparable[k + 2], comparable[k + 3]};
            if (!(fits(four[0]) && fits(four[1]) && fits(four[2]) && fits(four[3]))) {
                for (size_t j = 0; j < 4; ++j) scored[k + j] = scoreOne(*four[j], q, querySquares);
                continue;
            }
            const float* v0 = &values_[four[0]->begin];
            const float* v1 = &values_[four[1]->begin];
            const float* v2 = &values_[four[2]->begin];
            const float* v3 = &values_[four[3]->begin];
            double d0 = 0, d1 = 0, d2 = 0, d3 = 0;
            for (size_t i = 0; i < q.size(); ++i) {
                const double x = q[i];
                d0 += x * static_cast<double>(v0[i]);
                d1 += x * static_cast<double>(v1[i]);
                d2 += x * static_cast<double>(v2[i]);
                d3 += x * static_cast<double>(v3[i]);
            }
            const double dots[4] = {d0, d1, d2, d3};
            for (size_t j = 0; j < 4; ++j) {
                scored[k + j] = {four[j]->mediaID, cosineOf(dots[j], querySquares, four[j]->squares)};
            }
        }
        for (; k < comparable.size(); ++k) scored[k] = scoreOne(*comparable[k], q, querySquares);

        const size_t keep = std::min(limit, scored.size());
        std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                          [](const ScoredMedia& a, const ScoredMedia& b) { return a.Similarity > b.Similarity; });
        scored.resize(keep);
        ranking.Best = std::move(scored);
        return ranking;
    }

    ScoredMedia scoreOne(const StoredRow& row, const std::vector<float>& q, double querySquares) const {
        if (q.empty() || row.size != q.size()) return {row.mediaID, 0};
        const float* v = &values_[row.begin];
        double dot = 0;
        for (size_t i = 0; i < q.size(); ++i) dot += static_cast<double>(q[i]) * static_cast<double>(v[i]);
        return {row.mediaID, cosineOf(dot, querySquares, row.squares)};
    }

    const std::weak_ptr<db::Database> owner_;
    mutable std::shared_mutex mu_;
    std::vector<StoredRow> rows_;  // ascending row id
    std::vector<float> values_;
    Fingerprint seen_;
    bool current_ = false;  // false: reload everything at the next search
    uint64_t generation_ = 0;
};

std::mutex registryMu;

// The index of each open database; those of closed databases are let go.
std::unordered_map<const db::Database*, std::shared_ptr<EmbeddingIndex>>& registry() {
    static std::unordered_map<const db::Database*, std::shared_ptr<EmbeddingIndex>> indexes;
    return indexes;
}

std::shared_ptr<EmbeddingIndex> indexOf(db::Database& database, bool create) {
    std::lock_guard lock(registryMu);
    auto& indexes = registry();
    std::erase_if(indexes, [](const auto& entry) { return entry.second->orphaned(); });
    auto it = indexes.find(&database);
    if (it != indexes.end() && it->second->ownedBy(database)) return it->second;
    if (!create) return nullptr;
    auto owner = database.weak_from_this();
    if (owner.expired()) return nullptr;
    auto index = std::make_shared<EmbeddingIndex>(std::move(owner));
    indexes[&database] = index;
    return index;
}

}  // namespace

Result<EmbeddingRanking> RankStoredEmbeddings(db::Database& database, EmbeddingEncryptor* sealer,
                                              const Embedding& query, size_t limit) {
    if (auto index = indexOf(database, true)) return index->rank(database, sealer, query, limit);
    EmbeddingIndex once{std::weak_ptr<db::Database>()};  // a database not held by a shared pointer
    return once.rank(database, sealer, query, limit);
}

void ForgetStoredEmbeddings(db::Database& database) {
    if (auto index = indexOf(database, false)) index->forget();
}

size_t StoredEmbeddingMemory(db::Database& database) {
    auto index = indexOf(database, false);
    return index ? index->memoryBytes() : 0;
}

}  // namespace mavlet::ai
