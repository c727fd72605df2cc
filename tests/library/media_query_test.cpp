// The listing query on a real database: filters, sort, paging, pieces, the
// three search modes and the plan of the page statement.
#include <gtest/gtest.h>

#include <re2/re2.h>
#include <sqlite3.h>

#include <functional>

#include "library/library_fixture.h"
#include "library/media_query.h"

namespace mavlet::library::test {
namespace {

// Keeps the page's order, so comparing with a list of ids checks the sorting as well as the choice
// of items.
std::vector<int64_t> idsOf(const Page& page) {
    std::vector<int64_t> out;
    for (const auto& item : page.Items) out.push_back(item.ID);
    return out;
}

class MediaQueryTest : public LibraryTest {
protected:
    // A failed query is reported and gives an empty page, so the caller's own checks still run
    // instead of reading a missing value.
    Page query(const MediaFilter& filter) {
        auto lease = database->Acquire();
        EXPECT_TRUE(lease.ok());
        auto page = Query(**lease, filter);
        EXPECT_TRUE(page.ok()) << page.error().message;
        return page ? *page : Page{};
    }
};

// One row per month makes the default order plain: Beach in March, City in February, Forest in
// January. Trashed carries the newest date, so it would lead the first page if rows with
// deleted_at set were let in.
TEST_F(MediaQueryTest, FiltersSortAndPage) {
    const int64_t beach = addMedia("Beach", "2024-03-01T00:00:00Z");
    const int64_t city = addMedia("City", "2024-02-01T00:00:00Z");
    const int64_t forest = addMedia("Forest", "2024-01-01T00:00:00Z");
    const int64_t trashed = addMedia("Trashed", "2024-04-01T00:00:00Z");
    exec("UPDATE media SET deleted_at = '2025-01-01T00:00:00Z' WHERE id = " + std::to_string(trashed));
    exec(
        "INSERT INTO tags (id, name) VALUES (7, 'sea'), (8, 'town');"
        "INSERT INTO media_tags (media_id, tag_id) VALUES (" +
        std::to_string(beach) + ", 7), (" + std::to_string(city) +
        ", 8);"
        "UPDATE media SET favorite = 1, rating = 4 WHERE id = " +
        std::to_string(city));

    struct Case {
        const char* name;
        MediaFilter filter;
        std::vector<int64_t> ids;
        int64_t total;
    };
    MediaFilter tagged, untagged, favorite, rated, ascending, paged;
    tagged.Tags = {7};
    untagged.TagsExcluded = {7, 8};
    favorite.Favorite = true;
    rated.MinRating = 4;
    ascending.Sort = "original_name";
    ascending.Ascending = true;
    // Offset 1 skips Beach and limit 1 stops after City, while the total stays at 3 because it
    // counts the matches, not the items of the page.
    paged.Limit = 1;
    paged.Offset = 1;
    const Case cases[] = {
        {"default: live items, newest first", {}, {beach, city, forest}, 3},
        {"tag", tagged, {beach}, 1},
        {"tags excluded", untagged, {forest}, 1},
        {"favourite", favorite, {city}, 1},
        {"minimum rating", rated, {city}, 1},
        {"name ascending", ascending, {beach, city, forest}, 3},
        {"second page of one", paged, {city}, 3},
    };
    for (const auto& c : cases) {
        const Page page = query(c.filter);
        EXPECT_EQ(idsOf(page), c.ids) << c.name;
        EXPECT_EQ(page.TotalCount, c.total) << c.name;
        EXPECT_EQ(page.Limit, c.filter.Limit) << c.name;
    }
}

TEST_F(MediaQueryTest, ItemsCarryTheirExtras) {
    const int64_t id = addMedia("Beach");
    exec(
        "INSERT INTO tags (id, name, color) VALUES (7, 'sea', '#00f');"
        "INSERT INTO media_tags (media_id, tag_id) VALUES (" +
        std::to_string(id) +
        ", 7);"
        "INSERT INTO persons (id, name) VALUES (3, 'Ann');"
        "INSERT INTO media_persons (media_id, person_id) VALUES (" +
        std::to_string(id) + ", 3)");
    const Page page = query({});
    // The fatal size checks come before the indexing, since an empty list would be read out of
    // range.
    ASSERT_EQ(page.Items.size(), 1u);
    ASSERT_EQ(page.Items[0].Tags.size(), 1u);
    EXPECT_EQ(page.Items[0].Tags[0].Name, "sea");
    EXPECT_EQ(page.Items[0].Tags[0].Color, "#00f");
    ASSERT_EQ(page.Items[0].Persons.size(), 1u);
    EXPECT_EQ(page.Items[0].Persons[0].Name, "Ann");
}

// Each mode reads the text in its own way. Full text takes 'par' as the start of 'party', fuzzy
// finds b, c and h in that order within 'Beach', and the pattern ^ball matches 'Ballroom' whatever
// the case.
TEST_F(MediaQueryTest, SearchModes) {
    const int64_t beach = addMedia("Beach party");
    const int64_t ball = addMedia("Ballroom");
    addMedia("Forest");
    MediaFilter fullText, fuzzy, regex;
    fullText.Text = "beach par";
    fuzzy.Text = "bch";
    fuzzy.Mode = SearchMode::Fuzzy;
    regex.Text = "^ball";
    regex.Mode = SearchMode::Regex;
    auto compiled = CompileSearchRegex(regex.Text);
    ASSERT_TRUE(compiled.ok());
    regex.Regex = *compiled;
    EXPECT_EQ(idsOf(query(fullText)), std::vector<int64_t>{beach});
    EXPECT_EQ(idsOf(query(fuzzy)), std::vector<int64_t>{beach});
    const Page matched = query(regex);
    EXPECT_EQ(idsOf(matched), std::vector<int64_t>{ball});
    EXPECT_EQ(matched.TotalCount, 3) << "the count is of the rows read, before the pattern";
}

// The exact words are checked, not just the failure. The length limit is inclusive: kMaxRegexBytes
// letters compile, one more is refused.
TEST(SearchRegex, RefusalsCarryTheReplyText) {
    auto tooLong = CompileSearchRegex(std::string(kMaxRegexBytes + 1, 'a'));
    ASSERT_FALSE(tooLong.ok());
    EXPECT_EQ(tooLong.error().message, "regex too long (max 200 chars)");
    auto invalid = CompileSearchRegex("(");
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().message, "invalid regex");
    EXPECT_TRUE(CompileSearchRegex(std::string(kMaxRegexBytes, 'a')).ok());
}

TEST_F(MediaQueryTest, LargePagesComeInPiecesAndStopWhenAsked) {
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
        "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size) "
        "SELECT printf('P%07d', i), 'p' || i, 'p' || i, 'video', 'v/' || i, 1 FROM n");
    MediaFilter all;
    all.Limit = kMaxLimit;
    auto lease = database->Acquire();
    ASSERT_TRUE(lease.ok());
    std::vector<std::pair<size_t, bool>> pieces;
    // The callback gets each piece with a flag for the last one and returns whether to go on. The
    // 1,500 items arrive as one full piece of kPieceItems, not the last, and a rest of 500 marked
    // as last.
    auto end = QueryPieces(**lease, all, [&](const std::vector<MediaItem>& piece, bool last) {
        pieces.emplace_back(piece.size(), last);
        return true;
    });
    ASSERT_TRUE(end.ok()) << end.error().message;
    EXPECT_EQ(end->TotalCount, 1500);
    EXPECT_FALSE(end->Stopped);
    const std::vector<std::pair<size_t, bool>> expected{{kPieceItems, false}, {500, true}};
    EXPECT_EQ(pieces, expected);

