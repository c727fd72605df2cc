/*
 * Writes media rows, tag groups and link rows straight into the database and reads titles back out
 * of a reply. The inserting helpers return the new row's id, or 0 after recording a test failure,
 * and link() takes such ids to join two rows.
 */
#include "api/collections_fixture.h"

#include "app/routes.h"
#include "db/writer.h"

namespace mavlet::api::test {

int64_t CollectionsTest::addMedia(const MediaRow& m) {
    const std::string chiffre = "C" + std::to_string(10000 + ++chiffres_);
    // An unset createdAt is bound as NULL, for which COALESCE puts in the present time. The CASE
    // has no ELSE, so a live row gets a NULL deleted_at.
    auto r = db->Writer().Exec(
        "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size, date_created, "
        "created_at, rating, favorite, organized, play_count, duration_seconds, color_label, notes, language, "
        "container, resolution, total_watch_time, deleted_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, COALESCE(?, strftime('%Y-%m-%dT%H:%M:%SZ','now')), ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, CASE WHEN ? THEN '2024-06-01T00:00:00Z' END)",
        chiffre, m.title + ".mp4", m.title, m.type, "/media/" + chiffre + ".mp4", m.fileSize, m.dateCreated,
        m.createdAt, m.rating, m.favorite, m.organized, m.playCount, m.duration, m.colorLabel, m.notes, m.language,
        m.container, m.resolution, m.totalWatchTime, m.trashed);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r->lastInsertId : 0;
}

int64_t CollectionsTest::addGroup(const std::string& name) {
    auto r = db->Writer().Exec("INSERT INTO tag_groups (name, number) VALUES (?, 1)", name);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r->lastInsertId : 0;
}

void CollectionsTest::link(const std::string& table, const std::string& column, int64_t mediaID, int64_t otherID) {
    // Table and column names cannot be bound as parameters, so they become part of the SQL text.
    auto r = db->Writer().Exec("INSERT INTO " + table + " (media_id, " + column + ") VALUES (?, ?)", mediaID, otherID);
    ASSERT_TRUE(r.ok()) << r.error().message;
}

std::vector<std::string> CollectionsTest::titles(const json& list) {
    std::vector<std::string> out;
    // Anything but an array gives an empty list; an item without a display_title counts as an
    // empty string.
    if (!list.is_array()) return out;
    for (const auto& item : list) out.push_back(item.value("display_title", ""));
    return out;
}

}  // namespace mavlet::api::test
