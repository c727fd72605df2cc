// The media listing (filters, sorts, paging, the three search modes, the
// streamed full page), the detail, the field edit and the resume position.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "api/browse_fixture.h"
#include "api/maintenance/fake_programs.h"
#include "app/routes.h"
#include "library/media_query.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "support/wait.h"

namespace mavlet::api::test {
namespace {

// Keeps the order of the listing. Items that are null, as a regex search without a match answers,
// give an empty list.
std::vector<int64_t> ids(const json& listing) {
    std::vector<int64_t> out;
    if (!listing["items"].is_array()) return out;
    for (const auto& item : listing["items"]) out.push_back(item["id"].get<int64_t>());
    return out;
}

// For answers whose order is random or beside the point. An id that is listed twice would not show
// here.
std::set<int64_t> idSet(const json& listing) {
    auto v = ids(listing);
    return {v.begin(), v.end()};
}

class MediaListTest : public BrowseTest {};

TEST_F(MediaListTest, DefaultPageIsNewestLiveMediaFirst) {
    // The dates run against the order of insertion, so a listing by id, in either direction,
    // cannot pass for one by date.
    int64_t a = addMedia("Old", "2020-01-01T00:00:00Z");
    int64_t b = addMedia("New", "2024-01-01T00:00:00Z");
    int64_t c = addMedia("Middle", "2022-01-01T00:00:00Z");
    // Carries the newest date of all: if trashed items were not left out, it would come first.
    int64_t trashed = addMedia("Trashed", "2025-01-01T00:00:00Z");
    exec(strprintf("UPDATE media SET deleted_at = '2025-02-01T00:00:00Z' WHERE id = %lld", (long long)trashed));

    Response r = get("/api/media");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    // This small page is sent in one piece; the test of the full page covers the chunked reply.
    EXPECT_FALSE(r.chunked);
    // Keys in the order items, limit, offset, total_count; a trailing line feed.
    EXPECT_EQ(r.body.back(), '\n');
    // Searched in the raw text, because a parsed json object sorts its keys and would hide the
    // order in which they were sent.
    EXPECT_NE(r.body.find("],\"limit\":500,\"offset\":0,\"total_count\":3}"), std::string::npos) << r.body;
    json j = parse(r);
    EXPECT_EQ(ids(j), (std::vector<int64_t>{b, c, a}));
}

TEST_F(MediaListTest, EmptyLibraryAnswersEmptyList) {
    Response r = get("/api/media");
    EXPECT_EQ(r.body, "{\"items\":[],\"limit\":500,\"offset\":0,\"total_count\":0}\n");
}

TEST_F(MediaListTest, LimitAndOffsetDefaults) {
    for (int i = 0; i < 5; ++i) addMedia("M" + std::to_string(i), strprintf("2024-01-0%dT00:00:00Z", i + 1));
    struct Case {
        std::string query;
        int64_t limit, offset;
        size_t items;
    };
    // limit=0 asks for the largest page, 100000. A limit below 0, above 100000 or not a number
    // gives the default of 500 and not the nearest bound. An offset that is negative or not a
    // number becomes 0.
    const Case cases[] = {
        {"limit=0", 100000, 0, 5}, {"limit=100001", 500, 0, 5},   {"limit=-1", 500, 0, 5},
        {"limit=abc", 500, 0, 5},  {"limit=2", 2, 0, 2},          {"offset=-5", 500, 0, 5},
        {"offset=x", 500, 0, 5},   {"limit=2&offset=4", 2, 4, 1}, {"limit=100000", 100000, 0, 5},
    };
    for (const auto& c : cases) {
        json j = getJSON("/api/media?" + c.query);
        EXPECT_EQ(j["limit"], c.limit) << c.query;
        EXPECT_EQ(j["offset"], c.offset) << c.query;
        EXPECT_EQ(j["items"].size(), c.items) << c.query;
        // The total counts the matches and not the page: limit=2&offset=4 returns one item, and
        // the total is still 5.
        EXPECT_EQ(j["total_count"], 5) << c.query;
    }
}

TEST_F(MediaListTest, SortKeys) {
    int64_t a = addMedia("A", "2024-01-03T00:00:00Z", "b.mp4");
    int64_t b = addMedia("B", "2024-01-01T00:00:00Z", "c.mp4");
    int64_t c = addMedia("C", "2024-01-02T00:00:00Z", "a.mp4");
    // Within each column the three values differ, counting NULL as 0, so none of the expected
    // orders rests on a tie.
    exec(
        strprintf("UPDATE media SET file_size = 30, rating = 1, play_count = 5, thumbs_up = NULL, duration_seconds = 9,"
                  " container = 'mp4' WHERE id = %lld;"
                  "UPDATE media SET file_size = 10, rating = 3, play_count = 0, thumbs_up = 2, duration_seconds = 1,"
                  " container = 'avi' WHERE id = %lld;"
                  "UPDATE media SET file_size = 20, rating = 2, play_count = 9, thumbs_up = 1, duration_seconds = 5,"
                  " container = 'mkv' WHERE id = %lld;",
                  (long long)a, (long long)b, (long long)c));
    struct Case {
        std::string query;
        std::vector<int64_t> order;
    };
    // A sort key that is not known is replaced and not refused. The encoded "id;DROP TABLE media"
    // is one more such key: it lists by date, and the case after it still finds its table.
    const Case cases[] = {
        {"", {a, c, b}},
        {"order=asc", {b, c, a}},
        {"sort=original_name&order=asc", {c, a, b}},
        {"sort=file_size", {a, c, b}},
        {"sort=rating&order=asc", {a, c, b}},
        {"sort=play_count", {c, a, b}},
        {"sort=thumbs_up&order=asc", {a, c, b}},  // NULL counts as 0
        {"sort=duration_seconds&order=asc", {b, c, a}},
        {"sort=container&order=asc", {b, c, a}},
        {"sort=no_such_key&order=asc", {b, c, a}},  // falls back to date_created
        {"sort=id%3BDROP%20TABLE%20media&order=asc", {b, c, a}},
        {"sort=rating&order=ASC", {b, c, a}},  // only "asc" is ascending
    };
    for (const auto& cs : cases) {
        EXPECT_EQ(ids(getJSON("/api/media?" + cs.query)), cs.order) << cs.query;
    }
    // A random order can only be checked for completeness, so the ids are compared as a set.
    json random = getJSON("/api/media?sort=random&order=asc");
    EXPECT_EQ(idSet(random), (std::set<int64_t>{a, b, c}));
}

TEST_F(MediaListTest, Filters) {
    int64_t video = addMedia("video");
    int64_t photo = addMedia("photo");
    int64_t tagged = addMedia("tagged");
    int64_t both = addMedia("both");
    exec(
        strprintf("UPDATE media SET media_type = 'photo', favorite = NULL, organized = NULL, rating = 5,"
                  " color_label = 'red' WHERE id = %lld",
                  (long long)photo));
    exec(strprintf("UPDATE media SET favorite = 1, organized = 1, rating = 3 WHERE id = %lld", (long long)video));
    exec(strprintf("UPDATE media SET rating = 2 WHERE id IN (%lld, %lld)", (long long)tagged, (long long)both));
    int64_t t3 = addTag("three"), t5 = addTag("five");
    // `tagged` carries one tag and `both` carries two, which is what tells "all of the listed
    // tags" from "one of them" in the cases below.
    exec(strprintf("INSERT INTO media_tags (media_id, tag_id) VALUES (%lld, %lld), (%lld, %lld), (%lld, %lld)",
                   (long long)tagged, (long long)t3, (long long)both, (long long)t3, (long long)both, (long long)t5));
    exec("INSERT INTO persons (id, name) VALUES (7, 'Anna')");
    exec(strprintf("INSERT INTO media_persons (media_id, person_id) VALUES (%lld, 7)", (long long)photo));
    exec("INSERT INTO pennants (id, name, short_label) VALUES (4, 'Best', 'B')");
    exec(strprintf("INSERT INTO media_pennants (media_id, pennant_id) VALUES (%lld, 4)", (long long)video));

    // Decodes to the two ids with an "x" between them and a blank before the second, so the list
    // must be read with blanks trimmed and non-numbers dropped.
    const std::string both35 = strprintf("%lld,x,%%20%lld", (long long)t3, (long long)t5);
    struct Case {
        std::string query;
        std::set<int64_t> expected;
    };
    // Given two ids, `tags` wants both on an item, while `tags_exclude` drops an item that has
    // either: the first leaves only `both`, the second leaves `video` and `photo`. A min_rating of
    // 0 or 6 lies off the scale and filters nothing, and favorite=yes does not filter either.
    const Case cases[] = {
        {"type=photo", {photo}},
        {"type=video", {video, tagged, both}},
        {"person_id=7", {photo}},
        {"tags=" + both35, {both}},  // every listed tag is required, "x" is ignored
        {"tags=" + std::to_string(t3), {tagged, both}},
        {"tags=", {video, photo, tagged, both}},
        {"tags_exclude=" + std::to_string(t5), {video, photo, tagged}},
        {"tags_exclude=" + both35, {video, photo}},
        {"pennants=4", {video}},
        {"pennants_exclude=4", {photo, tagged, both}},
        {"color_label=red", {photo}},
        {"favorite=1", {video}},
        {"favorite=0", {photo, tagged, both}},  // NULL counts as not favourite
        {"favorite=yes", {video, photo, tagged, both}},
        {"organized=1", {video}},
        {"organized=0", {tagged, both}},  // a NULL flag matches neither
        {"min_rating=3", {video, photo}},
        {"min_rating=0", {video, photo, tagged, both}},
        {"min_rating=6", {video, photo, tagged, both}},
        {"type=video&min_rating=3", {video}},
    };
    for (const auto& c : cases) {
        json j = getJSON("/api/media?" + c.query);
        EXPECT_EQ(idSet(j), c.expected) << c.query;
        // The count has to apply the same filters as the page, or paging by the total would go
        // wrong.
        EXPECT_EQ(j["total_count"], c.expected.size()) << c.query;
    }
}

// Media with names, a transcript and a person for the search tests.
class MediaSearchTest : public BrowseTest {
protected:
    void SetUp() override {
        BrowseTest::SetUp();
        // Each item is a day older than the one before it, so the default listing has the order of
        // insertion. The paged regex test counts on this: its first page of two holds `party` and
        // `img`.
        party = addMedia("Beach party", "2024-01-05T00:00:00Z", "party.mp4");
        img = addMedia("Holiday", "2024-01-04T00:00:00Z", "IMG_0042.mp4");
        ete = addMedia("l'été indien", "2024-01-03T00:00:00Z", "ete.mp4");
        dash = addMedia("a-b test", "2024-01-02T00:00:00Z", "dash.mp4");
        sandy = addMedia("SANDY shores", "2024-01-01T00:00:00Z", "sandy.mp4");
        spoken = addMedia("Interview", "2023-12-31T00:00:00Z", "talk.mp4");
        withPerson = addMedia("Portrait", "2023-12-30T00:00:00Z", "face.jpg");
        abacus = addMedia("Abacus", "2023-12-29T00:00:00Z", "abacus.mp4");
        cat = addMedia("Black cat", "2023-12-28T00:00:00Z", "cat.mp4");
        // The names of this item do not contain "beach", so finding it by that word proves that
        // the transcript was searched. The same holds for the portrait below and its person.
        exec(
            strprintf("INSERT INTO transcripts (id, media_id) VALUES (1, %lld);"
                      "INSERT INTO transcript_segments (transcript_id, start_seconds, end_seconds, text)"
                      " VALUES (1, 0, 5, 'we walked along the beach at night')",
                      (long long)spoken));
        exec(
            strprintf("INSERT INTO persons (id, name, aliases) VALUES (3, 'Mona Beachwood', 'sandy');"
                      "INSERT INTO media_persons (media_id, person_id) VALUES (%lld, 3)",
                      (long long)withPerson));
    }

