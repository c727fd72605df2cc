#include "db/change_stamp.h"

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include <sqlite3.h>

namespace mavlet::db {
namespace {

struct Memo {
    sqlite3* handle = nullptr;
    std::map<std::string, std::optional<StampedValue>, std::less<>> values;
};

// The memos by connection handle. A memo is the user data of a function
// registered on its connection, so SQLite drops it (and its entry here)
// when the connection closes, before the handle can be reused.
struct Registry {
    std::mutex mu;
    std::unordered_map<sqlite3*, Memo*> memos;
};

Registry& registry() {
    static auto* r = new Registry;  // never destroyed: connections may close at exit
    return *r;
}

void dropMemo(void* p) {
    auto* memo = static_cast<Memo*>(p);
    {
        std::lock_guard lock(registry().mu);
        registry().memos.erase(memo->handle);
    }
    delete memo;
}

void answerNull(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }

Memo* memoOf(sqlite3* handle) {
    Registry& r = registry();
    {
        std::lock_guard lock(r.mu);
        if (auto it = r.memos.find(handle); it != r.memos.end()) return it->second;
    }
    auto* memo = new Memo{handle, {}};
    {
        std::lock_guard lock(r.mu);
        r.memos[handle] = memo;
    }
    // On failure SQLite calls dropMemo itself.
    if (sqlite3_create_function_v2(handle, "mavlet_connection_memo", 0, SQLITE_UTF8, memo, answerNull, nullptr, nullptr,
                                   dropMemo) != SQLITE_OK)
        return nullptr;
    return memo;
}

}  // namespace

bool InTransaction(Connection& conn) { return sqlite3_get_autocommit(conn.raw()) == 0; }

Result<ChangeStamp> ChangeStampOf(Connection& conn) {
    // data_version moves with the commits of every other connection; this
    // connection's own writes show in its change total instead.
    auto version = conn.QueryInt("PRAGMA data_version");
    if (!version) return version.error().wrap("data_version");
    return ChangeStamp{version->value_or(-1), sqlite3_total_changes64(conn.raw())};
}

Result<std::optional<int64_t>> FigureVersionOf(Connection& conn, std::string_view figure) {
    return conn.QueryInt("SELECT version FROM figure_versions WHERE name = ?", figure);
}

std::optional<StampedValue>* RememberedOn(Connection& conn, std::string_view key) {
    Memo* memo = memoOf(conn.raw());
    if (!memo) return nullptr;
    auto it = memo->values.find(key);
    if (it == memo->values.end()) it = memo->values.emplace(std::string(key), std::nullopt).first;
    return &it->second;
}

}  // namespace mavlet::db
