/*
 * Checks batch renaming from the pattern text to the files on disk. The first test expands
 * patterns directly; the others send requests and then compare the folder, the media row, the
 * change log and the audit log. An item that cannot be renamed reports its own error and keeps its
 * file, sidecars and row, while the rest of the batch goes on. The control character tests also
 * reach the restore, watermark and zip routes, which build file names too.
 */
#include <gtest/gtest.h>

#include "api/curation/rename.h"
#include "api/curation_fixture.h"
#include "filenames/filenames.h"
#include "platform/text.h"
#include "support/media_fixtures.h"
#include "support/testsupport.h"

namespace mavlet::api::test {
namespace {

class RenameRoutes : public CurationTest {
protected:
    // The status is 200 even when single items fail; their errors are in "results", so callers
    // must look there.
    json rename(const json& body) {
        Response r = call("POST", "/api/media/batch-rename", body.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return parse(r);
    }
};

// Each placeholder is tried against fixed fields. The number is padded to three digits, so 1
// becomes 001; the colon and slash in the title become underscores; an unknown placeholder stays
// as written.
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
        {"{date}_{n}", "2024-07-15_001"},   {"{year}{month}{day}", "20240715"},
        {"{title}", "Beach_ day_1"},        {"{name}-{tags}-{person}", "IMG_1-sea_sun-Ann"},
        {"{rating}{type}{id}", "4video42"}, {"plain", "plain"},
        {"{unknown}", "{unknown}"},
    };
    for (const auto& [pattern, want] : cases) EXPECT_EQ(ExpandRenamePattern(pattern, f), want) << pattern;