    // An empty `mode` sends no search_mode, which means the full-text search. A failed request is
    // recorded and gives an empty set, so an error text is not parsed as JSON.
    std::set<int64_t> search(const std::string& q, const std::string& mode = "") {
        std::string target = "/api/media?q=" + escape(q);
        if (!mode.empty()) target += "&search_mode=" + mode;
        Response r = get(target);
        EXPECT_EQ(r.status, 200) << q << ": " << r.body;
        return r.status == 200 ? idSet(parse(r)) : std::set<int64_t>{};
    }

    static std::string escape(const std::string& s) {
        std::string out;
        // Works byte by byte, so UTF-8 text comes out as one %XX for each byte: "é" becomes
        // %C3%A9. The unsigned type matters, as std::isalnum is undefined for negative values.
        for (unsigned char c : s) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
                out += static_cast<char>(c);
            else
                out += strprintf("%%%02X", c);
        }
        return out;
    }

    // The ids that SetUp fills in, nine in all, which is the total_count the regex tests expect.
    int64_t party, img, ete, dash, sandy, spoken, withPerson, abacus, cat;
};

TEST_F(MediaSearchTest, FullTextFindsNamesTranscriptsAndPersons) {
    // Prefix phrase on names and titles, any word of a transcript segment, and
    // the persons whose name or aliases contain the text.
    EXPECT_EQ(search("beach"), (std::set<int64_t>{party, spoken, withPerson}));
    // The last word of the phrase may be just a beginning, so "par" reaches "party". The person
    // Mona Beachwood drops out, since her name does not contain "beach par".
    EXPECT_EQ(search("beach par"), (std::set<int64_t>{party}));
    EXPECT_EQ(search("party beach"), (std::set<int64_t>{}));        // one phrase, in order
    EXPECT_EQ(search("night beach"), (std::set<int64_t>{spoken}));  // transcript words in any order
}

TEST_F(MediaSearchTest, FullTextTakesOrdinaryTextLiterally) {
    // Punctuation, quotes and operator words are searched as text, never
    // read as query syntax; the person condition still sees the raw text.
    struct Case {
        std::string q;
        std::set<int64_t> expected;
    };
    // "(beach" and "beach*" find the title and the transcript, where the punctuation falls away,
    // but not Mona Beachwood: persons are compared with the raw text, and her name holds neither a
    // bracket nor a star.
    const std::vector<Case> cases = {
        {"IMG_0042.mp4", {img}},
        {"IMG_0042", {img}},
        {"l'été", {ete}},
        {"a-b", {dash}},
        {"SANDY", {sandy, withPerson}},  // AND inside a word stays; the alias "sandy" matches too
        {"sandy", {sandy, withPerson}},
        {"say \"hi\"", {}},
        {"(beach", {party, spoken}},
        {"beach*", {party, spoken}},
        {"NEAR(a b)", {}},
        {"-", {}},
        {"   ", {}},
        {"\"", {}},
        {"AND", {withPerson}},  // a plain word: only the alias "sandy" contains it
        {"NOT", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(search(c.q), c.expected) << "q=" << c.q;
}

// A library where a search word is in most titles, so the listing reads the
// matches into an id set, beside selective searches that keep the
// sub-selects. Every reply must equal what the plain SQL condition gives.
class BroadSearchTest : public MediaSearchTest {
protected:
    // The tests below contain numbers that follow from this one, such as the total of 21000 + 2
    // and the pages that start at 9000 and 21000. Change them together.
    static constexpr int kRows = 24000;

    void SetUp() override {
        MediaSearchTest::SetUp();
        // Every tenth row is a "movie" that only a transcript or a person
        // finds; ratings, dates and sizes repeat, so the sorts meet ties.
        exec(strprintf(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
            "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size, date_created,"
            " rating, thumbs_up, deleted_at) "
            "SELECT printf('B%%07d', i), CASE WHEN i %% 10 = 0 THEN printf('movie %%d.mp4', i)"
            " ELSE printf('clip %%d.mp4', i) END,"
            " CASE WHEN i %% 10 = 0 THEN printf('movie %%d', i) WHEN i %% 7 = 0 THEN printf('Clipboard %%d', i)"
            " ELSE printf('clip %%d', i) END,"
            " CASE WHEN i %% 3 = 0 THEN 'photo' ELSE 'video' END, printf('b/%%d.mp4', i), 1000 + i %% 97,"
            " printf('2024-01-01T00:%%02d:00Z', i %% 50), i %% 6, CASE WHEN i %% 4 = 0 THEN NULL ELSE i %% 3 END,"
            " CASE WHEN i %% 40 = 1 THEN '2025-01-01T00:00:00Z' END FROM n",
            kRows));
        // "movie 20" gets a transcript and "movie 30" a person with the word "clip", which makes
        // them the two movies that a search for it can reach. The ids 2 and 5 avoid those the base
        // set-up has used, transcript 1 and person 3.
        exec(
            "INSERT INTO transcripts (id, media_id) SELECT 2, id FROM media WHERE original_name = 'movie 20.mp4';"
            "INSERT INTO transcript_segments (transcript_id, start_seconds, end_seconds, text)"
            " VALUES (2, 0, 5, 'a clip of the harbour')");
        exec(
            "INSERT INTO persons (id, name, aliases) VALUES (5, 'Clip Keeper', '');"
            "INSERT INTO media_persons (media_id, person_id) SELECT id, 5 FROM media WHERE original_name = 'movie 30.mp4'");
    }

    // The total and the ordered ids are compared in one step, so a wrong count and a wrong order
    // both fail.
    struct Reply {
        // Starts at -1, which no real count can equal, so a query that delivered no row is
        // noticed.
        int64_t total = -1;
        std::vector<int64_t> ids;
        bool operator==(const Reply&) const = default;
    };

    // The count and the page of the plain condition, straight through SQLite.
    Reply plainSQL(const std::string& q, const std::string& filters, const std::string& order, int64_t limit,
                   int64_t offset) {
        // The reference joins the three sources, names, transcripts and persons, with OR.
        // `filters` becomes part of the SQL text and so must be a constant of the test, while the
        // search terms are bound.
        const std::string where =
            " WHERE deleted_at IS NULL AND (id IN (SELECT rowid FROM media_fts WHERE media_fts MATCH ?)"
            " OR id IN (SELECT t.media_id FROM transcripts t JOIN transcript_segments ts ON ts.transcript_id = t.id"
            " JOIN transcript_fts ON transcript_fts.rowid = ts.id WHERE transcript_fts MATCH ?)"
            " OR id IN (SELECT mp.media_id FROM media_persons mp JOIN persons p ON p.id = mp.person_id"
            " WHERE lower_unicode(p.name) LIKE ? OR lower_unicode(p.aliases) LIKE ?))" +
            filters;
        // The two full-text terms are built by the library's own helpers. The LIKE pattern keeps
        // `q` as written, which suffices for "CLIP" because SQLite's LIKE ignores the case of
        // ASCII letters; a `q` with other capitals, % or _ would need more care here.
        const std::string prefix = library::ftsPrefixPhrase(q), words = library::ftsAllWords(q), like = "%" + q + "%";
        Reply out;
        EXPECT_TRUE(db->Query(
            "SELECT COUNT(*) FROM media" + where, [&](const db::Row& r) { out.total = r.int64(0); }, prefix, words,
            like, like));
        // `order` and the paging apply only here; the count above runs without them, so it covers
        // all matches.
        EXPECT_TRUE(db->Query(
            "SELECT id FROM media" + where + order + " LIMIT ? OFFSET ?",
            [&](const db::Row& r) { out.ids.push_back(r.int64(0)); }, prefix, words, like, like, limit, offset));
        return out;
    }

    Reply listing(const std::string& target) {
        json j = getJSON(target);
        return {j["total_count"].get<int64_t>(), ids(j)};
    }
};

TEST_F(BroadSearchTest, RepliesEqualThePlainConditionInEverySortAndPage) {
    struct Case {
        std::string q, params, filters, order;
        int64_t limit, offset;
    };
    // The unary plus before media_type and rating keeps SQLite from using an index for that term
    // and leaves its meaning alone. The offset of 21000 reaches into the last page: of 21002
    // matches, 2 are left.
    const std::vector<Case> cases = {
        {"clip", "", "", " ORDER BY date_created DESC", 500, 0},
        {"clip", "&offset=500", "", " ORDER BY date_created DESC", 500, 500},
        {"clip", "&sort=rating", "", " ORDER BY rating DESC", 500, 0},
        {"clip", "&sort=rating&order=asc&limit=300&offset=9000", "", " ORDER BY rating ASC", 300, 9000},
        {"clip", "&sort=original_name&order=asc", "", " ORDER BY original_name ASC", 500, 0},
        {"clip", "&sort=file_size&order=asc&offset=21000", "", " ORDER BY file_size ASC", 500, 21000},
        {"clip", "&sort=thumbs_up", "", " ORDER BY COALESCE(thumbs_up, 0) DESC", 500, 0},
        {"clip", "&limit=0", "", " ORDER BY date_created DESC", 100000, 0},
        {"CLIP", "&type=photo&min_rating=3&sort=file_size", " AND +media_type = 'photo' AND +rating >= 3",
         " ORDER BY file_size DESC", 500, 0},
        {"clip 123", "", "", " ORDER BY date_created DESC", 500, 0},
        {"clip 123", "&sort=rating", "", " ORDER BY rating DESC", 500, 0},
        {"clipboard", "&sort=rating&order=asc", "", " ORDER BY rating ASC", 500, 0},
        {"harbour", "", "", " ORDER BY date_created DESC", 500, 0},
        {"keeper", "", "", " ORDER BY date_created DESC", 500, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q + c.params);
        // The orders name no second key, so rows with equal ratings, dates or sizes must come from
        // the route in the same sequence as from this query. A change to how the route breaks ties
        // shows up here.
        const Reply expected = plainSQL(c.q, c.filters, c.order, c.limit, c.offset);
        EXPECT_EQ(listing("/api/media?q=" + escape(c.q) + c.params), expected);
    }
    // The broad word reaches the movies through the transcript and the person.
    const Reply all = listing("/api/media?q=clip&limit=0");
    // The 24000 rows hold 2400 movies and 600 trashed clips, every 40th row from the first and
    // none of them a movie. That leaves 24000 - 2400 - 600 = 21000, plus the movie with the
    // transcript and the one with the person.
    EXPECT_EQ(all.total, 21000 + 2);
    EXPECT_GT(all.total, 20000);  // large enough to be read into an id set
}

TEST_F(BroadSearchTest, WritesBetweenPagesShowInTheNextPage) {
    json first = getJSON("/api/media?q=clip&sort=file_size&limit=10");
    const int64_t total = first["total_count"].get<int64_t>();
    // A new match, a rename out of the match and a trashed match.
    const int64_t added = addMedia("clip added", "2024-01-01T00:00:00Z", "zz.mp4");
    // Both names have to change, since either one alone would still match "clip".
    exec("UPDATE media SET display_title = 'gone', original_name = 'gone.mp4' WHERE original_name = 'clip 2.mp4'");
    exec("UPDATE media SET deleted_at = '2025-01-01T00:00:00Z' WHERE original_name = 'clip 3.mp4'");
    json again = getJSON("/api/media?q=clip&sort=file_size&limit=0");
    // One match is new and two are gone: 21002 + 1 - 2 = 21001. An id set reused from the first
    // request would still give 21002.
    EXPECT_EQ(again["total_count"].get<int64_t>(), total + 1 - 2);
    const auto now = idSet(again);
    EXPECT_TRUE(now.count(added));
    // The rows are counted as well as the total, so the page and the count must both reflect the
    // writes.
    EXPECT_EQ(again["items"].size(), static_cast<size_t>(total - 1));
}

TEST_F(MediaSearchTest, FuzzyMatchesCharactersInOrder) {
    // "ac" is %a%c%: Beach party, face.jpg (and Mona Beachwood), Abacus, Black cat.
    EXPECT_EQ(search("ac", "fuzzy"), (std::set<int64_t>{party, withPerson, abacus, cat}));
    // The letters b, c and t occur in this order in "Beach party" and "Black cat", in either case;
    // "Abacus" has no t.
    EXPECT_EQ(search("BCT", "fuzzy"), (std::set<int64_t>{party, cat}));
    EXPECT_EQ(search("mona", "fuzzy"), (std::set<int64_t>{withPerson}));
    EXPECT_EQ(search("night", "fuzzy"), (std::set<int64_t>{}));  // transcripts are not searched
}

TEST_F(MediaSearchTest, FuzzyFoldsTheCaseOfEveryLetterOnBothSides) {
    const int64_t aerger = addMedia("Ärger im Büro", "2023-12-27T00:00:00Z", "buero.mp4");
    const int64_t oesterreich = addMedia("ÖSTERREICH", "2023-12-26T00:00:00Z", "Straße.MP4");
    const int64_t sigma = addMedia("ΣΟΦΊΑ", "2023-12-25T00:00:00Z", "s.mp4");
    // One item can now be found both by its Greek title and by the name of its person. Id 4 is
    // used because the set-up has taken 3.
    exec(
        strprintf("INSERT INTO persons (id, name, aliases) VALUES (4, 'Çağla Öz', '');"
                  "INSERT INTO media_persons (media_id, person_id) VALUES (%lld, 4)",
                  (long long)sigma));
    // "ärgerbüro" finds "Ärger im Büro" because other characters may lie between the ones searched
    // for.
    struct Case {
        std::string q;
        std::set<int64_t> expected;
    } cases[] = {
        {"ärger", {aerger}},       {"ÄRGER", {aerger}}, {"ärgerbüro", {aerger}}, {"BÜRO", {aerger}},
        {"österr", {oesterreich}}, {"STRASSE", {}},     // simple folding: ß stays ß
        {"straße", {oesterreich}},                      // the original name
        {"σοφία", {sigma}},        {"çağla", {sigma}},  // a person's name
        {"ÇAĞLA ÖZ", {sigma}},     {"arger", {}},       // letters are folded in case, not stripped of marks
    };
    for (const auto& c : cases) EXPECT_EQ(search(c.q, "fuzzy"), c.expected) << "q=" << c.q;
}

TEST_F(MediaSearchTest, SearchesTooComplexForTheDatabaseAreClientErrors) {
    std::string manyTags;
    // Builds "1,2,3" and so on up to 5000, a list of well-formed ids that is only too long.
    for (int i = 1; i <= 5000; ++i) manyTags += (i > 1 ? "," : "") + std::to_string(i);
    const std::string longText(100 * 1024, 'x');
    for (const std::string& target :
         {"/api/media?search_mode=fuzzy&q=" + longText, "/api/media?q=" + longText, "/api/media?tags=" + manyTags,
          "/api/media?tags_exclude=" + manyTags, "/api/media?pennants=" + manyTags}) {
        Response r = get(target);
        // The targets run to 100 KB, so a failure names just their first 40 characters.
        SCOPED_TRACE(target.substr(0, 40));
        // Whether such a search passes a limit is up to SQLite, so an answer and a refusal are
        // both accepted here. What must not happen is a server error. The cases that must be
        // refused are named after the loop.
        EXPECT_TRUE(r.status == 400 || r.status == 200) << r.status << " " << r.body.substr(0, 200);
        EXPECT_NE(r.status, 500);
        if (r.status == 400) {
            EXPECT_EQ(r.body, "search too complex\n");
        }
    }
    // The fuzzy pattern of 100 KB is beyond SQLite's LIKE limit, as are 5,000 tag conditions.
    EXPECT_EQ(get("/api/media?search_mode=fuzzy&q=" + longText).status, 400);
    EXPECT_EQ(get("/api/media?tags=" + manyTags).status, 400);
    // An ordinary fuzzy search still works after the refused ones.
    EXPECT_EQ(get("/api/media?search_mode=fuzzy&q=beach").status, 200);
}

TEST_F(MediaSearchTest, RegexFiltersThePage) {
    // The pattern has a small b and both titles a capital one, so the case of letters is ignored.
    EXPECT_EQ(search("^b", "regex"), (std::set<int64_t>{party, cat}));
    EXPECT_EQ(search("IMG_\\d+", "regex"), (std::set<int64_t>{img}));  // original name when the title misses

    Response none = get("/api/media?search_mode=regex&q=" + escape("^zzz"));
    ASSERT_EQ(none.status, 200);
    json j = parse(none);
    // Without a match `items` is null, unlike the empty array of an empty library, so a client has
    // to accept both.
    EXPECT_TRUE(j["items"].is_null());
    EXPECT_EQ(j["total_count"], 9);  // the unfiltered query

    // A page holds only the matches among its own rows.
    json page = getJSON("/api/media?search_mode=regex&limit=2&q=" + escape("^b"));
    // The page of two rows holds `party` and `img`, and only the first begins with b. `cat`
    // matches too but lies further back, and it is not brought forward to fill the page.
    EXPECT_EQ(ids(page), (std::vector<int64_t>{party}));
    EXPECT_EQ(page["total_count"], 9);
}

TEST_F(MediaSearchTest, RegexErrorsAreClientErrors) {
    struct Case {
        std::string q;
        std::string message;
    };
    // The first case is one character over the limit and gets its own message; the others are
    // short enough but do not compile.
    const Case cases[] = {
        {std::string(201, 'a'), "regex too long (max 200 chars)"},
        {"[abc", "invalid regex"},
        {"(a", "invalid regex"},
        {"a{2,1}", "invalid regex"},
        {"(a)\\1", "invalid regex"},  // no back-references
    };
    for (const auto& c : cases) {
        Response r = get("/api/media?search_mode=regex&q=" + escape(c.q));
        EXPECT_EQ(r.status, 400) << c.q;
        EXPECT_EQ(r.body, c.message + "\n") << c.q;
    }
    // 200 characters is the longest pattern accepted; together with the 201 above this fixes the
    // limit from both sides.
    EXPECT_EQ(get("/api/media?search_mode=regex&q=" + std::string(200, 'a')).status, 200);
}

TEST_F(MediaListTest, EnrichmentAttachesTagsPennantsAndPersons) {
    int64_t m = addMedia("Tagged");
    // Has no tags, pennants or persons, and so shows what an item looks like without them. It is
    // listed second.
    int64_t plain = addMedia("Plain", "2023-01-01T00:00:00Z");
    int64_t zeta = addTag("zeta", "#000001"), alpha = addTag("alpha", "#000002"), beta = addTag("beta", "#000003");
    exec(strprintf("UPDATE tags SET solid = 1, text_color = '#fff' WHERE id = %lld", (long long)beta));
    // beta and alpha share the sort_order 1 and beta is linked first, so alpha can come before it
    // only through the sort by name.
    exec(
        strprintf("INSERT INTO media_tags (media_id, tag_id, sort_order) VALUES (%lld, %lld, 0), (%lld, %lld, 1),"
                  " (%lld, %lld, 1)",
                  (long long)m, (long long)zeta, (long long)m, (long long)beta, (long long)m, (long long)alpha));
    exec("INSERT INTO pennants (id, name, short_label, color, text_color) VALUES (2, 'Top <1>', 'T', '#a', '#b')");
    exec(strprintf("INSERT INTO media_pennants (media_id, pennant_id) VALUES (%lld, 2)", (long long)m));
    exec("INSERT INTO persons (id, name, profile_image_path) VALUES (5, 'Eve', 'eve.jpg')");
    exec(strprintf("INSERT INTO media_persons (media_id, person_id) VALUES (%lld, 5)", (long long)m));

    Response r = get("/api/media");
    ASSERT_EQ(r.status, 200);
    // The angle brackets are sent as escapes, which only the raw text can show; once parsed, the
    // name reads "Top <1>" again.
    EXPECT_NE(r.body.find("Top \\u003c1\\u003e"), std::string::npos) << r.body;
    json j = parse(r);
    ASSERT_EQ(ids(j), (std::vector<int64_t>{m, plain}));
    const json& item = j["items"][0];
    ASSERT_EQ(item["tags"].size(), 3u);
    EXPECT_EQ(item["tags"][0]["name"], "zeta");  // link order first, then the name
    EXPECT_EQ(item["tags"][1]["name"], "alpha");
    EXPECT_EQ(item["tags"][2],
              json({{"id", beta}, {"name", "beta"}, {"color", "#000003"}, {"solid", true}, {"text_color", "#fff"}}));
    EXPECT_EQ(item["pennants"],
              json::parse(R"([{"id":2,"name":"Top <1>","short_label":"T","color":"#a","text_color":"#b"}])"));
    EXPECT_EQ(item["persons"], json::parse(R"([{"id":5,"name":"Eve","profile_image_path":"eve.jpg"}])"));
    const json& bare = j["items"][1];
    // What an item does not have is left out of its object, not sent as an empty array or null, so
    // a client must test for the key.
    EXPECT_FALSE(bare.contains("tags"));
    EXPECT_FALSE(bare.contains("pennants"));
    EXPECT_FALSE(bare.contains("persons"));
    EXPECT_FALSE(bare.contains("language"));
}

TEST_F(MediaListTest, ItemFieldsInRecordOrder) {
    int64_t m = addMedia("Title");
    exec(
        strprintf("UPDATE media SET duration_seconds = 12.5, rating = NULL, favorite = 1, thumbs_up = NULL,"
                  " latitude = 1.25, overlay_layout = '{\"a\":1}', trickplay_path = 't.json' WHERE id = %lld",
                  (long long)m));
    Response r = get("/api/media");
    ASSERT_EQ(r.status, 200);
    // ordered_json keeps the keys in the order they were sent, where json would sort them by name.
    ordered_json j = ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j["items"][0].items()) keys.push_back(k);
    const std::vector<std::string> expected = {
        "id",          "chiffre",      "original_name",    "display_title", "media_type",     "path",
        "file_size",   "date_created", "duration_seconds", "rating",        "favorite",       "organized",
        "color_label", "thumb_path",   "play_count",       "codec_video",   "resolution",     "container",
        "created_at",  "thumbs_up",    "latitude",         "longitude",     "overlay_layout", "trickplay_path"};
    EXPECT_EQ(keys, expected);
    // NULL is not treated alike everywhere: rating and longitude are sent as null, thumbs_up as 0.
    // overlay_layout stays a string that contains JSON and is not unfolded into an object.
    const auto& item = j["items"][0];
    EXPECT_EQ(item["duration_seconds"], 12.5);
    EXPECT_TRUE(item["rating"].is_null());
    EXPECT_EQ(item["favorite"], true);
    EXPECT_EQ(item["organized"], false);
    EXPECT_EQ(item["thumbs_up"], 0);
    EXPECT_EQ(item["latitude"], 1.25);
    EXPECT_TRUE(item["longitude"].is_null());
    EXPECT_EQ(item["overlay_layout"], "{\"a\":1}");
}

TEST_F(MediaListTest, RowWithNullPlainColumnsStillLists) {
    int64_t m = addMedia("x");
    exec(
        strprintf("UPDATE media SET display_title = NULL, file_size = NULL, organized = NULL, play_count = NULL,"
                  " created_at = NULL WHERE id = %lld",
                  (long long)m));
    json j = getJSON("/api/media");
    ASSERT_EQ(ids(j), (std::vector<int64_t>{m}));
    // These columns are sent as a plain string and a plain number, which cannot express NULL, so
    // they fall back to "" and 0. The row itself must not drop out of the listing.
    EXPECT_EQ(j["items"][0]["display_title"], "");
    EXPECT_EQ(j["items"][0]["file_size"], 0);
    EXPECT_EQ(getJSON("/api/media/" + std::to_string(m))["display_title"], "");
}

TEST_F(MediaListTest, FullPageIsStreamedWhole) {
    // More rows than one piece, each with a tag, so the later pieces are enriched too.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
        "INSERT INTO media (chiffre, original_name, display_title, media_type, path, file_size, date_created) "
        "SELECT printf('S%07d', i), printf('f%d.mp4', i), printf('T %d', i), 'video', printf('v/%d.mp4', i), i,"
        " printf('2024-01-01T00:00:%07dZ', i) FROM n");
    int64_t tag = addTag("all");
    exec(strprintf("INSERT INTO media_tags (media_id, tag_id) SELECT id, %lld FROM media", (long long)tag));

    // limit=0 lifts the page to 100000 rows, so all 2500 fit in, and the sort by size makes the
    // position of each one known in advance.
    Response r = get("/api/media?limit=0&sort=file_size&order=asc");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.chunked);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body.back(), '\n');
    json j = parse(r);
    ASSERT_EQ(j["items"].size(), 2500u);
    EXPECT_EQ(j["limit"], 100000);
    EXPECT_EQ(j["total_count"], 2500);
    // Row i was inserted with file_size i, so the item at index 0 must have 1 and the last one
    // 2500. A piece that is lost, doubled or out of place fails at its first row, and a piece that
    // was not enriched fails at its tags.
    for (size_t i = 0; i < 2500; ++i) {
        ASSERT_EQ(j["items"][i]["file_size"], static_cast<int64_t>(i + 1));
        ASSERT_EQ(j["items"][i]["tags"].size(), 1u) << i;
    }
    // A regex page streamed in pieces keeps only its matches.
    json matched = getJSON("/api/media?limit=0&search_mode=regex&q=%5ET%20(1%7C2499)%24");
    // The pattern decodes to ^T (1|2499)$, so its two matches lie far apart in the page and the
    // filter must hold beyond the first piece.
    EXPECT_EQ(matched["items"].size(), 2u);
}

TEST_F(MediaListTest, Detail) {
    int64_t m = addMedia("Detail");
    exec(
        strprintf("UPDATE media SET language = 'de', rights = 'CC', thumbs_up = 4, latitude = 3.5,"
                  " deleted_at = '2025-01-01T00:00:00Z' WHERE id = %lld",
                  (long long)m));
    int64_t tag = addTag("t");
    exec(strprintf("INSERT INTO media_tags (media_id, tag_id) VALUES (%lld, %lld)", (long long)m, (long long)tag));

    json j = getJSON("/api/media/" + std::to_string(m));  // trashed items are answered too
    EXPECT_EQ(j["id"], m);
    EXPECT_EQ(j["display_title"], "Detail");
    EXPECT_EQ(j["language"], "de");
    EXPECT_EQ(j["rights"], "CC");
    EXPECT_FALSE(j.contains("publisher"));
    // Set to 4 and 3.5 above, yet answered as 0 and null: the detail does not pass these two
    // columns on, nor the tags. Latitude and tags are found in the listing, so a client cannot
    // swap one reply for the other.
    EXPECT_EQ(j["thumbs_up"], 0);
    EXPECT_TRUE(j["latitude"].is_null());
    EXPECT_TRUE(j["trickplay_path"].is_null());
    EXPECT_FALSE(j.contains("tags"));

    Response missing = get("/api/media/999");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "not found\n");
    Response bad = get("/api/media/abc");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "invalid id\n");
}

