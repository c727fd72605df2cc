// The embedded migration files, run through Migrate on real SQLite databases:
// the schema a new library gets, the upgrade of an old one without losing
// rows, and the runner's handling of odd file names and failing files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/writer.h"
#include "support/testsupport.h"

using namespace mavlet;
using namespace mavlet::db;

namespace {

// GLOB patterns of the two time forms the column defaults write.
const char* const kUtcTime = "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z";
// GLOB has to match the whole value, so a fraction of a second or a trailing Z makes the
// comparison fail. The form with a space is the one SQLite's CURRENT_TIMESTAMP and datetime('now')
// produce.
const char* const kSqlTime = "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]";

// Reads the digits before the first underscore as a decimal number, so "023_late.sql" gives 23 in
// spite of the leading zero. std::stoi throws on a name that doesn't start with a number, which is
// why the badly named files of the later tests are never passed in here.
int versionOf(const MigrationFile& f) { return std::stoi(f.name.substr(0, f.name.find('_'))); }

// The newest embedded version and the number of embedded files (version 23
// was never used), so a new migration needs no edit here.
int latestVersion() { return versionOf(EmbeddedMigrations().back()); }
// Signed 64-bit, to compare directly with what count() returns. Because of the one unused number
// it is one less than latestVersion(), so the two can't be swapped: a count of rows in
// schema_migrations goes with this one, a schema version with the other.
int64_t fileCount() { return static_cast<int64_t>(EmbeddedMigrations().size()); }
// A migration file name `ahead` versions after the newest one.
std::string nextName(int ahead, const std::string& rest) {
    // The longest int takes 11 characters, so with the underscore and the terminator the text fits
    // in 16 bytes. "%03d" pads to three digits but doesn't cut a longer number.
    char num[16];
    std::snprintf(num, sizeof num, "%03d_", latestVersion() + ahead);
    return num + rest;
}

// Keeps the order of the embedded list, so Migrate sees an ordinary but shorter set of files, as
// an older build would have had. The limit must be a number that exists: filesUpTo(23) ends at 22,
// and migrateTo(23) would then fail its version check.
std::vector<MigrationFile> filesUpTo(int last) {
    std::vector<MigrationFile> out;
    for (auto& f : EmbeddedMigrations()) {
        if (versionOf(f) <= last) out.push_back(f);
    }
    return out;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// temporary directory and an empty database. A test picks its starting version with migrateTo() or
// migrateAll(), and the helpers below report a failed query as a test failure in place of handing
// the error back.
class MigrationsTest : public ::testing::Test {
protected:
    // A failed assertion here makes GoogleTest skip the test body but still run TearDown. That
    // leaves db unset, which is the reason for the check there.
    void SetUp() override {
        auto opened = OpenTuned(dir.path(), config::DBTuning{});
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        db = *opened;
    }
    void TearDown() override {
        if (db) db->Close();
    }

    // Brings the database to an older version so that a test can fill it with rows of that time
    // before upgrading. The version check matters because Migrate also succeeds when it has
    // nothing to apply. A failed ASSERT leaves only this helper, and the test body carries on
    // after it.
    void migrateTo(int last) {
        Status st = Migrate(*db, filesUpTo(last));
        ASSERT_TRUE(st.ok()) << st.error().message;
        ASSERT_EQ(version(), last);
    }
    // Uses the overload without a file list, the one that runs the embedded files. Called after
    // migrateTo() and some inserts it performs the upgrade under test, as only the files above the
    // current version are still to be applied.
    void migrateAll() {
        Status st = Migrate(*db);
        ASSERT_TRUE(st.ok()) << st.error().message;
        ASSERT_EQ(version(), latestVersion());
    }

    // Returns -1 after a failure, a value no real version has, so a comparison that follows fails
    // as well instead of passing by chance.
    int64_t version() {
        auto v = SchemaVersion(*db);
        EXPECT_TRUE(v.ok());
        return v.ok() ? *v : -1;
    }
    // For queries with a single number as result. A missing value turns into -1, which a COUNT
    // can't give, so "no value" is never mistaken for zero rows. The message is read only when
    // there is an error to read it from.
    int64_t count(const std::string& sql) {
        auto v = db->QueryInt(sql);
        EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message);
        return v.ok() ? v->value_or(-1) : -1;
    }
    // The two marker strings keep a missing value and a failed query apart in the failure output,
    // and both differ from the values the tests expect.
    std::string text(const std::string& sql) {
        auto v = db->QueryText(sql);
        EXPECT_TRUE(v.ok()) << sql << ": " << (v.ok() ? "" : v.error().message);
        return v.ok() ? v->value_or("<null>") : "<error>";
    }
    // Runs one or more statements that must succeed. Statements that should be refused go to
    // db->ExecScript directly, since this helper would report the refusal as a failure. It returns
    // void because ASSERT_ macros can't be used in a function with a result.
    void exec(const std::string& sql) {
        Status st = db->ExecScript(sql);
        ASSERT_TRUE(st.ok()) << sql << ": " << st.error().message;
    }
    // Collects the first column of each row in the order of the query, so a caller that compares
    // lists needs an ORDER BY. A failed query yields whatever was gathered until then, possibly
    // nothing. The EXPECT is what tells that from a true empty result.
    std::vector<std::string> strings(const std::string& sql) {
        std::vector<std::string> out;
        Status st = db->Query(sql, [&](const Row& r) { out.push_back(r.text(0)); });
        EXPECT_TRUE(st.ok()) << sql;
        return out;
    }
    // The rows of a one-column query, joined with ",".
    std::string joined(const std::string& sql) {
        // The comma depends on whether anything has been written yet, so an empty first value
        // would leave no trace. The callers avoid this by building each row with a fixed separator
        // in it, as in "1:rejected,3:pending".
        std::string out;
        for (const auto& s : strings(sql)) out += (out.empty() ? "" : ",") + s;
        return out;
    }
    // Sorting by cid gives the order of declaration, with columns added by ALTER TABLE at the end.
    // Hidden columns aren't listed, so an FTS5 table shows just its indexed columns. An unknown
    // table gives an empty list and no error.
    std::vector<std::string> columnsOf(const std::string& table) {
        return strings("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
    }
    // Looks in the schema table and not at the table itself, so a missing table is an ordinary
    // false and not a query error. The name is compared exactly, including upper and lower case.
    bool tableExists(const std::string& name) {
        return count("SELECT COUNT(*) FROM sqlite_master WHERE name = '" + name + "'") == 1;
    }
    // FTS5 compares its index with the content table; fails on any mismatch.
    void expectFtsConsistent(const std::string& fts) {
        // FTS5 takes commands as inserts into a column named like the table, so this adds no row.
        // The rank value 1 asks for the comparison with the content table. Without it, only the
        // inner structure of such an index is checked.
        Status st = db->ExecScript("INSERT INTO " + fts + "(" + fts + ", rank) VALUES ('integrity-check', 1)");
        EXPECT_TRUE(st.ok()) << fts << ": " << (st.ok() ? "" : st.error().message);
    }
    // Two checks are needed because integrity_check doesn't look at foreign keys.
    // foreign_key_check returns one row for each link that points nowhere, so an empty list means
    // that all links resolve, including those written while enforcement was off.
    void expectSchemaSound() {
        EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
        EXPECT_TRUE(strings("PRAGMA foreign_key_check").empty());
    }

    // Members are destroyed in reverse order, so the directory must be declared before the
    // database: the handle then goes away before the directory that holds its files.
    test::TempDir dir;
    DB db;
};

// Every table of a current database with its columns in order.
const std::map<std::string, std::vector<std::string>> kTables = {
    {"action_log", {"id", "action", "object_type", "object_id", "old_value", "new_value", "timestamp", "session_id"}},
    {"activity_log", {"id", "action", "object_type", "object_id", "details", "timestamp"}},
    {"ai_models", {"name", "filename", "status", "size_bytes", "updated_at", "sha256"}},
    {"ai_tag_suggestions", {"id", "media_id", "tag_id", "confidence", "source", "status", "created_at"}},
    {"audit_log", {"id", "action", "object_type", "object_id", "details", "timestamp", "hash", "prev_hash"}},
    {"backups", {"id", "file_path", "file_size", "created_at", "is_auto"}},
    {"bulk_edit_batches", {"edit", "batch", "change", "before"}},
    {"chiffre_registry", {"chiffre", "media_id", "assigned_at", "released_at"}},
    {"clip_embeddings", {"id", "media_id", "embedding", "computed_at", "origin"}},
    {"consent_log", {"id", "consent_type", "granted", "granted_at", "revoked_at", "timestamp"}},
    {"custom_field_values", {"id", "custom_field_id", "object_id", "object_type", "value"}},
    {"custom_fields", {"id", "name", "field_type", "object_type"}},
    {"duplicates", {"id", "media_id_a", "media_id_b", "detection_level", "similarity", "status"}},
    {"face_embeddings",
     {"id", "media_person_id", "vector", "frame_timestamp", "age_estimate", "age_uncertainty", "age_estimated_at"}},
    {"figure_versions", {"name", "version"}},
    {"filename_rules", {"id", "pattern", "target_field", "priority", "active"}},
    {"group_members", {"group_id", "media_id", "sort_order"}},
    {"groups", {"id", "name", "group_type", "description", "cover_path", "parent_group_id", "created_at"}},
    {"ignored_paths", {"id", "path", "reason", "created_at"}},
    {"job_queue",
     {"id", "job_type", "status", "progress_current", "progress_total", "priority", "created_at", "finished_at"}},
    {"live_media_count", {"id", "count"}},
    {"marker_suggestions", {"id", "media_id", "timestamp", "confidence", "source", "status", "created_at"}},
    {"marker_tags", {"marker_id", "tag_id", "is_primary"}},
    {"markers",
     {"id", "media_id", "timestamp_start", "timestamp_end", "label", "color", "preview_clip_path", "screenshot_path",
      "created_at"}},
    {"media",
     {"id",
      "chiffre",
      "original_name",
      "display_title",
      "media_type",
      "path",
      "file_size",
      "date_created",
      "duration_seconds",
      "rating",
      "favorite",
      "organized",
      "color_label",
      "thumb_path",
      "play_count",
      "total_watch_time",
      "resume_position",
      "last_played_at",
      "deleted_at",
      "codec_video",
      "codec_audio",
      "resolution",
      "framerate",
      "bitrate",
      "container",
      "created_at",
      "updated_at",
      "thumbs_up",
      "phash",
      "studio_id",
      "notes",
      "latitude",
      "longitude",
      "location_name",
      "trickplay_path",
      "stack_id",
      "file_hash",
      "overlay_layout",
      "language",
      "rights",
      "publisher",
      "last_fixity_check",
      "nsfw_score",
      "nsfw_classified_at",
      "quality_score"}},
    {"media_fts", {"original_name", "display_title"}},
    {"media_paths", {"id", "path", "active", "online", "recursive", "watch_mode", "last_scan_at"}},
    {"media_pennants", {"media_id", "pennant_id", "sort_order"}},
    {"media_persons",
     {"id", "media_id", "person_id", "timestamp_start", "timestamp_end", "confidence", "confirmed", "auto_tagged"}},
    {"media_stacks", {"id", "name", "primary_media_id", "created_at"}},
    {"media_tags", {"media_id", "tag_id", "sort_order"}},
    {"metadata_changelog",
     {"id", "media_id", "person_id", "field_name", "old_value", "new_value", "changed_at", "changed_by"}},
    {"minilm_embeddings", {"id", "media_id", "embedding", "computed_at"}},
    {"pending_renames", {"media_id", "old_path", "new_path", "new_original_name", "touch"}},
    {"pennants",
     {"id", "name", "short_label", "color", "text_color", "sort_order", "created_at", "source_tag_group_id"}},
    {"person_group_members", {"group_id", "person_id"}},
    {"person_groups", {"id", "name", "color", "icon", "sort_order"}},
    {"person_milestones", {"id", "person_id", "date", "label"}},
    {"person_tags", {"person_id", "tag_id"}},
    {"persons",
     {"id", "name", "aliases", "nickname", "birthday", "relationship", "notes", "profile_image_path", "favorite",
      "faces_folder_path", "created_at", "rating", "auto_detected"}},
    {"play_history", {"id", "media_id", "played_at", "duration_seconds", "resume_position"}},
    {"quick_tags", {"slot_number", "tag_id"}},
    {"saved_filters", {"id", "name", "filter_json", "sort_field", "sort_direction", "is_default"}},
    {"scan_queue", {"id", "media_id", "status", "priority", "result", "created_at"}},
    {"schema_migrations", {"version", "applied_at"}},
    {"settings", {"key", "value"}},
    {"smart_collections", {"id", "name", "rule_json", "icon", "sort_order", "show_on_start"}},
    {"smart_tags", {"id", "name", "rule_type", "rule_value", "tag_id", "active"}},
    {"studios", {"id", "name", "url", "description", "logo_path", "parent_studio_id", "created_at"}},
    {"tag_categories", {"id", "name", "color", "sort_order", "created_at"}},
    {"tag_groups", {"id", "name", "number", "is_required", "sort_order", "color", "category_id"}},
    {"tag_suggestions", {"id", "media_id", "person_id", "confidence", "status", "created_at"}},
    {"tags",
     {"id", "name", "sort_name", "color", "category", "parent_tag_id", "aliases", "description", "tag_group_id",
      "is_person_tag", "created_at", "sort_order", "solid", "text_color"}},
    {"thumbs_up_history", {"id", "media_id", "delta", "created_at"}},
    {"transcript_fts", {"text"}},
    {"transcript_segments", {"id", "transcript_id", "start_seconds", "end_seconds", "text", "confidence"}},
    {"transcripts", {"id", "media_id", "language", "transcribed_at", "model_version"}},
    {"trash", {"id", "media_id", "original_path", "deleted_at", "auto_purge_at"}},
    {"trash_emptying", {"media_id", "keep_file"}},
};

// Named indexes of a current database with the table each belongs to.
const std::map<std::string, std::string> kIndexes = {
    {"idx_ai_tag_suggestions_media", "ai_tag_suggestions"},
    {"idx_ai_tag_suggestions_status", "ai_tag_suggestions"},
    {"idx_ai_tag_suggestions_unique", "ai_tag_suggestions"},
    {"idx_audit_log_ts", "audit_log"},
    {"idx_changelog_media", "metadata_changelog"},
    {"idx_changelog_person", "metadata_changelog"},
    {"idx_chiffre_registry_media", "chiffre_registry"},
    {"idx_custom_field_values_object", "custom_field_values"},
    {"idx_duplicates_unique_pair", "duplicates"},
    {"idx_group_members_group", "group_members"},
    {"idx_group_members_media", "group_members"},
    {"idx_marker_suggestions_media", "marker_suggestions"},
    {"idx_marker_suggestions_status", "marker_suggestions"},
    {"idx_marker_tags_marker_id", "marker_tags"},
    {"idx_markers_media_id", "markers"},
    {"idx_media_chiffre", "media"},
    {"idx_media_date", "media"},
    {"idx_media_deleted", "media"},
    {"idx_media_deleted_at", "media"},
    {"idx_media_live_container", "media"},
    {"idx_media_live_created_at", "media"},
    {"idx_media_live_date_created", "media"},
    {"idx_media_live_duration", "media"},
    {"idx_media_live_file_size", "media"},
    {"idx_media_live_last_played", "media"},
    {"idx_media_live_original_name", "media"},
    {"idx_media_live_play_count", "media"},
    {"idx_media_live_rating", "media"},
    {"idx_media_live_thumbs_up", "media"},
    {"idx_media_live_updated_at", "media"},
    {"idx_media_organized", "media"},
    {"idx_media_path", "media"},
    {"idx_media_person_figures", "media"},
    {"idx_media_pennants_media", "media_pennants"},
    {"idx_media_pennants_pennant", "media_pennants"},
    {"idx_media_pennants_unique", "media_pennants"},
    {"idx_media_persons_media_id", "media_persons"},
    {"idx_media_persons_person_id", "media_persons"},
    {"idx_media_persons_unique", "media_persons"},
    {"idx_media_phash", "media"},
    {"idx_media_quality_score", "media"},
    {"idx_media_rating", "media"},
    {"idx_media_resolution_live", "media"},
    {"idx_media_stack", "media"},
    {"idx_media_stacks_primary", "media_stacks"},
    {"idx_media_studio", "media"},
    {"idx_media_tags_media_id", "media_tags"},
    {"idx_media_tags_tag_id", "media_tags"},
    {"idx_media_type", "media"},
    {"idx_media_type_summary", "media"},
    {"idx_media_updated_at", "media"},
    {"idx_media_watch_time", "media"},
    {"idx_media_year_live", "media"},
    {"idx_pending_renames_media", "pending_renames"},
    {"idx_person_tags_person", "person_tags"},
    {"idx_play_history_media", "play_history"},
    {"idx_scan_queue_media", "scan_queue"},
    {"idx_studios_name", "studios"},
    {"idx_tag_suggestions_media", "tag_suggestions"},
    {"idx_tags_group", "tags"},
    {"idx_tags_name", "tags"},
    {"idx_tags_parent", "tags"},
    {"idx_thumbs_up_history_media", "thumbs_up_history"},
    {"idx_transcript_segments_transcript", "transcript_segments"},
    {"idx_transcript_segments_transcript_id", "transcript_segments"},
    {"idx_transcripts_media", "transcripts"},
    {"idx_trash_media_id", "trash"},
    {"idx_trash_purge_at", "trash"},
};

// The other tests take the newest version from the last element of the list, so they depend on the
// order checked here.
TEST(EmbeddedMigrations, AreTheNumberedFilesInOrder) {
    auto files = EmbeddedMigrations();
    ASSERT_EQ(files.size(), static_cast<size_t>(fileCount()));
    std::vector<int> numbers;
    for (const auto& f : files) {
        EXPECT_TRUE(f.name.ends_with(".sql")) << f.name;
        EXPECT_FALSE(f.sql.empty()) << f.name;
        numbers.push_back(versionOf(f));
    }
    // Comparing with the full run of numbers finds gaps, doubles and wrong order in one step.
    // Files listed as 1, 3, 2 would give a newest version of 2 and an expected list of 1, 2, which
    // doesn't match.
    std::vector<int> expected;
    for (int n = 1; n <= latestVersion(); ++n) {
        if (n != 23) expected.push_back(n);
    }
    EXPECT_EQ(numbers, expected);
}

// Compares whole sets and not single names, so it also fails on leftovers, such as a helper table
// that a rebuild forgot to drop. A migration that changes the schema therefore needs its tables,
// columns, indexes and triggers entered in the lists used here.
TEST_F(MigrationsTest, FreshDatabaseReachesTheLatestVersionWithTheWholeSchema) {
    migrateAll();
    EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), fileCount());
    // The history has a row for each file that ran, not for each number passed over. The unused
    // number must stay absent even though the current version is above it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations WHERE version = 23"), 0);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM schema_migrations WHERE applied_at GLOB '") + kUtcTime + "'"),
              fileCount());
    expectSchemaSound();

    // Two groups of tables are left out: SQLite's own, such as sqlite_sequence, and the shadow
    // tables FTS5 creates for each index, such as media_fts_data. GLOB takes the underscore
    // literally, so media_fts itself, with nothing after "_fts", stays in the comparison.
    std::set<std::string> tables;
    for (auto& name : strings("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                              "AND name NOT GLOB '*_fts_*'")) {
        tables.insert(name);
    }
    std::set<std::string> expectedTables;
    for (const auto& [name, cols] : kTables) expectedTables.insert(name);
    EXPECT_EQ(tables, expectedTables);
    // Checked table by table so that a failure names the table. The order counts as well: a
    // rebuild that copies rows without naming columns would mix up values if the order were
    // different.
    for (const auto& [name, cols] : kTables) {
        EXPECT_EQ(columnsOf(name), cols) << name;
    }

    // The prefix leaves out the automatic indexes SQLite makes for UNIQUE and PRIMARY KEY, whose
    // names start with sqlite_autoindex_. Storing the table with the name also catches an index
    // that was created on the wrong table.
    std::map<std::string, std::string> indexes;
    Status st = db->Query("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'",
                          [&](const Row& r) { indexes[r.text(0)] = r.text(1); });
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(indexes, kIndexes);

    // Dropping a table drops its triggers too, so each migration that rebuilds a table has to
    // create them again. Nothing fails at once when one is forgotten, the counts and search
    // indexes just stop following the rows, which is why the names are listed in full.
    EXPECT_EQ(strings("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
              (std::vector<std::string>{"figure_versions_media_added",
                                        "figure_versions_media_figures",
                                        "figure_versions_media_liveness",
                                        "figure_versions_media_removed",
                                        "figure_versions_media_summary",
                                        "figure_versions_pair_changed",
                                        "figure_versions_pair_item_liveness",
                                        "figure_versions_pair_removed",
                                        "figure_versions_person_link_added",
                                        "figure_versions_person_link_moved",
                                        "figure_versions_person_link_removed",
                                        "figure_versions_tag_link_added",
                                        "figure_versions_tag_link_moved",
                                        "figure_versions_tag_link_removed",
                                        "live_media_count_added",
                                        "live_media_count_liveness",
                                        "live_media_count_removed",
                                        "media_fts_delete",
                                        "media_fts_insert",
                                        "media_fts_update",
                                        "transcript_fts_ad",
                                        "transcript_fts_ai",
                                        "transcript_fts_au"}));
}

// Every sort order of the media listing pages live rows in index order, so a
// deep page neither sorts nor scans the table.
TEST_F(MigrationsTest, ListingOrdersOfLiveRowsUseAnIndex) {
    migrateAll();
    // A library of some size, so the planner weighs real choices.
    ASSERT_TRUE(
        db->ExecScript("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                       "INSERT INTO media (chiffre, original_name, media_type, path, date_created, deleted_at) "
                       "SELECT printf('C%07d', i), 'n' || i, 'photo', 'p' || i, printf('2024-01-%02d', i % 28 + 1), "
                       "CASE WHEN i % 50 = 0 THEN '2024-02-01T00:00:00Z' END FROM n; ANALYZE;")
            .ok());
    // The last entry is an expression, and SQLite uses an index on an expression only when the
    // query spells it the same way. A plain thumbs_up would be a different sort order to the
    // planner.
    const char* orders[] = {"date_created",
                            "original_name",
                            "duration_seconds",
                            "file_size",
                            "rating",
                            "play_count",
                            "created_at",
                            "updated_at",
                            "last_played_at",
                            "container",
                            "COALESCE(thumbs_up, 0)"};
    for (const char* order : orders) {
        // One index serves both directions, since SQLite can read it backwards. Inside this loop
        // dir is the sort direction and hides the fixture's directory of the same name.
        for (const char* dir : {"DESC", "ASC"}) {
            std::string plan;
            // EXPLAIN QUERY PLAN only plans the statement, so the offset may lie far beyond the
            // 1960 live rows: the 2000 inserted above less the 40 whose number is a multiple of
            // 50. Column 3 of each row holds the readable description of a step.
            Status st = db->Query(std::string("EXPLAIN QUERY PLAN SELECT id, chiffre, original_name, path "
                                              "FROM media WHERE deleted_at IS NULL ORDER BY ") +
                                      order + " " + dir + " LIMIT 50 OFFSET 500000",
                                  [&](const Row& r) { plan += r.text(3) + "; "; });
            ASSERT_TRUE(st.ok()) << order;
            // The first check wants one of the indexes made for live rows, not just any index. The
            // second is needed besides, because a plan can use an index to find the rows and still
            // sort them, which shows as a temporary B-tree.
            EXPECT_NE(plan.find("USING INDEX idx_media_live_"), std::string::npos) << order << ": " << plan;
            EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << order << ": " << plan;
        }
    }
}

TEST_F(MigrationsTest, DefaultsOfANewRowFollowTheSchema) {
    migrateAll();
    // Gives only the four columns the insert has to name, so everything checked next comes from
    // the column defaults.
    exec("INSERT INTO media (chiffre, original_name, media_type, path) VALUES ('AB12CD34', 'Urlaub', 'video', 'x')");
    // All conditions sit in one WHERE clause, so the single row is counted only if each holds. A
    // default of NULL would fail too, because NULL = 0 isn't true in SQL.
    EXPECT_EQ(count("SELECT COUNT(*) FROM media WHERE rating = 0 AND favorite = 0 AND organized = 0 "
                    "AND thumbs_up = 0 AND play_count = 0 AND resume_position = 0"),
              1);
    // The two times can be compared for equality because SQLite keeps "now" fixed while one
    // statement runs. A default that took its time in another form would break the equality even
    // within the same second.
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM media WHERE created_at GLOB '") + kUtcTime +
                    "' AND updated_at = created_at"),
              1);
    exec("INSERT INTO pennants (name, short_label) VALUES ('Neu', 'NEU')");
    EXPECT_EQ(text("SELECT color || ' ' || text_color FROM pennants"), "#e50914 #ffffff");
    exec("INSERT INTO metadata_changelog (field_name) VALUES ('rating')");
    // This table uses the form with a space, unlike media. The two forms don't sort together as
    // text, since a space comes before "T", so code that compares times across these tables must
    // convert them first.
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM metadata_changelog WHERE changed_by = 'user' "
                                "AND changed_at GLOB '") +
                    kSqlTime + "'"),
              1);
    exec("INSERT INTO tags (name) VALUES ('t')");
    EXPECT_EQ(count("SELECT solid FROM tags"), 0);
}

