/*
 * Keeps classification results in the media table. A NULL nsfw_score marks an item as not yet
 * classified: UnclassifiedIDs lists such rows, and StoreClassification sets the score, which takes
 * the item off the next list. Tag names become pending rows in ai_tag_suggestions and are not put
 * on the item itself. The person and photo queries read the same score column. Each function hands
 * a database error back to its caller.
 */
#include "nsfw/records.h"

#include <ctime>

#include "library/names.h"
#include "platform/utc_text.h"

namespace mavlet::nsfw {
namespace {

Status insertTagSuggestion(db::Connection& c, int64_t mediaID, const std::string& name, double confidence) {
    auto tag = library::FindOrCreateTag(c, name, library::NameMatch::Exact);
    if (!tag) return tag.error();
    auto carried = c.QueryInt("SELECT 1 FROM media_tags WHERE media_id = ? AND tag_id = ?", mediaID, *tag);
    if (!carried) return carried.error();
    if (*carried) return OkStatus();
    auto ins = c.Exec(
        "INSERT OR IGNORE INTO ai_tag_suggestions (media_id, tag_id, confidence, source, status) "
        "VALUES (?, ?, ?, 'nsfw', 'pending')",
        mediaID, *tag, confidence);
    if (!ins) return ins.error();
    return OkStatus();
}

// The filter and order of a mode; fixed texts only, never the caller's.
const char* modeClause(const std::string& mode) {
    // In SQL a comparison with NULL is never true, so unclassified items need the IS NULL test
    // here, while >= in the next mode drops them by itself. The 0.6 repeats kExplicitFrom: change
    // both together, or the list and the Explicit count disagree.
    if (mode == "sfw") return " AND (m.nsfw_score IS NULL OR m.nsfw_score < 0.6) ORDER BY m.created_at DESC";
    if (mode == "nsfw") return " AND m.nsfw_score >= 0.6 ORDER BY m.nsfw_score DESC, m.created_at DESC";
    return " ORDER BY m.created_at DESC";
}

// NULLIF makes an empty title NULL so that COALESCE moves on to the next name. IN lists an item
// once even if several rows link it to the person. The WHERE clause stays open for modeClause to
// extend.
constexpr const char* kPersonMedia =
    "SELECT m.id, COALESCE(NULLIF(m.display_title, ''), NULLIF(m.original_name, ''), ''), m.media_type, "
    "COALESCE(m.thumb_path, ''), COALESCE(m.nsfw_score, 0) FROM media m "
    "WHERE m.deleted_at IS NULL AND m.id IN (SELECT media_id FROM media_persons WHERE person_id = ?)";

}  // namespace

// Each tag gets the overall score as its confidence. No transaction is opened here: when a tag
// fails, the score and earlier suggestions stay unless the caller rolls back.
Status StoreClassification(db::Connection& c, int64_t mediaID, double overall, const std::vector<std::string>& tags) {
    auto upd = c.Exec("UPDATE media SET nsfw_score = ?, nsfw_classified_at = ? WHERE id = ?", overall,
                      platform::UTCText(std::time(nullptr)), mediaID);
    if (!upd) return upd.error();
    for (const auto& name : tags) {
        if (Status st = insertTagSuggestion(c, mediaID, name, overall); !st) return st;
    }
    return OkStatus();
}

Result<std::vector<int64_t>> UnclassifiedIDs(db::Database& database) {
    std::vector<int64_t> ids;
    Status st = database.Query(
        "SELECT id FROM media WHERE nsfw_score IS NULL AND deleted_at IS NULL AND thumb_path IS NOT NULL ORDER BY id",
        [&](const db::Row& r) { ids.push_back(r.int64(0)); });
    if (!st) return st.error();
    return ids;
}

Result<std::optional<std::string>> ThumbnailOf(db::Database& database, int64_t mediaID) {
    return database.QueryText("SELECT thumb_path FROM media WHERE id = ?", mediaID);
}

Result<PhotoCounts> CountClassifiedPhotos(db::Database& database) {
    PhotoCounts counts;
    // COUNT(nsfw_score) skips NULL but counts a score of 0.
    Status st = database.Query(
        "SELECT COUNT(*), COUNT(nsfw_score) FROM media WHERE deleted_at IS NULL AND media_type = 'photo'",
        [&](const db::Row& r) {
            counts.Total = r.int64(0);
            counts.Classified = r.int64(1);
        });
    if (!st) return st.error();
    return counts;
}

Result<PersonMedia> PersonMediaByScore(db::Database& database, int64_t personID, const std::string& mode) {
    PersonMedia out;
    Status st = database.Query(
        std::string(kPersonMedia) + modeClause(mode),
        [&](const db::Row& r) {
            out.Items.push_back(PersonMediaItem{r.int64(0), r.text(1), r.text(2), r.text(3), r.real(4)});
        },
        personID);
    if (!st) return st.error();
    // The threshold is bound first because its placeholder comes first. CASE without ELSE gives
    // NULL, which COUNT skips.
    st = database.Query(
        "SELECT COUNT(*), COUNT(CASE WHEN m.nsfw_score >= ? THEN 1 END) FROM media m "
        "WHERE m.deleted_at IS NULL AND m.id IN (SELECT media_id FROM media_persons WHERE person_id = ?)",
        [&](const db::Row& r) {
            out.All = r.int64(0);
            out.Explicit = r.int64(1);
        },
        kExplicitFrom, personID);
    if (!st) return st.error();
    return out;
}

}  // namespace mavlet::nsfw