    int calls = 0;
    // Returns false on the first call, as 1 > 1 does not hold, and would return true on a second;
    // calls staying at 1 shows that the first refusal ended the read.
    auto stopped = QueryPieces(**lease, all, [&](const std::vector<MediaItem>&, bool) { return ++calls > 1; });
    ASSERT_TRUE(stopped.ok());
    EXPECT_TRUE(stopped->Stopped);
    EXPECT_EQ(calls, 1);
}

// A person's name or alias leads to the items linked to that person, in addition to the items' own
// titles. Results keep the newest-first order, so the expected ids run beach, city, forest, photo
// whichever way an item was found.
TEST_F(MediaQueryTest, SearchFindsItemsByLinkedPersonNames) {
    const int64_t beach = addMedia("Beach", "2024-03-01T00:00:00Z");
    const int64_t city = addMedia("City", "2024-02-01T00:00:00Z");
    const int64_t forest = addMedia("Forest", "2024-01-01T00:00:00Z");
    const int64_t photo = addMedia("Lake", "2023-12-01T00:00:00Z");
    const int64_t trashed = addMedia("Hill", "2024-04-01T00:00:00Z");
    exec("UPDATE media SET media_type = 'photo' WHERE id = " + std::to_string(photo));
    exec("UPDATE media SET deleted_at = '2025-01-01T00:00:00Z' WHERE id = " + std::to_string(trashed));
    exec(
        "INSERT INTO persons (id, name, aliases) VALUES (1, 'Ann Fairweather', 'Sandy'), (2, 'Çağla Öz', NULL),"
        " (3, 'Ben', 'Forester'), (4, 'Nobody Linked', NULL);"
        "INSERT INTO media_persons (media_id, person_id) VALUES"
        " (" +
        std::to_string(city) + ", 1), (" + std::to_string(photo) + ", 1), (" + std::to_string(trashed) + ", 1), (" +
        std::to_string(forest) + ", 2), (" + std::to_string(city) + ", 3), (" + std::to_string(beach) + ", 3)");

    struct Case {
        const char* text;
        SearchMode mode;
        std::string type;
        std::vector<int64_t> ids;
    };
    // Titles match by the start of a word in full text, names and aliases anywhere inside. So
    // 'fore' finds Forest by its title and City and Beach through Forester, while 'e' finds City
    // and Lake through Fairweather and City and Beach through Ben, but not Forest, whose title
    // merely contains an e and whose person has none.
    const Case cases[] = {
        {"fairweather", SearchMode::FullText, "", {city, photo}},   // a name, trashed items left out
        {"SANDY", SearchMode::FullText, "", {city, photo}},         // an alias, the case folded
        {"ÇAĞLA", SearchMode::FullText, "", {forest}},              // folded beyond ASCII
        {"fore", SearchMode::FullText, "", {beach, city, forest}},  // a title prefix or an alias
        {"nobody", SearchMode::FullText, "", {}},                   // a person without links
        {"fairweather", SearchMode::FullText, "photo", {photo}},    // with a filter after it
        {"e", SearchMode::FullText, "", {beach, city, photo}},      // an item linked to two matches
        {"çğl", SearchMode::Fuzzy, "", {forest}},                   // fuzzy, in the name
        {"sndy", SearchMode::Fuzzy, "video", {city}},               // fuzzy alias, with a filter
    };
    for (const auto& c : cases) {
        MediaFilter f;
        f.Text = c.text;
        f.Mode = c.mode;
        f.MediaType = c.type;
        const Page page = query(f);
        EXPECT_EQ(idsOf(page), c.ids) << c.text;
        // The total equals the number of ids, so an item reached through two persons, such as City
        // for 'e', must be counted once as well as listed once.
        EXPECT_EQ(page.TotalCount, static_cast<int64_t>(c.ids.size())) << c.text;
    }
}

