/*
 * Tests POST /api/export/zip by sending JSON bodies and reading the returned archive back. Media
 * rows and files on disk are set up first, then the shared helper posts the request and saves the
 * reply as a zip file. From there inspectZip turns the archive into JSON for checks on entries,
 * and two tests also run an unzip check as a second reader. Entry 0 is metadata.json, which
 * describes the selected items, and the media files follow it, so file checks start at entry 1.
 * Refusals are checked on the raw reply, without an archive.
 */
#include <gtest/gtest.h>

#include <regex>

#include "api/curation_fixture.h"
#include "platform/random.h"
#include "support/testsupport.h"
#include "support/zip_check.h"

namespace mavlet::api::test {
namespace {

class ExportRoutes : public CurationTest {
protected:
    // The archive of a successful export, saved for the readers.
    std::string exportZip(const std::string& body, Response* reply = nullptr) {
        Response r = call("POST", "/api/export/zip", body);
        // EXPECT rather than ASSERT, because a gtest ASSERT returns void and cannot be used in a
        // function that returns a string. After a failed request the error text is still saved,
        // and the caller's zip checks then fail too.
        EXPECT_EQ(r.status, 200) << r.body;
        if (reply) *reply = r;
        // The name is fixed, so a second export in the same test replaces the first archive.
        const std::string path = dir.file("export.zip");
        mavlet::test::writeFile(path, r.body);
        return path;
    }
};

TEST_F(ExportRoutes, RefusesBadRequests) {
    addMedia({.path = "gone.mp4", .trashed = true});
    std::string tooMany = "{\"ids\":[";
    // 10001 ids, one over the limit. They all repeat id 1 and "all" is set as well, so the refusal
    // shows that ids are counted as sent, before repeats are merged, and that "all" does not lift
    // the limit.
    for (int i = 0; i < 10001; ++i) tooMany += (i ? ",1" : "1");
    tooMany += "],\"all\":true}";
    struct Case {
        std::string body;
        int status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"not json", 400, "invalid request"},
        {"[]", 400, "invalid request"},
        {R"({"ids": ["a"]})", 400, "invalid request"},
        {R"({"all": "yes"})", 400, "invalid request"},
        {"{}", 400, "no items specified"},
        {R"({"ids": []})", 400, "no items specified"},
        {tooMany, 400, "too many items (max 10000)"},
        {R"({"all": true})", 404, "no items found"},  // only a trashed item
        {R"({"ids": [1, 999]})", 404, "no items found"},
    };
    for (const auto& c : cases) {
        Response r = call("POST", "/api/export/zip", c.body);
        // The body with too many ids runs to over 20000 characters, so failure messages show only
        // its start.
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
        EXPECT_EQ(r.body, c.text + "\n") << c.body.substr(0, 40);
    }
}

// Files of several pieces (deflated on several threads): a video and a photo
// stored, a text file deflated, all read back whole by both readers.
TEST_F(ExportRoutes, LargeFilesOpenInBothReaders) {
    std::string text;
    // The lines repeat every 1013, about 12 KB, which fits in Deflate's 32 KB window, so the 2.5
    // MiB of text shrink to a small fraction.
    for (int i = 0; text.size() < (5u << 20) / 2; ++i) text += "caption " + std::to_string(i % 1013) + "\n";
    const std::string video = mavlet::platform::RandomHex(3 << 20) + text;
    mavlet::test::writeFile(mediaFile("big.mp4"), video);
    mavlet::test::writeFile(mediaFile("big.jpg"), text);
    mavlet::test::writeFile(mediaFile("big.txt"), text);
    addMedia({.path = "big.mp4"});
    // The .jpg and the .txt hold the same text and have the same media type, so only the file name
    // can account for one being stored and the other deflated.
    addMedia({.path = "big.jpg", .type = "photo"});
    addMedia({.path = "big.txt", .type = "photo"});
    const std::string zip = exportZip(R"({"all": true})");
    std::string unzipText;
    EXPECT_TRUE(mavlet::test::unzipTestPasses(zip, &unzipText)) << unzipText;
    json z = mavlet::test::inspectZip(zip, 16 << 20);
    ASSERT_TRUE(z["ok"].get<bool>()) << z["error"];
    EXPECT_TRUE(z["bad"].is_null()) << z["bad"];
    // Three media files plus metadata.json.
    ASSERT_EQ(z["count"], 4);
    const std::vector<std::string> want = {video, text, text};
    for (size_t i = 0; i < want.size(); ++i) {
        const json& e = z["entries"][i + 1];
        // Method 8 is Deflate, also for stored files, whose data sits in Deflate's uncompressed
        // blocks. The method therefore cannot tell the two apart; the compressed sizes below do.
        EXPECT_EQ(e["method"], 8);
        // Compared inside EXPECT_TRUE so that a mismatch prints the entry's name and not megabytes
        // of data.
        EXPECT_TRUE(e["data"] == want[i]) << e["name"];
    }
    EXPECT_GE(z["entries"][2]["compressed"].get<size_t>(), text.size()) << "a JPEG is stored";
    EXPECT_LT(z["entries"][3]["compressed"].get<size_t>(), text.size() / 10) << "text is deflated";
}

TEST_F(ExportRoutes, TenThousandIdsAreAccepted) {
    mavlet::test::writeFile(mediaFile("one.txt"), "1");
    const int64_t id = addMedia({.path = "one.txt", .type = "photo"});
    std::string body = "{\"ids\":[";
    // The first id is the real one, the rest run from 100001 to 109999 and match nothing. Exactly
    // 10000 ids pass the limit, and unknown ids are dropped without failing the export.
    for (int i = 0; i < 10000; ++i) body += (i ? "," : "") + std::to_string(i == 0 ? id : 100000 + i);
    body += "]}";
    json z = mavlet::test::inspectZip(exportZip(body));
    ASSERT_TRUE(z["ok"].get<bool>()) << z.dump();
    EXPECT_EQ(z["count"], 2);
}

TEST_F(ExportRoutes, StreamsMetadataThenFilesInIdOrder) {
    mavlet::test::writeFile(mediaFile("a/clip.mp4"), std::string(200000, 'v'));
    // Same base name as the first clip in another folder: both entries come out as media/clip.mp4,
    // neither renamed nor dropped.
    mavlet::test::writeFile(mediaFile("b/clip.mp4"), "second clip");
    mavlet::test::writeFile(mediaFile("pic.jpg"), "jpeg bytes");
    mavlet::test::writeFile(mediaFile("odd\\name.jpg"), "odd");
    const int64_t first = addMedia({.path = "a/clip.mp4",
                                    .originalName = "Holiday <1>",
                                    .title = "Beach & sea",
                                    .notes = "n",
                                    .dateCreated = "2024-05-01",
                                    .colorLabel = "red",
                                    .rating = 4,
                                    .favorite = 1});
    const int64_t second = addMedia({.path = "b/clip.mp4", .title = "", .organized = 1});
    // No file is written for this row, so it counts among the 5 described items but adds no entry.
    const int64_t missing = addMedia({.path = "missing.mp4"});
    const int64_t photo = addMedia({.path = "pic.jpg", .type = "photo"});
    const int64_t odd = addMedia({.path = "odd\\name.jpg", .type = "photo"});
    // Shares its path with a live photo; if trashed rows were let in, the count would be 6.
    addMedia({.path = "pic.jpg", .trashed = true});
    const int64_t tag = addTag("Sea");
    const int64_t person = addPerson("Ann");
    exec("INSERT INTO media_tags (media_id, tag_id) VALUES (" + std::to_string(first) + ", " + std::to_string(tag) +
         ")");
    exec("INSERT INTO media_persons (media_id, person_id) VALUES (" + std::to_string(first) + ", " +
         std::to_string(person) + ")");

    Response reply;
    const std::string zip = exportZip(R"({"all": true})", &reply);
    EXPECT_EQ(reply.header("Content-Type"), "application/zip");
    EXPECT_TRUE(std::regex_match(reply.header("Content-Disposition"),
                                 std::regex(R"(attachment; filename="mavlet-export-\d{8}-\d{6}\.zip")")))
        << reply.header("Content-Disposition");
    EXPECT_TRUE(reply.chunked) << "the archive is streamed";

    std::string unzipText;
    EXPECT_TRUE(mavlet::test::unzipTestPasses(zip, &unzipText)) << unzipText;
    json z = mavlet::test::inspectZip(zip, 1 << 20);
    ASSERT_TRUE(z["ok"].get<bool>()) << z.dump();
    EXPECT_TRUE(z["bad"].is_null());
    std::vector<std::string> names;
    for (const auto& e : z["entries"]) {
        names.push_back(e["name"]);
        EXPECT_EQ(e["method"], 8) << e["name"];
    }
    // The folders are cut from the names, and the backslash, which some unzip tools take for a
    // path separator, becomes an underscore.
    EXPECT_EQ(names, (std::vector<std::string>{"metadata.json", "media/clip.mp4", "media/clip.mp4", "media/pic.jpg",
                                               "media/odd_name.jpg"}));
    EXPECT_EQ(z["entries"][1]["data"], std::string(200000, 'v'));
    EXPECT_EQ(z["entries"][2]["data"], "second clip");
    // Video is stored (Deflate's stored blocks), the description deflated.
    EXPECT_GE(z["entries"][1]["compressed"].get<int64_t>(), 200000);
    EXPECT_LT(z["entries"][0]["compressed"].get<int64_t>(), z["entries"][0]["size"].get<int64_t>() / 2);

    const std::string meta = z["entries"][0]["data"];
    EXPECT_EQ(meta.back(), '\n');
    EXPECT_NE(meta.find("\n  \"count\": 5,\n"), std::string::npos) << meta;
    // Checked in the raw text, since parsing turns the escapes back into the plain characters.
    EXPECT_NE(meta.find("Holiday \\u003c1\\u003e"), std::string::npos);
    json doc = json::parse(meta);
    EXPECT_TRUE(
        std::regex_match(doc["exported_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    ASSERT_EQ(doc["items"].size(), 5u);
    EXPECT_EQ(doc["items"][0], (json{{"id", first},
                                     {"filename", "clip.mp4"},
                                     {"original_name", "Holiday <1>"},
                                     {"title", "Beach & sea"},
                                     {"notes", "n"},
                                     {"rating", 4},
                                     {"favorite", true},
                                     {"organized", false},
                                     {"media_type", "video"},
                                     {"date_created", "2024-05-01"},
                                     {"color_label", "red"},
                                     {"tags", {"Sea"}},
                                     {"persons", {"Ann"}}}));
    // The comparison above ignores key order, so the text is parsed again into a type that keeps
    // it.
    std::vector<std::string> keys;
    const auto ordered = ordered_json::parse(meta);
    for (auto it = ordered["items"][0].begin(); it != ordered["items"][0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "filename", "original_name", "title", "notes", "rating", "favorite",
                                        "organized", "media_type", "date_created", "color_label", "tags", "persons"}));
    // Empty fields are left out, such as the title set to "" and the missing tags, while a rating
    // of 0 and false flags are still written.
    EXPECT_EQ(doc["items"][1], (json{{"id", second},
                                     {"filename", "clip.mp4"},
                                     {"original_name", "original"},
                                     {"rating", 0},
                                     {"favorite", false},
                                     {"organized", true},
                                     {"media_type", "video"}}));
    EXPECT_EQ(doc["items"][2]["id"], missing) << "a missing file stays in the description";
    EXPECT_EQ(doc["items"][3]["id"], photo);
    EXPECT_EQ(doc["items"][4]["id"], odd);

    // One audit row covers the whole export, with object id 0 and the number of described items,
    // including the one whose file is missing.
    EXPECT_EQ(queryText("SELECT action || '|' || object_type || '|' || object_id || '|' || details FROM audit_log")
                  .value_or(""),
              "export_zip|media|0|Exported 5 items as ZIP");
}

TEST_F(ExportRoutes, IdsSelectLiveItemsOnly) {
    mavlet::test::writeFile(mediaFile("x.jpg"), "x");
    const int64_t live = addMedia({.path = "x.jpg", .type = "photo"});
    const int64_t trashed = addMedia({.path = "x.jpg", .type = "photo", .trashed = true});
    // Four ids go in: one trashed, the live one twice, and one unknown. One item comes out, so the
    // repeat adds neither a second description nor a second file.
    json z = mavlet::test::inspectZip(exportZip("{\"ids\":[" + std::to_string(trashed) + "," + std::to_string(live) +
                                                "," + std::to_string(live) + ",77777]}"));
    ASSERT_TRUE(z["ok"].get<bool>());
    json doc = json::parse(z["entries"][0]["data"].get<std::string>());
    EXPECT_EQ(doc["count"], 1);
    EXPECT_EQ(doc["items"][0]["id"], live);
    EXPECT_EQ(z["count"], 2);
}

}  // namespace
}  // namespace mavlet::api::test
