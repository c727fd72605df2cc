// The sidecar routes over a real socket: the written file and its audit row,
// the single and the batch import, every refusal, stored times and formats.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "api/curation/xmp.h"
#include "api/routes_fixture.h"
#include "app/routes.h"
#include "db/writer.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/link_swapper.h"
#include "xmp/xmp.h"

namespace mavlet::api::test {
namespace {

namespace fs = std::filesystem;

// One media row with defaults, so that a test names only the columns it is about. Designated
// initializers must follow the order of declaration, so moving a member breaks the callers. An
// empty optional is stored as NULL, which is not the same row as one with an empty string.
struct Item {
    std::string path;  // relative to the media root
    std::optional<std::string> displayTitle;
    std::string originalName = "holiday";
    std::string mediaType = "video";
    std::optional<std::string> notes, dateCreated, language, rights, publisher;
    // Fixed, so that the xmp:CreateDate of a written sidecar is known beforehand.
    std::string createdAt = "2024-06-01T10:00:00Z";
    bool trashed = false;
};

// Sets TZ for the life of the object and restores it after.
class ZoneScope {
public:
    // The zone applies to the whole process, and the routes under test see it because the server
    // runs in this process. Create and destroy the object between requests, not during one, since
    // the environment must not change while another thread reads it.
    explicit ZoneScope(const char* zone) {
        // Copied into a string at once, because the pointer from getenv may no longer be valid
        // after setenv.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Tells a variable that was not set from one that was set to an empty string, and removes it
    // in the first case. tzset is needed again so that the C library takes up the restored zone.
    ~ZoneScope() {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

// Runs the routes with one temporary folder as the sole media root, and gives the tests rows,
// links and sidecars to work with.
class XMPRoutesTest : public RoutesTest {
protected:
    void configure(config::Config& config) override {
        // The folders are created before the configuration names them.
        fs::create_directories(root());
        config.DataDir = dir.file("data");
        fs::create_directories(config.DataDir);
        config.MediaPaths.set({root()});
    }

    std::string root() const { return dir.file("media"); }
    // Maps a media path relative to the root to the absolute path of its sidecar; the extension is
    // replaced, so clip.mp4 leads to clip.xmp.
    std::string sidecarOf(const std::string& rel) const { return xmp::SidecarPath(root() + "/" + rel); }

    // Adds the row only and creates no media file; the sidecar routes work from the stored path.
    // Returns the new id, or 0 after a failed insert, which also fails the test. The counter
    // starts anew with each test's fixture object, so the first item of a test is XM000001.
    int64_t addItem(const Item& item) {
        auto r = db->Writer().Exec(
            "INSERT INTO media (chiffre, path, original_name, display_title, media_type, notes, date_created, "
            "created_at, language, rights, publisher, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            strprintf("XM%06d", ++items_), item.path, item.originalName, item.displayTitle, item.mediaType, item.notes,
            item.dateCreated, item.createdAt, item.language, item.rights, item.publisher,
            item.trashed ? std::optional<std::string>("2024-06-02T00:00:00Z") : std::nullopt);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? r->lastInsertId : 0;
    }
    void linkTag(int64_t media, int64_t tag) {
        exec(strprintf("INSERT INTO media_tags (media_id, tag_id) VALUES (%lld, %lld)", (long long)media,
                       (long long)tag));
    }
    void linkPerson(int64_t media, int64_t person) {
        exec(strprintf("INSERT INTO media_persons (media_id, person_id) VALUES (%lld, %lld)", (long long)media,
                       (long long)person));
    }

    Response post(const std::string& target) { return call("POST", target); }
    // For tests in which writing is just a step on the way; a status other than 200 is reported
    // here with the body.
    std::string writeSidecar(int64_t id) {
        Response r = post("/api/media/" + std::to_string(id) + "/xmp-sidecar");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    }
    // Reads the sidecar back with the project's own reader. On an error the test is marked as
    // failed and empty metadata is returned, so the caller's comparisons can still run.
    xmp::Metadata written(const std::string& rel) {
        auto m = xmp::Read(sidecarOf(rel));
        EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message);
        return m.ok() ? *m : xmp::Metadata{};
    }
    // The dc:date line of a written sidecar, "" when there is none.
    std::string dateLine(const std::string& rel) {
        // Searches the raw text so that the check does not depend on the reader. The 8 is the
        // length of "<rdf:li>", which leaves the position at the first character of the value.
        const std::string text = mavlet::test::readFile(sidecarOf(rel));
        const size_t at = text.find("<dc:date>");
        if (at == std::string::npos) return "";
        const size_t item = text.find("<rdf:li>", at) + 8;
        return text.substr(item, text.find("</rdf:li>", item) - item);
    }
    // Creates missing parent folders too, as the tests rely on for "shared/real.mp4". The
    // assertion ends only this helper; the calling test runs on, marked as failed.
    void putSidecar(const std::string& rel, const xmp::Metadata& m) { ASSERT_TRUE(xmp::Write(sidecarOf(rel), m).ok()); }
    int64_t count(const std::string& sql) { return queryInt(sql); }

private:
    int items_ = 0;
};

std::string sid(int64_t id) { return std::to_string(id); }

// Follows one write through its results: the reply, the text of the file, the same file read back,
// and the audit row.
TEST_F(XMPRoutesTest, WriteAnswersWritesTheFileAndAuditsIt) {
    const int64_t id = addItem({.path = "trips/A7K2M9XQ.mp4",
                                .displayTitle = "Tom & Jerry",
                                .notes = "two\nlines",
                                .dateCreated = "2024-03-05T14:30:00+01:00",
                                .language = "de",
                                .rights = "CC BY",
                                .publisher = "ACME"});
    linkTag(id, addTag("beach"));
    linkTag(id, addTag("sun"));
    linkPerson(id, addPerson("Anna"));

    Response r = post("/api/media/" + sid(id) + "/xmp-sidecar");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string sidecar = sidecarOf("trips/A7K2M9XQ.mp4");
    // The reply names the sidecar by its absolute path, while dc:source inside the file holds the
    // path relative to the media root.
    EXPECT_EQ(r.body, "{\"format\":\"ISO 16684 XMP\",\"path\":\"" + sidecar +
                          "\",\"status\":\"written\",\"version\":\"1.0\"}\n");
    EXPECT_EQ(r.header("Content-Type"), "application/json");

    const std::string text = mavlet::test::readFile(sidecar);
    // Each needle includes the indentation and the line end, so the layout is checked along with
    // the values. The ampersand is escaped, the line break in the notes is written as a character
    // reference, and 14:30 at +01:00 appears as 13:30 UTC.
    for (const char* line :
         {"      <rdf:li xml:lang=\"x-default\">Tom &amp; Jerry</rdf:li>\n",
          "      <rdf:li xml:lang=\"x-default\">two&#xA;lines</rdf:li>\n", "      <rdf:li>ACME</rdf:li>\n",
          "      <rdf:li>Anna</rdf:li>\n", "      <rdf:li>2024-03-05T13:30:00Z</rdf:li>\n",
          "      <rdf:li>MovingImage</rdf:li>\n", "    <dc:format>video/mp4</dc:format>\n",
          "    <dc:source>trips/A7K2M9XQ.mp4</dc:source>\n", "      <rdf:li>de</rdf:li>\n",
          "      <rdf:li xml:lang=\"x-default\">CC BY</rdf:li>\n",
          "    <xmp:CreateDate>2024-06-01T10:00:00Z</xmp:CreateDate>\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // Properties without a value are left out entirely; an empty element would be found by these
    // searches.
    EXPECT_EQ(text.find("dc:creator"), std::string::npos);
    EXPECT_EQ(text.find("dc:coverage"), std::string::npos);
    EXPECT_EQ(text.find("xmp:CreatorTool"), std::string::npos);
    EXPECT_EQ(text.find("Iptc4xmpCore:Location"), std::string::npos);

    const xmp::Metadata back = written("trips/A7K2M9XQ.mp4");
    // The order of the tags is not part of the check, so they are sorted before the comparison.
    std::vector<std::string> subjects = back.Subject;
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{"beach", "sun"}));
    EXPECT_EQ(back.Identifier, "XM000001");
    ASSERT_TRUE(back.ModifyDate.has_value());
    // ModifyDate is the moment of writing and cannot be compared exactly. The absolute difference
    // also allows for a stored time that lies slightly off the clock read here.
    const auto age = std::chrono::system_clock::now() - *back.ModifyDate;
    EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(5));
    EXPECT_NE(text.find("<xmp:MetadataDate>"), std::string::npos);

    // Exactly one row, with the absolute sidecar path in its details.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'xmp_sidecar_written' AND object_type = 'media' "
                    "AND object_id = " +
                    sid(id) + " AND details = 'XMP sidecar: " + sidecar + "'"),
              1);
}

// An empty display title counts as not set, both when writing and when importing: the sidecar gets
// the original name as its title, and the import then stores that title in the row.
TEST_F(XMPRoutesTest, WriteFallsBackToTheOriginalNameAndImportFillsIt) {
    const int64_t id = addItem({.path = "p.jpg", .displayTitle = "", .originalName = "IMG_0042", .mediaType = "photo"});
    writeSidecar(id);
    EXPECT_EQ(written("p.jpg").Title, "IMG_0042");
    EXPECT_NE(mavlet::test::readFile(sidecarOf("p.jpg")).find("<rdf:li>StillImage</rdf:li>"), std::string::npos);
    Response r = post("/api/media/" + sid(id) + "/xmp-import");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(queryText("SELECT display_title FROM media WHERE id = " + sid(id)), "IMG_0042");
}

TEST_F(XMPRoutesTest, WriteFailureAnswers500AndLeavesNoTemporary) {
    const int64_t id = addItem({.path = "clip.mp4"});
    // A folder cannot be replaced by a file, so the write fails. The only name left in the root
    // must be that folder, and any leftover temporary would show up beside it.
    fs::create_directories(sidecarOf("clip.mp4"));  // the sidecar's place is taken by a folder
    Response r = post("/api/media/" + sid(id) + "/xmp-sidecar");
    EXPECT_EQ(r.status, 500);
    // The body is generic and does not name the path that failed.
    EXPECT_EQ(r.body, "{\"error\":\"internal server error\"}\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"clip.xmp"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST_F(XMPRoutesTest, Refusals) {
    const int64_t trashed = addItem({.path = "t.mp4", .trashed = true});
    // The trashed item has a readable sidecar, so its 404 answers come from the deleted row and
    // not from a missing file.
    putSidecar("t.mp4", xmp::Metadata{.Title = "x"});
    const int64_t bare = addItem({.path = "bare.mp4"});
    // An id that is not a number gives 400; an unknown or trashed item gives 404 before a sidecar
    // matters. For the live item without a sidecar the message carries the path and the system's
    // error text.
    const struct {
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"/api/media/abc/xmp-sidecar", 400, "invalid id\n"},
        {"/api/media/abc/xmp-import", 400, "invalid id\n"},
        {"/api/media/999/xmp-sidecar", 404, "media not found\n"},
        {"/api/media/999/xmp-import", 404, "media not found\n"},
        {"/api/media/" + sid(trashed) + "/xmp-sidecar", 404, "media not found\n"},
        {"/api/media/" + sid(trashed) + "/xmp-import", 404, "media not found\n"},
        {"/api/media/" + sid(bare) + "/xmp-import", 404,
         "no XMP sidecar found: open " + sidecarOf("bare.mp4") + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        Response r = post(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    // Refused requests leave no trace in the audit log.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST_F(XMPRoutesTest, OversizedSidecarIsRefused) {
    const int64_t id = addItem({.path = "big.mp4"});
    mavlet::test::writeFile(sidecarOf("big.mp4"), "");
    // resize_file extends the empty file to one byte over the limit without the test having to
    // build that content in memory.
    fs::resize_file(sidecarOf("big.mp4"), xmp::kMaxSidecarBytes + 1);
    Response r = post("/api/media/" + sid(id) + "/xmp-import");
    // Too large is answered like a missing sidecar, with the same 404 and the same opening words.
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(startsWith(r.body, "no XMP sidecar found: ")) << r.body;
}

TEST_F(XMPRoutesTest, ImportFillsEmptyFieldsLinksTagsAndPersons) {
    // Title and notes are set here and must survive the import. The language is set on both rows
    // and is replaced all the same, so it does not follow the rule of filling empty fields.
    const int64_t kept = addItem({.path = "a.mp4", .displayTitle = "Mine", .notes = "my notes", .language = "en"});
    const int64_t empty = addItem({.path = "b.mp4", .language = "en"});
    const int64_t beach = addTag("beach");
    const int64_t anna = addPerson("Anna");
    linkTag(kept, beach);
    // The blanks around "sunset" are trimmed and the empty subject is dropped, which leaves two
    // tags. beach and Anna exist already, and sunset and Ben have to be created.
    const xmp::Metadata sidecar{.Title = "From sidecar",
                                .Description = "sidecar notes",
                                .Subject = {"beach", " sunset ", ""},
                                .Contributor = {"Anna", "Ben"},
                                .Language = "fr"};
    putSidecar("a.mp4", sidecar);
    putSidecar("b.mp4", sidecar);

    Response r = post("/api/media/" + sid(kept) + "/xmp-import");
    ASSERT_EQ(r.status, 200) << r.body;
    // The numbers count what the sidecar supplied, not what changed: title, description and
    // language make 3 although only the language differs afterwards, and beach counts as a tag
    // although it was linked before.
    EXPECT_EQ(r.body, "{\"imported\":{\"fields\":3,\"persons\":2,\"tags\":2},\"path\":\"" + sidecarOf("a.mp4") +
                          "\",\"status\":\"imported\"}\n");
    EXPECT_EQ(queryText("SELECT display_title FROM media WHERE id = " + sid(kept)), "Mine");
    EXPECT_EQ(queryText("SELECT notes FROM media WHERE id = " + sid(kept)), "my notes");
    EXPECT_EQ(queryText("SELECT language FROM media WHERE id = " + sid(kept)), "fr");

    r = post("/api/media/" + sid(empty) + "/xmp-import");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(queryText("SELECT display_title FROM media WHERE id = " + sid(empty)), "From sidecar");
    EXPECT_EQ(queryText("SELECT notes FROM media WHERE id = " + sid(empty)), "sidecar notes");
    EXPECT_EQ(queryText("SELECT language FROM media WHERE id = " + sid(empty)), "fr");

    // Existing tags and persons are only linked, new ones made once.
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE name = 'beach'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE name = 'sunset'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE name = 'Anna'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE name = 'Ben'"), 1);
    // Both items end with the same links, and the link to beach that one of them already had is
    // not doubled.
    for (int64_t id : {kept, empty}) {
        EXPECT_EQ(queryTexts("SELECT t.name FROM tags t JOIN media_tags mt ON mt.tag_id = t.id WHERE mt.media_id = " +
                             sid(id) + " ORDER BY t.name"),
                  (std::vector<std::string>{"beach", "sunset"}));
        EXPECT_EQ(count("SELECT COUNT(*) FROM media_persons WHERE media_id = " + sid(id)), 2);
    }
    // Both items are linked to the person that was there from the start.
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_persons WHERE person_id = " + sid(anna)), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'xmp_sidecar_imported' AND object_id = " +
                    sid(kept) + " AND details = 'tags=2 persons=2 fields=3 from " + sidecarOf("a.mp4") + "'"),
              1);
}

// The counts come out as follows: tagged and untitled are imported, none and titled are skipped,
// broken fails. The trashed item appears in none of the three numbers.
TEST_F(XMPRoutesTest, BatchCountsImportedSkippedAndFailed) {
    const int64_t none = addItem({.path = "none.mp4"});                             // no sidecar
    const int64_t tagged = addItem({.path = "tagged.mp4", .displayTitle = "Set"});  // a subject
    const int64_t titled = addItem({.path = "titled.mp4", .displayTitle = "Set"});  // title only, kept
    const int64_t untitled = addItem({.path = "untitled.mp4"});                     // title taken
    const int64_t broken = addItem({.path = "broken.mp4"});                         // sidecar is a folder
    const int64_t trashed = addItem({.path = "trashed.mp4", .trashed = true});      // not visited
    // The batch takes less than the single import: it brings in tags, persons and a missing title,
    // but the description and the language stay behind, as the NULL checks below confirm.
    putSidecar("tagged.mp4", {.Description = "not imported here", .Subject = {"beach"}, .Language = "fr"});
    putSidecar("titled.mp4", {.Title = "Other"});
    putSidecar("untitled.mp4", {.Title = "New title", .Contributor = {"Cleo"}});
    fs::create_directories(sidecarOf("broken.mp4"));
    putSidecar("trashed.mp4", {.Title = "Trash", .Subject = {"trash-tag"}});
    (void)none;
    (void)broken;

    Response r = post("/api/media/batch-xmp-import");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"failed\":1,\"imported\":2,\"skipped\":2}\n");
    EXPECT_EQ(queryText("SELECT display_title FROM media WHERE id = " + sid(untitled)), "New title");
    EXPECT_EQ(queryText("SELECT display_title FROM media WHERE id = " + sid(titled)), "Set");
    EXPECT_EQ(queryText("SELECT notes FROM media WHERE id = " + sid(tagged)), std::nullopt);
    EXPECT_EQ(queryText("SELECT language FROM media WHERE id = " + sid(tagged)), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_persons WHERE media_id = " + sid(untitled)), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE name = 'trash-tag'"), 0);
    EXPECT_EQ(queryText("SELECT display_title FROM media WHERE id = " + sid(trashed)), std::nullopt);