// The persons of a page's items, item after item.
std::vector<int64_t> personsOf(const Page& page) {
    std::vector<int64_t> out;
    for (const auto& item : page.Items) {
        for (const auto& person : item.Persons) out.push_back(person.ID);
    }
    return out;
}

// The work of a query in steps of SQLite's machine, counted through the
// progress callback: a measure that, unlike time, does not hang on the load.
int64_t stepsOf(db::Connection& conn, const std::function<void()>& run) {
    int64_t steps = 0;
    // SQLite calls back about once per 100 virtual machine instructions, so the result comes in
    // multiples of 100, and work shorter than that may read as zero.
    sqlite3_progress_handler(
        conn.raw(), 100,
        [](void* n) {
            ++*static_cast<int64_t*>(n);
            // Zero lets the statement go on; another value would interrupt it and fail the query.
            return 0;
        },
        &steps);
    run();
    // The handler holds the address of a local variable, so it must be gone before this function
    // returns, or later statements on the connection would write through a dangling pointer.
    sqlite3_progress_handler(conn.raw(), 0, nullptr, nullptr);
    return steps * 100;
}

// Statistics taken while the library had hardly any persons or links, then
// 2,000 persons and a link on each of 40 items: a search and its page cost
// what they cost with statistics taken afresh, in either search mode.
TEST_F(MediaQueryTest, SearchWithPersonLinksDoesNotHangOnStaleStatistics) {
    for (int i = 1; i <= 200; ++i) addMedia("clip " + std::to_string(i));
    struct Case {
        const char* name;
        const char* before;  // what the library held when the statistics were taken
    };
    const Case cases[] = {
        {"one person, no link", "INSERT INTO persons (id, name) VALUES (1, 'Person 1');"},
        {"one person, one link",
         "INSERT INTO persons (id, name) VALUES (1, 'Person 1');"
         "INSERT INTO media_persons (media_id, person_id) SELECT MIN(id), 1 FROM media;"},
    };
    MediaFilter fullText, fuzzy;
    fullText.Text = "clip";
    fuzzy.Text = "person 1";
    fuzzy.Mode = SearchMode::Fuzzy;
    for (const auto& c : cases) {
        for (const MediaFilter& filter : {fullText, fuzzy}) {
            // Dropping sqlite_stat1 takes away the statistics of the round before. The links go
            // before the persons they point to.
            exec("DELETE FROM media_persons; DELETE FROM persons; DROP TABLE IF EXISTS sqlite_stat1;");
            exec(std::string(c.before) + "ANALYZE;");
            // Runs after ANALYZE, which is what makes the statistics stale. Person 1 is there
            // already, so the new ones start at 2; items whose id is a multiple of 5 get one link
            // each, item 5 to person 6.
            exec(
                "DELETE FROM media_persons;"
                "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                "INSERT INTO persons (id, name) SELECT i, 'Person ' || i FROM n;"
                "INSERT INTO media_persons (media_id, person_id) SELECT id, 1 + id % 2000 FROM media WHERE id % 5 = 0");
            auto measure = [&](Page& page) {
                auto lease = database->Acquire();
                EXPECT_TRUE(lease.ok());
                // The inner lambda returns nothing, which ASSERT_TRUE needs, since it leaves its
                // function with a bare return; the outer one returns the step count.
                return stepsOf(**lease, [&] {
                    auto read = Query(**lease, filter);
                    ASSERT_TRUE(read.ok()) << read.error().message;
                    page = *read;
                });
            };
            const std::string name = std::string(c.name) + ", " + filter.Text;
            Page stale, fresh;
            // The stale run has to come first, because the ANALYZE after it replaces the
            // statistics.
            const int64_t staleSteps = measure(stale);
            exec("ANALYZE");
            const int64_t freshSteps = measure(fresh);
            // Up to half as much again is allowed: if the fresh run takes 1,000 steps, the stale
            // one may take 1,500.
            EXPECT_LE(staleSteps, freshSteps * 3 / 2) << name << ": " << staleSteps << " against " << freshSteps;
            EXPECT_EQ(idsOf(stale), idsOf(fresh)) << name;
            EXPECT_EQ(personsOf(stale), personsOf(fresh)) << name;
            // Backs the comparisons above, which two pages without persons would also pass.
            EXPECT_GE(personsOf(stale).size(), 20u) << name;
        }
    }
}

