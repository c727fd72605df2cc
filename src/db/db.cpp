#include "db/db.h"

#include <sqlite3.h>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <stop_token>
#include <sys/stat.h>
#include <thread>

#include "applog/applog.h"
#include "db/legacy_names.h"
#include "db/writer.h"
#include "db/transaction.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/text_fold.h"

namespace mavlet::db {

// ---- Row ----------------------------------------------------------------

int Row::columns() const { return sqlite3_column_count(stmt_); }
bool Row::isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Row::type(int col) const { return sqlite3_column_type(stmt_, col); }
int64_t Row::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Row::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string_view Row::textView(int col) const {
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    if (!t) return {};
    return {reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

std::string Row::text(int col) const {
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    if (!t) return std::string();
    return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Row::optText(int col) const {
    if (isNull(col)) return std::nullopt;
    return text(col);
}
std::optional<int64_t> Row::optInt64(int col) const {
    if (isNull(col)) return std::nullopt;
    return int64(col);
}
std::optional<double> Row::optReal(int col) const {
    if (isNull(col)) return std::nullopt;
    return real(col);
}

std::string Row::blob(int col) const {
    const void* b = sqlite3_column_blob(stmt_, col);
    if (!b) return std::string();
    return std::string(static_cast<const char*>(b), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Row::name(int col) const {
    const char* n = sqlite3_column_name(stmt_, col);
    return n ? n : "";
}

// ---- Statement ----------------------------------------------------------

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& o) noexcept : stmt_(o.stmt_), conn_(o.conn_) { o.stmt_ = nullptr; }

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = o.stmt_;
        conn_ = o.conn_;
        o.stmt_ = nullptr;
    }
    return *this;
}

void Statement::bind(int idx, Null) { sqlite3_bind_null(stmt_, idx); }
void Statement::bind(int idx, int64_t v) { sqlite3_bind_int64(stmt_, idx, v); }
void Statement::bind(int idx, double v) { sqlite3_bind_double(stmt_, idx, v); }
void Statement::bind(int idx, std::string_view v) {
    sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Statement::bind(int idx, const Blob& v) {
    sqlite3_bind_blob64(stmt_, idx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Error(sqlite3_errmsg(conn_), rc);
}

Status Statement::reset() {
    int rc = sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (rc != SQLITE_OK) return Error(sqlite3_errmsg(conn_), rc);
    return OkStatus();
}

// ---- Connection ---------------------------------------------------------

Connection::~Connection() { sqlite3_close_v2(handle_); }

Status Connection::ExecScript(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return Error(msg, rc);
    }
    return OkStatus();
}

Result<Statement> Connection::Prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return Error(sqlite3_errmsg(handle_), rc);
    if (!stmt) return Error("empty statement", SQLITE_MISUSE);
    return Statement(stmt, handle_);
}

namespace {

Status runGuarded(Connection& conn, const TxFn& fn) {
    try {
        return fn(conn);
    } catch (const std::exception& e) {
        return Error(std::string("transaction aborted: ") + e.what());
    }
}

bool inTransaction(Connection& conn) { return !sqlite3_get_autocommit(conn.raw()); }

// A deferred foreign key still broken would fail the COMMIT of everyone in
// the transaction; it is the fault of the fn that just ran.
Status deferredKeysResolved(Connection& conn) {
    int pending = 0, highest = 0;
    sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_DEFERRED_FKS, &pending, &highest, 0);
    if (pending > 0) return Error("FOREIGN KEY constraint failed", SQLITE_CONSTRAINT_FOREIGNKEY);
    return OkStatus();
}

// Runs fn in its own savepoint of the open transaction and returns its
// outcome. Sets `broken` when the transaction cannot go on (it ended, or the
// savepoint could not be undone).
Status runInSavepoint(Connection& conn, const TxFn& fn, Status& broken) {
    if (Status st = conn.ExecScript("SAVEPOINT grouped_caller"); !st) {
        broken = st;
        return st;
    }
    Status result = runGuarded(conn, fn);
    if (result) result = deferredKeysResolved(conn);
    if (!inTransaction(conn)) {  // a failure that SQLite answers by rolling back everything
        broken = result ? Status(Error("write transaction rolled back")) : result;
        return broken;
    }
    if (result) {
        result = conn.ExecScript("RELEASE grouped_caller");
        if (result) return result;
    }
    if (Status undone = conn.ExecScript("ROLLBACK TO grouped_caller"); !undone) {
        broken = undone;
        return result;
    }
    // The savepoint holds nothing after the rollback to it; one that stays
    // open ends with the transaction.
    (void)conn.ExecScript("RELEASE grouped_caller");
    return result;
}

// Ends the open transaction: COMMIT, or ROLLBACK when `broken` says it cannot
// commit. Returns why the changes in it are lost, if they are.
Status finish(Connection& conn, const Status& broken) {
    Status ended = broken;
    if (ended) ended = conn.ExecScript("COMMIT");
    // Should the ROLLBACK fail too, the pool closes the connection (release).
    if (!ended && inTransaction(conn)) (void)conn.ExecScript("ROLLBACK");
    return ended;
}

}  // namespace

Status RunTransaction(Connection& conn, const TxFn& fn) {
    if (Status st = conn.ExecScript("BEGIN IMMEDIATE"); !st) return st;
    Status result = runGuarded(conn, fn);
    // The failure returned is what counts; a connection that stays inside the
    // transaction is closed by the pool (release).
    if (!result) {
        (void)conn.ExecScript("ROLLBACK");
        return result;
    }
    if (Status st = conn.ExecScript("COMMIT"); !st) {
        (void)conn.ExecScript("ROLLBACK");
        return st;
    }
    return OkStatus();
}

std::vector<Status> RunGrouped(Connection& conn, const std::vector<const TxFn*>& fns) {
    std::vector<Status> results(fns.size());
    size_t next = 0;
    while (next < fns.size()) {
        // A transaction that ended early leaves the rest to a new one.
        const size_t first = next;
        if (Status begun = conn.ExecScript("BEGIN IMMEDIATE"); !begun) {
            std::fill(results.begin() + first, results.end(), begun);
            break;
        }
        Status broken;
        while (next < fns.size() && broken) {
            results[next] = runInSavepoint(conn, *fns[next], broken);
            ++next;
        }
        Status ended = finish(conn, broken);
        for (size_t i = first; i < next && !ended; ++i) {
            if (results[i]) results[i] = ended;
        }
    }
    return results;
}

int64_t Connection::changes() const { return sqlite3_changes64(handle_); }
int64_t Connection::lastInsertId() const { return sqlite3_last_insert_rowid(handle_); }
std::string Connection::errorMessage() const { return sqlite3_errmsg(handle_); }

// ---- Pool ---------------------------------------------------------------

Lease::~Lease() {
    if (conn_ && db_) db_->release(std::move(conn_));
}

Result<std::shared_ptr<Database>> Database::Open(const std::string& path, PoolOptions opts) {
    if (opts.maxOpen < 1) opts.maxOpen = 1;
    if (opts.maxIdle < 0) opts.maxIdle = 0;
    auto db = std::shared_ptr<Database>(new Database(path, std::move(opts)));
    // Open one connection now so a bad path fails here, not at first use.
    auto first = db->openConnection();
    if (!first) return first.error();
    {
        std::lock_guard lock(db->mu_);
        db->open_ = 1;
        db->idle_.push_back(std::move(*first));
    }
    return db;
}

Database::Database(std::string path, PoolOptions opts)
    : path_(std::move(path)), opts_(std::move(opts)), writer_(std::make_unique<DBWriter>(*this)) {}

Database::~Database() { Close(); }

namespace {

// SQL lower_unicode(text): LOWER() knows only ASCII letters, so searches
// that fold the letter case on both sides use this instead.
void lowerUnicodeSQL(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int size = sqlite3_value_bytes(argv[0]);
    const std::string lowered = platform::lowerUnicode(std::string_view(text ? text : "", text ? size : 0));
    sqlite3_result_text(ctx, lowered.data(), static_cast<int>(lowered.size()), SQLITE_TRANSIENT);
}

// SQLite counts every allocation under one process-wide mutex unless told
// not to; nothing here reads those counts, and every connection's work paid
// for the lock. Set before main, as it must come before SQLite's first use.
[[maybe_unused]] const bool kAllocationCountsOff = [] {
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
}();

}  // namespace

Result<std::unique_ptr<Connection>> Database::openConnection() {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
        sqlite3_close_v2(handle);
        return Error("unable to open database file " + path_ + ": " + msg, rc);
    }
    sqlite3_extended_result_codes(handle, 1);
    auto conn = std::make_unique<Connection>(handle);
    rc = sqlite3_create_function_v2(handle, "lower_unicode", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, lowerUnicodeSQL, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Error(std::string("lower_unicode: ") + sqlite3_errstr(rc), rc);
    for (const auto& pragma : opts_.connectionPragmas) {
        if (Status st = conn->ExecScript(pragma); !st) return st.error().wrap(pragma);
    }
    return conn;
}

Result<Lease> Database::Acquire() {
    std::unique_lock lock(mu_);
    while (true) {
        if (closed_) return Error("sql: database is closed");
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return Lease(shared_from_this(), std::move(conn));
        }
        if (open_ < opts_.maxOpen) {
            ++open_;
            lock.unlock();
            auto conn = openConnection();
            if (!conn) {
                lock.lock();
                --open_;
                available_.notify_one();
                return conn.error();
            }
            return Lease(shared_from_this(), std::move(*conn));
        }
        available_.wait(lock);
    }
}

void Database::release(std::unique_ptr<Connection> conn) {
    std::unique_lock lock(mu_);
    // A connection left inside a transaction by a failed caller must not leak
    // it: rolled back, or closed when even that fails.
    if (!sqlite3_get_autocommit(conn->raw())) (void)conn->ExecScript("ROLLBACK");
    const bool usable = sqlite3_get_autocommit(conn->raw()) != 0;
    if (closed_ || !usable || static_cast<int>(idle_.size()) >= opts_.maxIdle) {
        // Counted as open until really closed: a waiter for the last close
        // must not look at the file while SQLite still checkpoints it.
        lock.unlock();
        conn.reset();
        lock.lock();
        --open_;
        available_.notify_all();
        return;
    }
    idle_.push_back(std::move(conn));
    available_.notify_one();
}

Status Database::ExecScript(const std::string& sql) {
    auto c = Acquire();
    if (!c) return c.error();
    return (*c)->ExecScript(sql);
}

Status VacuumInto(Database& database, const std::string& target) {
    auto c = database.Acquire();
    if (!c) return c.error();
    auto copied = (*c)->Exec("VACUUM INTO ?", target);
    return copied ? OkStatus() : Status(copied.error());
}

namespace {
void stopUpkeep(const Database* db);
}  // namespace

// The upkeep thread ends and is joined first: it uses the connections.
void Database::Close() {
    stopUpkeep(this);
    std::vector<std::unique_ptr<Connection>> toClose;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        toClose.swap(idle_);
    }
    const int closing = static_cast<int>(toClose.size());
    toClose.clear();
    {
        std::lock_guard lock(mu_);
        open_ -= closing;
    }
    available_.notify_all();
}