    // Again: the subject link counts once more, the person link too; the titles are set now.
    r = post("/api/media/batch-xmp-import");
    // untitled still counts as imported although its title is now set, because its contributor is
    // processed again. A count of 2 therefore does not mean that two rows changed.
    EXPECT_EQ(r.body, "{\"failed\":1,\"imported\":2,\"skipped\":2}\n");
    // The repeated import counts the link again but does not store it twice.
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags WHERE media_id = " + sid(tagged)), 1);
    // Each run adds a single summary row without an object id, so two runs leave two equal rows.
    EXPECT_EQ(queryTexts("SELECT details FROM audit_log WHERE action = 'batch_xmp_import' AND object_type = 'media' "
                         "AND object_id IS NULL"),
              (std::vector<std::string>{"imported=2 skipped=2 failed=1", "imported=2 skipped=2 failed=1"}));
}

TEST_F(XMPRoutesTest, CaptureDateIsLocalWallClockTime) {
    // A time without an offset, even with a trailing Z, is taken as wall clock time: 14:30 in
    // Berlin gives 13:30 UTC in March and 12:30 in July. With a numeric offset, +00:00 included,
    // it is a fixed instant, so 14:30 at +05:00 is 09:30 in both zones. A bare date stays at
    // midnight UTC, or Berlin would move it to the day before. Unreadable values give no dc:date.
    const struct {
        const char* stored;
        const char* utc;     // TZ=UTC
        const char* berlin;  // TZ=Europe/Berlin (+01:00 in March, +02:00 in July)
    } cases[] = {
        {"2024-03-05 14:30:00", "2024-03-05T14:30:00Z", "2024-03-05T13:30:00Z"},
        {"2024-03-05T14:30:00Z", "2024-03-05T14:30:00Z", "2024-03-05T13:30:00Z"},
        {"2024-07-05T14:30:00.9Z", "2024-07-05T14:30:00Z", "2024-07-05T12:30:00Z"},
        {"2024-03-05T14:30:00+05:00", "2024-03-05T09:30:00Z", "2024-03-05T09:30:00Z"},
        {"2024-03-05T14:30:00+00:00", "2024-03-05T14:30:00Z", "2024-03-05T14:30:00Z"},
        {"2024-03-05", "2024-03-05T00:00:00Z", "2024-03-05T00:00:00Z"},
        {"05.03.2024", "", ""},
        {"2024-03", "", ""},
    };
    for (const auto& c : cases) {
        // The index is taken from the position in the array, which gives each case its own file.
        const std::string rel = strprintf("d%zu.mp4", static_cast<size_t>(&c - cases));
        const int64_t id = addItem({.path = rel, .dateCreated = c.stored});
        {
            ZoneScope zone("UTC");
            writeSidecar(id);
            EXPECT_EQ(dateLine(rel), c.utc) << c.stored;
        }
        {
            ZoneScope zone("Europe/Berlin");
            // Writes over the sidecar from the UTC pass, so the new date also has to replace the
            // one already in the file.
            writeSidecar(id);
            EXPECT_EQ(dateLine(rel), c.berlin) << c.stored;
            // created_at is true UTC whatever the zone.
            EXPECT_EQ(xmp::FormatUTC(written(rel).CreateDate.value_or(xmp::Time{})), "2024-06-01T10:00:00Z");
        }
    }
}

