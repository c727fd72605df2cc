/*
 * Drives the routes that rename media files to their chiffre names and back, using real files and
 * a real database. A typical test adds a row, places a file and its sidecars on disk, calls a
 * route and then compares the reply, the folder listing and the row. The row has to come first
 * where a file starts under its chiffre name, because the chiffre is read from the row and the
 * path is set afterwards. File, sidecars and the path column must move together or stay together,
 * and many tests check that a refused rename leaves them as they were. The single routes, the
 * batch route and the bulk route report failures differently, so they are tested side by side.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "api/curation/chiffre.h"
#include "api/curation_fixture.h"
#include "mediafile/rewrite.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/media_fixtures.h"
#include "support/testsupport.h"

namespace mavlet::api::test {
namespace {

using mavlet::test::exists;
using mavlet::test::readFile;
using mavlet::test::writeFile;

// The container tags ffprobe reports, keys lower-cased (Matroska writes them
// in upper case).
std::string containerTag(const std::string& path, const std::string& key) {
    // The arguments go as a list, so a path with spaces needs no quoting. A failed run, unreadable
    // output and an absent tag all give "", so a caller expecting a real value fails in each of
    // these cases.
    auto run =
        platform::RunProcess({.argv = {"ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", path}});
    if (!run || !run->success()) return "";
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // tests.
    const json doc = json::parse(run->out, nullptr, false);
    if (doc.is_discarded() || !doc["format"].contains("tags")) return "";
    for (const auto& [k, v] : doc["format"]["tags"].items()) {
        // Only the file's key is lower-cased, so callers must pass key in lower case or nothing
        // matches.
        if (toLower(k) == key) return v.get<std::string>();
    }
    return "";
}

// Gives the codec types in stream order, so a comparison notices a dropped stream as well as a
// reordered one. If listing fails, the failure is recorded and the list is empty.
std::vector<std::string> streamKinds(const std::string& path) {
    std::vector<std::string> out;
    auto streams = mediafile::ListStreams(path);
    EXPECT_TRUE(streams.ok());
    if (streams.ok()) {
        for (const auto& s : *streams) out.push_back(s.codecType);
    }
    return out;
}

// A clip whose container comment is `comment`.
void makeClipWithComment(const std::string& path, const std::string& comment) {
    // The restore route reads the container comment when no name is stored. One second of video is
    // enough to carry that tag, so the clip is kept small and quick to encode.
    mavlet::test::ClipSpec spec;
    spec.seconds = 1;
    spec.tone = false;
    spec.codecs = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    spec.extra = {"-metadata", "comment=" + comment};
    // The tests name folders that do not exist yet, and the encoder does not create them.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    mavlet::test::makeClip(path, spec);
}

class ChiffreRoutes : public CurationTest {
protected:
    Response post(const std::string& target, const std::string& body = "") { return call("POST", target, body); }
    std::string idPath(int64_t id, const char* action) { return "/api/media/" + std::to_string(id) + "/" + action; }
    // The columns text goes into the SQL as it stands, so a caller may pass an expression such as
    // path || '|' || updated_at to compare two columns at once. When the query gives no text the
    // placeholder shows up in the failure output.
    std::string row(int64_t id, const std::string& columns) {
        return queryText("SELECT " + columns + " FROM media WHERE id = " + std::to_string(id)).value_or("<no row>");
    }
    std::string chiffreOf(int64_t id) { return row(id, "chiffre"); }
};

// A plain name has 1 to 255 bytes, is neither "." nor "..", and holds no slash, NUL or other
// control character, DEL included. "..." is an ordinary name and passes. The two long names sit on
// either side of the limit: 255 passes, 256 fails.
TEST(ChiffreNames, PlainFileNames) {
    // The explicit length of 3 keeps the NUL inside the string; built from the literal alone it
    // would end after "a" and count as plain.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"holiday", true},  {"a b, c.d", true},
        {"...", true},      {std::string(255, 'x'), true},
        {"", false},        {".", false},
        {"..", false},      {"../up", false},
        {"a/b", false},     {std::string("a\0b", 3), false},
        {"a\nb", false},    {"tab\there", false},
        {"del\x7f", false}, {std::string(256, 'x'), false},
    };
    for (const auto& [name, plain] : cases) EXPECT_EQ(IsPlainFileName(name), plain) << quoteText(name);
}

// Takes one file through restore, chiffre, a repeated chiffre and a restore from its own marker.
// The steps build on each other: each starts from the file and row the one before left. The
// upper-case extension is deliberate, since a route that normalised it would change the path.
TEST_F(ChiffreRoutes, MkvWithEveryStreamGoesBackToItsNameAndToItsChiffreWithSidecars) {
    const std::string srt = mediaFile("make.srt");
    writeFile(srt, "1\n00:00:00,500 --> 00:00:01,000\nhello\n");
    const int64_t id = addMedia({.path = "in/placeholder", .originalName = "Trip 2024"});
    const std::string chiffre = chiffreOf(id);
    const std::string chiffred = mediaFile("in/" + chiffre + ".MKV");
    std::filesystem::create_directories(mediaFile("in"));
    // Without the explicit maps ffmpeg would pick one stream per kind and drop the second audio
    // track. The file needs video, two audio tracks and a subtitle to show that the later rewrite
    // copies all of them.
    auto made =
        platform::RunProcess({.argv = {"ffmpeg",    "-v",          "error", "-y",
                                       "-f",        "lavfi",       "-i",    "testsrc=size=32x24:rate=2:duration=2",
                                       "-f",        "lavfi",       "-i",    "sine=frequency=440:duration=2",
                                       "-f",        "lavfi",       "-i",    "sine=frequency=880:duration=2",
                                       "-i",        srt,           "-map",  "0",
                                       "-map",      "1",           "-map",  "2",
                                       "-map",      "3",           "-c:v",  "libx264",
                                       "-preset",   "ultrafast",   "-c:a",  "aac",
                                       "-c:s",      "srt",         "-f",    "matroska",
                                       "-metadata", "artist=Kept", chiffred}});
    ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error().message);
    std::filesystem::remove(srt);
    writeFile(mediaFile("in/" + chiffre + ".srt"), "subs");
    writeFile(mediaFile("in/" + chiffre + ".xmp"), "xmp");
    // The old timestamp makes a change of updated_at visible whatever the clock says.
    exec("UPDATE media SET path = 'in/" + chiffre +
         ".MKV', updated_at = '2000-01-01T00:00:00Z' WHERE id = " + std::to_string(id));
    // Gives the restore a registry row to mark as released.
    exec("INSERT INTO chiffre_registry (chiffre, media_id) VALUES ('" + chiffre + "', " + std::to_string(id) + ")");
    // Kept to compare with the restored file: a restore must not touch the content, unlike the
    // chiffre step, which writes tags.
    const std::string bytes = readFile(chiffred);

    Response r = post(idPath(id, "dechiffre"));
    ASSERT_EQ(r.status, 200) << r.body;
    // The newline stands in an ordinary literal because a raw string would keep the backslash and
    // the n as two characters.
    EXPECT_EQ(r.body, R"({"status":"dechiffred","path":"in/Trip 2024.MKV"})"
                      "\n");
    EXPECT_EQ(folderNames(mediaFile("in")),
              (std::vector<std::string>{"Trip 2024.MKV", "Trip 2024.srt", "Trip 2024.xmp"}));
    EXPECT_EQ(readFile(mediaFile("in/Trip 2024.MKV")), bytes) << "a restore only renames";
    EXPECT_EQ(row(id, "path"), "in/Trip 2024.MKV");
    EXPECT_NE(row(id, "updated_at"), "2000-01-01T00:00:00Z");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM chiffre_registry WHERE released_at IS NOT NULL"), 1);

    r = post(idPath(id, "chiffre"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"chiffred","path":"in/)" + chiffre +
                          R"(.MKV"})"
                          "\n");
    EXPECT_EQ(folderNames(mediaFile("in")),
              (std::vector<std::string>{chiffre + ".MKV", chiffre + ".srt", chiffre + ".xmp"}))
        << "no temporary is left";
    EXPECT_EQ(containerTag(chiffred, "title"), "Trip 2024");
    EXPECT_EQ(containerTag(chiffred, "comment"), "VELKO_ORIGINAL:Trip 2024.MKV") << "the extension as the file has it";
    EXPECT_EQ(containerTag(chiffred, "artist"), "Kept");
    EXPECT_EQ(streamKinds(chiffred), (std::vector<std::string>{"video", "audio", "audio", "subtitle"}));
    // Writing the tags rewrites the container and can change its size, so the row must follow the
    // file on disk.
    EXPECT_EQ(row(id, "file_size"), std::to_string(std::filesystem::file_size(chiffred)));
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM chiffre_registry WHERE released_at IS NOT NULL"), 1)
        << "a later chiffre rename leaves the registry row as it is";

    // A repeated call is no error: it answers with the current path under a status of its own.
    r = post(idPath(id, "chiffre"));
    EXPECT_EQ(r.body, R"({"status":"already_chiffred","path":"in/)" + chiffre +
                          R"(.MKV"})"
                          "\n");

    // Without a stored name the file's own marker names it (Matroska keeps the
    // tag as "COMMENT").
    exec("UPDATE media SET original_name = '' WHERE id = " + std::to_string(id));
    r = post(idPath(id, "dechiffre"));
    EXPECT_EQ(r.body, R"({"status":"dechiffred","path":"in/Trip 2024.MKV"})"
                      "\n");
    r = post(idPath(id, "chiffre"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(containerTag(chiffred, "comment"), "VELKO_ORIGINAL:Trip 2024.MKV")
        << "without a stored name the file's marker is not overwritten";
}

// Numbering starts at 2: with name.mp4 and name_2.mp4 taken, the restored file becomes name_3.mp4.
// The files hold different text, so an overwritten one would show.
TEST_F(ChiffreRoutes, RestoredNamesTakeTheNextFreeNumberAndNeverReplaceAFile) {
    const int64_t id = addMedia({.path = "placeholder", .originalName = "name"});
    const std::string own = mediaFile(chiffreOf(id) + ".mp4");
    exec("UPDATE media SET path = '" + chiffreOf(id) + ".mp4' WHERE id = " + std::to_string(id));
    writeFile(own, "mine");
    writeFile(mediaFile("name.mp4"), "first");
    writeFile(mediaFile("name_2.mp4"), "second");
    Response r = post(idPath(id, "dechiffre"));
    EXPECT_EQ(r.body, R"({"status":"dechiffred","path":"name_3.mp4"})"
                      "\n");
    EXPECT_EQ(readFile(mediaFile("name_3.mp4")), "mine");
    // The file's own name must not count as taken, or each further call would move it on, here to
    // name_4.mp4.
    r = post(idPath(id, "dechiffre"));
    EXPECT_EQ(r.body, R"({"status":"dechiffred","path":"name_3.mp4"})"
                      "\n")
        << "a file that already carries its numbered name stays";
    EXPECT_TRUE(exists(mediaFile("name_3.mp4")));
    EXPECT_FALSE(exists(mediaFile("name_4.mp4")));

    const int64_t full = addMedia({.path = "placeholder", .originalName = "full"});
    const std::string fullFile = chiffreOf(full) + ".mp4";
    exec("UPDATE media SET path = '" + fullFile + "' WHERE id = " + std::to_string(full));
    writeFile(mediaFile(fullFile), "full item");
    writeFile(mediaFile("full.mp4"), "taken 1");
    // Together with full.mp4 this fills 99 names, the plain one and _2 to _99. The search ends
    // there: the route answers 500, does not try _100 and leaves file and row in place.
    for (int n = 2; n <= 99; ++n) writeFile(mediaFile(strprintf("full_%d.mp4", n)), strprintf("taken %d", n));
    r = post(idPath(full, "dechiffre"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"internal server error\"}\n");
    EXPECT_EQ(readFile(mediaFile(fullFile)), "full item");
    EXPECT_EQ(readFile(mediaFile("full.mp4")), "taken 1");
    for (int n = 2; n <= 99; ++n) {
        EXPECT_EQ(readFile(mediaFile(strprintf("full_%d.mp4", n))), strprintf("taken %d", n));
    }
    EXPECT_FALSE(exists(mediaFile("full_100.mp4")));
    EXPECT_EQ(row(full, "path"), fullFile);
}

// A chiffre name is fixed, so unlike a restored name it gets no number when it is taken. The call
// fails, both files keep their content, the sidecar stays and no registry row is written.
TEST_F(ChiffreRoutes, AForeignFileUnderTheChiffreNameIsNotReplaced) {
    writeFile(mediaFile("f/orig.mp4"), "ours");
    writeFile(mediaFile("f/orig.srt"), "our subs");
    const int64_t id = addMedia({.path = "f/orig.mp4", .originalName = "orig"});
    const std::string foreign = mediaFile("f/" + chiffreOf(id) + ".mp4");
    writeFile(foreign, "someone else's");
    Response r = post(idPath(id, "chiffre"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(readFile(foreign), "someone else's");
    EXPECT_EQ(readFile(mediaFile("f/orig.mp4")), "ours");
    EXPECT_TRUE(exists(mediaFile("f/orig.srt")));
    EXPECT_EQ(row(id, "path"), "f/orig.mp4");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM chiffre_registry"), 0);
}

// A sidecar whose new name another file's sidecar holds cannot follow: the
// item keeps its name and sidecars, and its reply says which name is taken.
TEST_F(ChiffreRoutes, AnItemWhoseSidecarCannotFollowKeepsItsNameAndSaysWhy) {
    struct Case {
        const char* route;  // "{id}" stands for the item's id
        bool chiffred;      // the file carries its chiffre name before the call
        const char* ext;    // the sidecar whose new name is taken
        int status;
        // A function because the batch reply contains the item's id, which is known only once the
        // row has been added.
        std::function<std::string(int64_t id, const std::string& refusal)> reply;
    };
    const auto plain = [](int64_t, const std::string& refusal) { return refusal + "\n"; };
    // The same refusal takes three forms. The single routes answer 409 with the reason as text,
    // the batch route answers 200 with an error entry for the item, and the bulk route names no
    // reason and counts the item as neither renamed nor skipped.
    const Case cases[] = {
        {"/api/media/{id}/chiffre", false, ".srt", 409, plain},
        {"/api/media/{id}/dechiffre", true, ".vtt", 409, plain},
        {"/api/media/batch-dechiffre", true, ".xmp", 200,
         [](int64_t id, const std::string& refusal) {
             return R"([{"id":)" + std::to_string(id) + R"(,"error":")" + refusal + "\"}]\n";
         }},
        {"/api/chiffre-all", false, ".xmp", 200,
         [](int64_t, const std::string&) { return std::string(R"({"renamed":0,"skipped":0})") + "\n"; }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        const std::string dir = "case" + std::to_string(++n) + "/";
        const int64_t id = addMedia({.path = "placeholder", .originalName = "orig"});
        const std::string chiffre = chiffreOf(id);
        // The stem is the name the item has now and otherStem the one it would get. In the first
        // case orig.mp4 is to take its chiffre name, and the chiffre's .srt is already there.
        const std::string stem = c.chiffred ? chiffre : "orig", otherStem = c.chiffred ? "orig" : chiffre;
        exec("UPDATE media SET path = '" + dir + stem + ".mp4' WHERE id = " + std::to_string(id));
        writeFile(mediaFile(dir + stem + ".mp4"), "ours");
        // In the .vtt and .xmp cases the item thus has two sidecars, of which only one is blocked.
        // The free one must stay as well, or the set would be split between two names. In the .srt
        // case the next line writes the same file again.
        writeFile(mediaFile(dir + stem + ".srt"), "our subtitles");
        writeFile(mediaFile(dir + stem + c.ext), "our sidecar");
        const std::string taken = otherStem + c.ext;
        writeFile(mediaFile(dir + taken), "another file's");
        const auto before = folderNames(mediaFile(dir));

        std::string route = c.route;
        // 4 is the length of "{id}". The batch and bulk routes have no such part; the batch route
        // takes its id from the body instead.
        if (auto at = route.find("{id}"); at != std::string::npos) route.replace(at, 4, std::to_string(id));
        Response r = post(route, json{{"media_ids", {id}}}.dump());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply(id, "sidecar target exists: " + taken));
        EXPECT_EQ(folderNames(mediaFile(dir)), before);
        EXPECT_EQ(readFile(mediaFile(dir + stem + c.ext)), "our sidecar");
        EXPECT_EQ(readFile(mediaFile(dir + taken)), "another file's");
        EXPECT_EQ(row(id, "path"), dir + stem + ".mp4");
        EXPECT_EQ(queryInt("SELECT COUNT(*) FROM chiffre_registry"), 0);
        // A refused rename must not leave an entry behind in this table either.
        EXPECT_EQ(queryInt("SELECT COUNT(*) FROM pending_renames"), 0);
        // The bulk route works over the live items, so a row left from an earlier case could enter
        // the counts of the last one.
        exec("DELETE FROM media WHERE id = " + std::to_string(id));
    }
}

// An id that is not a number gives 400, an unknown one 404. The last case has neither a stored
// name nor a marker in the file, so there is nothing to restore and the file stays.
TEST_F(ChiffreRoutes, ClientErrors) {
    const int64_t id = addMedia({.path = "nameless.mp4", .originalName = ""});
    writeFile(mediaFile("nameless.mp4"), "no marker in here");
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"/api/media/abc/chiffre", 400, "invalid id"},
        {"/api/media/abc/dechiffre", 400, "invalid id"},
        {"/api/media/999/chiffre", 404, "not found"},
        {"/api/media/999/dechiffre", 404, "not found"},
        {idPath(id, "dechiffre"), 400, "original name unknown"},
    };
    for (const auto& [target, status, text] : cases) {
        Response r = post(target);
        EXPECT_EQ(r.status, status) << target;
        EXPECT_EQ(r.body, text + "\n") << target;
    }
    EXPECT_TRUE(exists(mediaFile("nameless.mp4")));
}

TEST_F(ChiffreRoutes, NamesThatAreNoPlainFileNamesAreUnknown) {
    // From the file's marker comment.
    const std::vector<std::pair<std::string, std::string>> comments = {
        {"VELKO_ORIGINAL:../evil.mp4", ""},
        {"VELKO_ORIGINAL:sub/evil.mp4", ""},
        {"VELKO_ORIGINAL:...mp4", ""},
        {"VELKO_ORIGINAL:good name.mp4", "good name.mp4"},
    };
    for (size_t i = 0; i < comments.size(); ++i) {
        const auto& [comment, restored] = comments[i];
        // A folder per case lets the count of one file prove that nothing was renamed, copied or
        // left over in it.
        const std::string dir = "c" + std::to_string(i);
        const std::string file = dir + "/K0000" + std::to_string(i) + ".mp4";
        makeClipWithComment(mediaFile(file), comment);
        const int64_t id = addMedia({.path = file, .originalName = ""});
        Response r = post(idPath(id, "dechiffre"));
        if (restored.empty()) {
            EXPECT_EQ(r.status, 400) << comment;
            EXPECT_EQ(r.body, "original name unknown\n") << comment;
            EXPECT_TRUE(exists(mediaFile(file))) << comment;
            EXPECT_EQ(folderNames(mediaFile(dir)).size(), 1u) << comment;
        } else {
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_TRUE(exists(mediaFile(dir + "/" + restored)));
        }
    }
    // This is where "../evil.mp4" would have landed, one level above its case folder.
    EXPECT_FALSE(exists(media.file("evil.mp4")));

    // From the stored name.
    for (const char* stored : {"../up", "a/b", "..", "line\nbreak"}) {
        writeFile(mediaFile("s/K99999.mp4"), "x");
        const int64_t id = addMedia({.path = "s/K99999.mp4", .originalName = stored});
        Response r = post(idPath(id, "dechiffre"));
        EXPECT_EQ(r.status, 400) << quoteText(stored);
        EXPECT_EQ(r.body, "original name unknown\n");
        EXPECT_EQ(folderNames(mediaFile("s")), std::vector<std::string>{"K99999.mp4"});
        // The next round adds a new row for the same path, so the old one has to go first.
        exec("DELETE FROM media WHERE id = " + std::to_string(id));
    }
}

TEST_F(ChiffreRoutes, AFailedPathUpdatePutsFileAndSidecarsBack) {
    writeFile(mediaFile("keep.mp4"), "K");
    writeFile(mediaFile("keep.srt"), "S");
    const int64_t id = addMedia({.path = "keep.mp4", .originalName = "restored"});
    // The trigger refuses just the updates that set the path column, which lets the database fail
    // at the step that records the new name. Files already moved then have to return to their old
    // names, or the row would point at nothing.
    exec("CREATE TRIGGER refuse BEFORE UPDATE OF path ON media BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const std::vector<std::string> before = {"keep.mp4", "keep.srt"};

    EXPECT_EQ(post(idPath(id, "chiffre")).status, 500);
    EXPECT_EQ(folderNames(media.path()), before);
    EXPECT_EQ(post(idPath(id, "dechiffre")).status, 500);
    EXPECT_EQ(folderNames(media.path()), before);
    json batch = parse(post("/api/media/batch-dechiffre", json{{"media_ids", {id}}}.dump()));
    ASSERT_EQ(batch.size(), 1u);
    // The trigger's own text in the reply proves that the item failed at the database update and
    // not at some earlier check.
    EXPECT_NE(batch[0].value("error", "").find("refused"), std::string::npos) << batch.dump();
    EXPECT_EQ(folderNames(media.path()), before);
    // The bulk route still answers normally when an item fails, and the item appears in neither
    // count.
    EXPECT_EQ(parse(post("/api/chiffre-all")), (json{{"renamed", 0}, {"skipped", 0}}));
    EXPECT_EQ(folderNames(media.path()), before);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM chiffre_registry"), 0);
}

TEST_F(ChiffreRoutes, BatchDechiffreReportsEachItem) {
    const int64_t a = addMedia({.path = "placeholder", .originalName = "alpha"});
    const std::string aFile = chiffreOf(a) + ".mp4";
    exec("UPDATE media SET path = '" + aFile +
         "', updated_at = '2000-01-01T00:00:00Z' WHERE id = " + std::to_string(a));
    writeFile(mediaFile(aFile), "A");
    writeFile(mediaFile(chiffreOf(a) + ".vtt"), "WEBVTT");
    const int64_t b = addMedia({.path = "b.mp4", .originalName = ""});
    writeFile(mediaFile("b.mp4"), "not a media file");
    const int64_t trashed = addMedia({.path = "t.mp4", .originalName = "never", .trashed = true});
    writeFile(mediaFile("t.mp4"), "T");

    // The reply has one entry per given id, in the given order, and a failed item does not stop
    // those after it. The second a finds the file already restored and still reports the same
    // result as the first.
    json out = parse(post("/api/media/batch-dechiffre", json{{"media_ids", {a, b, 999, a}}}.dump()));
    const json done = {{"id", a}, {"status", "dechiffred"}, {"path", "alpha.mp4"}};
    EXPECT_EQ(
        out,
        (json{done, {{"id", b}, {"error", "original name unknown"}}, {{"id", 999}, {"error", "not found"}}, done}));
    EXPECT_EQ(folderNames(media.path()), (std::vector<std::string>{"alpha.mp4", "alpha.vtt", "b.mp4", "t.mp4"}));
    // The batch leaves updated_at alone, whereas the single route sets it.
    EXPECT_EQ(row(a, "updated_at"), "2000-01-01T00:00:00Z");

    out = parse(post("/api/media/batch-dechiffre", json{{"media_ids", {a}}, {"all", true}}.dump()));
    // Three entries: the given a, then the live items a and b. The repeated id is not removed, and
    // the trashed row adds nothing.
    ASSERT_EQ(out.size(), 3u) << out.dump();
    EXPECT_EQ(out[0], done);
    EXPECT_EQ(out[1], done) << "the given ids stay in front of all live ones";
    EXPECT_EQ(out[2]["id"], b);
    EXPECT_TRUE(exists(mediaFile("t.mp4"))) << "trashed items are not part of all";
    (void)trashed;

    // A body with no ids and no "all" is valid and selects nothing, which gives an empty list and
    // not null.
    EXPECT_EQ(post("/api/media/batch-dechiffre", "{}").body, "[]\n");
    // Empty text, text that is not JSON and fields of the wrong type get the same answer; the
    // number 1 is not taken for true.
    for (const char* body : {"", "nope", R"({"media_ids":"x"})", R"({"all":1})"}) {
        Response r = post("/api/media/batch-dechiffre", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, "invalid json\n") << body;
    }
}

// The rows cover the kinds the bulk route meets: x under its original name, y already under its
// chiffre name, gone with no file on disk, and one in the trash. Only x is renamed, and just one
// of the others counts as skipped.
TEST_F(ChiffreRoutes, ChiffreAllRenamesLiveItemsAndTheMappingListsThem) {
    writeFile(mediaFile("m/x.mp4"), "X");
    writeFile(mediaFile("m/x.srt"), "subs");
    // The name holds a leading equals sign, a comma and quotes, which the CSV export further down
    // has to escape.
    const int64_t x = addMedia({.path = "m/x.mp4", .originalName = "=a,\"b\""});
    exec("UPDATE media SET updated_at = '2000-01-01T00:00:00Z' WHERE id = " + std::to_string(x));
    const int64_t y = addMedia({.path = "placeholder", .originalName = "plain"});
    const std::string yFile = "m/" + chiffreOf(y) + ".mp4";
    exec("UPDATE media SET path = '" + yFile + "' WHERE id = " + std::to_string(y));
    writeFile(mediaFile(yFile), "Y");
    const int64_t gone = addMedia({.path = "m/gone.mp4", .originalName = "gone"});
    addMedia({.path = "m/trashed.mp4", .originalName = "trashed", .trashed = true});
    writeFile(mediaFile("m/trashed.mp4"), "T");

    EXPECT_EQ(parse(post("/api/chiffre-all")), (json{{"renamed", 1}, {"skipped", 1}}));
    const std::string xChiffre = chiffreOf(x);
    EXPECT_EQ(folderNames(mediaFile("m")),
              (std::vector<std::string>{xChiffre + ".mp4", xChiffre + ".srt", chiffreOf(y) + ".mp4", "trashed.mp4"}));
    // Path and timestamp are read together: the bulk rename changes the first and must leave the
    // second.
    EXPECT_EQ(row(x, "path || '|' || updated_at"), "m/" + xChiffre + ".mp4|2000-01-01T00:00:00Z");
    // The registry gains a row for the item that was renamed; y already had its chiffre name and
    // gets none.
    EXPECT_EQ(queryTexts("SELECT chiffre FROM chiffre_registry"), std::vector<std::string>{xChiffre});
    EXPECT_EQ(readFile(mediaFile("m/" + xChiffre + ".mp4")), "X") << "no marker is written in bulk";

    const json mapping = getJSON("/api/chiffre-mapping");
    // The mapping comes from the rows and not from the disk, so gone is listed although its file
    // is missing, while the trashed item is left out. The paths are full ones, where the column
    // holds them relative to the media folder.
    const json want = {
        {{"chiffre", xChiffre}, {"original_name", "=a,\"b\""}, {"path", mediaFile("m/" + xChiffre + ".mp4")}},
        {{"chiffre", chiffreOf(y)}, {"original_name", "plain"}, {"path", mediaFile(yFile)}},
        {{"chiffre", chiffreOf(gone)}, {"original_name", "gone"}, {"path", mediaFile("m/gone.mp4")}},
    };
    EXPECT_EQ(mapping, want);
    EXPECT_EQ(getJSON("/api/chiffre-mapping?format=json"), want);

    Response csv = get("/api/chiffre-mapping?format=csv");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("Content-Type"), "text/csv");
    EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"chiffre_mapping.csv\"");
    // The name =a,"b" first gets an apostrophe, so that a spreadsheet takes it for text and not a
    // formula. Its quotes are then doubled and the whole is quoted because of the comma and
    // quotes, giving "'=a,""b""". Plain values stay unquoted.
    EXPECT_EQ(csv.body, "chiffre,original_name,path\n" + xChiffre + ",\"'=a,\"\"b\"\"\"," +
                            mediaFile("m/" + xChiffre + ".mp4") + "\n" + chiffreOf(y) + ",plain," + mediaFile(yFile) +
                            "\n" + chiffreOf(gone) + ",gone," + mediaFile("m/gone.mp4") + "\n");

    // With no rows the JSON form is still a list and the CSV form still has its header line, so
    // readers need no special case.
    exec("DELETE FROM media");
    EXPECT_EQ(get("/api/chiffre-mapping").body, "[]\n");
    EXPECT_EQ(get("/api/chiffre-mapping?format=csv").body, "chiffre,original_name,path\n");
}

}  // namespace
}  // namespace mavlet::api::test