// One statement, the schema version it runs at, and whether that version takes it. The same
// statement may appear at two versions with opposite results, which shows a limit being lifted or
// moved.
struct ConstraintCase {
    int version;
    const char* sql;
    bool accepted;
};

// A rating of 6 is refused at version 1 and taken at version 2, and detection level 5 is refused
// at version 1 and taken at 40. Pairs of values on both sides of a limit, such as levels 5 and 6,
// pin down where it lies.
TEST_F(MigrationsTest, ChecksHoldAtTheVersionsThatIntroduceThem) {
    // The cases share one database and build on each other, so their order matters. The accepted
    // 'AAAAA' becomes media 1, to which later rows refer, and it makes the second 'AAAAA' a
    // duplicate at version 40. Versions must not go down in the list, because migrations only run
    // forward.
    const std::vector<ConstraintCase> cases = {
        {1,
         "INSERT INTO media (chiffre, original_name, media_type, path, rating) VALUES ('AAAAA', 'a', 'photo', 'a', 6)",
         false},
        {1,
         "INSERT INTO media (chiffre, original_name, media_type, path, rating) VALUES ('AAAAA', 'a', 'photo', 'a', 5)",
         true},
        {1, "INSERT INTO duplicates (media_id_a, media_id_b, detection_level) VALUES (1, 1, 5)", false},
        {2,
         "INSERT INTO media (chiffre, original_name, media_type, path, rating) VALUES ('AAAAB', 'a', 'photo', 'a', 6)",
         true},
        {40, "INSERT INTO media (chiffre, original_name, media_type, path) VALUES ('ABCD', 'a', 'photo', 'a')", false},
        {40, "INSERT INTO media (chiffre, original_name, media_type, path) VALUES ('ABCDE', 'a', 'audio', 'a')", false},
        {40, "INSERT INTO media (chiffre, original_name, media_type, path) VALUES ('AAAAA', 'dup', 'photo', 'a')",
         false},
        {40,
         "INSERT INTO media (chiffre, original_name, media_type, path, rating) VALUES ('ABCDE', 'a', 'photo', 'a', 9)",
         true},
        {40, "INSERT INTO chiffre_registry (chiffre) VALUES ('ABC')", false},
        {40, "INSERT INTO duplicates (media_id_a, media_id_b, detection_level) VALUES (1, 1, 5)", true},
        {40, "INSERT INTO duplicates (media_id_a, media_id_b, detection_level) VALUES (1, 1, 6)", false},
        {40, "INSERT INTO duplicates (media_id_a, media_id_b, status) VALUES (1, 1, 'gone')", false},
        {40, "INSERT INTO persons (name, rating) VALUES ('p', 6)", false},
        {40, "INSERT INTO persons (name, rating) VALUES ('p', 5)", true},
        {40, "INSERT INTO thumbs_up_history (media_id, delta) VALUES (1, 2)", false},
        {40, "INSERT INTO thumbs_up_history (media_id, delta) VALUES (1, -1)", true},
        {40, "INSERT INTO pennants (name, short_label) VALUES ('p', '')", false},
        {40, "INSERT INTO pennants (name, short_label) VALUES ('p', 'SEVENCH')", false},
        {40, "INSERT INTO quick_tags (slot_number, tag_id) VALUES (11, 1)", false},
        {40, "INSERT INTO groups (name, group_type) VALUES ('g', 'shelf')", false},
        {40, "INSERT INTO smart_tags (name, rule_type, rule_value) VALUES ('s', 'colour', 'x')", false},
        {40, "INSERT INTO scan_queue (media_id, status) VALUES (1, 'timeout')", true},
        {40, "INSERT INTO media_paths (path) VALUES ('/m'), ('/m')", false},
    };
    // The version the database has reached, with 0 for the empty one. Migrate runs only when the
    // next case asks for another version, so rows accepted earlier go through the upgrade as well.
    int at = 0;
    for (const auto& c : cases) {
        if (c.version != at) {
            Status st = Migrate(*db, filesUpTo(c.version));
            ASSERT_TRUE(st.ok()) << st.error().message;
            at = c.version;
            // Rows the cases refer to: media 1 and tag 1.
            if (at == 40) exec("INSERT OR IGNORE INTO tags (id, name) VALUES (1, 't')");
        }
        // Runs the statement without exec(), since a refusal is often the expected result. A
        // refused insert leaves no row behind, so 'ABCDE' is still free for the photo after the
        // audio row with the same value was turned down.
        Status st = db->ExecScript(c.sql);
        EXPECT_EQ(st.ok(), c.accepted) << "version " << c.version << ": " << c.sql;
    }
}