// Statistics taken while the library was small (or never), then thousands
// of items and person links: a selective search costs what it costs with
// statistics taken afresh in every sort and page size the library page
// offers, instead of walking the sort order's index over every live row.
TEST_F(MediaQueryTest, EverySortOfASelectiveSearchIgnoresStaleStatistics) {
    // Fills the library up to 3,000 rows instead of adding 3,000: on an empty table it inserts 1
    // to 3000, on one with 20 rows 21 to 3000, on a full one nothing. That is why the same text
    // can run before and after the statistics are taken. Rows whose number is a multiple of 40
    // start out trashed.
    const std::string items =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size, date_created, "
        "duration_seconds, rating, play_count, container, deleted_at) "
        "SELECT printf('S%07d', i), 'clip ' || i, 'clip ' || i, 'video', printf('s/%07d.mp4', i), 1000 + i % 97, "
        "strftime('%Y-%m-%dT%H:%M:%SZ', 1262304000 + (i * 7919) % 470000000, 'unixepoch'), i % 360, i % 6, i % 7, "
        "CASE i % 3 WHEN 0 THEN 'mp4' WHEN 1 THEN 'mkv' END, CASE WHEN i % 40 = 0 THEN '2025-01-01T00:00:00Z' END "
        "FROM n WHERE i > (SELECT COUNT(*) FROM media)";
    // Links the items whose id ends in 5, which are 300 out of 3,000 consecutive ids. The
    // remainder picks the person: id 425 leaves 25 and gets person 26.
    const std::string links =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO persons (id, name) SELECT i, 'Person ' || i FROM n;"
        "INSERT INTO media_persons (media_id, person_id) SELECT id, 1 + id % 200 FROM media WHERE id % 10 = 5";
    struct Case {
        const char* name;
        const char* statistics;  // taken before the rest of the items and the links came
    };
    const Case cases[] = {
        {"never taken", ""},
        {"taken at 20 items", "DELETE FROM media WHERE id > 20; ANALYZE;"},
        {"taken before the links", "ANALYZE;"},
    };
    // The sort select of the library page, each key in both directions.
    const char* keys[] = {"date_created", "original_name", "duration_seconds", "file_size", "rating",    "play_count",
                          "created_at",   "updated_at",    "last_played_at",   "container", "thumbs_up", "random"};
    std::vector<MediaFilter> filters;
    for (const char* key : keys) {
        for (bool ascending : {false, true}) {
            for (int64_t limit : {int64_t{48}, kDefaultLimit}) {
                MediaFilter f;
                f.Text = "clip 42";
                f.Sort = key;
                f.Ascending = ascending;
                f.Limit = limit;
                filters.push_back(f);
            }
        }
    }
    auto measure = [&](const MediaFilter& filter, Page& page) {
        auto lease = database->Acquire();
        EXPECT_TRUE(lease.ok());
        return stepsOf(**lease, [&] {
            auto read = Query(**lease, filter);
            ASSERT_TRUE(read.ok()) << read.error().message;
            page = *read;
        });
    };
    for (const auto& c : cases) {
        exec("DELETE FROM media_persons; DELETE FROM persons; DELETE FROM media; DROP TABLE IF EXISTS sqlite_stat1;");
        exec(items);
        // The order of these steps makes the statistics stale. In the second case ANALYZE sees 20
        // rows, then the next statement adds the other 2,980; in the third the rows are complete
        // and only the persons and links are new.
        exec(c.statistics);
        exec(items);
        exec(links);
        std::vector<int64_t> staleSteps;
        std::vector<Page> stalePages(filters.size());
        // The stale runs all finish before new statistics are taken, because one ANALYZE would
        // make the rest of them fresh.
        for (size_t i = 0; i < filters.size(); ++i) staleSteps.push_back(measure(filters[i], stalePages[i]));
        exec("DROP TABLE IF EXISTS sqlite_stat1; ANALYZE;");
        for (size_t i = 0; i < filters.size(); ++i) {
            const MediaFilter& f = filters[i];
            const std::string name = std::string(c.name) + ", " + f.Sort + (f.Ascending ? " asc" : " desc") + ", " +
                                     std::to_string(f.Limit) + " a page";
            Page fresh;
            const int64_t freshSteps = measure(f, fresh);
            EXPECT_LE(staleSteps[i], freshSteps * 3 / 2) << name << ": " << staleSteps[i] << " against " << freshSteps;
            // 'clip 42' and 'clip 420' to 'clip 429' begin with the searched words, which makes
            // 11; none of those numbers is a multiple of 40, so none is trashed.
            EXPECT_EQ(stalePages[i].TotalCount, 11) << name;
            // Two random orders need not agree, so that sort is held to its cost and total only.
            if (f.Sort == "random") continue;
            // Many rows tie on a key, ratings for one take six values, so equal ids also show that
            // ties are broken the same way under both sets of statistics.
            EXPECT_EQ(idsOf(stalePages[i]), idsOf(fresh)) << name;
            EXPECT_EQ(personsOf(stalePages[i]), personsOf(fresh)) << name;
        }
    }
}