bool Database::WaitAllClosed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return available_.wait_for(lock, limit, [this] { return open_ == 0; });
}

bool Database::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

int Database::openCount() const {
    std::lock_guard lock(mu_);
    return open_;
}

// ---- Tuned opening ------------------------------------------------------

namespace {

// Moves an older database name to the newer one when only the older exists.
void renameLegacy(const std::string& dataDir, const char* oldName, const char* newName) {
    const std::string from = dataDir + "/" + oldName;
    const std::string to = dataDir + "/" + newName;
    if (!platform::PathExists(from) || platform::PathExists(to)) return;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        Status st = platform::RenameNoReplace(from + suffix, to + suffix);
        if (!st && platform::PathExists(from + suffix)) {
            // Worth a line: the database opens under the new name without it.
            LOGF("WARNING: database %s not renamed to %s: %s", oldName, newName, st.error().message.c_str());
            return;
        }
    }
    LOGF("Database renamed from %s to %s", oldName, newName);
}

constexpr auto kCheckpointPause = std::chrono::milliseconds(200);
constexpr auto kOptimizePause = std::chrono::hours(1);

// True when the stop came during the pause.
bool pauseStopped(const std::stop_token& stop, std::chrono::milliseconds pause) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)cv.wait_for(lock, stop, pause, [] { return false; });  // only the stop wakes it early
    return stop.stop_requested();
}

