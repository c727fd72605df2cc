/*
 * Writes and reads the personal marks on media rows, the vote history beside them and the
 * quick-tag slots. The writes run on the caller's connection and open no transaction, so a failure
 * halfway leaves the earlier statements for the caller to roll back. Updates of a media row detect
 * a missing item by their change count, which is why a read before them may treat "no row" as 0.
 * Votes live in two places, a counter on the media row and one history row per vote, and Vote and
 * DeleteThumbsEntry change both together.
 */
#include "library/organize.h"

#include <string_view>

#include "library/field_edits.h"
#include "library/tags.h"

namespace mavlet::library {

namespace {

// An SQL expression, spliced into the statements as text; bound as a parameter it would be stored
// as literal characters.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%SZ','now')";
constexpr const char* kMediaMissing = "media not found";
constexpr const char* kEntryMissing = "entry not found";
constexpr const char* kTagMissing = "tag not found";

constexpr const char* kVoteUp = "UPDATE media SET thumbs_up = COALESCE(thumbs_up, 0) + 1 WHERE id = ?";
// With two arguments MAX is SQLite's scalar form: at 0 it computes MAX(-1, 0) = 0. The row still
// counts as changed, so a vote down at 0 is not mistaken for a missing item.
constexpr const char* kVoteDown = "UPDATE media SET thumbs_up = MAX(COALESCE(thumbs_up, 0) - 1, 0) WHERE id = ?";

// An UPDATE of one media row that found no row: the item does not exist.
Status requireChanged(const db::ExecResult& r, std::string& refusal) {
    if (r.changes > 0) return OkStatus();
    refusal = kMediaMissing;
    return Error(kMediaMissing);
}

// The first column of the first row as an integer; 0 when there is no row or
// the value is NULL.
template <typename... A>
Result<int64_t> intOrZero(db::Connection& conn, std::string_view sql, A&&... args) {
    auto v = conn.QueryInt(sql, std::forward<A>(args)...);
    if (!v) return v.error();
    return v->value_or(0);
}

Result<int64_t> thumbsUp(db::Connection& conn, int64_t mediaID) {
    return intOrZero(conn, "SELECT COALESCE(thumbs_up, 0) FROM media WHERE id = ?", mediaID);
}

}  // namespace

Status SetRating(db::Connection& conn, int64_t mediaID, int64_t rating, std::string& refusal) {
    // Read before the UPDATE, since the journal needs the old value. An unrated item now given 4
    // is journalled as "0" to "4"; a missing one also reads 0 here and is refused below.
    auto before = intOrZero(conn, "SELECT COALESCE(rating, 0) FROM media WHERE id = ?", mediaID);
    if (!before) return before.error();
    auto r =
        conn.Exec("UPDATE media SET rating = ?, updated_at = " + std::string(kNow) + " WHERE id = ?", rating, mediaID);
    if (!r) return r.error();
    if (Status s = requireChanged(*r, refusal); !s) return s;
    const std::string value = std::to_string(rating);
    if (Status s = logAction(conn, "rating", mediaID, std::to_string(*before), value); !s) return s;
    return logActivity(conn, "rating", mediaID, value);
}

// Returns fixed literals only, because ToggleFlag splices the result into its SQL.
const char* FlagColumn(MediaFlag flag) { return flag == MediaFlag::Favorite ? "favorite" : "organized"; }

Result<int64_t> ToggleFlag(db::Connection& conn, int64_t mediaID, MediaFlag flag, std::string& refusal) {
    const std::string col(FlagColumn(flag));
    auto before = intOrZero(conn, "SELECT COALESCE(" + col + ", 0) FROM media WHERE id = ?", mediaID);
    if (!before) return before.error();
    // Any value other than 1 counts as unset, so the toggle always lands on 0 or 1.
    auto r = conn.Exec("UPDATE media SET " + col + " = CASE WHEN COALESCE(" + col + ", 0) = 1 THEN 0 ELSE 1 END, " +
                           "updated_at = " + std::string(kNow) + " WHERE id = ?",
                       mediaID);
    if (!r) return r.error();
    if (Status s = requireChanged(*r, refusal); !s) return s.error();
    // The new value is chosen inside the UPDATE, so it is read back for the journal and the
    // caller. A stored 2 gives before 2 and after 1.
    auto after = intOrZero(conn, "SELECT " + col + " FROM media WHERE id = ?", mediaID);
    if (!after) return after.error();
    if (Status s = logAction(conn, col, mediaID, std::to_string(*before), std::to_string(*after)); !s) return s.error();
    return *after;
}

Result<int64_t> Vote(db::Connection& conn, int64_t mediaID, int delta, std::string& refusal) {
    // The sign picks the statement and the counter moves by one, while the history keeps delta as
    // given; delta must be +1 or -1 for the two to agree.
    auto r = conn.Exec(delta > 0 ? kVoteUp : kVoteDown, mediaID);
    if (!r) return r.error();
    if (Status s = requireChanged(*r, refusal); !s) return s.error();
    auto added = conn.Exec("INSERT INTO thumbs_up_history (media_id, delta) VALUES (?, ?)", mediaID, delta);
    if (!added) return added.error();
    return thumbsUp(conn, mediaID);
}

Result<std::vector<ThumbsEntry>> ThumbsHistory(db::Database& database, int64_t mediaID) {
    std::vector<ThumbsEntry> list;
    Status st = database.Query(
        "SELECT id, delta, created_at FROM thumbs_up_history WHERE media_id = ? ORDER BY created_at DESC, id DESC",
        [&](const db::Row& r) {
            list.push_back(ThumbsEntry{r.int64(0), r.int64(1), r.text(2)});
        },
        mediaID);
    if (!st) return st.error();
    return list;
}

Status SetThumbsEntryTime(db::Connection& conn, int64_t entryID, const std::optional<std::string>& createdAt,
                          std::string& refusal) {
    if (Status s = requireRow(conn, "thumbs_up_history", entryID, kEntryMissing, refusal); !s) return s;
    if (!createdAt) return OkStatus();
    return statusOf(conn.Exec("UPDATE thumbs_up_history SET created_at = ? WHERE id = ?", *createdAt, entryID));
}

Result<std::optional<int64_t>> DeleteThumbsEntry(db::Connection& conn, int64_t entryID) {
    bool found = false;
    int64_t mediaID = 0, delta = 0;
    // The row is read first because after the DELETE nothing would tell which item and which
    // direction to reverse.
    Status q = conn.Query(
        "SELECT media_id, delta FROM thumbs_up_history WHERE id = ?",
        [&](const db::Row& r) {
            found = true;
            mediaID = r.int64(0);
            delta = r.int64(1);
        },
        entryID);
    if (!q) return q.error();
    if (!found) return std::optional<int64_t>();
    auto del = conn.Exec("DELETE FROM thumbs_up_history WHERE id = ?", entryID);
    if (!del) return del.error();
    // Only a vote that was really taken away moves the counter.
    if (del->changes > 0) {
        // The opposite vote is applied: with a counter of 3, removing a +1 entry gives 2 and
        // removing a -1 entry gives 4.
        if (auto r = conn.Exec(delta == 1 ? kVoteDown : kVoteUp, mediaID); !r) return r.error();
    }
    auto counter = thumbsUp(conn, mediaID);
    if (!counter) return counter.error();
    return std::optional<int64_t>(*counter);
}

Result<std::vector<QuickTag>> ListQuickTags(db::Database& database) {
    std::vector<QuickTag> list;
    // The inner join yields filled slots alone, so with slots 2 and 5 in use the list has two
    // entries; go by SlotNumber, not by position.
    Status st = database.Query(
        "SELECT q.slot_number, q.tag_id, t.name, t.color FROM quick_tags q JOIN tags t ON t.id = q.tag_id "
        "ORDER BY q.slot_number",
        [&](const db::Row& r) {
            list.push_back(QuickTag{r.int64(0), r.int64(1), r.text(2), r.optText(3)});
        });
    if (!st) return st.error();
    return list;
}

Status SetQuickTag(db::Connection& conn, int64_t slot, int64_t tagID, std::string& refusal) {
    // Emptying an empty slot succeeds. ON CONFLICT replaces the tag of an occupied slot but does
    // not cover a foreign key failure, which becomes the refusal below.
    auto r = tagID == 0 ? conn.Exec("DELETE FROM quick_tags WHERE slot_number = ?", slot)
                        : conn.Exec(
                              "INSERT INTO quick_tags (slot_number, tag_id) VALUES (?, ?) "
                              "ON CONFLICT(slot_number) DO UPDATE SET tag_id = excluded.tag_id",
                              slot, tagID);
    if (!r && isForeignKeyFailure(r.error())) refusal = kTagMissing;
    return statusOf(r);
}

Status SetColorLabel(db::Connection& conn, int64_t mediaID, const std::optional<std::string>& label,
                     std::string& refusal) {
    auto r = conn.Exec("UPDATE media SET color_label = ?, updated_at = " + std::string(kNow) + " WHERE id = ?", label,
                       mediaID);
    if (!r) return r.error();
    if (Status s = requireChanged(*r, refusal); !s) return s;
    // A cleared label reaches the feed as an empty text.
    return logActivity(conn, "color_label", mediaID, label.value_or(""));
}

}  // namespace mavlet::library