// The count of the unfiltered listing is kept between requests; every write
// to the library, through this connection, a trigger or another connection,
// shows in the next page at once.
TEST_F(MediaQueryTest, UnfilteredCountFollowsEveryWrite) {
    const int64_t first = addMedia("First");
    addMedia("Second");
    // One lease is held to the end, so that the counts, the temporary trigger and the open
    // transaction share a single connection.
    auto lease = database->Acquire();
    ASSERT_TRUE(lease.ok());
    auto other = db::Database::Open(database->path(), {});
    ASSERT_TRUE(other.ok()) << other.error().message;
    auto countNow = [&] {
        auto page = Query(**lease, {});
        EXPECT_TRUE(page.ok()) << page.error().message;
        return page ? page->TotalCount : -1;
    };
    auto run = [](db::Connection& conn, const std::string& sql) {
        Status st = conn.ExecScript(sql);
        ASSERT_TRUE(st.ok()) << sql << ": " << st.error().message;
    };
    auto onOther = [&](const std::string& sql) {
        auto conn = (*other)->Acquire();
        ASSERT_TRUE(conn.ok());
        run(**conn, sql);
    };
    auto onSame = [&](const std::string& sql) { run(**lease, sql); };
    const std::string firstID = std::to_string(first);
    ASSERT_EQ(countNow(), 2);
    EXPECT_EQ(countNow(), 2);

    struct Step {
        const char* name;
        std::function<void()> write;
        int64_t count;
    };
    // The steps build on one another, so their order matters: from 2 the count goes to 3, 2, 3, 2,
    // 1, 2, 3 and back to 2.
    const Step steps[] = {
        {"insert elsewhere",
         [&] {
             onOther(
                 "INSERT INTO media (chiffre, original_name, display_title, media_type, path) "
                 "VALUES ('XA0001', 'x.mp4', 'x', 'video', 'v/x.mp4')");
         },
         3},
        {"trash elsewhere",
         [&] { onOther("UPDATE media SET deleted_at = '2025-01-01T00:00:00Z' WHERE id = " + firstID); }, 2},
        {"restore elsewhere", [&] { onOther("UPDATE media SET deleted_at = NULL WHERE id = " + firstID); }, 3},
        {"delete elsewhere", [&] { onOther("DELETE FROM media WHERE original_name = 'x.mp4'"); }, 2},
        {"trash here", [&] { onSame("UPDATE media SET deleted_at = '2025-01-01T00:00:00Z' WHERE id = " + firstID); },
         1},
        {"restore by a trigger here",
         [&] {
             // The insert at the end writes only to tags; the trigger changes media as a side
             // effect. Being TEMP, it belongs to this connection and is not stored in the library.
             onSame(
                 "CREATE TEMP TRIGGER restore_on_tag AFTER INSERT ON tags BEGIN "
                 "UPDATE media SET deleted_at = NULL WHERE id = " +
                 firstID +
                 "; END;"
                 "INSERT INTO tags (name) VALUES ('t')");
         },
         2},
        {"insert in an open transaction here",
         [&] {
             // No COMMIT follows, so the new row is there for this connection alone; the count
             // must include it now and lose it again when the next step rolls back.
             onSame(
                 "BEGIN; INSERT INTO media (chiffre, original_name, display_title, media_type, path) "
                 "VALUES ('XA0002', 'y.mp4', 'y', 'video', 'v/y.mp4')");
         },
         3},
        {"rolled back", [&] { onSame("ROLLBACK"); }, 2},
    };
    for (const auto& step : steps) {
        step.write();
        EXPECT_EQ(countNow(), step.count) << step.name;
        EXPECT_EQ(countNow(), step.count) << step.name << ", asked again";
    }
    (*other)->Close();
}