// A library still at version 1, filled through ordinary connections, keeps
// every row and link when it is brought to version 40.
TEST_F(MigrationsTest, UpgradeFromVersionOneKeepsEveryRow) {
    migrateTo(1);
    // The ids follow from the order of the inserts: media 1 and 2 stay, and media 3 is inserted
    // and deleted again so that its id has been used. Both ratings lie within five, so the later
    // conversion of higher ratings leaves them alone. The rows cover links of one and of two
    // steps, such as a marker's tag.
    exec(R"sql(
        INSERT INTO media (chiffre, original_name, display_title, media_type, path, rating) VALUES
            ('AB12CD34', 'Urlaub 2019', 'Urlaub am Meer', 'video', 'AB12CD34.mov', 4),
            ('ZX98YU76', 'Geburtstag Oma', NULL, 'photo', 'ZX98YU76.jpg', 5),
            ('QQQQQQQQ', 'Weg damit', NULL, 'photo', 'QQQQQQQQ.jpg', 0);
        DELETE FROM media WHERE chiffre = 'QQQQQQQQ';
        INSERT INTO tag_groups (name, number) VALUES ('Orte', 1);
        INSERT INTO tags (name, tag_group_id) VALUES ('Strand', 1), ('Familie', 1);
        INSERT INTO media_tags (media_id, tag_id) VALUES (1, 1), (1, 2), (2, 2);
        INSERT INTO persons (name) VALUES ('Anna'), ('Ben');
        INSERT INTO media_persons (media_id, person_id, confirmed) VALUES (1, 1, 1), (2, 1, 1), (2, 2, 0);
        INSERT INTO face_embeddings (media_person_id, frame_timestamp) VALUES (1, 2.5);
        INSERT INTO person_milestones (person_id, date, label) VALUES (1, '2019-07-01', 'Schule');
        INSERT INTO markers (media_id, timestamp_start, label) VALUES (1, 10.0, 'Intro'), (1, 60.0, 'Meer');
        INSERT INTO marker_tags (marker_id, tag_id) VALUES (1, 1);
        INSERT INTO play_history (media_id, resume_position) VALUES (1, 42.5), (2, NULL);
        INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity) VALUES (1, 2, 2, 0.9);
        INSERT INTO chiffre_registry (chiffre, media_id) VALUES ('AB12CD34', 1), ('ZX98YU76', 2);
        INSERT INTO tag_suggestions (media_id, person_id, confidence) VALUES (2, 1, 0.8);
        INSERT INTO scan_queue (media_id, status) VALUES (1, 'done');
        INSERT INTO settings (key, value) VALUES ('api_token', 'abc');
    )sql");

    // Row counts expected after the upgrade, equal to what was inserted above. A rebuild that
    // drops a table while foreign keys are enforced would empty the tables linked to it, and these
    // numbers would show it. chiffre_registry is checked separately, by rows that still point to a
    // media item.
    const std::vector<std::pair<std::string, int64_t>> counts = {
        {"media", 2},           {"media_tags", 3},  {"media_persons", 3},     {"face_embeddings", 1},
        {"markers", 2},         {"marker_tags", 1}, {"play_history", 2},      {"duplicates", 1},
        {"tag_suggestions", 1}, {"scan_queue", 1},  {"person_milestones", 1}, {"settings", 1},
    };
    migrateAll();
    expectSchemaSound();
    for (const auto& [table, n] : counts) {
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + table), n) << table;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM chiffre_registry WHERE media_id IS NOT NULL"), 2);
    // Counts alone would miss rows that were renumbered or had their values shifted into other
    // columns, so id, name and rating are compared together.
    EXPECT_EQ(joined("SELECT id || ':' || original_name || ':' || rating FROM media ORDER BY id"),
              "1:Urlaub 2019:4,2:Geburtstag Oma:5");
    EXPECT_EQ(text("SELECT resume_position FROM play_history WHERE media_id = 1"), "42.5");

    // The full-text index still matches the rows, by either indexed column.
    expectFtsConsistent("media_fts");
    // The rowid in the index is the id of the media row. 'Urlaub' is found by the original name,
    // 'meer' only by the display title and in spite of its lower case. 'Weg' belonged to the
    // deleted row and must not come back through the upgrade.
    EXPECT_EQ(strings("SELECT rowid FROM media_fts WHERE media_fts MATCH 'Urlaub'"), std::vector<std::string>{"1"});
    EXPECT_EQ(strings("SELECT rowid FROM media_fts WHERE media_fts MATCH 'meer'"), std::vector<std::string>{"1"});
    EXPECT_EQ(strings("SELECT rowid FROM media_fts WHERE media_fts MATCH 'Oma'"), std::vector<std::string>{"2"});
    EXPECT_TRUE(strings("SELECT rowid FROM media_fts WHERE media_fts MATCH 'Weg'").empty());

    // The rebuilt table keeps following the index through its triggers.
    exec("UPDATE media SET display_title = 'Sommerferien' WHERE id = 1");
    // Both sides of the update are tested: the new title is found, and the old word is gone.
    // 'Meer' stood only in the replaced title, so a hit would mean that the trigger added the new
    // text without removing the old.
    EXPECT_EQ(strings("SELECT rowid FROM media_fts WHERE media_fts MATCH 'Sommerferien'"),
              std::vector<std::string>{"1"});
    EXPECT_TRUE(strings("SELECT rowid FROM media_fts WHERE media_fts MATCH 'Meer'").empty());
    expectFtsConsistent("media_fts");

    // Ids of deleted media are not handed out again: they name data files.
    exec("INSERT INTO media (chiffre, original_name, media_type, path) VALUES ('NEWNEW01', 'Neu', 'photo', 'n.jpg')");
    // Ids 1 to 3 were used before the upgrade and 3 was deleted, so the next one is 4. A rebuilt
    // table that lost AUTOINCREMENT or its stored counter would take the highest present id plus
    // one and give out 3 again.
    EXPECT_EQ(count("SELECT id FROM media WHERE chiffre = 'NEWNEW01'"), 4);

    // Foreign keys are enforced again after the migrations: deleting a media
    // item takes its links with it.
    exec("DELETE FROM media WHERE id = 1");
    // Some of these rows go in two steps: marker_tags through markers, and face_embeddings through
    // the link in media_persons. Both markers belonged to media 1, so their table ends up empty.
    // The registry row is different: it stays, with its media_id set to NULL, so the value remains
    // on record.
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags WHERE media_id = 1"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM markers"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM marker_tags"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM face_embeddings"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM duplicates"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chiffre_registry WHERE chiffre = 'AB12CD34' AND media_id IS NULL"), 1);
    expectFtsConsistent("media_fts");
}

