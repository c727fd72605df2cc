/*
 * Opens and migrates a new database in the fixture's temporary folder before each test, closes it
 * afterwards, and gives tests two ways to change it: one media row at a time or a raw SQL script.
 */
#include "library/library_fixture.h"

#include "config/config.h"
#include "db/writer.h"

namespace mavlet::library::test {

void LibraryTest::SetUp() {
    auto opened = db::OpenTuned(dir.path(), config::DBTuning{});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    database = *opened;
    ASSERT_TRUE(db::Migrate(*database).ok());
}

void LibraryTest::TearDown() {
    // gtest runs TearDown even when SetUp failed, and then there may be no database.
    if (database) database->Close();
}

int64_t LibraryTest::addMedia(const std::string& title, const std::string& dateCreated) {
    static int serial = 0;
    // The serial runs on across the tests of one process: C100001, C100002 and so on.
    const std::string chiffre = "C" + std::to_string(100000 + ++serial);
    auto r = database->Writer().Exec(
        "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size, date_created) "
        "VALUES (?, ?, ?, 'video', ?, 1, ?)",
        chiffre, title + ".mp4", title, "v/" + chiffre + ".mp4", dateCreated);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r ? r->lastInsertId : 0;
}

void LibraryTest::exec(const std::string& sql) {
    Status st = database->ExecScript(sql);
    ASSERT_TRUE(st.ok()) << st.error().message;
}

}  // namespace mavlet::library::test
