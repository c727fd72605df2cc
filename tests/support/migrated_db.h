// A test's own migrated database in a temporary folder, and a shortcut for
// the rows it sets up.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "config/config.h"
#include "db/db.h"
#include "db/writer.h"
#include "support/testsupport.h"

namespace mavlet::test {

class MigratedDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::OpenTuned(dir.path(), config::DBTuning{});
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        database = *opened;
        ASSERT_TRUE(db::Migrate(*database).ok());
    }
    void TearDown() override {
        if (database) database->Close();
    }
    // Runs one statement; the id of the row it inserted.
    int64_t insert(const std::string& sql) {
        auto r = database->Writer().Exec(sql);
        EXPECT_TRUE(r.ok()) << sql << ": " << (r ? "" : r.error().message);
        return r ? r->lastInsertId : 0;
    }

    TempDir dir;
    db::DB database;
};

}  // namespace mavlet::test