TEST_F(MigrationsTest, RatingsAboveFiveBecomeThumbsUp) {
    // Version 2 is the starting point because it accepts ratings above five, which version 1
    // refuses.
    migrateTo(2);
    exec(
        "INSERT INTO media (chiffre, original_name, media_type, path, rating) VALUES "
        "('AAAAAAAA', 'a', 'photo', 'a', 7), ('BBBBBBBB', 'b', 'photo', 'b', 5), ('CCCCCCCC', 'c', 'photo', 'c', 0)");
    migrateAll();
    // A rating of 7 moves over completely and becomes 0 with 7 thumbs up. It is neither cut to 5
    // nor split into 5 and 2. The 5 is the highest rating that stays as it is, and 0 stays 0 in
    // both columns.
    EXPECT_EQ(joined("SELECT rating || '/' || thumbs_up FROM media ORDER BY id"), "0/7,5/0,0/0");
}

// A library from before the kept live count starts with its rows counted.
TEST_F(MigrationsTest, TheLiveCountOfAnUpgradedLibraryIsItsLiveRows) {
    migrateTo(50);
    exec(
        "INSERT INTO media (chiffre, original_name, media_type, path, deleted_at) VALUES "
        "('AAAAAAAA', 'a', 'photo', 'a', NULL), ('BBBBBBBB', 'b', 'photo', 'b', '2025-01-01T00:00:00Z'), "
        "('CCCCCCCC', 'c', 'video', 'c', NULL)");
    migrateAll();
    // Rows 1 and 3 are live and row 2 has a deletion time, so the count is 2. The triggers only
    // follow changes made after they exist, so the migration itself has to count the rows already
    // there.
    EXPECT_EQ(count("SELECT count FROM live_media_count WHERE id = 1"), 2);
}