// The player chooses how to play an item from its detail: the codec of its
// sound and whether it has a trickplay sheet. The listing stays as it is.
TEST_F(MediaListTest, DetailNamesTheSoundCodecAndTheTrickplaySheet) {
    int64_t m = addMedia("Film");
    exec(strprintf("UPDATE media SET codec_audio = 'ac3', trickplay_path = '%lld.vtt' WHERE id = %lld", (long long)m,
                   (long long)m));
    json j = getJSON("/api/media/" + std::to_string(m));
    EXPECT_EQ(j["codec_audio"], "ac3");
    EXPECT_EQ(j["trickplay_path"], std::to_string(m) + ".vtt");
    json listed = getJSON("/api/media?limit=0")["items"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].contains("codec_audio"));
    EXPECT_EQ(listed[0]["trickplay_path"], std::to_string(m) + ".vtt");

    // Back at NULL the two fields part ways: codec_audio disappears from the reply, while
    // trickplay_path stays as null.
    exec(strprintf("UPDATE media SET codec_audio = NULL, trickplay_path = NULL WHERE id = %lld", (long long)m));
    j = getJSON("/api/media/" + std::to_string(m));
    EXPECT_FALSE(j.contains("codec_audio"));
    EXPECT_TRUE(j["trickplay_path"].is_null());
}

