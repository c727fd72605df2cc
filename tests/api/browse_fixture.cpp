/*
 * Inserts video rows for the listing, tag and mark tests, numbered by a counter in the fixture.
 */
#include "api/browse_fixture.h"

#include "app/routes.h"
#include "db/writer.h"
#include "platform/text.h"

namespace mavlet::api::test {

int64_t BrowseTest::addMedia(const std::string& title, const std::string& dateCreated,
                             const std::string& originalName) {
    const std::string chiffre = strprintf("CH%06d", ++chiffres_);
    // The first row is CH000001 with the name CH000001.mp4. A given name replaces only
    // original_name; the path keeps the chiffre and stays unique.
    const std::string name = originalName.empty() ? chiffre + ".mp4" : originalName;
    auto r = db->Writer().Exec(
        "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size, date_created) "
        "VALUES (?, ?, ?, 'video', ?, 1000, ?)",
        chiffre, name, title, "videos/" + chiffre + ".mp4", dateCreated);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? r->lastInsertId : 0;
}

}  // namespace mavlet::api::test
