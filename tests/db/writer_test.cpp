// The one batching writer and the grouped transactions under it, on a real
// migrated database: commit or rollback per caller, one transaction at a
// time, and each caller of a shared batch told its own outcome.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/transaction.h"
#include "db/writer.h"
#include "support/testsupport.h"

namespace mavlet::db {
namespace {

class DBWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = OpenTuned(dir.path(), config::DBTuning{});
        ASSERT_TRUE(opened.ok());
        database = *opened;
        ASSERT_TRUE(Migrate(*database).ok());
        writer = &database->Writer();
    }

    std::optional<std::string> setting(const std::string& key) {
        auto v = database->QueryText("SELECT value FROM settings WHERE key = ?", key);
        return v.ok() ? *v : std::nullopt;
    }
    void putSetting(const std::string& key, const std::string& value) {
        ASSERT_TRUE(
            database->Writer().Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", key, value).ok());
    }
    void exec(const std::string& sql) { ASSERT_TRUE(database->Writer().Exec(sql).ok()) << sql; }

    mavlet::test::TempDir dir;
    DB database;
    DBWriter* writer = nullptr;  // the database's own
};

// A write asked for from inside a write would wait for itself: it fails at
// once, and the outer write goes on and commits its own change.
TEST_F(DBWriterTest, AWriteFromInsideAWriteFailsInsteadOfWaitingForItself) {
    Status nested;
    Status outer = writer->WriteTx([&](db::Connection& c) -> Status {
        auto r = c.Exec("INSERT INTO settings (key, value) VALUES ('outer', '1')");
        if (!r) return r.error();
        nested = writer->WriteTx([](db::Connection& inner) -> Status {
            auto w = inner.Exec("INSERT INTO settings (key, value) VALUES ('inner', '1')");
            return w ? OkStatus() : Status(w.error());
        });
        return OkStatus();
    });
    ASSERT_TRUE(outer.ok()) << outer.error().message;
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(nested.error().message, "write begun inside a write of the same database");
    EXPECT_EQ(setting("outer"), "1");
    EXPECT_FALSE(setting("inner").has_value());
    // The thread is free again once the write is over.
    putSetting("later", "1");
    EXPECT_EQ(setting("later"), "1");
}

// Single statements from many threads share batches; each caller still gets
// its own statement's row id and count of changed rows.
TEST_F(DBWriterTest, ExecReportsItsOwnStatementInASharedBatch) {
    constexpr int kThreads = 8, kEach = 40;
    std::vector<std::string> mismatches(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
                auto r = writer->Exec("INSERT INTO settings (key, value) VALUES (?, 'v')", key);
                if (!r) {
                    mismatches[t] += key + ": " + r.error().message + "\n";
                    continue;
                }
                auto rowid = database->QueryInt("SELECT rowid FROM settings WHERE key = ?", key);
                if (r->changes != 1 || !rowid.ok() || *rowid != r->lastInsertId) mismatches[t] += key + "\n";
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(mismatches[t].empty()) << mismatches[t];
    auto updated = writer->Exec("UPDATE settings SET value = 'w' WHERE key LIKE 'k3\\_%' ESCAPE '\\'");
    ASSERT_TRUE(updated.ok()) << updated.error().message;
    EXPECT_EQ(updated->changes, kEach);
}

TEST_F(DBWriterTest, WriteTxCommitsOrRollsBackAndReports) {
    Status ok = writer->WriteTx([](db::Connection& c) -> Status {
        auto r = c.Exec("INSERT INTO settings (key, value) VALUES ('tx_a', '1')");
        return r ? OkStatus() : Status(r.error());
    });
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(setting("tx_a"), "1");

    Status failed = writer->WriteTx([](db::Connection& c) -> Status {
        (void)c.Exec("INSERT INTO settings (key, value) VALUES ('tx_b', '1')");
        return Error("own failure");
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "own failure");
    EXPECT_FALSE(setting("tx_b").has_value());

    Status sqlFailed = writer->WriteTx([](db::Connection& c) -> Status {
        (void)c.Exec("INSERT INTO settings (key, value) VALUES ('tx_c', '1')");
        auto r = c.Exec("INSERT INTO no_such_table VALUES (1)");
        return r ? OkStatus() : Status(r.error());
    });
    EXPECT_FALSE(sqlFailed.ok());
    EXPECT_FALSE(setting("tx_c").has_value());
    // No transaction was left open: a plain write still works.
    putSetting("after", "x");
    EXPECT_EQ(setting("after"), "x");
}

TEST_F(DBWriterTest, WriteTxRunsOneAtATime) {
    std::atomic<int> inside{0}, maxInside{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                Status st = writer->WriteTx([&](db::Connection& c) -> Status {
                    int now = ++inside;
                    maxInside = std::max(maxInside.load(), now);
                    auto r = c.Exec("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
                                    "w" + std::to_string(t), std::to_string(i));
                    // Held open a real moment, so that a second writer let in would overlap.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    --inside;
                    return r ? OkStatus() : Status(r.error());
                });
                EXPECT_TRUE(st.ok());
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(maxInside.load(), 1);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(setting("w" + std::to_string(t)), "4");
}

// Callers queued behind each other get their own transaction's outcome back,
// whoever ran it: every other one fails and leaves nothing behind.
TEST_F(DBWriterTest, QueuedWriteTxCallersGetTheirOwnOutcome) {
    constexpr int kThreads = 8, kEach = 25;
    std::atomic<int> wrongOutcome{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string key = "q" + std::to_string(t) + "_" + std::to_string(i);
                const bool fail = (t + i) % 2 == 1;
                const bool throws = fail && t % 2 == 0;
                Status st = writer->WriteTx([&](db::Connection& c) -> Status {
                    auto r = c.Exec("INSERT INTO settings (key, value) VALUES (?, 'v')", key);
                    if (!r) return r.error();
                    if (throws) throw std::runtime_error("refused " + key);
                    return fail ? Status(Error("refused " + key)) : OkStatus();
                });
                const std::string expected = (throws ? "transaction aborted: refused " : "refused ") + key;
                const bool right = fail ? !st.ok() && st.error().message == expected : st.ok();
                if (!right) ++wrongOutcome;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrongOutcome.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            const std::string key = "q" + std::to_string(t) + "_" + std::to_string(i);
            EXPECT_EQ(setting(key).has_value(), (t + i) % 2 == 0) << key;
        }
    }
}

// The callers of one batch share a transaction: each failing one (an error,
// an exception, a deferred foreign key left broken) has only its own rows
// undone and gets its own error; the others' rows are committed.
TEST_F(DBWriterTest, GroupedCallersUndoOnlyTheirOwnChanges) {
    exec("CREATE TABLE grp_parent (id INTEGER PRIMARY KEY)");
    exec("CREATE TABLE grp_child (parent_id INTEGER REFERENCES grp_parent(id) DEFERRABLE INITIALLY DEFERRED)");
    auto insertThen = [](const std::string& key, std::function<Status(db::Connection&)> then) -> db::TxFn {
        return [key, then](db::Connection& c) -> Status {
            auto r = c.Exec("INSERT INTO settings (key, value) VALUES (?, 'v')", key);
            if (!r) return r.error();
            return then(c);
        };
    };
    auto ok = [](db::Connection&) { return OkStatus(); };
    struct Caller {
        std::string key;
        db::TxFn fn;
        bool kept;
        std::string error;  // empty when it succeeds
    };
    const std::vector<Caller> callers = {
        {"g_ok1", insertThen("g_ok1", ok), true, ""},
        {"g_err", insertThen("g_err", [](db::Connection&) { return Status(Error("own failure")); }), false,
         "own failure"},
        {"g_ok2", insertThen("g_ok2", ok), true, ""},
        {"g_throw", insertThen("g_throw", [](db::Connection&) -> Status { throw std::runtime_error("boom"); }), false,
         "transaction aborted: boom"},
        {"g_fk",
         insertThen("g_fk",
                    [](db::Connection& c) -> Status {
                        auto r = c.Exec("INSERT INTO grp_child (parent_id) VALUES (42)");
                        return r ? OkStatus() : Status(r.error());
                    }),
         false, "FOREIGN KEY constraint failed"},
        {"g_ok3", insertThen("g_ok3", ok), true, ""},
    };
    std::vector<const db::TxFn*> fns;
    for (const auto& c : callers) fns.push_back(&c.fn);
    auto lease = database->Acquire();
    ASSERT_TRUE(lease.ok());
    const std::vector<Status> results = db::RunGrouped(**lease, fns);
    ASSERT_EQ(results.size(), callers.size());
    for (size_t i = 0; i < callers.size(); ++i) {
        const auto& c = callers[i];
        EXPECT_EQ(results[i].ok(), c.error.empty()) << c.key;
        if (!results[i].ok()) {
            EXPECT_EQ(results[i].error().message, c.error) << c.key;
        }
        EXPECT_EQ(setting(c.key).has_value(), c.kept) << c.key;
    }
    EXPECT_EQ(database->QueryInt("SELECT COUNT(*) FROM grp_child")->value_or(-1), 0);
}

// A caller that ends the shared transaction takes the earlier callers' rows
// with it: they are told so, and the callers after it run in a new one.
TEST_F(DBWriterTest, GroupedCallersLostWithTheTransactionFail) {
    auto insert = [](const std::string& key, bool endTransaction) -> db::TxFn {
        return [key, endTransaction](db::Connection& c) -> Status {
            auto r = c.Exec("INSERT INTO settings (key, value) VALUES (?, 'v')", key);
            if (!r) return r.error();
            return endTransaction ? c.ExecScript("ROLLBACK") : OkStatus();
        };
    };
    const db::TxFn before = insert("l_before", false), ender = insert("l_ender", true),
                   after = insert("l_after", false);
    auto lease = database->Acquire();
    ASSERT_TRUE(lease.ok());
    const std::vector<Status> results = db::RunGrouped(**lease, {&before, &ender, &after});
    EXPECT_FALSE(results[0].ok());
    EXPECT_FALSE(results[1].ok());
    EXPECT_TRUE(results[2].ok());
    EXPECT_FALSE(setting("l_before").has_value());
    EXPECT_FALSE(setting("l_ender").has_value());
    EXPECT_EQ(setting("l_after"), "v");
}

}  // namespace
}  // namespace mavlet::db