TEST_F(MediaListTest, UpdateFields) {
    int64_t m = addMedia("Edit");
    const std::string path = "/api/media/" + std::to_string(m);
    exec(strprintf("UPDATE media SET notes = 'keep' WHERE id = %lld", (long long)m));
    // A field sent as null keeps its stored value, and here notes must survive while the two
    // strings beside it are written.
    EXPECT_EQ(call("PUT", path, R"({"notes":null,"language":"fr","publisher":"Me"})").body,
              "{\"status\":\"updated\"}\n");
    EXPECT_EQ(queryText("SELECT notes FROM media WHERE id = " + std::to_string(m)), "keep");
    EXPECT_EQ(queryText("SELECT language FROM media WHERE id = " + std::to_string(m)), "fr");
    EXPECT_EQ(queryText("SELECT publisher FROM media WHERE id = " + std::to_string(m)), "Me");
    // An empty string is a value like others: it clears the field, which null does not.
    call("PUT", path, R"({"notes":""})");
    EXPECT_EQ(queryText("SELECT notes FROM media WHERE id = " + std::to_string(m)), "");

    // Text that is no JSON, JSON that is no object and a field of the wrong type all get the same
    // reply, so a client cannot tell them apart.
    for (const char* body : {"", "not json", "[1]", R"({"notes":5})"}) {
        Response r = call("PUT", path, body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, "invalid json\n") << body;
    }
    EXPECT_EQ(call("PUT", "/api/media/x", "{}").status, 400);
}