TEST_F(MigrationsTest, DuplicatesRebuildKeepsPairsAndIds) {
    // At this version the pairs are still in the table as it was before the rebuild. The third
    // pair is deleted so that its id is used but no longer present, which the check of the next id
    // depends on.
    migrateTo(19);
    exec(R"sql(
        INSERT INTO media (chiffre, original_name, media_type, path) VALUES
            ('AAAAAAAA', 'a', 'photo', 'a'), ('BBBBBBBB', 'b', 'photo', 'b'), ('CCCCCCCC', 'c', 'photo', 'c');
        INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status) VALUES
            (1, 2, 0, 1.0, 'open'), (1, 3, 2, 0.92, 'kept_a'), (2, 3, 4, 0.5, 'skipped');
        DELETE FROM duplicates WHERE id = 3;
    )sql");
    migrateAll();
    // Puts every carried column into one string, so a changed id, a lost decision or a swapped
    // pair all show up. A similarity of 1.0 prints with its decimal point, which also shows that
    // the column still holds real numbers.
    EXPECT_EQ(joined("SELECT id || ':' || media_id_a || '-' || media_id_b || ':' || detection_level || ':' "
                     "|| similarity || ':' || status FROM duplicates ORDER BY id"),
              "1:1-2:0:1.0:open,2:1-3:2:0.92:kept_a");
    exec("INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity) VALUES (2, 3, 5, 0.95)");
    // The new pair gets 4 and not 3, so the counter of used ids survived the rebuild. The insert
    // itself shows that level 5 is accepted now.
    EXPECT_EQ(count("SELECT MAX(id) FROM duplicates"), 4);
    exec("DELETE FROM media WHERE id = 3");
    // Media 3 is part of pairs 2 and 4, once as the second item of 1-3 and once of 2-3. Both go
    // with it, and only the pair 1-2 is left.
    EXPECT_EQ(count("SELECT COUNT(*) FROM duplicates"), 1);
}

