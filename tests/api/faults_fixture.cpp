/*
 * Prepares a server whose database and folders are known exactly, and provides the means to prove
 * that a request changed nothing. SetUp lets the base fixture build the server, then writes one
 * video file and inserts linked rows, whose ids go into the shared seeded struct for the tests to
 * build paths from. A test takes a snapshot, sends a request and compares with a second snapshot;
 * expectRefused does this in one call. HeldWriteLock works beside the server on a separate
 * database handle to the same file, so the two compete for SQLite's write lock as separate
 * connections.
 */
#include "api/faults_fixture.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "app/routes.h"
#include "db/writer.h"

namespace mavlet::api::test {

namespace fs = std::filesystem;

// Failures are reported with EXPECT and an early return, as GoogleTest's ASSERT macros cannot be
// used in a constructor. The members not yet set then stay empty, which the destructor allows for.
HeldWriteLock::HeldWriteLock(const std::string& dbPath) {
    auto opened = db::Database::Open(dbPath, {.maxOpen = 1, .maxIdle = 1});
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    if (!opened.ok()) return;
    other_ = *opened;
    auto lease = other_->Acquire();
    EXPECT_TRUE(lease.ok());
    if (!lease.ok()) return;
    lease_.emplace(std::move(*lease));
    // IMMEDIATE takes the write lock at once. A plain BEGIN would take it only at the first write,
    // and the server could still write until then.
    Status begun = (*lease_)->ExecScript("BEGIN IMMEDIATE");
    EXPECT_TRUE(begun.ok()) << begun.error().message;
}

// The order matters: the transaction is rolled back while the lease still holds its connection,
// then the lease is given up, and only then is the database closed. After a constructor that
// stopped early, the lease or the database may be missing, and those steps are skipped.
HeldWriteLock::~HeldWriteLock() {
    if (lease_) {
        EXPECT_TRUE((*lease_)->ExecScript("ROLLBACK").ok());
    }
    lease_.reset();
    if (other_) other_->Close();
}

// The fixture and the handler share one token store, so a test sees the same token as the server.
void FaultsTest::attach() {
    auto made = TokenStore::New(db);
    ASSERT_TRUE(made.ok()) << made.error().message;
    tokens = *made;
    handler->tokens = tokens;
}

void FaultsTest::configure(config::Config& c) {
    c.MediaPaths.set(std::vector<std::string>{media.path()});
    // A held write lock fails a write after this long instead of ten seconds.
    c.DB.busy_timeout_ms = 300;
}

// The base class has to run first, because the inserts need its database. Rows that others point
// to come before them: category, tag group and tag in that order, and media before marker.
void FaultsTest::SetUp() {
    RoutesTest::SetUp();
    mavlet::test::writeFile(media.file("clip.mp4"), "not really a video");
    // Returns the new row's id, or 0 after a failed expectation. The set-up then goes on, so later
    // inserts that use the id may fail as well.
    auto insert = [&](const std::string& sql) {
        auto r = db->Writer().Exec(sql);
        EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message);
        return r.ok() ? r->lastInsertId : 0;
    };
    auto& s = seeded;
    // The path is relative to the media root and names the file written above, so this item has
    // its file on disk.
    s.media = insert(
        "INSERT INTO media (chiffre, original_name, display_title, media_type, path, duration_seconds, notes, "
        "thumb_path) VALUES ('ABCDEFGH', 'holiday', 'Holiday', 'video', 'clip.mp4', 2, 'first notes', NULL)");
    s.category = insert("INSERT INTO tag_categories (name, sort_order) VALUES ('Standard', 1)");
    s.tagGroup = insert("INSERT INTO tag_groups (name, number, category_id) VALUES ('Group', 1, " +
                        std::to_string(s.category) + ")");
    s.tag = insert("INSERT INTO tags (name, tag_group_id) VALUES ('beach', " + std::to_string(s.tagGroup) + ")");
    s.person = insert("INSERT INTO persons (name, rating) VALUES ('Anna', 2)");
    s.marker = insert("INSERT INTO markers (media_id, timestamp_start, label) VALUES (" + std::to_string(s.media) +
                      ", 1, 'start')");
    insert("INSERT INTO marker_tags (marker_id, tag_id) VALUES (" + std::to_string(s.marker) + ", " +
           std::to_string(s.tag) + ")");
    s.studio = insert("INSERT INTO studios (name) VALUES ('Studio')");
    s.group = insert("INSERT INTO groups (name) VALUES ('Series')");
    insert("INSERT INTO group_members (group_id, media_id) VALUES (" + std::to_string(s.group) + ", " +
           std::to_string(s.media) + ")");
    s.pennant = insert("INSERT INTO pennants (name, short_label) VALUES ('4K', '4K')");
    s.personGroup = insert("INSERT INTO person_groups (name) VALUES ('Family')");
    s.milestone = insert("INSERT INTO person_milestones (person_id, date, label) VALUES (" + std::to_string(s.person) +
                         ", '2020-01-01', 'born')");
    s.field = insert("INSERT INTO custom_fields (name, field_type, object_type) VALUES ('Mood', 'text', 'media')");
    s.filter = insert("INSERT INTO saved_filters (name, filter_json) VALUES ('All', '{}')");
    s.entry = insert("INSERT INTO thumbs_up_history (media_id, delta, created_at) VALUES (" + std::to_string(s.media) +
                     ", 1, '2024-01-01T00:00:00Z')");
    s.collection = insert("INSERT INTO smart_collections (name, rule_json) VALUES ('Best', '[]')");
    s.suggestion = insert("INSERT INTO tag_suggestions (media_id, person_id, confidence) VALUES (" +
                          std::to_string(s.media) + ", " + std::to_string(s.person) + ", 0.9)");
    s.audit = insert("INSERT INTO audit_log (action, object_type, details) VALUES ('fixity_check', 'media', 'ok')");
}

// Builds the text from each table's name and rows, then from the files of both folders. The table
// list is read from the database, so a table added by a later migration is covered without a
// change here.
std::string FaultsTest::snapshot() {
    std::string out;
    for (const std::string& table :
         queryTexts("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
        out += "[" + table + "]\n";
        Status st = db->Query("SELECT * FROM \"" + table + "\"", [&](const db::Row& r) {
            // NULL is spelled out to keep it apart from an empty text: the first gives "NULL|",
            // the second just "|". A route that turned one into the other would be noticed.
            for (int c = 0; c < r.columns(); ++c) out += (r.isNull(c) ? std::string("NULL") : r.text(c)) + "|";
            out += "\n";
        });
        EXPECT_TRUE(st.ok()) << table;
    }
    // With the error code passed in, a folder that cannot be opened adds nothing instead of
    // throwing.
    for (const std::string& folder : {media.path(), cfg->ThumbDir()}) {
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
            if (e.is_regular_file()) {
                // Path and content go in together, so a file that is added, removed, renamed or
                // rewritten changes the text.
                files.push_back(e.path().string() + " " + mavlet::test::readFile(e.path().string()));
            }
        }
        // Directory iteration has no defined order; unsorted, two snapshots of the same files
        // could differ.
        std::sort(files.begin(), files.end());
        for (const auto& f : files) out += f + "\n";
    }
    return out;
}

// The body must be the text plus one line break, with nothing before or after, so a database
// message added to it would fail.
void FaultsTest::expectRefused(const Refusal& c) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    const std::string before = snapshot();
    Response r = call(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text + "\n");
    EXPECT_EQ(snapshot(), before);
}

}  // namespace mavlet::api::test