// The format depends on the extension without regard to case, not on media_type: the .MKV item is
// stored as a video but gets the general type, because the table has no entry for it.
TEST_F(XMPRoutesTest, FormatByTheEndOfThePath) {
    const int64_t mkv = addItem({.path = "clip.MKV"});
    const int64_t jpeg = addItem({.path = "photo.JPEG", .mediaType = "photo"});
    writeSidecar(mkv);
    writeSidecar(jpeg);
    EXPECT_EQ(written("clip.MKV").Format, "application/octet-stream");
    EXPECT_EQ(written("photo.JPEG").Format, "image/jpeg");
}

// A sidecar is read and written only at its real path under the media root:
// a planted link (or a linked folder) that leads out imports nothing and
// leaves the file it points to as it was; a link within the root still works.
TEST_F(XMPRoutesTest, SidecarsAreReadAndWrittenThroughLinksOnlyWithinTheRoot) {
    mavlet::test::TempDir elsewhere;
    const xmp::Metadata planted{.Title = "Planted", .Subject = {"planted-tag"}, .Contributor = {"Planted Person"}};
    ASSERT_TRUE(xmp::Write(elsewhere.file("secret.xmp"), planted).ok());
    ASSERT_TRUE(xmp::Write(elsewhere.file("film.xmp"), planted).ok());
    const std::string secretBytes = mavlet::test::readFile(elsewhere.file("secret.xmp"));
    const std::string filmBytes = mavlet::test::readFile(elsewhere.file("film.xmp"));
    // Two ways out of the root: here the sidecar's own name is a link, and on the next line a
    // folder on the way to it is one.
    fs::create_symlink(elsewhere.file("secret.xmp"), sidecarOf("linked.mp4"));
    fs::create_symlink(elsewhere.path(), root() + "/away");
    const int64_t linked = addItem({.path = "linked.mp4"});
    const int64_t away = addItem({.path = "away/film.mp4"});

    // Both items are tried with both routes. The write has to be refused as well, because
    // following the link would alter a file outside the root.
    for (int64_t id : {linked, away}) {
        Response r = post("/api/media/" + sid(id) + "/xmp-import");
        EXPECT_EQ(r.status, 404) << r.body;
        EXPECT_TRUE(startsWith(r.body, "no XMP sidecar found: outside the media roots")) << r.body;
        r = post("/api/media/" + sid(id) + "/xmp-sidecar");
        EXPECT_EQ(r.status, 404) << r.body;
    }
    Response batch = post("/api/media/batch-xmp-import");
    ASSERT_EQ(batch.status, 200) << batch.body;
    // A sidecar that leads outside counts as failed, unlike a missing one, which counts as
    // skipped.
    EXPECT_EQ(batch.body, "{\"failed\":2,\"imported\":0,\"skipped\":0}\n");
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE name = 'planted-tag'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE name = 'Planted Person'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE display_title = 'Planted'"), 0);
    EXPECT_EQ(mavlet::test::readFile(elsewhere.file("secret.xmp")), secretBytes);
    EXPECT_EQ(mavlet::test::readFile(elsewhere.file("film.xmp")), filmBytes);
    // The link itself must survive too; a refused write may not put a regular file in its place.
    EXPECT_TRUE(fs::is_symlink(sidecarOf("linked.mp4")));

    // The same link to a sidecar inside the root is read, and written at its target.
    putSidecar("shared/real.mp4", planted);
    // Removes the link and not the file it points to, which frees the name for a link within the
    // root.
    fs::remove(sidecarOf("linked.mp4"));
    fs::create_symlink(sidecarOf("shared/real.mp4"), sidecarOf("linked.mp4"));
    Response r = post("/api/media/" + sid(linked) + "/xmp-import");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(queryText("SELECT display_title FROM media WHERE id = " + sid(linked)), "Planted");
    writeSidecar(linked);
    EXPECT_TRUE(fs::is_symlink(sidecarOf("linked.mp4")));
    // The item's own identifier in the target file shows that the write went through the link
    // instead of replacing it.
    EXPECT_EQ(written("shared/real.mp4").Identifier, queryText("SELECT chiffre FROM media WHERE id = " + sid(linked)));
}

