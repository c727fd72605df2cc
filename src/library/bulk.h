// Changes and reads over a list of media ids at once: one statement per id
// inside the caller's transaction, in the order given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::library {

// How the statements of a bulk change went: `Succeeded` counts the ids whose
// statement ran (a row the database refuses by its own constraint is
// skipped), `Changed` adds up the rows they changed.
struct BulkOutcome {
    int64_t Succeeded = 0;
    int64_t Changed = 0;
};

// Links the tag to each listed item; an existing link counts as succeeded.
Result<BulkOutcome> TagMany(db::Connection& conn, const std::vector<int64_t>& ids, int64_t tagID);
// Removes the tag's link from each listed item.
Result<BulkOutcome> UntagMany(db::Connection& conn, const std::vector<int64_t>& ids, int64_t tagID);

// The media columns a bulk change sets, each to one value for every item.
enum class BulkColumn { Rating, Favorite, Organized, ColorLabel, Studio, Notes };
// An integer (rating, the 0/1 flags), an optional integer (studio: none
// clears), an optional text (colour label: none clears) or a text (notes).
using BulkValue = std::variant<int64_t, std::optional<int64_t>, std::optional<std::string>, std::string>;
// Sets `column` of each listed item to `value`, without touching updated_at.
Result<BulkOutcome> SetColumnMany(db::Connection& conn, BulkColumn column, const std::vector<int64_t>& ids,
                                  const BulkValue& value);

// Whether a studio with this id exists.
Result<bool> StudioExists(db::Database& database, int64_t studioID);

struct BulkDetailTag {
    int64_t ID = 0;
    std::string Name;
};
// One item's editable fields as the bulk editor shows them; all empty for an
// id without a media row.
struct BulkDetail {
    int64_t ID = 0;
    std::optional<int64_t> Rating;
    std::optional<std::string> ColorLabel;
    std::optional<int64_t> StudioID;
    std::optional<std::string> Notes;
    std::vector<BulkDetailTag> Tags;
};
// The details of the listed items, in the order given, read in one read
// transaction so that every element describes the same moment.
Result<std::vector<BulkDetail>> ReadBulkDetails(db::Database& database, const std::vector<int64_t>& ids);

}  // namespace mavlet::library