TEST_F(MediaListTest, ResumePosition) {
    int64_t m = addMedia("Video");
    const std::string path = "/api/media/" + std::to_string(m) + "/resume";
    EXPECT_EQ(getJSON(path)["position"], 0);

    EXPECT_EQ(call("POST", path, R"({"position":12.5})").body, "{\"status\":\"saved\"}\n");
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM play_history WHERE media_id = " + std::to_string(m)), 1);
    // The second save changes the position in the row that the first one made; one more row would
    // look like one more play.
    EXPECT_EQ(call("POST", path, R"({"position":20})").status, 200);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM play_history WHERE media_id = " + std::to_string(m)), 1);
    EXPECT_EQ(getJSON(path)["position"], 20.0);

    // A new play row without a position: the older positive position is still answered.
    exec(strprintf("INSERT INTO play_history (media_id, played_at) VALUES (%lld, '2999-01-01T00:00:00Z')",
                   (long long)m));
    EXPECT_EQ(getJSON(path)["position"], 20.0);
    // A zero or negative position is never answered.
    call("POST", path, R"({"position":-3})");
    EXPECT_EQ(getJSON(path)["position"], 20.0);

    EXPECT_EQ(call("POST", path, R"({"position":"x"})").status, 400);
    EXPECT_EQ(call("POST", path, "nope").body, "invalid json\n");
    // Nothing can be saved for an item that does not exist.
    Response missing = call("POST", "/api/media/999/resume", R"({"position":1})");
    EXPECT_EQ(missing.status, 404);
    // The 404 has to come before the insert, or a history row would be left without its item.
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM play_history WHERE media_id = 999"), 0);
}