// The sidecar's name (or its folder's) keeps flipping to a link that leads
// out of the root while imports and writes run: each reads and writes only
// what it checked. No field of the outside sidecar is ever imported, nothing
// outside is written, and the user's sidecar is read when it holds still.
TEST_F(XMPRoutesTest, ImportsAndWritesNeverFollowALinkSwappedIn) {
    constexpr int kRounds = 300;
    const xmp::Metadata outside{.Title = "Outside", .Subject = {"outside-tag"}, .Contributor = {"Outside Person"}};
    // Swaps the file name in the first case and the folder above it in the second. The outside
    // file is called film.xmp in both, so a path through the swapped folder finds a readable
    // sidecar there.
    const struct {
        const char* name;
        std::string rel;      // the media file, relative to the root
        std::string swapped;  // the name that flips
        bool folder;
    } cases[] = {
        {"sidecar name", "film.mp4", sidecarOf("film.mp4"), false},
        {"sidecar folder", "sub/film.mp4", root() + "/sub", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mavlet::test::TempDir elsewhere;
        ASSERT_TRUE(xmp::Write(elsewhere.file("film.xmp"), outside).ok());
        const std::string outsideBytes = mavlet::test::readFile(elsewhere.file("film.xmp"));
        putSidecar(c.rel, {.Title = "Mine", .Subject = {"mine"}});
        const int64_t id = addItem({.path = c.rel});
        // The user's fields are in the library first, so each write keeps them.
        ASSERT_EQ(post("/api/media/" + sid(id) + "/xmp-import").status, 200);
        // What the link leads to has to match what is swapped: the whole outside folder in the
        // folder case, its film.xmp otherwise.
        const std::string target = c.folder ? elsewhere.path() : elsewhere.file("film.xmp");

        int imported = 0;
        {
            // The block ends the swapping before the checks below, which read the sidecar through
            // the name that was flipping.
            mavlet::test::LinkSwapper swapper(c.swapped, target);
            for (int i = 0; i < kRounds; ++i) {
                // Two imports are followed by one write, so 300 rounds make 200 imports and 100
                // writes.
                const bool write = i % 3 == 2;
                Response r = post("/api/media/" + sid(id) + (write ? "/xmp-sidecar" : "/xmp-import"));
                // Refused while the name leads out (404) or changed under the write (409).
                EXPECT_TRUE(r.status == 200 || r.status == 404 || r.status == 409) << r.status << " " << r.body;
                if (!write && r.status == 200) ++imported;
            }
            // Demands more flips than requests, so that the name did change while the requests
            // ran.
            EXPECT_GT(swapper.stop(), kRounds);
        }
        // If the imports had all been refused, the checks for outside data would pass without
        // meaning anything.
        EXPECT_GT(imported, 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE name = 'outside-tag'"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM persons WHERE name = 'Outside Person'"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE display_title = 'Outside'"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE name = 'mine'"), 1);
        EXPECT_EQ(mavlet::test::readFile(elsewhere.file("film.xmp")), outsideBytes);
        // A temporary file created in the outside folder would show up here, even if film.xmp
        // itself kept its bytes.
        EXPECT_EQ(mavlet::test::entryNames(elsewhere.path()), std::vector<std::string>{"film.xmp"});
        // The user's title must still be in the file after a hundred write attempts.
        EXPECT_EQ(written(c.rel).Title, "Mine");
        // Clears the tag from this case, so that the next one has to import it itself for its
        // count to be 1. The links go first because they refer to the tags.
        exec("DELETE FROM media_tags");
        exec("DELETE FROM tags");
    }
}