    // The title goes in first and gives "x{n}{id}"; the later steps then fill in 001 and 42, which
    // makes x00142. Changing the order of the replacements would change this result.
    f.title = "x{n}{id}";
    EXPECT_EQ(ExpandRenamePattern("{title}", f), "x00142") << "inserted values are expanded by later placeholders";
    // A long title is cut to 100 characters, which keeps a single value from filling the whole
    // file name.
    f.title = std::string(150, 't');
    EXPECT_EQ(ExpandRenamePattern("{title}", f), std::string(100, 't'));
    // A date must have the form of year, month and day with dashes and exist in the calendar.
    // Anything else, such as 30 February or an empty text, falls back to the one fixed date.
    for (const char* bad : {"2024-02-30", "2024-13-01", "20240715", "", "2024-7-15", "abcd-ef-gh"}) {
        f.dateCreated = bad;
        EXPECT_EQ(ExpandRenamePattern("{date}", f), "0001-01-01") << bad;
    }
    // 2024 is a leap year, so this day is real and must not be caught by the check that refuses 30
    // February.
    f.dateCreated = "2024-02-29";
    EXPECT_EQ(ExpandRenamePattern("{date}", f), "2024-02-29");
}

// Three ids show three outcomes: a is renamed with both its sidecars, b is stopped by a sidecar
// name already in use, and 999 does not exist.
TEST_F(RenameRoutes, RenamesFilesWithSidecarsAndKeepsTheOldName) {
    mavlet::test::writeFile(mediaFile("in/a.mp4"), "A");
    mavlet::test::writeFile(mediaFile("in/a.srt"), "subs");
    mavlet::test::writeFile(mediaFile("in/a.xmp"), "xmp");
    mavlet::test::writeFile(mediaFile("in/b.mp4"), "B");
    // This is the name b.srt would get: b is second in the list, so its number is 002. The file
    // belongs to no item here and must survive unchanged.
    mavlet::test::writeFile(mediaFile("in/2023-01-02_002.srt"), "someone else's");
    mavlet::test::writeFile(mediaFile("in/b.srt"), "b subs");
    const int64_t a = addMedia({.path = "in/a.mp4", .originalName = "holiday a", .dateCreated = "2024-07-15"});
    const int64_t b = addMedia({.path = "in/b.mp4", .originalName = "holiday b", .dateCreated = "2023-01-02"});
    // A start number of 0 is treated as 1, so the first item gets 001. The number follows the
    // position in the list, whether or not an item succeeds.
    json out = rename({{"ids", {a, b, 999}}, {"pattern", "{date}_{n}"}, {"start_number", 0}});
    // The count covers all three ids, including the two that report an error, and the audit line
    // below uses the same number.
    EXPECT_EQ(out["renamed"], 3);
    EXPECT_EQ(out["results"][0], (json{{"id", a}, {"old_name", "holiday a"}, {"new_name", "2024-07-15_001.mp4"}}));
    EXPECT_EQ(out["results"][1], (json{{"id", b},
                                       {"old_name", "holiday b"},
                                       {"new_name", "2023-01-02_002.mp4"},
                                       {"error", "sidecar target exists: 2023-01-02_002.srt"}}));
    EXPECT_EQ(out["results"][2], (json{{"id", 999}, {"old_name", ""}, {"new_name", ""}, {"error", "not found"}}));
    EXPECT_EQ(folderNames(media.file("in")),
              (std::vector<std::string>{"2023-01-02_002.srt", "2024-07-15_001.mp4", "2024-07-15_001.srt",
                                        "2024-07-15_001.xmp", "b.mp4", "b.srt"}))
        << "sidecars follow; a taken sidecar name leaves that item as it was";
    EXPECT_EQ(mavlet::test::readFile(mediaFile("in/2023-01-02_002.srt")), "someone else's");
    EXPECT_EQ(mavlet::test::readFile(mediaFile("in/b.srt")), "b subs");
    // For b neither the path nor the original name may change, since its video stayed where it
    // was.
    EXPECT_EQ(queryText("SELECT path || '|' || original_name FROM media WHERE id = " + std::to_string(b)).value_or(""),
              "in/b.mp4|holiday b");
    // After a rename the original name is the new name without its extension; the old one survives
    // only in the change log checked next.
    EXPECT_EQ(queryText("SELECT path || '|' || original_name FROM media WHERE id = " + std::to_string(a)).value_or(""),
              "in/2024-07-15_001.mp4|2024-07-15_001");
    EXPECT_EQ(queryText("SELECT old_value || '>' || new_value || '|' || changed_by FROM metadata_changelog "
                        "WHERE media_id = " +
                        std::to_string(a))
                  .value_or(""),
              "holiday a>2024-07-15_001|batch_rename");
    EXPECT_EQ(queryText("SELECT details FROM audit_log WHERE action = 'batch_rename'").value_or(""),
              "Renamed 3 items with pattern '{date}_{n}'");
}

TEST_F(RenameRoutes, CollisionsCurrentNameAndUnsafePatterns) {
    for (const char* f : {"x/one.mp4", "x/two.mp4", "x/same.mp4"}) mavlet::test::writeFile(mediaFile(f), f);
    const int64_t one = addMedia({.path = "x/one.mp4", .title = "T"});
    const int64_t two = addMedia({.path = "x/two.mp4", .title = "T"});
    const int64_t same = addMedia({.path = "x/same.mp4", .originalName = "same"});
    // Both items expand to T.mp4. The first takes the name and the second finds it in use, so the
    // order of the ids decides which one wins.
    json out = rename({{"ids", {one, two, same}}, {"pattern", "{title}"}});
    EXPECT_FALSE(out["results"][0].contains("error"));
    EXPECT_EQ(out["results"][1]["error"], "target exists") << "two items colliding";
    // The pattern gives the item the name it already has. Its own file counts as an existing
    // target, so this is an error and not a silent success.
    out = rename({{"ids", {same}}, {"pattern", "{name}"}});
    EXPECT_EQ(out["results"][0]["error"], "target exists") << "the current name";
    // The slash in the pattern becomes an underscore, which turns "../x001" into the plain name
    // ".._x001" and keeps the file from leaving its folder.
    out = rename({{"ids", {same}}, {"pattern", "../x{n}"}, {"start_number", 0}});
    EXPECT_EQ(out["results"][0]["new_name"], ".._x001.mp4");
    EXPECT_TRUE(mavlet::test::exists(mediaFile("x/.._x001.mp4"))) << "the file stays in its folder";

    // Text that is not JSON, a missing pattern, missing ids and an empty id list all get the same
    // answer.
    for (const char* body : {"nope", R"({"ids":[1]})", R"({"pattern":"x"})", R"({"ids":[],"pattern":"x"})"}) {
        Response r = call("POST", "/api/media/batch-rename", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, "invalid request: need ids and pattern\n") << body;
    }
}

TEST(FileNameText, ControlCharacters) {
    // The cases sit on both sides of the limits: 0x1f and 0x7f count, the space and the tilde next
    // to them do not, and neither do the bytes of non-ASCII letters. The text with a zero byte
    // needs its length given, or it would end at that byte.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"holiday 2024", false}, {"Ünïcödé 🎉", false}, {"", false},     {std::string("x\0y", 3), true},
        {"a\nb", true},          {"a\rb", true},       {"tab\t", true}, {"esc\x1b[0m", true},
        {"\x01", true},          {"del\x7f", true},    {"\x1f", true},  {" ~", false},
    };
    for (const auto& [name, control] : cases) {
        EXPECT_EQ(filenames::hasControlCharacter(name), control) << quoteText(name);
    }
}