// A stand-in player that writes its program name and arguments to a file.
class PlayMediaTest : public BrowseTest {
protected:
    void SetUp() override {
        // Must come first, as it builds the handler whose settings are changed below.
        BrowseTest::SetUp();
        log = dir.file("played.txt");
        player = dir.file("player.sh");
        // Writes to a side file and then renames it, so the log appears complete or not at all.
        // played() relies on this, since it takes the mere existence of the log as the sign that
        // the player has finished writing.
        mavlet::test::writeFile(
            player, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + log + ".tmp && mv " + log + ".tmp " + log + "\n");
        ::chmod(player.c_str(), 0755);
        // The settings are changed on the handler that is already built, so a test can change them
        // again between two requests.
        handler->cfg->PlayerPath.set(player);
        handler->cfg->PlayerArgs.set({"--fullscreen"});
        handler->cfg->MediaPaths.set({dir.file("media")});
    }

    // The lines the stand-in wrote, waiting for it; empty when it never ran.
    std::vector<std::string> played() {
        if (!mavlet::test::waitUntil([&] { return mavlet::test::exists(log); }, std::chrono::seconds(5))) return {};
        auto lines = splitString(mavlet::test::readFile(log), '\n');
        // The script ends each line with a line feed, so the split leaves one empty piece at the
        // end.
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        // Removed after reading, so that the next call waits for a new run and does not report
        // this one again.
        std::remove(log.c_str());
        return lines;
    }

