// The one SQLite database of the system: a pool of tuned connections shared by
// every component, with small helpers for parameterised statements.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mavlet::db {

struct Blob {
    std::string bytes;
};
struct Null {};

class Statement;

// One row of a running query; valid until the statement steps again.
class Row {
public:
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
    int columns() const;
    bool isNull(int col) const;
    // The storage class of the value: SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int type(int col) const;
    int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;  // NULL reads as ""
    // The text without a copy; valid until the statement steps again.
    std::string_view textView(int col) const;
    std::optional<std::string> optText(int col) const;
    std::optional<int64_t> optInt64(int col) const;
    std::optional<double> optReal(int col) const;
    std::string blob(int col) const;
    std::string name(int col) const;

private:
    sqlite3_stmt* stmt_;
};

class Statement {
public:
    Statement() = default;
    Statement(sqlite3_stmt* stmt, sqlite3* conn) : stmt_(stmt), conn_(conn) {}
    ~Statement();
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int idx, Null);
    void bind(int idx, std::nullptr_t) { bind(idx, Null{}); }
    void bind(int idx, int64_t v);
    void bind(int idx, int v) { bind(idx, static_cast<int64_t>(v)); }
    void bind(int idx, unsigned v) { bind(idx, static_cast<int64_t>(v)); }
    void bind(int idx, long long v) { bind(idx, static_cast<int64_t>(v)); }
    void bind(int idx, size_t v) { bind(idx, static_cast<int64_t>(v)); }
    void bind(int idx, bool v) { bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
    void bind(int idx, double v);
    void bind(int idx, std::string_view v);
    void bind(int idx, const std::string& v) { bind(idx, std::string_view(v)); }
    void bind(int idx, const char* v) { bind(idx, std::string_view(v)); }
    void bind(int idx, const Blob& v);
    template <typename T>
    void bind(int idx, const std::optional<T>& v) {
        if (v)
            bind(idx, *v);
        else
            bind(idx, Null{});
    }

    template <typename... A>
    void bindAll(A&&... args) {
        int idx = 1;
        (bind(idx++, std::forward<A>(args)), ...);
    }

    // Steps once: true with a row ready, false when done, error on failure.
    Result<bool> step();
    Row row() const { return Row(stmt_); }
    Status reset();

private:
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* conn_ = nullptr;
};

struct ExecResult {
    int64_t changes = 0;
    int64_t lastInsertId = 0;
};

class Connection {
public:
    explicit Connection(sqlite3* handle) : handle_(handle) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* raw() const { return handle_; }

    // Runs one or more statements without parameters.
    Status ExecScript(const std::string& sql);
    Result<Statement> Prepare(std::string_view sql);

    template <typename... A>
    Result<ExecResult> Exec(std::string_view sql, A&&... args) {
        auto st = Prepare(sql);
        if (!st) return st.error();
        st->bindAll(std::forward<A>(args)...);
        auto r = st->step();
        if (!r) return r.error();
        return ExecResult{changes(), lastInsertId()};
    }

    // Calls onRow for every row; onRow may return false to stop early.
    template <typename F, typename... A>
    Status Query(std::string_view sql, F&& onRow, A&&... args) {
        auto st = Prepare(sql);
        if (!st) return st.error();
        st->bindAll(std::forward<A>(args)...);
        while (true) {
            auto r = st->step();
            if (!r) return r.error();
            if (!*r) return OkStatus();
            if constexpr (std::is_same_v<decltype(onRow(st->row())), bool>) {
                if (!onRow(st->row())) return OkStatus();
            } else {
                onRow(st->row());
            }
        }
    }

    // The first column of the first row; nullopt when there is no row.
    template <typename... A>
    Result<std::optional<int64_t>> QueryInt(std::string_view sql, A&&... args) {
        std::optional<int64_t> out;
        Status s = Query(
            sql,
            [&](const Row& r) {
                out = r.optInt64(0);
                return false;
            },
            std::forward<A>(args)...);
        if (!s) return s.error();
        return out;
    }
    template <typename... A>
    Result<std::optional<std::string>> QueryText(std::string_view sql, A&&... args) {
        std::optional<std::string> out;
        Status s = Query(
            sql,
            [&](const Row& r) {
                out = r.optText(0);
                return false;
            },
            std::forward<A>(args)...);
        if (!s) return s.error();
        return out;
    }

