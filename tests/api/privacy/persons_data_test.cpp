/*
 * Tests erasing and exporting the data of one person over the HTTP routes, and the builder of the
 * access PDF directly. The fixture seeds rows with SQL and files below the test's data directory;
 * a test then calls the all-data or export route and compares the reply, the tables and the disk.
 * The erasure tests check what has to stay as closely as what has to go, because folders, tags and
 * thumbnails can be shared. The PDF tests mostly read the text back out of the produced file.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sys/mount.h>

#include "api/privacy/persons_data.h"
#include "db/writer.h"
#include "pdfa/icc.h"
#include "support/pdf_check.h"
#include "privacy_fixture.h"

namespace mavlet::api::test {
namespace {

namespace fs = std::filesystem;

class PersonsDataTest : public PrivacyRoutesTest {
protected:
    // Gives the configuration one media root that exists on disk. It lies under library/, next to
    // and not inside the faces folder, which the folder tests depend on. The temporary directory
    // must be ready by now, since mediaRoot() builds on it.
    void configure(config::Config& c) override {
        fs::create_directories(mediaRoot());
        c.MediaPaths.set({mediaRoot()});
    }
    std::string mediaRoot() const { return dir.file("library/media"); }
    // Without an argument this is the faces folder itself, with no trailing slash;
    // faces("keep/keep.txt") is a path below it.
    std::string faces(const std::string& rel = "") const { return dir.file("faces") + (rel.empty() ? "" : "/" + rel); }
    std::string thumbs(const std::string& rel) const { return dir.file("thumbs/" + rel); }
    // Creates the missing parent folders first, so a test can name a file in a folder that does
    // not exist yet. The content matters only to callers that pass it.
    void put(const std::string& path, const std::string& data = "x") {
        fs::create_directories(fs::path(path).parent_path());
        mavlet::test::writeFile(path, data);
    }

    // The text of the person's access export, read back from the file, which
    // qpdf finds sound.
    std::string exportedPDFText(int64_t id) {
        // The checks in here are EXPECTs because an ASSERT needs a function that returns void.
        // After a failure the helper still goes on and returns whatever text it can read.
        Response r = get("/api/persons/" + std::to_string(id) + "/export?format=pdf");
        EXPECT_EQ(r.status, 200);
        const std::string path = dir.file("auskunft.pdf");
        put(path, r.body);
        std::string check;
        EXPECT_TRUE(mavlet::test::qpdfCheckPasses(path, &check)) << check;
        return mavlet::test::pdfText(path);
    }

    // Returns the id of the new row, or 0 after recording a failure. The name serves as original
    // name and as path, and its first eight characters as chiffre: "AAAA0001.jpg" gives
    // "AAAA0001". Title and thumbnail may be left out, which lets the export test see the fallback
    // from title to original name.
    int64_t addMedia(const std::string& name, std::optional<std::string> title = std::nullopt,
                     std::optional<std::string> thumb = std::nullopt) {
        auto r = db->Writer().Exec(
            "INSERT INTO media (chiffre, original_name, display_title, media_type, path, thumb_path) "
            "VALUES (?, ?, ?, 'photo', ?, ?)",
            name.substr(0, 8), name, title, name, thumb);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? r->lastInsertId : 0;
    }
    // Both flags are optional so that a test can leave one unset; the JSON export is expected to
    // show an unset flag as false. The returned id is the media_persons row, which face_embeddings
    // refers to, not the person.
    int64_t link(int64_t media, int64_t person, std::optional<int> confirmed, std::optional<int> autoTagged) {
        auto r = db->Writer().Exec(
            "INSERT INTO media_persons (media_id, person_id, confirmed, auto_tagged) VALUES (?, ?, ?, ?)", media,
            person, confirmed, autoTagged);
        EXPECT_TRUE(r.ok());
        return r.ok() ? r->lastInsertId : 0;
    }
    // A person with every kind of data the system keeps about one.
    int64_t fullPerson(const std::string& name, int64_t mediaA, int64_t mediaB) {
        // The name is pasted into SQL text and into a folder path below, so it must not hold a
        // single quote or a slash.
        const int64_t id = addPerson(name);
        const std::string pid = std::to_string(id);
        exec("INSERT INTO tags (name, is_person_tag) VALUES ('" + name + "', 1)");
        // One link is confirmed by hand, the other is auto-tagged and not confirmed. Their ids are
        // kept because the embeddings hang on the links: each person seeded here adds two rows to
        // face_embeddings, and the erasure test counts on that number.
        const int64_t linkA = link(mediaA, id, 1, 0), linkB = link(mediaB, id, std::nullopt, 1);
        exec("INSERT INTO media_tags (media_id, tag_id) SELECT " + std::to_string(mediaA) +
             ", id FROM tags WHERE name = '" + name + "'");
        exec("INSERT INTO face_embeddings (media_person_id, vector) VALUES (" + std::to_string(linkA) + ", x'01'), (" +
             std::to_string(linkB) + ", x'02')");
        exec("INSERT INTO tag_suggestions (media_id, person_id, confidence, status) VALUES (" + std::to_string(mediaB) +
             ", " + pid + ", 0.5, 'open')");
        exec("INSERT INTO person_groups (name) VALUES ('Family " + pid + "')");
        // MAX(id) picks the group inserted just above. This holds as long as ids grow and nothing
        // else inserts groups in between; the custom field below is found the same way.
        exec("INSERT INTO person_group_members (group_id, person_id) SELECT MAX(id), " + pid + " FROM person_groups");
        exec("INSERT INTO person_milestones (person_id, date, label) VALUES (" + pid + ", '2020-05-01', 'School'), (" +
             pid + ", '2019-01-01', 'Born')");
        // The person id in the name keeps the general tags of two seeded persons apart, and lets a
        // test look for one of them after its person is gone.
        const int64_t general = addTag("General " + pid);
        exec("INSERT INTO person_tags (person_id, tag_id) VALUES (" + pid + ", " + std::to_string(general) + ")");
        exec("INSERT INTO custom_fields (name, field_type, object_type) VALUES ('Height " + pid +
             "', 'text', 'person')");
        exec("INSERT INTO custom_field_values (custom_field_id, object_id, object_type, value) SELECT MAX(id), " + pid +
             ", 'person', '180' FROM custom_fields");
        // Reference pictures go into three folders, one for each way a folder can belong to a
        // person: by id, by name, and by the path stored in faces_folder_path. Erasure has to find
        // all three.
        put(faces("person_" + pid + "/ref.jpg"));
        put(faces(name + "/ref.jpg"));
        put(faces("custom_" + pid + "/ref.jpg"));
        exec("UPDATE persons SET faces_folder_path = '" + faces("custom_" + pid) + "' WHERE id = " + pid);
        return id;
    }
    // Adds up the rows in seven tables that point at the person. Counts cannot be negative, so a
    // sum of 0 means that each table is empty for this id. Embeddings and the person tag carry no
    // person id and are not part of the sum; tests count them separately.
    int64_t personRows(int64_t id) {
        const std::string pid = std::to_string(id);
        int64_t n = 0;
        for (const std::string& sql :
             {"SELECT COUNT(*) FROM persons WHERE id = " + pid,
              "SELECT COUNT(*) FROM media_persons WHERE person_id = " + pid,
              "SELECT COUNT(*) FROM tag_suggestions WHERE person_id = " + pid,
              "SELECT COUNT(*) FROM person_group_members WHERE person_id = " + pid,
              "SELECT COUNT(*) FROM person_milestones WHERE person_id = " + pid,
              "SELECT COUNT(*) FROM person_tags WHERE person_id = " + pid,
              "SELECT COUNT(*) FROM custom_field_values WHERE object_type = 'person' AND object_id = " + pid}) {
            n += queryInt(sql);
        }
        return n;
    }
};

TEST_F(PersonsDataTest, ErasureRemovesEveryRowAndFileOfThePersonAndKeepsTheRest) {
    // The first media item has a title and a thumbnail, the second has neither. The thumbnail is
    // used again below as a portrait, which makes it a file that two owners share.
    const int64_t a = addMedia("AAAA0001.jpg", "Beach", "AAAA0001.jpg"), b = addMedia("BBBB0002.jpg");
    put(thumbs("AAAA0001.jpg"));
    const int64_t erika = fullPerson("Erika", a, b);
    const int64_t max1 = fullPerson("Max", a, b);
    const int64_t max2 = addPerson("Max");  // a namesake keeps the tag and the reference folder
    const std::string eid = std::to_string(erika);
    // Two portraits belong to Erika alone: one named after her id, which no row mentions, and one
    // stored in profile_image_path. Both have to go.
    put(thumbs("person_" + eid + ".jpg"));
    put(thumbs("upload_" + eid + ".jpg"));
    exec("UPDATE persons SET profile_image_path = 'upload_" + eid + ".jpg' WHERE id = " + eid);
    // Max's portrait is the thumbnail of a media item: it stays.
    exec("UPDATE persons SET profile_image_path = 'AAAA0001.jpg' WHERE id = " + std::to_string(max1));

    Response r = del("/api/persons/" + eid + "/all-data");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"person\":\"Erika\",\"status\":\"deleted\"}\n");
    EXPECT_EQ(personRows(erika), 0);
    // Four embeddings were seeded, two for each full person, so two are left once Erika's links
    // are gone.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM face_embeddings"), 2) << "Max's embeddings stay";
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM tags WHERE name = 'Erika'"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media"), 2) << "media rows stay";
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM tags WHERE name = 'General " + eid + "'"), 1) << "general tags stay";
    // Besides the two portraits these are the three folders from fullPerson: by id, by name and by
    // stored path.
    for (const std::string& gone : {thumbs("person_" + eid + ".jpg"), thumbs("upload_" + eid + ".jpg"),
                                    faces("person_" + eid), faces("Erika"), faces("custom_" + eid)}) {
        EXPECT_FALSE(fs::exists(gone)) << gone;
    }
    // The doubled quotes are SQL escapes, so the logged text reads 'Erika' in single quotes. The
    // id stays in the log although the person row is gone.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'person_data_deleted' AND object_type = 'person' "
                       "AND object_id = " +
                       eid +
                       " AND details = 'All data for person ''Erika'' deleted (right to "
                       "erasure)' AND hash IS NULL"),
              1);

    // A person named like another person's own folder leaves that folder alone.
    const int64_t lookalike = addPerson("person_" + std::to_string(max1));
    ASSERT_EQ(del("/api/persons/" + std::to_string(lookalike) + "/all-data").status, 200);
    // For the lookalike this path is the folder by name, for Max it is the folder by id. Max still
    // exists at this point, so his claim has to win.
    EXPECT_TRUE(fs::exists(faces("person_" + std::to_string(max1) + "/ref.jpg")));

    // Max goes after the lookalike, so the folder check above is made while he is still there. His
    // own rows and the last two embeddings go; what the media item or the namesake still uses has
    // to outlast him.
    ASSERT_EQ(del("/api/persons/" + std::to_string(max1) + "/all-data").status, 200);
    EXPECT_EQ(personRows(max1), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM face_embeddings"), 0);
    EXPECT_TRUE(fs::exists(thumbs("AAAA0001.jpg"))) << "a shared thumbnail stays";
    EXPECT_TRUE(fs::exists(faces("Max/ref.jpg"))) << "the namesake's reference folder stays";
    // Erika's person tag was removed with her. The one named Max is kept because a second person
    // still has that name.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM tags WHERE name = 'Max' AND is_person_tag = 1"), 1);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM persons WHERE id = " + std::to_string(max2)), 1);
}

// Each case stores a path that leads out of the faces folder, or is the faces folder itself, and
// then erases the person. The rows may go, but none of the files listed as sentinels may.
TEST_F(PersonsDataTest, AFacesFolderOutsideTheFacesFolderIsNeverTouched) {
    const std::string outside = dir.file("library/outside");
    put(outside + "/keep.txt");
    put(mediaRoot() + "/keep.jpg");
    put(faces("keep/keep.txt"));
    fs::create_symlink(outside, faces("link-out"));
    // This link sits one level down, so a path can start inside the faces folder and leave it
    // halfway.
    fs::create_symlink(outside, faces("keep/inner-link"));
    // The sentinels lie behind the links, in the media root, in the faces folder and beside it in
    // the data directory, so a removal that starts too high up hits at least one of them.
    const std::vector<std::string> sentinels = {outside + "/keep.txt", mediaRoot() + "/keep.jpg",
                                                faces("keep/keep.txt"), dir.file("mavlet.db")};
    struct Case {
        std::string stored;
        bool linkGoes;  // the link itself is inside the faces folder and goes
    };
    // Some spellings differ in meaning from how they look. "keep/inner-link/.." reads like
    // faces/keep when it is shortened as text, but followed on disk it is the parent of
    // library/outside, that is library. "link-out/" with its slash means the folder behind the
    // link, whereas "link-out" is the link itself. Only that last form names something inside the
    // faces folder, so only there is "deleted" expected.
    const Case cases[] = {
        {"..", false},
        {mediaRoot(), false},
        {faces(), false},
        {faces("link-out/"), false},
        {faces("keep/inner-link/.."), false},
        {outside, false},
        {faces("../library/outside"), false},
        {faces("link-out"), true},
        {"/", false},
    };
    for (const auto& c : cases) {
        const int64_t id = addPerson("Folder case");
        exec("UPDATE persons SET faces_folder_path = '" + c.stored + "' WHERE id = " + std::to_string(id));
        Response r = del("/api/persons/" + std::to_string(id) + "/all-data");
        ASSERT_EQ(r.status, 200) << c.stored;
        EXPECT_EQ(parse(r)["status"], std::string(c.linkGoes ? "deleted" : "deleted_folders_left")) << c.stored;
        // An ASSERT, because the later cases prove nothing once a sentinel is missing.
        for (const auto& s : sentinels) ASSERT_TRUE(fs::exists(s)) << c.stored << " removed " << s;
        EXPECT_EQ(fs::is_symlink(faces("link-out")), !c.linkGoes) << c.stored;
        // Puts the removed link back, since the case after it again expects link-out to be there.
        if (c.linkGoes) fs::create_symlink(outside, faces("link-out"));
    }
    EXPECT_TRUE(fs::is_symlink(faces("keep/inner-link")));
}

// A faces folder under a media root may hold more than the person's
// pictures: it is not removed on a guess. The rows go, and the reply names
// the folder that stays instead of answering "deleted"; the log says so too.
TEST_F(PersonsDataTest, AnErasureThatLeavesAFacesFolderUnderAMediaRootNamesIt) {
    struct Case {
        std::string stored;  // absolute, or relative to the media root
        std::string folder;  // where it lies
    };
    // Both spellings end up under the media root: "people/Ann" is taken relative to it and is
    // reported by its full path in the reply.
    const Case cases[] = {
        {mediaRoot() + "/faces/Ann", mediaRoot() + "/faces/Ann"},
        {"people/Ann", mediaRoot() + "/people/Ann"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        put(c.folder + "/ref1.jpg");
        put(c.folder + "/ref2.jpg");
        const int64_t id = addPerson("Ann");
        exec("UPDATE persons SET faces_folder_path = '" + c.stored + "' WHERE id = " + std::to_string(id));

        // The capture covers the erase call alone. It is ended before the first ASSERT, because a
        // failing one returns from the test and would leave stderr redirected.
        testing::internal::CaptureStderr();
        Response r = del("/api/persons/" + std::to_string(id) + "/all-data");
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r.status, 200) << r.body;
        // This json type sorts its keys, so the dump gives folders_left, person, status in the
        // order the reply is expected to have. The value of folders_left is a list, here with one
        // path.
        const json reply = {{"folders_left", {c.folder}}, {"person", "Ann"}, {"status", "deleted_folders_left"}};
        EXPECT_EQ(r.body, reply.dump() + "\n");
        EXPECT_EQ(personRows(id), 0);
        EXPECT_TRUE(fs::exists(c.folder + "/ref1.jpg"));
        EXPECT_TRUE(fs::exists(c.folder + "/ref2.jpg"));
        EXPECT_NE(log.find("DeletePersonAllData: failed to remove faces folder " + c.folder +
                           ": not inside the faces folder of the data directory, left in place"),
                  std::string::npos)
            << log;
    }
    // A stored folder that is not there any more leaves nothing behind.
    const int64_t gone = addPerson("Bea");
    exec("UPDATE persons SET faces_folder_path = '" + mediaRoot() + "/faces/Bea' WHERE id = " + std::to_string(gone));
    Response r = del("/api/persons/" + std::to_string(gone) + "/all-data");
    // With nothing left on disk the reply has no folders_left key at all, rather than an empty
    // list.
    EXPECT_EQ(r.body, "{\"person\":\"Bea\",\"status\":\"deleted\"}\n");
}

// A face folder of the data directory that cannot be removed (here one
// holding a file with another bind-mounted on it, which no unlink removes)
// stays on disk, and the reply names it too.
TEST_F(PersonsDataTest, AFacesFolderThatCannotBeRemovedIsNamedToo) {
    // No faces_folder_path is stored for this person; the folder is found through its name,
    // person_ followed by the id.
    const int64_t id = addPerson("Cleo");
    const std::string folder = faces("person_" + std::to_string(id));
    put(folder + "/ref.jpg");
    put(dir.file("elsewhere.jpg"));
    // A bind mount needs privileges that many test environments do not give, so a refusal skips
    // the test instead of failing it.
    if (::mount(dir.file("elsewhere.jpg").c_str(), (folder + "/ref.jpg").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mount not permitted here: " << std::strerror(errno);
    }
    // The mount is undone right after the request and ahead of the ASSERTs. A failing ASSERT
    // returns at once, and a mount left behind would get in the way of clearing the test
    // directory.
    Response r = del("/api/persons/" + std::to_string(id) + "/all-data");
    ::umount2((folder + "/ref.jpg").c_str(), MNT_DETACH);
    ASSERT_EQ(r.status, 200) << r.body;
    const json reply = {{"folders_left", {folder}}, {"person", "Cleo"}, {"status", "deleted_folders_left"}};
    EXPECT_EQ(r.body, reply.dump() + "\n");
    EXPECT_EQ(personRows(id), 0);
    // With the mount gone the path shows the original file again, so this proves that the file
    // itself survived the attempt.
    EXPECT_TRUE(fs::exists(folder + "/ref.jpg"));
}

TEST_F(PersonsDataTest, BadAndUnknownIdsAreRefused) {
    for (const std::string route : {"DELETE /all-data", "GET /export"}) {
        // Splits at the space: "DELETE /all-data" becomes the method "DELETE" and the tail
        // "/all-data", which is appended to the person's path.
        const std::string method = route.substr(0, route.find(' ')), tail = route.substr(route.find(' ') + 1);
        // "x" is not a number and gives 400, while 999 is a proper id with no person behind it and
        // gives 404. Neither request may leave a row in the audit log.
        Response bad = call(method, "/api/persons/x" + tail);
        EXPECT_EQ(bad.status, 400) << route;
        EXPECT_EQ(bad.body, "invalid id\n") << route;
        Response missing = call(method, "/api/persons/999" + tail);
        EXPECT_EQ(missing.status, 404) << route;
        EXPECT_EQ(missing.body, "person not found\n") << route;
    }
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST_F(PersonsDataTest, TheJSONExportHoldsEverythingInItsOrder) {
    // A fixed id makes the expected file name and log row literal. The brackets and the ampersand
    // are there for the escaping check below.
    exec("INSERT INTO persons (id, name, nickname, notes) VALUES (7, 'Erika <E>', 'Eri', 'a & b')");
    const int64_t titled = addMedia("TTTT0001.jpg", "Titled"), named = addMedia("NNNN0002.jpg");
    link(titled, 7, 1, std::nullopt);
    link(named, 7, std::nullopt, 1);
    // The later milestone is inserted first, so the expected result shows sorting by date and not
    // the order of insertion.
    exec(
        "INSERT INTO person_milestones (person_id, date, label) VALUES (7, '2021-03-01', 'Later'), "
        "(7, '2001-01-01', 'Earlier')");
    exec("INSERT INTO person_groups (id, name) VALUES (3, 'Family')");
    exec("INSERT INTO person_group_members (group_id, person_id) VALUES (3, 7)");
    exec("INSERT INTO tag_suggestions (media_id, person_id, confidence, status) VALUES (" + std::to_string(named) +
         ", 7, 0.75, 'open')");

    // The format value is case-sensitive: "PDF" in capitals gives JSON, just as a missing format
    // does.
    for (const char* query : {"", "?format=PDF", "?format=json"}) {
        Response r = get(std::string("/api/persons/7/export") + query);
        ASSERT_EQ(r.status, 200) << query;
        EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"person_7_export.json\"") << query;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << query;
        // ordered_json keeps the keys as they came over the wire. The plain json type would sort
        // them and hide a wrong order, for example in the person record, where "name" comes before
        // "aliases".
        const ordered_json j = ordered_json::parse(r.body);
        std::vector<std::string> keys;
        for (const auto& [k, v] : j.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"export_type", "groups", "media_count", "media_links", "milestones",
                                                  "person", "suggestions"}));
        EXPECT_EQ(j["export_type"], "gdpr_art20_data_portability");
        EXPECT_EQ(j["media_count"], j["media_links"].size());
        // Compared as text, so order and types count as well. The first item shows its title, the
        // second has none and shows its original name, and the flags left unset come out as false.
        EXPECT_EQ(j["media_links"].dump(),
                  "[{\"media_id\":" + std::to_string(titled) +
                      ",\"media_name\":\"Titled\",\"auto_tagged\":false,\"confirmed\":true},{\"media_id\":" +
                      std::to_string(named) +
                      ",\"media_name\":\"NNNN0002.jpg\",\"auto_tagged\":true,\"confirmed\":false}]");
        EXPECT_EQ(j["groups"].dump(), "[{\"group_id\":3,\"group_name\":\"Family\"}]");
        EXPECT_EQ(j["milestones"].dump(),
                  "[{\"date\":\"2001-01-01\",\"label\":\"Earlier\"},{\"date\":\"2021-03-01\",\"label\":\"Later\"}]");
        EXPECT_EQ(j["suggestions"].dump(),
                  "[{\"media_id\":" + std::to_string(named) + ",\"confidence\":0.75,\"status\":\"open\"}]");
        std::vector<std::string> personKeys;
        for (const auto& [k, v] : j["person"].items()) personKeys.push_back(k);
        EXPECT_EQ(personKeys, (std::vector<std::string>{"id", "name", "aliases", "nickname", "birthday", "relationship",
                                                        "notes", "profile_image_path", "created_at"}));
        EXPECT_TRUE(j["person"]["aliases"].is_null());
        EXPECT_NE(r.body.find("Erika \\u003cE\\u003e"), std::string::npos) << "escaped as every JSON reply";
    }
    // Each of the three requests in the loop writes its own row, whatever the format parameter
    // said.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'person_data_exported' AND object_id = 7 AND "
                       "object_type = 'person' AND details = 'Data export for person ''Erika <E>'' (Art. 20)'"),
              3);

    exec("INSERT INTO persons (id, name) VALUES (8, 'Empty')");
    // A person without related rows still gets every list, as [] and not as null, so a reader of
    // the export can loop over them without a check.
    const json empty = getJSON("/api/persons/8/export");
    for (const char* list : {"groups", "media_links", "milestones", "suggestions"})
        EXPECT_EQ(empty[list], json::array());
    EXPECT_EQ(empty["media_count"], 0);
}

TEST_F(PersonsDataTest, AFailingListQueryFailsTheExport) {
    // The request below asks for id 1, so the test relies on the first person added getting that
    // id.
    addPerson("Erika");
    // Dropping the table makes one of the list queries fail after the person can be found. The
    // export must then fail as a whole: a reply with a list silently missing would pass for
    // complete.
    exec("DROP TABLE person_milestones");
    Response r = get("/api/persons/1/export");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.find("Erika"), std::string::npos);
}

TEST_F(PersonsDataTest, ThePDFCarriesTheDataDirectoryProfileOrTheBuiltInOne) {
    exec("INSERT INTO persons (id, name) VALUES (7, 'Erika')");
    std::string own(pdfa::EmbeddedSRGB());
    const std::string marker = "MAVLET-TEST-PROFILE";
    // Overwrites the last bytes of the built-in profile with a marker of the same length. Size and
    // header stay as they were, so the file still passes as a profile but can be told from the
    // built-in one.
    own.replace(own.size() - marker.size(), marker.size(), marker);
    struct Case {
        std::optional<std::string> file;  // the content of <data>/icc/sRGB.icc
        std::string expected;
    };
    // No file and an unusable file both lead to the built-in profile; a usable file in the data
    // directory takes its place.
    const Case cases[] = {
        {std::nullopt, std::string(pdfa::EmbeddedSRGB())},
        {own, own},
        {std::string("broken profile"), std::string(pdfa::EmbeddedSRGB())},
    };
    for (const auto& c : cases) {
        // Clears the file of the previous case. On the first round there may be nothing to remove,
        // which remove_all does not treat as an error.
        fs::remove_all(dir.file("icc"));
        if (c.file) put(dir.file("icc/sRGB.icc"), *c.file);
        const int64_t auditBefore = auditRows("person_data_exported");
        Response r = get("/api/persons/7/export?format=pdf");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "application/pdf");
        EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"person_7_auskunft.pdf\"");
        EXPECT_EQ(r.body.rfind("%PDF-", 0), 0u);
        // Searches for the profile byte for byte, so this also depends on the PDF holding it
        // uncompressed.
        EXPECT_NE(r.body.find(c.expected), std::string::npos) << (c.file ? c.file->size() : 0);
        EXPECT_EQ(auditRows("person_data_exported"), auditBefore + 1);
    }
}

// Letters the built-in font lacks come from the second font: a CJK name is
// read back from the file as it was given.
TEST_F(PersonsDataTest, TheAccessExportPrintsACJKName) {
    const std::string name = "\xE5\xB1\xB1\xE7\x94\xB0";  // 山田
    const int64_t id = addPerson(name);
    const std::string text = exportedPDFText(id);
    // The name appears twice in the document: in the heading line, and inside the person record,
    // which is printed as indented JSON.
    EXPECT_NE(text.find("Person: " + name), std::string::npos) << text;
    EXPECT_NE(text.find("\"name\": \"" + name + "\","), std::string::npos) << text;
    EXPECT_EQ(text.find("??"), std::string::npos) << text;
}

// Names and notes print as text: "<&>" as it was given, Hangul from the
// Korean font, and a letter no font has as "?". Read back from the file.
TEST_F(PersonsDataTest, TheAccessExportPrintsNamesAndNotesAsText) {
    const std::string name = "\xEA\xB9\x80\xEB\xAF\xBC\xEC\xA4\x80 <&>";  // 김민준
    const int64_t id = addPerson(name);
    exec("UPDATE persons SET notes = 'Notiz <&> \xED\x95\x9C\xEA\xB5\xAD \xF0\x9F\x98\x80' WHERE id = " +
         std::to_string(id));  // 한국 and an emoji
    const std::string text = exportedPDFText(id);
    // The emoji is four bytes long but prints as a single "?", so the replacement goes by letter
    // and not by byte.
    for (const std::string& expected : {"Person: " + name, "\"name\": \"" + name + "\",",
                                        std::string("\"notes\": \"Notiz <&> \xED\x95\x9C\xEA\xB5\xAD ?\",")}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in " << text;
    }
    EXPECT_EQ(text.find("\\u00"), std::string::npos) << text;
}

TEST(AuskunftsPDF, PrintsTheFixedLinesAndThePersonRecord) {
    ordered_json person;
    // Setting all nine keys to null first fixes their order in ordered_json. Giving id and name a
    // value afterwards does not move them.
    for (const char* k : {"id", "name", "aliases", "nickname", "birthday", "relationship", "notes",
                          "profile_image_path", "created_at"}) {
        person[k] = nullptr;
    }
    person["id"] = 7;
    person["name"] = "Erika & Co";
    ordered_json exportObject{{"export_type", "gdpr_art20_data_portability"}, {"media_count", 3}, {"person", person}};
    const pdfa::Document doc = buildAuskunftsPDF("Erika & Co", exportObject);
    EXPECT_EQ(doc.Title, "Auskunftsverfahren - Erika & Co");
    EXPECT_EQ(doc.Author, "MAVLET");
    EXPECT_EQ(doc.Subject, "nDSG Art. 25 / DSGVO Art. 15 Data Subject Access");
    EXPECT_EQ(doc.Keywords, (std::vector<std::string>{"auskunftsverfahren", "nDSG", "DSGVO", "privacy"}));
    EXPECT_EQ(doc.CreatorTool, "MAVLET Privacy Module");
    EXPECT_EQ(doc.Language, "");
    // 21 fixed lines plus 11 for the record: the opening brace, nine fields and the closing brace.
    // The record therefore runs from index 15 to 25, with id at 16 and name at 17.
    ASSERT_EQ(doc.Lines.size(), 21u + 11u);
    EXPECT_EQ(doc.Lines[0], "AUSKUNFTSVERFAHREN (nDSG Art. 25 / DSGVO Art. 15)");
    EXPECT_EQ(doc.Lines[2], "Person: Erika & Co");
    // The time of creation changes with each run, so only its form is checked.
    EXPECT_TRUE(std::regex_match(doc.Lines[3], std::regex("Erstellt: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d UTC")))
        << doc.Lines[3];
    EXPECT_EQ(doc.Lines[4], "Export-Typ: gdpr_art20_data_portability");
    EXPECT_EQ(doc.Lines[12], "Anzahl verknuepfter Medien: 3");
    EXPECT_EQ(doc.Lines[14], "-- Stammdaten --");
    EXPECT_EQ(doc.Lines[15], "{");
    EXPECT_EQ(doc.Lines[16], "  \"id\": 7,");
    EXPECT_EQ(doc.Lines[17], "  \"name\": \"Erika & Co\",") << "printed as text, not escaped for a web page";
    EXPECT_EQ(doc.Lines[25], "}");
    EXPECT_EQ(doc.Lines[27], "-- Hinweis --");
    EXPECT_EQ(doc.Lines[29], "JSON-Export verfuegbar (?format=json).");
    EXPECT_EQ(doc.Lines.back(), "Diese PDF-Auskunft ist fuer archivierende Stellen bestimmt.");
}

}  // namespace
}  // namespace mavlet::api::test