// Copies the WAL's new pages into the database file a few times a second, so
// that the commit which finds the WAL full (see wal_autocheckpoint) has only
// the last moment's pages left to copy before the WAL starts over. A passive
// copy blocks no writer and no reader. Holds the database weakly and only its
// own copy of the stop token, so the last holder may let go on this thread.
void upkeepLoop(const std::weak_ptr<Database>& weak, const std::stop_token& stop) {
    auto nextOptimize = std::chrono::steady_clock::now() + kOptimizePause;
    while (!pauseStopped(stop, kCheckpointPause)) {
        auto db = weak.lock();
        if (!db || db->closed()) return;
        (void)db->ExecScript("PRAGMA wal_checkpoint(PASSIVE)");  // upkeep only; the next round tries again
        if (std::chrono::steady_clock::now() < nextOptimize) continue;
        (void)db->ExecScript("PRAGMA optimize");  // upkeep only; the next hour tries again
        nextOptimize = std::chrono::steady_clock::now() + kOptimizePause;
    }
}

// The upkeep thread of each database opened tuned; Close ends and joins it.
struct Upkeep {
    std::stop_source stop;
    std::thread thread;
};

std::mutex& upkeepMu() {
    static auto* mu = new std::mutex();
    return *mu;
}

std::map<const Database*, Upkeep>& upkeeps() {
    static auto* running = new std::map<const Database*, Upkeep>();
    return *running;
}

