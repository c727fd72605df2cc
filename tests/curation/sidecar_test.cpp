/*
 * Checks both directions of sidecar data: LoadSidecarSource gathers what a live item has to
 * export, while ImportSidecar and MergeSidecar write parsed fields into an item. An import fills
 * an empty title and notes, overwrites the language, links tags and persons by name, creating
 * missing ones, and leaves an audit row. A merge takes the title, tags and persons only and
 * answers whether anything changed. A failure part way through an import must leave no trace of
 * it.
 */
#include "curation/sidecar.h"

#include "curation/curation_fixture.h"

namespace mavlet::curation::test {
namespace {

using SidecarTest = CurationTest;

TEST_F(SidecarTest, SourceReadsLiveRowsOnly) {
    const int64_t id = addMedia("clip", "video", "v/clip.mp4");
    exec(
        "UPDATE media SET notes = 'n', language = 'de', rights = 'r', publisher = 'p', display_title = NULL "
        "WHERE id = " +
        std::to_string(id));
    auto source = LoadSidecarSource(*database, id);
    ASSERT_TRUE(source.ok() && source->has_value());
    // A reference into source, which therefore has to stay alive and unassigned until the last
    // check on s.
    const SidecarSource& s = **source;
    EXPECT_EQ(s.Path, "v/clip.mp4");
    EXPECT_EQ(s.OriginalName, "clip.mp4");
    // A NULL title stays an empty optional, so the caller can tell a missing title from an empty
    // one.
    EXPECT_FALSE(s.DisplayTitle.has_value());
    EXPECT_EQ(s.Notes, "n");
    EXPECT_EQ(s.DateCreated, "2024-01-01T00:00:00Z");
    EXPECT_TRUE(s.CreatedAt.has_value());
    EXPECT_EQ(s.MediaType, "video");
    EXPECT_EQ(s.Language, "de");
    EXPECT_EQ(s.Rights, "r");
    EXPECT_EQ(s.Publisher, "p");
    exec("UPDATE media SET deleted_at = 'x' WHERE id = " + std::to_string(id));
    EXPECT_FALSE(LoadSidecarSource(*database, id)->has_value());
}

TEST_F(SidecarTest, ImportFillsEmptyFieldsLinksNamesAndAudits) {
    const int64_t id = addMedia("clip");
    // An empty title counts as missing just as NULL does, so the import may fill it.
    exec("UPDATE media SET display_title = '' WHERE id = " + std::to_string(id));
    const int64_t existing = addTag("beach");
    // " beach " is trimmed and matches the existing tag, the empty name is dropped and "sun" is
    // new: two tags are linked, but only one is created.
    const SidecarFields fields{.Title = "From sidecar",
                               .Description = "About",
                               .Language = "fr",
                               .Tags = {" beach ", "", "sun"},
                               .Persons = {"Anna"}};
    auto imported = ImportSidecar(*writer, id, fields, "/m/clip.xmp");
    ASSERT_TRUE(imported.ok()) << imported.error().message;
    EXPECT_EQ(imported->Fields, 3);
    EXPECT_EQ(imported->Tags, 2);
    EXPECT_EQ(imported->Persons, 1);
    const std::string where = " FROM media WHERE id = " + std::to_string(id);
    EXPECT_EQ(queryText("SELECT display_title" + where), "From sidecar");
    EXPECT_EQ(queryText("SELECT notes" + where), "About");
    EXPECT_EQ(queryText("SELECT language" + where), "fr");
    // The link must point to the tag that was there before, not to a second "beach" with the
    // spaces kept.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_tags WHERE tag_id = " + std::to_string(existing)), 1);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM tags"), 2);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_persons"), 1);
    EXPECT_EQ(queryText("SELECT action || ' ' || details FROM audit_log"),
              "xmp_sidecar_imported tags=2 persons=1 fields=3 from /m/clip.xmp");

    // Again with other values: title and notes stay, the language follows,
    // existing links count again without doubling.
    auto again = ImportSidecar(
        *writer, id, SidecarFields{.Title = "Other", .Description = "Else", .Language = "it", .Tags = {"sun"}},
        "/m/clip.xmp");
    ASSERT_TRUE(again.ok());
    // Fields counts the values the sidecar supplied, not the columns that changed: it is 3 again
    // although only the language is overwritten this time.
    EXPECT_EQ(again->Fields, 3);
    EXPECT_EQ(again->Tags, 1);
    EXPECT_EQ(queryText("SELECT display_title" + where), "From sidecar");
    EXPECT_EQ(queryText("SELECT notes" + where), "About");
    EXPECT_EQ(queryText("SELECT language" + where), "it");
    // Still the links to "beach" and "sun" from the first import; an import adds links and does
    // not remove those the sidecar no longer names.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media_tags"), 2);
}

TEST_F(SidecarTest, AFailedImportLeavesTheItemAsItWas) {
    const int64_t id = addMedia("clip");
    exec("UPDATE media SET display_title = NULL WHERE id = " + std::to_string(id));
    // Refusing the person link makes the import fail although its title and tag are acceptable, so
    // the checks below show that these are rolled back with it.
    exec("CREATE TRIGGER forced BEFORE INSERT ON media_persons BEGIN SELECT RAISE(ABORT, 'forced'); END");
    auto failed = ImportSidecar(*writer, id, SidecarFields{.Title = "T", .Tags = {"a"}, .Persons = {"P"}}, "x.xmp");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(queryText("SELECT display_title FROM media"), "NULL");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM tags"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM audit_log"), 0);
    // The merge passes the same refusal on as an error rather than reporting that nothing changed.
    EXPECT_FALSE(MergeSidecar(*writer, id, SidecarFields{.Persons = {"P"}}).ok());
}

TEST_F(SidecarTest, MergeReportsWhetherAnythingChanged) {
    const int64_t id = addMedia("clip");  // has a title already
    struct Case {
        SidecarFields fields;
        bool changed;
    };
    // All rows run on the same item. A title meets the existing "clip" and is ignored, description
    // and language are not merged, and a blank tag is dropped, so those three report false; a new
    // tag or person link reports true.
    const Case cases[] = {
        {SidecarFields{.Title = "T"}, false},
        {SidecarFields{.Description = "only fields the batch leaves alone", .Language = "de"}, false},
        {SidecarFields{.Tags = {"  "}}, false},
        {SidecarFields{.Tags = {"new"}}, true},
        {SidecarFields{.Persons = {"Anna"}}, true},
    };
    for (const auto& c : cases) {
        auto changed = MergeSidecar(*writer, id, c.fields);
        ASSERT_TRUE(changed.ok()) << changed.error().message;
        EXPECT_EQ(*changed, c.changed);
    }
    // The language is still NULL after the second case offered "de"; COALESCE makes that visible
    // as "-", since joining NULL would give NULL.
    EXPECT_EQ(queryText("SELECT display_title || '|' || COALESCE(language, '-') FROM media"), "clip|-");
    // With the title gone, the same "T" that was ignored in the first case is now taken and counts
    // as a change.
    exec("UPDATE media SET display_title = NULL");
    EXPECT_EQ(*MergeSidecar(*writer, id, SidecarFields{.Title = "T"}), true);
    EXPECT_EQ(queryText("SELECT display_title FROM media"), "T");
}

}  // namespace
}  // namespace mavlet::curation::test
