// The personal marks of one media item (star rating, favourite and organised
// flags, thumbs-up votes with their history, colour label) and the ten
// quick-tag slots. Rating and flag changes are journalled for undo.
//
// The writes refuse a row that does not exist by setting `refusal` to a text
// naming it ("media not found", "entry not found", "tag not found") and
// failing, so the caller's transaction rolls back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::library {

// The rating (0 to 5, checked by the caller), journalled and in the activity feed.
Status SetRating(db::Connection& conn, int64_t mediaID, int64_t rating, std::string& refusal);

// The two 0/1 flags of a media item.
enum class MediaFlag { Favorite, Organized };
// The flag's column, which is also its name in the journal.
const char* FlagColumn(MediaFlag flag);
// Sets the flag when it is not 1, else clears it; journalled. Returns the new value.
Result<int64_t> ToggleFlag(db::Connection& conn, int64_t mediaID, MediaFlag flag, std::string& refusal);

// One vote up (+1) or down (-1, never below 0) with its history row, recorded
// even when the counter stays; returns the counter.
Result<int64_t> Vote(db::Connection& conn, int64_t mediaID, int delta, std::string& refusal);

struct ThumbsEntry {
    int64_t ID = 0;
    int64_t Delta = 0;
    std::string CreatedAt;
};
// Newest first.
Result<std::vector<ThumbsEntry>> ThumbsHistory(db::Database& database, int64_t mediaID);
// The entry's time (none leaves it); a missing entry is refused.
Status SetThumbsEntryTime(db::Connection& conn, int64_t entryID, const std::optional<std::string>& createdAt,
                          std::string& refusal);
// Removes the entry and takes its vote back from the counter; returns the
// counter, or nullopt when there is no such entry.
Result<std::optional<int64_t>> DeleteThumbsEntry(db::Connection& conn, int64_t entryID);

struct QuickTag {
    int64_t SlotNumber = 0;
    int64_t TagID = 0;
    std::string TagName;
    std::optional<std::string> Color;
};
// By slot.
Result<std::vector<QuickTag>> ListQuickTags(db::Database& database);
// Puts the tag into the slot (1 to 10, checked by the caller); a tag id of 0
// empties it.
Status SetQuickTag(db::Connection& conn, int64_t slot, int64_t tagID, std::string& refusal);

// None clears the label; in the activity feed.
Status SetColorLabel(db::Connection& conn, int64_t mediaID, const std::optional<std::string>& label,
                     std::string& refusal);

}  // namespace mavlet::library
