// A migrated database in a temporary folder, with helpers to add media rows.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/db.h"
#include "support/testsupport.h"

namespace mavlet::library::test {

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A live video row named `title`; returns its id.
    int64_t addMedia(const std::string& title, const std::string& dateCreated = "2024-01-01T00:00:00Z");
    void exec(const std::string& sql);

    mavlet::test::TempDir dir;
    db::DB database;
};

}  // namespace mavlet::library::test