namespace {

// exiftool (Debian's libimage-exiftool-perl) writes the other program's
// sidecar and reads back what this one merged into it.
bool haveExiftool() {
    // A program that cannot be started and one that exits with an error both give false, and the
    // caller then skips its test.
    auto run = platform::RunProcess({.argv = {"exiftool", "-ver"}, .timeout = std::chrono::seconds(60)});
    return run && run->success();
}

// Puts the assignments before the path. The assertion ends only this helper, so a failed run marks
// the test as failed without stopping it.
void exiftoolWrite(const std::vector<std::string>& assignments, const std::string& path) {
    platform::ProcessOptions opts{.argv = {"exiftool", "-q"}, .timeout = std::chrono::seconds(60)};
    opts.argv.insert(opts.argv.end(), assignments.begin(), assignments.end());
    opts.argv.push_back(path);
    auto run = platform::RunProcess(opts);
    ASSERT_TRUE(run && run->success()) << (run ? run->describe() + run->err : run.error().message);
}

// With -G1 the keys carry their group, as in "XMP-dc:Title", which is the form the expectations
// use. The JSON output is an array with one object for each file, hence at(0). A failed run yields
// an empty object, so lookups fall back to their defaults.
json exiftoolRead(const std::string& path) {
    auto run = platform::RunProcess(
        {.argv = {"exiftool", "-json", "-G1", "-struct", path}, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(run && run->success()) << (run ? run->describe() + run->err : run.error().message);
    if (!run || !run->success()) return json::object();
    return json::parse(run->out).at(0);
}

}  // namespace

// A sidecar that another photo program wrote keeps its rating, label, people
// and keywords when this system writes its own fields into it.
TEST_F(XMPRoutesTest, ASidecarOfAnotherProgramKeepsItsFieldsWhenThisOneWritesItsOwn) {
    if (!haveExiftool()) GTEST_SKIP() << "exiftool is not installed (Debian package libimage-exiftool-perl)";
    // The two items differ in what the library knows. This one has a title, notes, a tag and a
    // person, so its dc:Subject replaces the foreign keyword; the other has no tags and has to
    // leave the foreign keyword in place.
    const int64_t tagged =
        addItem({.path = "beach/IMG_1.jpg", .displayTitle = "Mine", .mediaType = "photo", .notes = "my notes"});
    linkTag(tagged, addTag("Strand"));
    linkPerson(tagged, addPerson("Anna"));
    const int64_t untagged = addItem({.path = "beach/IMG_2.jpg", .mediaType = "photo"});
    // foreign holds the arguments with which exiftool creates the sidecar, kept what must read the
    // same before and after the write, and mine what the write has to put in.
    const struct {
        int64_t id;
        std::string rel;
        std::vector<std::string> foreign;
        json kept, mine;
    } cases[] = {
        {tagged,
         "beach/IMG_1.jpg",
         {"-XMP-xmp:Rating=4", "-XMP-xmp:Label=Red", "-XMP-iptcExt:PersonInImage=Anna Berg", "-XMP-dc:Subject=beach",
          "-XMP-lr:HierarchicalSubject=Places|Beach", "-XMP-dc:Title=Their title", "-XMP-dc:Creator=Photographer",
          "-XMP-xmp:CreatorTool=Other Tool 2.0", "-XMP-xmp:ModifyDate=2020:01:02 03:04:05Z"},
         {{"XMP-xmp:Rating", 4},
          {"XMP-xmp:Label", "Red"},
          {"XMP-iptcExt:PersonInImage", json::array({"Anna Berg"})},
          {"XMP-lr:HierarchicalSubject", json::array({"Places|Beach"})},
          {"XMP-dc:Creator", json::array({"Photographer"})},
          {"XMP-xmp:CreatorTool", "Other Tool 2.0"}},
         {{"XMP-dc:Title", "Mine"},
          {"XMP-dc:Description", "my notes"},
          {"XMP-dc:Subject", json::array({"Strand"})},
          {"XMP-dc:Contributor", json::array({"Anna"})},
          {"XMP-dc:Identifier", *queryText("SELECT chiffre FROM media WHERE id = " + sid(tagged))}}},
        // Without tags here, the other program's keywords stay.
        {untagged,
         "beach/IMG_2.jpg",
         {"-XMP-xmp:Rating=2", "-XMP-xmp:Label=Blue", "-XMP-dc:Subject=sunset"},
         {{"XMP-xmp:Rating", 2}, {"XMP-xmp:Label", "Blue"}, {"XMP-dc:Subject", json::array({"sunset"})}},
         {{"XMP-dc:Title", "holiday"}, {"XMP-dc:Format", "image/jpeg"}, {"XMP-dc:Type", json::array({"StillImage"})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        // The folder is created first, since here exiftool and not putSidecar makes the file.
        fs::create_directories(fs::path(sidecarOf(c.rel)).parent_path());
        exiftoolWrite(c.foreign, sidecarOf(c.rel));
        const json before = exiftoolRead(sidecarOf(c.rel));
        // Confirms that exiftool really stored the foreign values, so that a difference after the
        // write can be put down to the write.
        for (const auto& [key, value] : c.kept.items()) ASSERT_EQ(before.value(key, json()), value) << key;

        writeSidecar(c.id);
        const json after = exiftoolRead(sidecarOf(c.rel));
        for (const auto& [key, value] : c.kept.items()) EXPECT_EQ(after.value(key, json()), value) << key;
        for (const auto& [key, value] : c.mine.items()) EXPECT_EQ(after.value(key, json()), value) << key;
        // exiftool reports trouble with a file as a key containing "Warning", so this lets an
        // independent reader judge the merged packet.
        for (const auto& [key, value] : after.items()) EXPECT_EQ(key.find("Warning"), std::string::npos) << value;
        // The old date was set in the first case and must have been replaced, although most other
        // foreign fields there are kept.
        EXPECT_NE(after.value("XMP-xmp:ModifyDate", ""), "2020:01:02 03:04:05Z");
        // The written fields read back here too.
        EXPECT_EQ(written(c.rel).Title, c.mine["XMP-dc:Title"].get<std::string>());
    }
}

// Text that is not a packet (or not one this reader follows) is left alone.
TEST_F(XMPRoutesTest, ASidecarThatCannotBeMergedWithIsKept) {
    const int64_t id = addItem({.path = "notes.mp4"});
    // A document type declaration is something the reader refuses, so there is nothing to merge
    // into.
    mavlet::test::writeFile(sidecarOf("notes.mp4"), "<!DOCTYPE notes><notes>mine</notes>");
    Response r = post("/api/media/" + sid(id) + "/xmp-sidecar");
    // The conflict is reported instead of the file being replaced. The text must stay as it was,
    // with no temporary beside it and no audit row.
    EXPECT_EQ(r.status, 409);
    EXPECT_TRUE(startsWith(r.body, "existing sidecar is not XMP that can be merged: a document type declaration"))
        << r.body;
    EXPECT_EQ(mavlet::test::readFile(sidecarOf("notes.mp4")), "<!DOCTYPE notes><notes>mine</notes>");
    EXPECT_EQ(mavlet::test::entryNames(root()), std::vector<std::string>{"notes.xmp"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
}

TEST(SidecarHelpers, MimeTypeTable) {
    // Extensions match in either case. mkv and gif are not in the table and get the general type,
    // and so does a name without a dot, even if it spells a known extension.
    const std::pair<const char*, const char*> cases[] = {
        {"a.jpg", "image/jpeg"},
        {"a.JPEG", "image/jpeg"},
        {"a.png", "image/png"},
        {"a.HEIC", "image/heic"},
        {"a.webp", "image/webp"},
        {"a.mp4", "video/mp4"},
        {"a.MOV", "video/quicktime"},
        {"a.webm", "video/webm"},
        {"a.mkv", "application/octet-stream"},
        {"a.gif", "application/octet-stream"},
        {"jpg", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(mimeType(path), type) << path;
}

TEST(SidecarHelpers, ParseAnyTimeReadsExactlyFiveForms) {
    // The forms are a T time with a fraction and an offset, with Z, or with a negative offset, a
    // spaced time without a zone, and a bare date. An offset is subtracted, so 14:30 at -02:30
    // becomes 17:00 UTC. The spaced form is read as UTC here; the local reading of capture dates
    // is not part of this function.
    const std::pair<const char*, const char*> reads[] = {
        {"2024-03-05T14:30:00.25+01:00", "2024-03-05T13:30:00Z"},
        {"2024-03-05T14:30:00Z", "2024-03-05T14:30:00Z"},
        {"2024-03-05T14:30:00-02:30", "2024-03-05T17:00:00Z"},
        {"2024-03-05 14:30:00", "2024-03-05T14:30:00Z"},
        {"2024-03-05", "2024-03-05T00:00:00Z"},
    };
    for (const auto& [text, utc] : reads) {
        auto t = parseAnyTime(text);
        ASSERT_TRUE(t.has_value()) << text;
        EXPECT_EQ(xmp::FormatUTC(*t), utc) << text;
    }
    // The near misses mark the limits: a T time needs a zone and a spaced time must not have one,
    // seconds are required, and a month of 13 is refused rather than carried into the next year.
    for (const char* text : {"", "2024", "2024-03", "2024-03-05T14:30:00", "2024-03-05 14:30", "2024-03-05 14:30:00Z",
                             "2024-03-05 14:30:00+01:00", "20240305", "2024-13-01", "2024-03-05T14:30"}) {
        EXPECT_FALSE(parseAnyTime(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace mavlet::api::test