// Every route that makes a file name refuses one with a control character:
// the files, their sidecars and the rows stay as they were.
TEST_F(RenameRoutes, NamesWithControlCharactersAreRefusedAndNothingMoves) {
    mavlet::test::writeFile(mediaFile("r/clip.mp4"), "C");
    mavlet::test::writeFile(mediaFile("r/clip.srt"), "S");
    const int64_t id = addMedia({.path = "r/clip.mp4", .originalName = "clip", .title = "plain"});
    const std::vector<std::string> before = folderNames(mediaFile("r"));
    const std::string rowBefore =
        queryText("SELECT path || '|' || original_name FROM media WHERE id = " + std::to_string(id)).value_or("");
    // The control character stands at the start, in the middle or at the end, with and without
    // placeholders. The first pattern is given its length of 6 because a plain literal would stop
    // at the zero byte.
    const std::vector<std::string> patterns = {
        std::string("x\0y{n}", 6), "line\nbreak", "cr\r", "tab\t{n}", "esc\x1b[1m", "del\x7f", "{title}\x01",
    };
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(quoteText(pattern));
        json out = rename({{"ids", {id}}, {"pattern", pattern}, {"start_number", 1}});
        // Stops the test when there is no result, since the next line reads the first element.
        ASSERT_EQ(out["results"].size(), 1u);
        EXPECT_EQ(out["results"][0]["error"], filenames::kControlCharacterError);
        EXPECT_EQ(folderNames(mediaFile("r")), before);
    }
    // A placeholder's value can bring one too.
    exec("UPDATE media SET display_title = 'a' || char(10) || 'b' WHERE id = " + std::to_string(id));
    json out = rename({{"ids", {id}}, {"pattern", "{title}"}});
    EXPECT_EQ(out["results"][0]["error"], filenames::kControlCharacterError);
    EXPECT_EQ(folderNames(mediaFile("r")), before);
    EXPECT_EQ(queryText("SELECT path || '|' || original_name FROM media WHERE id = " + std::to_string(id)).value_or(""),
              rowBefore);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM metadata_changelog"), 0);

    // Restoring a stored name that holds one: refused, single and in batch.
    mavlet::test::writeFile(mediaFile("d/K55555.mp4"), "D");
    // Length 6 keeps the zero byte and the four characters after it. The stored name then holds a
    // control character, and the restore routes answer as if no original name were known.
    const int64_t stored = addMedia({.path = "d/K55555.mp4", .originalName = std::string("x\0y001", 6)});
    Response single = call("POST", "/api/media/" + std::to_string(stored) + "/dechiffre");
    EXPECT_EQ(single.status, 400);
    EXPECT_EQ(single.body, "original name unknown\n");
    Response batch = call("POST", "/api/media/batch-dechiffre", json{{"media_ids", {stored}}}.dump());
    ASSERT_EQ(batch.status, 200);
    EXPECT_EQ(parse(batch), (json::array({{{"id", stored}, {"error", "original name unknown"}}})));
    EXPECT_EQ(folderNames(mediaFile("d")), std::vector<std::string>{"K55555.mp4"});

    // Downloads named after a stored file name that holds one.
    mavlet::test::makeImage(mediaFile("w/a\nb.png"));
    // The line break is in the real file name on disk, so the routes that take their download name
    // from the path meet it without any pattern.
    const int64_t picture = addMedia({.path = "w/a\nb.png", .type = "photo"});
    Response marked = call("POST", "/api/media/" + std::to_string(picture) + "/watermark", R"({"text":"x"})");
    EXPECT_EQ(marked.status, 400);
    EXPECT_EQ(marked.body, std::string(filenames::kControlCharacterError) + "\n");
    EXPECT_TRUE(folderNames(tmp.path()).empty()) << "no watermarked copy was made";
    // One unusable name refuses the whole archive, and the message gives the id. The other item is
    // not blamed: its title holds a line break, but its file name is still clip.mp4.
    Response exported = call("POST", "/api/export/zip", json{{"ids", {id, picture}}}.dump());
    EXPECT_EQ(exported.status, 400);
    EXPECT_EQ(exported.body,
              std::string(filenames::kControlCharacterError) + " (id " + std::to_string(picture) + ")\n");
}

// The trigger makes the database reject the new path, so the rename fails at the row. Video and
// sidecar must both be found under their old names afterwards, or the row would point at a file
// that is gone.
TEST_F(RenameRoutes, AFailedRowUpdatePutsTheFileBack) {
    mavlet::test::writeFile(mediaFile("keep.mp4"), "K");
    mavlet::test::writeFile(mediaFile("keep.srt"), "S");
    const int64_t id = addMedia({.path = "keep.mp4", .originalName = "keep"});
    exec("CREATE TRIGGER refuse BEFORE UPDATE OF path ON media BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    json out = rename({{"ids", {id}}, {"pattern", "new"}});
    ASSERT_TRUE(out["results"][0].contains("error"));
    // The database's own message is passed on in the item's error, so only the part that comes
    // from the trigger is searched for.
    EXPECT_NE(out["results"][0]["error"].get<std::string>().find("refused"), std::string::npos);
    EXPECT_EQ(folderNames(media.path()), (std::vector<std::string>{"keep.mp4", "keep.srt"}));
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM metadata_changelog"), 0);
}

}  // namespace
}  // namespace mavlet::api::test