// Pairs recorded twice (in either order) by scans that overlapped keep the
// row with a review decision, else the oldest; afterwards a pair in either
// order is refused.
TEST_F(MigrationsTest, DuplicatePairsKeepOneRowPerUnorderedPair) {
    migrateTo(42);
    exec(R"sql(
        INSERT INTO media (chiffre, original_name, media_type, path) VALUES
            ('AAAAAAAA', 'a', 'photo', 'a'), ('BBBBBBBB', 'b', 'photo', 'b'), ('CCCCCCCC', 'c', 'photo', 'c');
        INSERT INTO duplicates (media_id_a, media_id_b, detection_level, similarity, status) VALUES
            (1, 2, 0, 1.0, 'open'), (2, 1, 4, 1.0, 'skipped'), (1, 2, 2, 0.95, 'kept_b'),
            (1, 3, 1, 0.95, 'open'), (3, 1, 1, 0.95, 'open'),
            (2, 3, 3, 0.9, 'open');
    )sql");
    migrateAll();
    // Of rows 1 to 3, all for media 1 and 2, the open row 1 gives way to row 2, the older of the
    // two with a decision. Rows 4 and 5 are both open, so 4 stays, and 6 had no double. Row 2
    // keeps its order 2-1: the pair isn't rewritten, only compared without regard to order.
    EXPECT_EQ(
        joined("SELECT id || ':' || media_id_a || '-' || media_id_b || ':' || status FROM duplicates ORDER BY id"),
        "2:2-1:skipped,4:1-3:open,6:2-3:open");
    // The stored rows are 2-1 and 2-3, so these inserts try a pair in the stored order and in the
    // reverse one. INSERT OR IGNORE must succeed without adding a row, which the count of 3 after
    // the loop confirms.
    for (const char* pair : {"(1, 2)", "(2, 1)", "(3, 2)"}) {
        EXPECT_FALSE(db->ExecScript(std::string("INSERT INTO duplicates (media_id_a, media_id_b) VALUES ") + pair).ok())
            << pair;
        exec(std::string("INSERT OR IGNORE INTO duplicates (media_id_a, media_id_b) VALUES ") + pair);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM duplicates"), 3);
}

// A person's name and the value auto_detected must have for it after the upgrade.
struct PersonCase {
    const char* name;
    int autoDetected;
};

TEST_F(MigrationsTest, PlaceholderPersonsAreMarkedAutoDetected) {
    // The exact name 'Unbenannt' and the prefix 'Tier:' count as placeholders, even with nothing
    // after the colon. The last two cases show the limits: a longer name that starts with
    // 'Unbenannt' doesn't qualify, and neither does 'Tier:' in the middle of a name.
    const std::vector<PersonCase> cases = {
        {"Unbenannt", 1}, {"Tier: Hund", 1}, {"Tier:", 1}, {"Anna", 0}, {"Unbenannt 2", 0}, {"Der Tier:", 0},
    };
    migrateTo(20);
    for (const auto& c : cases) {
        ASSERT_TRUE(db->Writer().Exec("INSERT INTO persons (name) VALUES (?)", c.name).ok()) << c.name;
    }
    migrateAll();
    for (const auto& c : cases) {
        // A missing row gives -1, which is neither of the two expected values, so a person lost in
        // the upgrade fails the check too.
        auto v = db->QueryInt("SELECT auto_detected FROM persons WHERE name = ?", c.name);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->value_or(-1), c.autoDetected) << c.name;
    }
}

