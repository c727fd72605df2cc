// A migrated database in a fresh folder, with row helpers for the audit tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "db/db.h"
#include "support/testsupport.h"

namespace mavlet::audit::test {

// A NULL hash or prev_hash is read as an empty string, so an empty hash marks a row not yet
// chained.
struct StoredRow {
    int64_t id;
    std::string action, hash, prevHash;
};

class AuditDBTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void TearDown() override {
        // TearDown also runs when SetUp failed, and then there may be no database to close.
        if (database) database->Close();
    }

    // Opens (and with `migrations` unset fully migrates) the database file.
    void open(std::optional<std::vector<db::MigrationFile>> migrations = std::nullopt) {
        auto opened = db::OpenTuned(dir.path(), config::DBTuning{});
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        database = *opened;
        // A shorter migration list leaves the schema at an earlier stage; a later reopen() on the
        // same folder applies the rest.
        Status st = migrations ? db::Migrate(*database, *migrations) : db::Migrate(*database);
        ASSERT_TRUE(st.ok()) << st.error().message;
    }
    void reopen() {
        database->Close();
        open();
    }

    void exec(const std::string& sql) {
        Status st = database->ExecScript(sql);
        ASSERT_TRUE(st.ok()) << st.error().message << "\n" << sql;
    }
    // A result without a value gives 0; a failed query fails the test and gives -1, which no count
    // can equal.
    int64_t queryInt(const std::string& sql) {
        auto v = database->QueryInt(sql);
        EXPECT_TRUE(v.ok()) << sql;
        return v.ok() ? v->value_or(0) : -1;
    }
    std::vector<StoredRow> rows() {
        std::vector<StoredRow> out;
        Status st =
            database->Query("SELECT id, action, COALESCE(hash, ''), COALESCE(prev_hash, '') FROM audit_log ORDER BY id",
                            [&](const db::Row& r) {
                                out.push_back({r.int64(0), r.text(1), r.text(2), r.text(3)});
                            });
        EXPECT_TRUE(st.ok());
        return out;
    }
    void append(const std::string& action, const std::string& details = "d") {
        Status st = Append(*database, action, "system", std::nullopt, details);
        ASSERT_TRUE(st.ok()) << st.error().message;
    }
    // Leaves the row's hash empty, unlike append(), so that Backfill has something to chain.
    void insertUnchained(const std::string& action, const std::string& details = "d") {
        Status st = InsertUnchained(*database, action, "media", std::nullopt, details);
        ASSERT_TRUE(st.ok()) << st.error().message;
    }
    ChainReport verify() {
        auto result = Verify(*database);
        EXPECT_TRUE(result.report.has_value());
        // The empty report only lets the caller carry on; the missing one has already failed the
        // test.
        return result.report.value_or(ChainReport{});
    }
    // Every chained row's prev_hash is the hash of the chained row before it,
    // and no hash occurs twice.
    void expectLinked() {
        std::string previous;
        std::set<std::string> seen;
        bool first = true;
        for (const auto& r : rows()) {
            // Unchained rows are stepped over without touching `previous`: with rows 1 and 3
            // chained and 2 pending, row 3 must point at row 1.
            if (r.hash.empty()) continue;
            // The first chained row has no predecessor here, so its prev_hash is not checked.
            if (!first) {
                EXPECT_EQ(r.prevHash, previous) << "row " << r.id;
            }
            EXPECT_TRUE(seen.insert(r.hash).second) << "row " << r.id << " repeats a hash";
            previous = r.hash;
            first = false;
        }
    }

    // Members are destroyed in reverse order, so the folder must stay declared before the database
    // that lives in it.
    mavlet::test::TempDir dir;
    db::DB database;
};

}  // namespace mavlet::audit::test
