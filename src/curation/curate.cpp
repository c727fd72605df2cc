/*
 * Ranks live media by a score computed in SQL and gathers the library's counts. AutoCurate builds
 * its statement for the number of ids given, binds them in order and steps through the rows
 * itself. ReadMediaStats runs one small query per figure through helpers that turn a failure into
 * 0 or an empty list, so it has no error to return. Both leave out trashed media by testing
 * deleted_at.
 */
#include "curation/curate.h"

namespace mavlet::curation {
namespace {

// The score is summed in SQL so that ORDER BY and LIMIT can use it. Rating 4, favourite, quality
// 0.5, 3 plays and a linked person give 80 + 20 + 0.5 + 6 + 10 = 116.5. NULL rating, quality and
// play count add 0. Placeholders come out as the ids first and the limit last, so three ids give
// "IN (?,?,?)" and four values to bind.
std::string curateQuery(size_t idCount) {
    std::string sql =
        "SELECT m.id, m.original_name, m.display_title, m.media_type, m.path, m.rating, m.favorite, "
        "COALESCE(m.quality_score, 0), COALESCE(m.play_count, 0), "
        "(SELECT COUNT(*) FROM media_persons mp WHERE mp.media_id = m.id), "
        "COALESCE(m.rating, 0) * 20 + CASE WHEN m.favorite = 1 THEN 20 ELSE 0 END + COALESCE(m.quality_score, 0) "
        "+ COALESCE(m.play_count, 0) * 2 "
        "+ CASE WHEN EXISTS (SELECT 1 FROM media_persons mp WHERE mp.media_id = m.id) THEN 10 ELSE 0 END AS score "
        "FROM media m WHERE m.deleted_at IS NULL";
    if (idCount > 0) {
        sql += " AND m.id IN (";
        for (size_t i = 0; i < idCount; ++i) sql += i ? ",?" : "?";
        sql += ")";
    }
    return sql + " ORDER BY score DESC LIMIT ?";
}

// The indexes follow the column order in curateQuery; a column added or moved there must be moved
// here too.
CuratedItem readCurated(const db::Row& r) {
    return CuratedItem{.ID = r.int64(0),
                       .Name = r.text(1),
                       .Title = r.text(2),
                       .MediaType = r.text(3),
                       .Path = r.text(4),
                       .Rating = r.int64(5),
                       .Favorite = r.int64(6) == 1,
                       .QualityScore = r.real(7),
                       .PlayCount = r.int64(8),
                       .PersonCount = r.int64(9),
                       .Score = r.real(10)};
}

// Two layers are tested: the query may have failed, or it may have yielded no value.
int64_t countOf(db::Database& database, std::string_view sql) {
    auto n = database.QueryInt(sql);
    return n && *n ? **n : 0;
}

double averageRating(db::Database& database) {
    double avg = 0;
    // A read for the overview; like countOf, a failure reads as 0.
    (void)database.Query("SELECT COALESCE(AVG(rating), 0) FROM media WHERE deleted_at IS NULL AND rating > 0",
                         [&](const db::Row& r) { avg = r.real(0); });
    return avg;
}

// The inner joins leave out tags with no live item.
std::vector<TagCount> topTags(db::Database& database, int64_t limit) {
    std::vector<TagCount> tags;
    Status st = database.Query(
        "SELECT t.name, COUNT(*) AS c FROM media_tags mt JOIN tags t ON t.id = mt.tag_id "
        "JOIN media m ON m.id = mt.media_id WHERE m.deleted_at IS NULL GROUP BY t.id ORDER BY c DESC LIMIT ?",
        [&](const db::Row& r) {
            tags.push_back(TagCount{r.text(0), r.int64(1)});
        },
        limit);
    // Rows may have been collected before the failure, so a partial list is dropped.
    if (!st) tags.clear();
    return tags;
}

}  // namespace

// An empty `ids` means no id filter, not an empty result. The lease is held until the function
// returns because the statement runs on its connection.
Result<std::vector<CuratedItem>> AutoCurate(db::Database& database, const std::vector<int64_t>& ids, int64_t limit) {
    auto lease = database.Acquire();
    if (!lease) return lease.error();
    auto stmt = (*lease)->Prepare(curateQuery(ids.size()));
    if (!stmt) return stmt.error();
    int idx = 1;
    for (int64_t id : ids) stmt->bind(idx++, id);
    // After the loop idx is the position just past the last id, which is the LIMIT placeholder;
    // with no ids it is 1.
    stmt->bind(idx, limit);
    std::vector<CuratedItem> items;
    while (true) {
        auto more = stmt->step();
        if (!more) return more.error();
        if (!*more) return items;
        items.push_back(readCurated(stmt->row()));
    }
}

MediaStats ReadMediaStats(db::Database& database, int64_t topTagLimit) {
    const std::string live = "SELECT COUNT(*) FROM media WHERE deleted_at IS NULL";
    // Each condition is appended to the live query, which gives the table no alias; the EXISTS
    // conditions below therefore refer to media.id.
    auto liveCount = [&](const char* cond) { return countOf(database, live + " AND " + cond); };
    MediaStats s;
    s.Total = countOf(database, live);
    s.Photos = liveCount("media_type = 'photo'");
    s.Videos = liveCount("media_type = 'video'");
    s.Audios = liveCount("media_type = 'audio'");
    s.Favorites = liveCount("favorite = 1");
    s.Organized = liveCount("organized = 1");
    s.Rated = liveCount("rating > 0");
    s.Tagged = liveCount("EXISTS (SELECT 1 FROM media_tags mt WHERE mt.media_id = media.id)");
    s.WithPersons = liveCount("EXISTS (SELECT 1 FROM media_persons mp WHERE mp.media_id = media.id)");
    s.TotalTags = countOf(database, "SELECT COUNT(*) FROM tags");
    s.TotalPersons = countOf(database, "SELECT COUNT(*) FROM persons");
    s.TotalPennants = countOf(database, "SELECT COUNT(*) FROM pennants");
    s.AvgRating = averageRating(database);
    s.TopTags = topTags(database, topTagLimit);
    return s;
}

}  // namespace mavlet::curation