TEST_F(MigrationsTest, UniqueIndexesKeepTheDocumentedRowOfEachGroup) {
    // The version must come before the unique indexes, or the seed below with its repeated pairs
    // would be refused.
    migrateTo(33);
    exec(R"sql(
        INSERT INTO media (chiffre, original_name, media_type, path) VALUES
            ('AAAAAAAA', 'a', 'photo', 'a'), ('BBBBBBBB', 'b', 'photo', 'b');
        INSERT INTO tags (name) VALUES ('t1'), ('t2');
        INSERT INTO persons (name) VALUES ('p');
        INSERT INTO ai_tag_suggestions (media_id, tag_id, confidence, status) VALUES
            (1, 1, 0.5, 'rejected'), (1, 1, 0.9, 'pending'), (1, 2, 0.7, 'pending'), (2, 1, 0.6, 'accepted');
        INSERT INTO media_persons (media_id, person_id, confirmed) VALUES (1, 1, 1), (1, 1, 0), (2, 1, 0);
        INSERT INTO trash (media_id, original_path) VALUES (1, 'old'), (2, 'b'), (1, 'new');
    )sql");
    migrateAll();
    // Rows 1 and 2 are for the same media and tag. The rejected row 1 stays although row 2 had the
    // higher confidence, so a suggestion that was turned down doesn't return as pending.
    EXPECT_EQ(joined("SELECT id || ':' || status FROM ai_tag_suggestions ORDER BY id"),
              "1:rejected,3:pending,4:accepted");
    // The confirmed link 1 stays and the unconfirmed link 2 for the same media and person goes.
    // Link 3 belongs to another media item and isn't touched.
    EXPECT_EQ(joined("SELECT id || ':' || confirmed FROM media_persons ORDER BY id"), "1:1,3:0");
    // In trash the newest row wins, the opposite of the other two tables: for media 1 row 3 with
    // the path 'new' replaces row 1 with 'old'.
    EXPECT_EQ(joined("SELECT id || ':' || original_path FROM trash ORDER BY id"), "2:b,3:new");

    // From now on a second row of a pair is refused, and INSERT OR IGNORE is a no-op.
    EXPECT_FALSE(
        db->ExecScript("INSERT INTO ai_tag_suggestions (media_id, tag_id, confidence) VALUES (1, 1, 0.1)").ok());
    EXPECT_FALSE(db->ExecScript("INSERT INTO media_persons (media_id, person_id) VALUES (2, 1)").ok());
    EXPECT_FALSE(db->ExecScript("INSERT INTO trash (media_id, original_path) VALUES (2, 'again')").ok());
    exec("INSERT OR IGNORE INTO ai_tag_suggestions (media_id, tag_id, confidence) VALUES (1, 2, 0.2)");
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_tag_suggestions"), 3);
}

TEST_F(MigrationsTest, TranscriptIndexFollowsTheSegments) {
    migrateAll();
    // The update in the last line changes a segment that is already indexed, so the insert and
    // update triggers both run before the first search.
    exec(R"sql(
        INSERT INTO media (chiffre, original_name, media_type, path) VALUES ('AAAAAAAA', 'a', 'video', 'a');
        INSERT INTO transcripts (media_id, language, model_version) VALUES (1, 'de', 'whisper-small');
        INSERT INTO transcript_segments (transcript_id, start_seconds, end_seconds, text) VALUES
            (1, 0, 2, 'Guten Morgen'), (1, 2, 4, 'Das Meer ist blau');
        UPDATE transcript_segments SET text = 'Guten Abend' WHERE id = 1;
    )sql");
    // 'abend' is found in segment 1 and 'morgen' no longer is, so the update took the old words
    // out of the index. The rowid is the id of the segment, not of the transcript.
    EXPECT_EQ(strings("SELECT rowid FROM transcript_fts WHERE transcript_fts MATCH 'abend'"),
              std::vector<std::string>{"1"});
    EXPECT_TRUE(strings("SELECT rowid FROM transcript_fts WHERE transcript_fts MATCH 'morgen'").empty());
    // Deleting the media item cascades through transcripts to the segments,
    // whose delete trigger keeps the index in step.
    exec("DELETE FROM media WHERE id = 1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_segments"), 0);
    EXPECT_TRUE(strings("SELECT rowid FROM transcript_fts WHERE transcript_fts MATCH 'meer'").empty());
    expectFtsConsistent("transcript_fts");
}