    // The consent that the play count and the play history depend on; without this row a play
    // starts but is not recorded.
    void grantUsageStats() { exec("INSERT INTO consent_log (consent_type, granted) VALUES ('usage_stats', 1)"); }

    std::string log, player;
};

TEST_F(PlayMediaTest, StartsThePlayerAndCountsOnlyWithConsent) {
    int64_t m = addMedia("Video");
    const std::string path = "/api/media/" + std::to_string(m) + "/play";
    // The path that the first item added in a test gets, joined to the media root from SetUp.
    const std::string file = dir.file("media") + "/videos/CH000001.mp4";
    EXPECT_EQ(post(path), "{\"status\":\"playing\"}\n");
    // The program comes first because the script prints its own name, then the configured
    // arguments, then the file as the last one.
    EXPECT_EQ(played(), (std::vector<std::string>{player, "--fullscreen", file}));
    // The player has run by now, so the zeros come from the missing consent and not from a play
    // that failed to start.
    EXPECT_EQ(queryInt("SELECT play_count FROM media WHERE id = " + std::to_string(m)), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM play_history"), 0);

    grantUsageStats();
    EXPECT_EQ(post(path), "{\"status\":\"playing\"}\n");
    EXPECT_EQ(played().size(), 3u);
    // The count is 1 and not 2, so the play before the consent is not added afterwards.
    EXPECT_EQ(queryInt("SELECT play_count FROM media WHERE id = " + std::to_string(m)), 1);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM media WHERE last_played_at IS NOT NULL"), 1);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM play_history WHERE media_id = " + std::to_string(m)), 1);
}

