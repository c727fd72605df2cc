// A migrated database in a temporary folder with its writer, and helpers to
// add rows and read values back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "db/db.h"
#include "db/writer.h"
#include "support/testsupport.h"

namespace mavlet::curation::test {

class CurationTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A live row of `type` named `title` at `path` (default "v/<chiffre>.mp4"); returns its id.
    int64_t addMedia(const std::string& title, const std::string& type = "video", const std::string& path = "");
    int64_t addTag(const std::string& name, const std::optional<std::string>& color = std::nullopt);
    int64_t addPerson(const std::string& name);
    void exec(const std::string& sql);
    int64_t queryInt(const std::string& sql);
    std::string queryText(const std::string& sql);  // "NULL" for a NULL, "" for no row

    mavlet::test::TempDir dir;
    db::DB database;
    db::DBWriter* writer = nullptr;
};

}  // namespace mavlet::curation::test