TEST_F(MigrationsTest, SecondMigrateChangesNothing) {
    migrateAll();
    // Takes the time together with the version, so a file that ran again and was recorded anew
    // would show even if the set of versions stayed the same.
    const auto before = strings("SELECT version || '@' || applied_at FROM schema_migrations ORDER BY version");
    // Automatic indexes have no SQL text, and joining NULL to a string gives NULL for the entire
    // row. COALESCE keeps their type and name in the comparison.
    const auto schemaBefore =
        strings("SELECT type || ':' || name || ':' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
    // Guards the comparisons below: if the query returned nothing, two empty lists would be equal
    // and the test would prove nothing.
    ASSERT_EQ(static_cast<int64_t>(before.size()), fileCount());

    ASSERT_TRUE(Migrate(*db).ok());
    EXPECT_EQ(strings("SELECT version || '@' || applied_at FROM schema_migrations ORDER BY version"), before);
    EXPECT_EQ(strings("SELECT type || ':' || name || ':' || COALESCE(sql, '') FROM sqlite_master ORDER BY name"),
              schemaBefore);
}

TEST_F(MigrationsTest, ANumberBelowTheCurrentVersionIsNeverApplied) {
    migrateAll();
    // The late file stands after the newest embedded one in the list, yet it is passed over,
    // because its number is below the current version. The file after it still runs, so skipping
    // one doesn't end the run. Filling an old gap with a new migration would therefore have no
    // effect on existing libraries.
    auto files = EmbeddedMigrations();
    files.push_back({"023_late.sql", "CREATE TABLE late_table (x INTEGER);"});
    files.push_back({nextName(1, "next.sql"), "CREATE TABLE next_table (x INTEGER);"});
    ASSERT_TRUE(Migrate(*db, files).ok());
    EXPECT_FALSE(tableExists("late_table"));
    EXPECT_TRUE(tableExists("next_table"));
    EXPECT_EQ(version(), latestVersion() + 1);
}

TEST_F(MigrationsTest, FilesWithoutANumberOrTheSqlExtensionAreSkipped) {
    const std::string next = nextName(1, "");  // "NNN_"
    const std::string num = next.substr(0, next.size() - 1);
    // Each name breaks the form in one way: another ending, something after ".sql", no number, a
    // character before the number, or no underscore behind it. Most carry the next free number, so
    // a runner that was less strict would pick them up and create their table.
    const std::vector<std::string> badNames = {
        next + "notes.txt", next + "notes.sql.bak",   "abc_notes.sql", "_" + next + "notes.sql",
        num + "notes.sql",  "x" + next + "notes.sql", "README.md",
    };
    // Each file creates a table named after its place in the list, so a table that shouldn't exist
    // points straight to the name that was accepted.
    auto files = EmbeddedMigrations();
    for (size_t i = 0; i < badNames.size(); ++i) {
        files.push_back({badNames[i], "CREATE TABLE skipped_" + std::to_string(i) + " (x INTEGER);"});
    }
    // A well-named file beside them shows that extra files are read at all.
    files.push_back({nextName(2, "good.sql"), "CREATE TABLE good_table (x INTEGER);"});
    ASSERT_TRUE(Migrate(*db, files).ok());
    // The good file is two above the newest and nothing valid lies between, so a gap in the
    // numbers doesn't stop the runner. The version rises by two while the history gains only one
    // row.
    EXPECT_EQ(version(), latestVersion() + 2);
    EXPECT_TRUE(tableExists("good_table"));
    for (size_t i = 0; i < badNames.size(); ++i) {
        EXPECT_FALSE(tableExists("skipped_" + std::to_string(i))) << badNames[i];
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM schema_migrations"), fileCount() + 1);
}

// A label for the failure output and the content of a migration that must fail.
struct FailingCase {
    const char* what;
    const char* sql;
};

TEST_F(MigrationsTest, AFailingFileIsRolledBackAndNotRecorded) {
    // Each script first creates a table and then fails, so there is always something to undo.
    // SQLite can roll back CREATE TABLE like any other change, provided that the entire file runs
    // in one transaction.
    const std::vector<FailingCase> cases = {
        {"bad statement", "CREATE TABLE half_done (x INTEGER); INSERT INTO no_such_table VALUES (1);"},
        {"broken constraint",
         "CREATE TABLE half_done (x INTEGER); INSERT INTO persons (name, rating) VALUES ('p', 9);"},
        // Enforcement is off inside the file, so the check before the commit
        // has to catch a row that points nowhere.
        {"orphaned link",
         "CREATE TABLE half_done (x INTEGER); INSERT INTO media_tags (media_id, tag_id) VALUES (99, 99);"},
    };
    // Applies the embedded files beforehand, so in each round below only the two added files are
    // left to run.
    migrateAll();
    // The rounds share one database. If half_done survived a round, the next would already fail at
    // its CREATE TABLE and no longer test its own error.
    for (const auto& c : cases) {
        auto files = EmbeddedMigrations();
        files.push_back({nextName(1, "failing.sql"), c.sql});
        files.push_back({nextName(2, "after.sql"), "CREATE TABLE after_table (x INTEGER);"});
        Status st = Migrate(*db, files);
        EXPECT_FALSE(st.ok()) << c.what;
        // The version stays at the last file that succeeded, and the file after the failing one
        // must not run, since it may build on what is missing. The empty tables show that rows
        // were taken back along with the new table, also for the orphaned link, whose insert
        // itself went through.
        EXPECT_EQ(version(), latestVersion()) << c.what;
        EXPECT_FALSE(tableExists("half_done")) << c.what;
        EXPECT_FALSE(tableExists("after_table")) << c.what;
        EXPECT_EQ(count("SELECT COUNT(*) FROM media_tags"), 0) << c.what;
        EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 0) << c.what;
    }

    // The next start retries from the failed file.
    auto files = EmbeddedMigrations();
    // The same number now has content that works. It is applied because the failed attempts left
    // no record of it, and CREATE TABLE succeeds only because half_done was rolled back each time.
    // The following file then runs in the same call.
    files.push_back({nextName(1, "failing.sql"), "CREATE TABLE half_done (x INTEGER);"});
    files.push_back({nextName(2, "after.sql"), "CREATE TABLE after_table (x INTEGER);"});
    ASSERT_TRUE(Migrate(*db, files).ok());
    EXPECT_EQ(version(), latestVersion() + 2);
    EXPECT_TRUE(tableExists("half_done"));
    EXPECT_TRUE(tableExists("after_table"));
    // Enforcement is back on for the pool's connections.
    EXPECT_FALSE(db->ExecScript("INSERT INTO media_tags (media_id, tag_id) VALUES (99, 99)").ok());
}

}  // namespace