// Without an image viewer set, a photo opens with the desktop's default
// program for it (a stand-in xdg-open first on the search path), never in
// the video player, which need not be installed at all.
TEST_F(PlayMediaTest, PhotosOpenWithTheDesktopsProgramUnlessAnImageViewerIsSet) {
    api::test::FakePrograms programs;
    // Uses the same log and the same rename as the player script, so played() can wait for either
    // program.
    programs.addScript("xdg-open",
                       "printf '%s\\n' \"$0\" \"$@\" > " + log + ".tmp && mv " + log + ".tmp " + log + "\n");
    handler->cfg->PlayerPath.set(dir.file("vlc"));  // not installed
    int64_t photo = addMedia("Photo");
    exec("UPDATE media SET media_type = 'photo' WHERE id = " + std::to_string(photo));
    const std::string path = "/api/media/" + std::to_string(photo) + "/play";
    const std::string file = dir.file("media") + "/videos/CH000001.mp4";
    EXPECT_EQ(post(path), "{\"status\":\"playing\"}\n");
    // "--fullscreen" is missing although it is still configured: those arguments belong to the
    // video player.
    EXPECT_EQ(played(), (std::vector<std::string>{programs.path("xdg-open"), file}));
    handler->cfg->ImageViewerPath.set(player);
    EXPECT_EQ(post(path), "{\"status\":\"playing\"}\n");
    EXPECT_EQ(played(), (std::vector<std::string>{player, file}));  // the viewer takes no extra arguments
}

// A program that is not there is named in a 503 reply, and nothing is counted.
TEST_F(PlayMediaTest, AMissingProgramIsNamedAndNothingCounted) {
    // Given on purpose: the zeros at the end must come from the failed start and not from a lack
    // of consent.
    grantUsageStats();
    int64_t video = addMedia("Video");
    int64_t photo = addMedia("Photo");
    exec("UPDATE media SET media_type = 'photo' WHERE id = " + std::to_string(photo));
    Response missing = call("POST", "/api/media/999/play");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "not found\n");
    EXPECT_EQ(call("POST", "/api/media/x/play").body, "invalid id\n");

    // Keeps an xdg-open that is installed on the machine from being found, which the second case
    // depends on. It has to live until the last request of the test.
    const api::test::FakePrograms nothingOnThePath(false);
    const std::string noPlayer = dir.file("no-such-player"), noViewer = dir.file("no-such-viewer");
    // The last case has an image viewer set that does not exist. It is named in the reply and
    // xdg-open is not tried in its place, so a wrong setting does not go unnoticed.
    const struct {
        int64_t id;
        std::string viewer;
        std::string body;
    } cases[] = {
        {video, "", "video player not found: " + noPlayer + " \xE2\x80\x94 install it or set player_path\n"},
        {photo, "", "image viewer not found: xdg-open \xE2\x80\x94 install it or set image_viewer_path\n"},
        {photo, noViewer,
         "image viewer not found: " + noViewer + " \xE2\x80\x94 install it or set image_viewer_path\n"},
    };
    handler->cfg->PlayerPath.set(noPlayer);
    for (const auto& c : cases) {
        // Set anew for each case, as an empty value means that no viewer is configured and must
        // undo the case before.
        handler->cfg->ImageViewerPath.set(c.viewer);
        Response failed = call("POST", "/api/media/" + std::to_string(c.id) + "/play");
        EXPECT_EQ(failed.status, 503) << c.body;
        EXPECT_EQ(failed.body, c.body);
    }
    // Summed over both items, so a count on either of them would show.
    EXPECT_EQ(queryInt("SELECT SUM(play_count) FROM media"), 0);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM play_history"), 0);
}

// The routes of the media and library handlers are served by the handler
// alone: each operation has its row, with its function, and needs nothing more.
TEST_F(MediaListTest, EveryRouteOfItsHandlersIsServed) {
    const std::set<std::string> expected = {"ListMedia",
                                            "GetMedia",
                                            "PlayMedia",
                                            "UpdateMedia",
                                            "SaveResumePosition",
                                            "GetResumePosition",
                                            "ListTagCategories",
                                            "CreateTagCategory",
                                            "UpdateTagCategory",
                                            "DeleteTagCategory",
                                            "ListTags",
                                            "CreateTag",
                                            "UpdateTag",
                                            "DeleteTag",
                                            "TagCooccurrence",
                                            "ListTagGroups",
                                            "CreateTagGroup",
                                            "UpdateTagGroup",
                                            "DeleteTagGroup",
                                            "GetMediaTags",
                                            "AddMediaTag",
                                            "RemoveMediaTag",
                                            "ReorderMediaTags",
                                            "UpdateRating",
                                            "ToggleFavorite",
                                            "ToggleOrganized",
                                            "ThumbsUp",
                                            "ThumbsDown",
                                            "GetThumbsHistory",
                                            "UpdateThumbsHistoryEntry",
                                            "DeleteThumbsHistoryEntry",
                                            "GetQuickTags",
                                            "SetQuickTag",
                                            "SetColorLabel"};
    // Collects the names that were found. The loop alone would pass if a route had no row at all;
    // the comparison at the end is what notices it.
    std::set<std::string> served;
    for (const auto& spec : app::routeTable()) {
        // Rows with other names are skipped, so a new route of these handlers is covered only once
        // its name is added to the list above.
        if (!expected.count(spec.name)) continue;
        EXPECT_TRUE(app::canServe(spec, *handler)) << spec.method << " " << spec.path;
        served.insert(spec.name);
    }
    EXPECT_EQ(served, expected);
}

}  // namespace
}  // namespace mavlet::api::test