void startUpkeep(const std::shared_ptr<Database>& db) {
    std::lock_guard lock(upkeepMu());
    Upkeep& upkeep = upkeeps()[db.get()];
    upkeep.thread =
        std::thread([weak = std::weak_ptr<Database>(db), stop = upkeep.stop.get_token()] { upkeepLoop(weak, stop); });
}

void stopUpkeep(const Database* db) {
    Upkeep upkeep;
    {
        std::lock_guard lock(upkeepMu());
        auto it = upkeeps().find(db);
        if (it == upkeeps().end()) return;
        upkeep = std::move(it->second);
        upkeeps().erase(it);
    }
    upkeep.stop.request_stop();
    if (!upkeep.thread.joinable()) return;
    if (upkeep.thread.get_id() == std::this_thread::get_id()) {
        // The last holder let go on the upkeep thread itself: it returns at
        // once and touches nothing of the database any more.
        upkeep.thread.detach();
    } else {
        upkeep.thread.join();
    }
}

}  // namespace

std::string IDArray(const std::vector<int64_t>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

bool IsQueryTooComplex(const Error& err) {
    if ((err.code & 0xFF) == SQLITE_TOOBIG) return true;
    if ((err.code & 0xFF) != SQLITE_ERROR) return false;
    for (const char* refusal :
         {"pattern too complex", "Expression tree is too large", "too many SQL variables", "parser stack overflow",
          "too many arguments on function", "too many terms in compound SELECT"}) {
        if (err.message.find(refusal) != std::string::npos) return true;
    }
    return false;
}

void RenameLegacyFiles(const std::string& dataDir) {
    renameLegacy(dataDir, "zolvo.db", "velko.db");
    renameLegacy(dataDir, "velko.db", "mavlet.db");
}

Result<DB> OpenTuned(const std::string& dataDir, const config::DBTuning& tune) {
    RenameLegacyFiles(dataDir);

    const std::string path = dataDir + "/mavlet.db";
    PoolOptions opts;
    opts.maxOpen = static_cast<int>(tune.OpenConns());
    opts.maxIdle = static_cast<int>(tune.IdleConns());
    opts.connectionPragmas = {
        strprintf("PRAGMA busy_timeout=%lld", static_cast<long long>(tune.Busy())),
        "PRAGMA foreign_keys=ON",
        "PRAGMA synchronous=NORMAL",
        strprintf("PRAGMA cache_size=-%lld", static_cast<long long>(tune.Cache() * 1000)),
        strprintf("PRAGMA mmap_size=%lld", static_cast<long long>(tune.Mmap() * 1048576)),
        "PRAGMA temp_store=MEMORY",
        // The commit that fills the WAL past this many pages copies it back
        // and waits for two fsyncs, and every queued writer waits with it:
        // a larger WAL makes that wait rarer, and hardly longer, since most
        // of its frames are the same few busy pages written again.
        "PRAGMA wal_autocheckpoint=10000",
    };
    auto db = Database::Open(path, opts);
    if (!db) return db.error();

    if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) {
        LOGF("WARNING: could not set DB file permissions: %s", errnoText(errno).c_str());
    }

    // page_size and auto_vacuum only take effect on a new database before
    // journal_mode=WAL is set, so they go first.
    for (const char* pragma : {"PRAGMA page_size=4096", "PRAGMA auto_vacuum=INCREMENTAL", "PRAGMA journal_mode=WAL"}) {
        if (Status st = (*db)->ExecScript(pragma); !st) return st.error().wrap(pragma);
    }
    startUpkeep(*db);
    return db;
}

}  // namespace mavlet::db
