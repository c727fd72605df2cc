#include <gtest/gtest.h>

#include "api/curation/rename.h"
#include "api/curation_fixture.h"
#include "support/testsupport.h"

namespace mavlet::api::test {
namespace {

class RenameRoutes : public CurationTest {
protected:
    json rename(const json& body) {
        Response r = call("POST", "/api/media/batch-rename", body.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return parse(r);
    }
};

TEST(RenamePattern, PlaceholderTable) {
    RenameFields f;
    f.dateCreated = "2024-07-15T10:00:00Z";
    f.title = "Beach: day/1";
    f.originalName = "IMG_1";
    f.tags = "sea_sun";
    f.person = "Ann";
    f.mediaType = "video";
    f.rating = 4;
    f.number = 1;
    f.id = 42;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{date}_{n}", "2024-07-15_001"},
        {"{year}{month}{day}", "20240715"},
        {"{title}", "Beach_ day_1"},
        {"{name}-{tags}-{person}", "IMG_1-sea_sun-Ann"},
        {"{rating}{type}{id}", "4video42"},
        {"plain", "plain"},
        {"{unknown}", "{unknown}"},
    };
    for (const auto& [pattern, want] : cases) EXPECT_EQ(ExpandRenamePattern(pattern, f), want) << pattern;

    f.title = "x{n}{id}";
    EXPECT_EQ(ExpandRenamePattern("{title}", f), "x00142") << "inserted values are expanded by later placeholders";
    f.title = std::string(150, 't');
    EXPECT_EQ(ExpandRenamePattern("{title}", f), std::string(100, 't'));
    for (const char* bad : {"2024-02-30", "2024-13-01", "20240715", "", "2024-7-15", "abcd-ef-gh"}) {
        f.dateCreated = bad;
        EXPECT_EQ(ExpandRenamePattern("{date}", f), "0001-01-01") << bad;
    }
    f.dateCreated = "2024-02-29";
    EXPECT_EQ(ExpandRenamePattern("{date}", f), "2024-02-29");
}

TEST_F(RenameRoutes, RenamesFilesWithSidecarsAndKeepsTheOldName) {
    mavlet::test::writeFile(mediaFile("in/a.mp4"), "A");
    mavlet::test::writeFile(mediaFile("in/a.srt"), "subs");
    mavlet::test::writeFile(mediaFile("in/a.xmp"), "xmp");
    mavlet::test::writeFile(mediaFile("in/b.mp4"), "B");
    mavlet::test::writeFile(mediaFile("in/2023-01-02_002.srt"), "someone else's");
    mavlet::test::writeFile(mediaFile("in/b.srt"), "b subs");
    const int64_t a = addMedia({.path = "in/a.mp4", .originalName = "holiday a", .dateCreated = "2024-07-15"});
    const int64_t b = addMedia({.path = "in/b.mp4", .originalName = "holiday b", .dateCreated = "2023-01-02"});
    json out = rename({{"ids", {a, b, 999}}, {"pattern", "{date}_{n}"}, {"start_number", 0}});
    EXPECT_EQ(out["renamed"], 3);
    EXPECT_EQ(out["results"][0], (json{{"id", a}, {"old_name", "holiday a"}, {"new_name", "2024-07-15_001.mp4"}}));
    EXPECT_EQ(out["results"][1]["new_name"], "2023-01-02_002.mp4");
    EXPECT_FALSE(out["results"][1].contains("error"));
    EXPECT_EQ(out["results"][2], (json{{"id", 999}, {"old_name", ""}, {"new_name", ""}, {"error", "not found"}}));
    EXPECT_EQ(folderNames(media.file("in")),
              (std::vector<std::string>{"2023-01-02_002.mp4", "2023-01-02_002.srt", "2024-07-15_001.mp4",
                                        "2024-07-15_001.srt", "2024-07-15_001.xmp", "b.srt"}))
        << "sidecars follow; a taken sidecar name leaves that sidecar in place";
    EXPECT_EQ(mavlet::test::readFile(mediaFile("in/2023-01-02_002.srt")), "someone else's");
    EXPECT_EQ(queryText("SELECT path || '|' || original_name FROM media WHERE id = " + std::to_string(a)).value_or(""),
              "in/2024-07-15_001.mp4|2024-07-15_001");
    EXPECT_EQ(queryText("SELECT old_value || '>' || new_value || '|' || changed_by FROM metadata_changelog "
                        "WHERE media_id = " + std::to_string(a)).value_or(""),
              "holiday a>2024-07-15_001|batch_rename");
    EXPECT_EQ(queryText("SELECT details FROM audit_log WHERE action = 'batch_rename'").value_or(""),
              "Renamed 3 items with pattern '{date}_{n}'");
}

TEST_F(RenameRoutes, CollisionsCurrentNameAndUnsafePatterns) {
    for (const char* f : {"x/one.mp4", "x/two.mp4", "x/same.mp4"}) mavlet::test::writeFile(mediaFile(f), f);
    const int64_t one = addMedia({.path = "x/one.mp4", .title = "T"});
    const int64_t two = addMedia({.path = "x/two.mp4", .title = "T"});
    const int64_t same = addMedia({.path = "x/same.mp4", .originalName = "same"});
    json out = rename({{"ids", {one, two, same}}, {"pattern", "{title}"}});
    EXPECT_FALSE(out["results"][0].contains("error"));
    EXPECT_EQ(out["results"][1]["error"], "target exists") << "two items colliding";
    out = rename({{"ids", {same}}, {"pattern", "{name}"}});
    EXPECT_EQ(out["results"][0]["error"], "target exists") << "the current name";
    out = rename({{"ids", {same}}, {"pattern", "../x{n}"}, {"start_number", 0}});
    EXPECT_EQ(out["results"][0]["new_name"], ".._x001.mp4");
    EXPECT_TRUE(mavlet::test::exists(mediaFile("x/.._x001.mp4"))) << "the file stays in its folder";

    for (const char* body : {"nope", R"({"ids":[1]})", R"({"pattern":"x"})", R"({"ids":[],"pattern":"x"})"}) {
        Response r = call("POST", "/api/media/batch-rename", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, "invalid request: need ids and pattern\n") << body;
    }
}

TEST_F(RenameRoutes, AFailedRowUpdatePutsTheFileBack) {
    mavlet::test::writeFile(mediaFile("keep.mp4"), "K");
    mavlet::test::writeFile(mediaFile("keep.srt"), "S");
    const int64_t id = addMedia({.path = "keep.mp4", .originalName = "keep"});
    exec("CREATE TRIGGER refuse BEFORE UPDATE OF path ON media BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    json out = rename({{"ids", {id}}, {"pattern", "new"}});
    ASSERT_TRUE(out["results"][0].contains("error"));
    EXPECT_NE(out["results"][0]["error"].get<std::string>().find("refused"), std::string::npos);
    EXPECT_EQ(folderNames(media.path()), (std::vector<std::string>{"keep.mp4", "keep.srt"}));
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM metadata_changelog"), 0);
}

}  // namespace
}  // namespace mavlet::api::test
