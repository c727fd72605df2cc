// Changes and reads over a list of media ids at once. A change goes batch by
// batch, each batch one statement per table over its ids and its own write
// transaction, so that other writers wait for one batch at most; until the
// last batch commits, each earlier one keeps what its rows held before, so an
// edit that cannot finish is put back whole. A put-back reverts only the
// rows no other write has touched since its batch (each batch marks the
// values it sets), and goes the newest kept batch of all first.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "db/db.h"
#include "db/writer.h"
#include "library/trash.h"
#include "platform/result.h"

namespace mavlet::library {

// How the statements of a bulk change went: `Succeeded` counts the listed
// ids the change could be made for (a tag link to an item without a row
// cannot), `Changed` adds up the rows they changed.
struct BulkOutcome {
    int64_t Succeeded = 0;
    int64_t Changed = 0;
};

// Links the tag to each listed item in the caller's transaction; an
// existing link counts as succeeded, an item without a row or an unknown tag
// does not.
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

// One change made to every listed item.
struct BulkChange {
    enum class Kind { Tag, Untag, SetColumn, Trash, Restore };
    Kind kind = Kind::SetColumn;
    BulkColumn column = BulkColumn::Rating;  // SetColumn
    BulkValue value = int64_t{0};            // SetColumn: the value; Tag, Untag: the tag id
    TrashStamp stamp;                        // Trash
};

// Ids per batch: a batch of the costliest change (the trash, which moves
// each item in a score of indexes) commits in a few tens of milliseconds.
constexpr size_t kBulkBatch = 2000;

// How a bulk edit goes.
struct BulkRun {
    std::stop_token stop;                        // asked before each batch but the first
    std::function<void(int64_t done)> progress;  // after each batch: the ids dealt with
    size_t batchSize = kBulkBatch;
};

// The code of the error a stopped bulk edit ends with.
constexpr int kBulkStopped = ECANCELED;

// Makes `change` to the listed ids, in the order given. Success only once
// every batch committed; a stop (kBulkStopped) or a failure puts the batches
// already committed back before it returns, after those of newer edits
// (waiting for an edit still under way over them to end). A put-back refused
// because an item it would bring back is being emptied ends with that
// refusal (kRestoreRefused); one that fails otherwise is left to
// PutBackInterruptedBulkEdits.
Result<BulkOutcome> ApplyBulkChange(db::DBWriter& writer, const BulkChange& change, const std::vector<int64_t>& ids,
                                    const BulkRun& run = {});

// Puts back the bulk edits that are not under way in this process but have
// kept batches (cut short by a kill, or their put-back failed), the newest
// kept batch of all first: at the start before anything else writes, and
// again while the server runs, so a failed put-back is not left for days. A
// failure is logged and leaves the rest for the next call. The number of
// edits put back whole.
int64_t PutBackInterruptedBulkEdits(db::Database& database);

// The SQL of the media ids that kept batches of bulk edits name: items that
// a put-back may still change (bring back from the trash, among others).
extern const char* const kItemsInKeptBulkBatches;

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