    int64_t changes() const;
    int64_t lastInsertId() const;
    std::string errorMessage() const;

private:
    sqlite3* handle_;
};

struct PoolOptions {
    int maxOpen = 8;
    int maxIdle = 4;
    // Statements run on every new connection before its first use.
    std::vector<std::string> connectionPragmas;
};

class Database;
class DBWriter;

// A connection borrowed from the pool; returned when the lease ends.
class Lease {
public:
    Lease(std::shared_ptr<Database> db, std::unique_ptr<Connection> conn)
        : db_(std::move(db)), conn_(std::move(conn)) {}
    ~Lease();
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }

private:
    std::shared_ptr<Database> db_;
    std::unique_ptr<Connection> conn_;
};

class Database : public std::enable_shared_from_this<Database> {
public:
    static Result<std::shared_ptr<Database>> Open(const std::string& path, PoolOptions opts);
    ~Database();

    const std::string& path() const { return path_; }

    // Borrows a connection, waiting while all maxOpen are in use. Do not hold
    // one lease while asking for another on the same thread.
    Result<Lease> Acquire();

    template <typename F, typename... A>
    Status Query(std::string_view sql, F&& onRow, A&&... args) {
        auto c = Acquire();
        if (!c) return c.error();
        return (*c)->Query(sql, std::forward<F>(onRow), std::forward<A>(args)...);
    }
    template <typename... A>
    Result<std::optional<int64_t>> QueryInt(std::string_view sql, A&&... args) {
        auto c = Acquire();
        if (!c) return c.error();
        return (*c)->QueryInt(sql, std::forward<A>(args)...);
    }
    template <typename... A>
    Result<std::optional<std::string>> QueryText(std::string_view sql, A&&... args) {
        auto c = Acquire();
        if (!c) return c.error();
        return (*c)->QueryText(sql, std::forward<A>(args)...);
    }
    Status ExecScript(const std::string& sql);

    // The one write path of this database (db/writer.h): every write goes
    // through it, so single writes share one COMMIT per batch and no writer
    // waits on another's lock. A consistent read of several statements takes
    // a lease and a plain BEGIN.
    DBWriter& Writer() { return *writer_; }

    // Closes every idle connection and refuses new leases.
    void Close();
    bool closed() const;

    // Number of connections currently open (tests).
    int openCount() const;
    // After Close: waits until the connections still lent out came back and
    // every connection is closed. False when some stayed open past `limit`.
    bool WaitAllClosed(std::chrono::milliseconds limit);

private:
    friend class Lease;
    Database(std::string path, PoolOptions opts);
    Result<std::unique_ptr<Connection>> openConnection();
    void release(std::unique_ptr<Connection> conn);

    std::string path_;
    PoolOptions opts_;
    std::unique_ptr<DBWriter> writer_;
    mutable std::mutex mu_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<Connection>> idle_;
    int open_ = 0;
    bool closed_ = false;
};

using DB = std::shared_ptr<Database>;

// Whether SQLite refused a statement as beyond its limits (a LIKE pattern
// too long, an expression tree too deep, too many variables, a text too
// big): the request asked too much, the database is fine.
bool IsQueryTooComplex(const Error& err);

// A list of ids as the JSON array that json_each reads, so a set of any
// size binds as one parameter.
std::string IDArray(const std::vector<int64_t>& ids);

// Opens the database in the data directory with the tuning PRAGMAs (after the
// legacy renames) and starts the hourly optimisation.
// Copies the database as of one moment into a new file at `target`
// (VACUUM INTO): a read of this database, so it takes a connection of its own
// and leaves the writer free.
Status VacuumInto(Database& database, const std::string& target);

Result<DB> OpenTuned(const std::string& dataDir, const config::DBTuning& tune);

struct MigrationFile {
    std::string name;
    std::string sql;
};

// The migration files embedded in the executable, sorted by name.
std::vector<MigrationFile> EmbeddedMigrations();

// Applies every migration newer than the newest recorded one, each in its own
// transaction; nothing after a failing file is applied.
Status Migrate(Database& db);
Status Migrate(Database& db, const std::vector<MigrationFile>& files);

// The current schema version (0 for none).
Result<int64_t> SchemaVersion(Database& db);

}  // namespace mavlet::db
