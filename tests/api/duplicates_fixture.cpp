/*
 * Supports the duplicate tests by writing media, pairs and link rows straight to the database,
 * past the routes. Tests keep the ids returned by addMedia and pass them to addPair and link. The
 * two that return an id give 0 after a failed insert, with the failure recorded.
 */
#include "api/duplicates_fixture.h"

#include "app/routes.h"
#include "db/writer.h"
#include "duplicates/duplicates.h"

namespace mavlet::api::test {

void DuplicatesRoutesTest::attach() {
    // Needs handler to exist already. The state gets a plain pointer to the fixture's tasks, so
    // these must outlive its use.
    handler->duplicateScans = std::make_shared<duplicates::ScanState>(taskRuns.runs, &taskRuns.tasks);
}

int64_t DuplicatesRoutesTest::addMedia(const CuratedMedia& m) {
    // The first row is D10001 with path D10001.mp4, so paths differ as well.
    const std::string chiffre = "D" + std::to_string(10000 + ++chiffres_);
    auto r = db->Writer().Exec(
        "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size, date_created, "
        "created_at, rating, favorite, organized, quality_score, play_count, thumb_path, deleted_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, COALESCE(?, strftime('%Y-%m-%dT%H:%M:%SZ','now')), ?, ?, ?, ?, ?, ?, "
        "CASE WHEN ? THEN '2024-06-01T00:00:00Z' END)",
        chiffre, m.name, m.title, m.type, chiffre + ".mp4", m.fileSize, m.dateCreated, m.createdAt, m.rating,
        m.favorite, m.organized, m.quality, m.playCount, m.thumb, m.trashed);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r->lastInsertId : 0;
}

int64_t DuplicatesRoutesTest::addPair(int64_t a, int64_t b, int level, double similarity, const std::string& status) {
    auto r = db->Writer().Exec(
        "INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status) VALUES (?, ?, ?, ?, ?)",
        a, b, level, similarity, status);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r->lastInsertId : 0;
}

void DuplicatesRoutesTest::link(const std::string& table, const std::string& column, int64_t mediaID, int64_t otherID) {
    // SQL cannot bind identifiers, so table and column are joined into the text and only the ids
    // are bound.
    auto r = db->Writer().Exec("INSERT INTO " + table + " (media_id, " + column + ") VALUES (?, ?)", mediaID, otherID);
    ASSERT_TRUE(r.ok()) << r.error().message;
}

}  // namespace mavlet::api::test
