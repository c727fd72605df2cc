#include "db/id_set.h"

#include <sqlite3.h>

namespace mavlet::db {
namespace {

// Ids from 0 up to here go into the bitmap (32 MiB at most).
constexpr int64_t kDenseIdLimit = int64_t{1} << 28;
constexpr const char* kFunction = "in_id_set";

// The function's own hold on the set: released by SQLite when the function
// is removed or replaced, so it never outlives what it reads.
struct Held {
    std::shared_ptr<const IdSet> set;
};

void inIdSetSQL(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const auto* held = static_cast<const Held*>(sqlite3_user_data(ctx));
    const bool in = sqlite3_value_type(argv[0]) == SQLITE_INTEGER && held->set->contains(sqlite3_value_int64(argv[0]));
    sqlite3_result_int(ctx, in ? 1 : 0);
}

void release(void* held) { delete static_cast<Held*>(held); }

}  // namespace

void IdSet::insert(int64_t id) {
    if (id >= 0 && id < kDenseIdLimit) {
        const auto word = static_cast<size_t>(id) >> 6;
        if (word >= bits_.size()) bits_.resize(std::max(word + 1, bits_.size() * 2));
        const uint64_t bit = uint64_t{1} << (id & 63);
        if (!(bits_[word] & bit)) ++size_;
        bits_[word] |= bit;
        return;
    }
    auto at = std::lower_bound(sparse_.begin(), sparse_.end(), id);
    if (at != sparse_.end() && *at == id) return;
    sparse_.insert(at, id);
    ++size_;
}

Result<IdSetScope> IdSetScope::Install(Connection& conn, std::shared_ptr<const IdSet> set) {
    const int rc = sqlite3_create_function_v2(conn.raw(), kFunction, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                              new Held{std::move(set)}, inIdSetSQL, nullptr, nullptr, release);
    if (rc != SQLITE_OK) return Error(std::string("in_id_set: ") + sqlite3_errstr(rc), rc);
    return IdSetScope(&conn);
}

IdSetScope::~IdSetScope() {
    if (conn_)
        sqlite3_create_function_v2(conn_->raw(), kFunction, 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
}

}  // namespace mavlet::db
