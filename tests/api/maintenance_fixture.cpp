/*
 * Points the server under test at a temporary media root and fills database and disk with media
 * items for route tests: a row, its chiffre registration, an optional file and a thumbnail.
 */
#include "api/maintenance_fixture.h"

#include "app/routes.h"
#include "db/writer.h"
#include "platform/text.h"

namespace mavlet::api::test {

void MaintenanceTest::configure(config::Config& c) { c.MediaPaths.set({media.path()}); }

int64_t MaintenanceTest::addMedia(const std::string& path, bool withFile) {
    // Raised before use, so a test's items are CH000001, CH000002 and so on, without repeats.
    const std::string chiffre = strprintf("CH%06d", ++chiffres_);
    auto r = db->Writer().Exec(
        "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size, thumb_path) "
        "VALUES (?, ?, ?, 'video', ?, 1000, ?)",
        chiffre, chiffre + ".mp4", "Title " + chiffre, path, "thumb.jpg");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    // Without a row there is no id for the registry and the thumbnail; 0 follows the recorded
    // failure.
    if (!r.ok()) return 0;
    const int64_t id = r->lastInsertId;
    (void)db->Writer().Exec("INSERT INTO chiffre_registry (chiffre, media_id) VALUES (?, ?)", chiffre, id);
    if (withFile) mavlet::test::writeFile(path[0] == '/' ? path : media.file(path), "media bytes");
    mavlet::test::writeFile(thumbOf(id), "jpeg");
    return id;
}

std::string MaintenanceTest::chiffreOf(int64_t id) {
    return queryText("SELECT chiffre FROM media WHERE id = " + std::to_string(id)).value_or("");
}

}  // namespace mavlet::api::test