// How often a query counted the rows of media, seen through the trace of
// the statements it ran.
int countsOf(db::Connection& conn, const std::function<void()>& run) {
    int counts = 0;
    // SQLITE_TRACE_STMT reports a statement as it starts to run and hands over the prepared
    // statement, from which the SQL text is read.
    sqlite3_trace_v2(
        conn.raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* n, void* stmt, void*) {
            const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
            // rfind from position 0 tests the beginning of the text, so a count inside a larger
            // statement, or one written differently, does not add to the result.
            if (sql.rfind("SELECT COUNT(*) FROM media", 0) == 0) ++*static_cast<int*>(n);
            return 0;
        },
        &counts);
    run();
    // An empty mask removes the trace, whose context points to a local variable of this function.
    sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);
    return counts;
}

// The unfiltered total is never counted again: the database keeps it in
// step with every write that adds, removes, trashes or restores an item, and
// only with those, whatever the statement.
TEST_F(MediaQueryTest, UnfilteredTotalFollowsTheLiveRowsWithoutACount) {
    const int64_t first = addMedia("First");
    addMedia("Second");
    auto lease = database->Acquire();
    ASSERT_TRUE(lease.ok());
    const std::string firstID = std::to_string(first);
    const std::string insert =
        "INSERT INTO media (chiffre, original_name, display_title, media_type, path, deleted_at) VALUES ";
    struct Step {
        const char* name;
        std::string write;
        int64_t total;
    };
    // Each step starts from the rows the one before left. After the two inserts three rows are
    // live; trashing all gives 0, and restoring all gives 4, as the row inserted as trashed comes
    // back too. Then XB0002 is trashed, which leaves 3, and deleting it together with XB0001 takes
    // away one more live row, which leaves 2.
    const Step steps[] = {
        {"first page", "", 2},
        {"rating", "UPDATE media SET rating = 4 WHERE id = " + firstID, 2},
        {"title and favourite", "UPDATE media SET display_title = 'x', favorite = 1 WHERE id = " + firstID, 2},
        {"trash", "UPDATE media SET deleted_at = '2025-01-01T00:00:00Z' WHERE id = " + firstID, 1},
        {"trashed again later", "UPDATE media SET deleted_at = '2025-02-01T00:00:00Z' WHERE id = " + firstID, 1},
        {"restore", "UPDATE media SET deleted_at = NULL WHERE id = " + firstID, 2},
        {"restore of a live item", "UPDATE media SET deleted_at = NULL WHERE id = " + firstID, 2},
        {"two inserted, one of them trashed",
         insert + "('XB0001', 'x.mp4', 'x', 'video', 'v/x.mp4', NULL), "
                  "('XB0002', 'y.mp4', 'y', 'video', 'v/y.mp4', '2025-01-01T00:00:00Z')",
         3},
        {"all trashed in one statement", "UPDATE media SET deleted_at = '2025-03-01T00:00:00Z'", 0},
        {"all restored in one statement", "UPDATE media SET deleted_at = NULL", 4},
        {"a live and a trashed one deleted",
         "UPDATE media SET deleted_at = '2025-01-01T00:00:00Z' WHERE chiffre = 'XB0002'; "
         "DELETE FROM media WHERE chiffre IN ('XB0001', 'XB0002')",
         2},
        {"an edit rolled back", "BEGIN; UPDATE media SET deleted_at = '2025-01-01T00:00:00Z'; ROLLBACK", 2},
    };
    for (const auto& step : steps) {
        if (!step.write.empty()) exec(step.write);
        // A failed query leaves the lambda early and the total at -1, which no step expects.
        int64_t total = -1;
        const int counts = countsOf(**lease, [&] {
            auto page = Query(**lease, {});
            ASSERT_TRUE(page.ok()) << page.error().message;
            total = page->TotalCount;
        });
        EXPECT_EQ(counts, 0) << step.name;
        EXPECT_EQ(total, step.total) << step.name;
    }
}

// A listing without the index could return the same rows, so the plan itself is checked. With an
// empty filter it has to name idx_media_live_date_created; if the name is not in it, the whole
// plan is printed.
TEST_F(MediaQueryTest, PagePlanNamesTheListingIndex) {
    addMedia("Beach");
    auto lease = database->Acquire();
    ASSERT_TRUE(lease.ok());
    auto plan = PagePlan(**lease, {});
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    EXPECT_NE(plan->find("idx_media_live_date_created"), std::string::npos) << *plan;
}

}  // namespace
}  // namespace mavlet::library::test
