/*
 * Opens and migrates the database before a test and closes it afterwards, with helpers that write
 * and read through the same handle. A helper that fails records it with GoogleTest; those
 * returning a number also hand back 0 or -1, so the test runs on.
 */
#include "curation/curation_fixture.h"

#include "config/config.h"
#include "db/writer.h"

namespace mavlet::curation::test {

void CurationTest::SetUp() {
    auto opened = db::OpenTuned(dir.path(), config::DBTuning{});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    database = *opened;
    ASSERT_TRUE(db::Migrate(*database).ok());
    writer = &database->Writer();
}

void CurationTest::TearDown() {
    writer = nullptr;
    // TearDown runs even after a fatal failure in SetUp, when database may never have been set.
    if (database) database->Close();
}

int64_t CurationTest::addMedia(const std::string& title, const std::string& type, const std::string& path) {
    // Shared by the tests of one process, so chiffres and default paths do not repeat; the first
    // is C100001.
    static int serial = 0;
    const std::string chiffre = "C" + std::to_string(100000 + ++serial);
    auto r = database->Writer().Exec(
        "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size, date_created) "
        "VALUES (?, ?, ?, ?, ?, 1, '2024-01-01T00:00:00Z')",
        chiffre, title + ".mp4", title, type, path.empty() ? "v/" + chiffre + ".mp4" : path);
    // EXPECT rather than ASSERT, which can only be used in functions returning void.
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r ? r->lastInsertId : 0;
}

int64_t CurationTest::addTag(const std::string& name, const std::optional<std::string>& color) {
    auto r = database->Writer().Exec("INSERT INTO tags (name, color) VALUES (?, ?)", name, color);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r ? r->lastInsertId : 0;
}

int64_t CurationTest::addPerson(const std::string& name) {
    auto r = database->Writer().Exec("INSERT INTO persons (name) VALUES (?)", name);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r ? r->lastInsertId : 0;
}

void CurationTest::exec(const std::string& sql) {
    Status st = database->ExecScript(sql);
    ASSERT_TRUE(st.ok()) << st.error().message;
}

int64_t CurationTest::queryInt(const std::string& sql) {
    auto r = database->QueryInt(sql);
    EXPECT_TRUE(r.ok()) << sql;
    // -1 covers both a failed query and one that yields no value.
    return r && *r ? **r : -1;
}

std::string CurationTest::queryText(const std::string& sql) {
    std::string out;
    Status st = database->Query(sql, [&](const db::Row& r) {
        out = r.isNull(0) ? "NULL" : r.text(0);
        return false;
    });
    EXPECT_TRUE(st.ok()) << sql;
    return out;
}

}  // namespace mavlet::curation::test
