// Pennants, the short coloured labels a media card shows (a country flag,
// "4K"), their links to media items with an order per item, the conversion of
// a tag into a pennant and back, and the card overlay layout of a media item.
//
// The writes refuse a row the request names that does not exist by setting
// `refusal` to a text naming it ("pennant not found", "media not found", or
// "not found" for a link to either) and failing, so the caller's transaction
// rolls back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "library/media_item.h"
#include "platform/result.h"

namespace mavlet::library {

// The longest short label, in characters (Unicode code points).
inline constexpr size_t kMaxShortLabel = 6;
// Number of Unicode code points of a UTF-8 text (a stray byte counts as one).
size_t CodePointCount(std::string_view text);
// The short label a tag of this name gets as a pennant: its flag when it
// begins with two regional-indicator characters, else its first six
// characters.
std::string ShortLabelFor(std::string_view tagName);

struct Pennant {
    int64_t ID = 0;
    std::string Name;
    std::string ShortLabel;
    std::string Color;
    std::string TextColor;
    int64_t SortOrder = 0;
};

// By position, then id.
Result<std::vector<Pennant>> ListPennants(db::Database& database);
// An empty colour takes the default one; the label is checked by the caller.
struct NewPennant {
    std::string Name, ShortLabel, Color, TextColor;
};
Result<int64_t> CreatePennant(db::Connection& conn, const NewPennant& pennant);
// The present fields, together.
struct PennantEdit {
    std::optional<std::string> Name, ShortLabel, Color, TextColor;
    std::optional<int64_t> SortOrder;
};
Status UpdatePennant(db::Connection& conn, int64_t id, const PennantEdit& edit, std::string& refusal);
// The foreign keys remove its links.
Status DeletePennant(db::Connection& conn, int64_t id, std::string& refusal);

// The item's pennants in their order.
Result<std::vector<MediaPennant>> MediaPennants(db::Database& database, int64_t mediaID);
// An existing link stays as it is.
Status AddMediaPennant(db::Connection& conn, int64_t mediaID, int64_t pennantID, std::string& refusal);
// A link that is not there changes nothing.
Status RemoveMediaPennant(db::Connection& conn, int64_t mediaID, int64_t pennantID, std::string& refusal);
// The links take the places of their order in `pennantIDs`.
Status ReorderMediaPennants(db::Connection& conn, int64_t mediaID, const std::vector<int64_t>& pennantIDs,
                            std::string& refusal);

// A conversion's outcome: the row made and how many media were newly linked
// to it; `Found` is false (and nothing written) when the row to convert is
// missing.
struct Conversion {
    bool Found = false;
    int64_t ID = 0;
    int64_t Migrated = 0;
};
// The new pennant takes the tag's media links and the tag goes. A failure to
// make the new row is also set in `createFailure`: its text is the client's.
Result<Conversion> ConvertTagToPennant(db::Connection& conn, int64_t tagID, std::optional<Error>& createFailure);
// The pennant's media links go to the tag of its name (found or made), which
// takes the pennant's source group, or for a flag that of the oldest grouped
// flag tag; the pennant goes.
Result<Conversion> ConvertPennantToTag(db::Connection& conn, int64_t pennantID, std::optional<Error>& createFailure);

// Stores the card overlay layout text of a media item.
Status SetOverlayLayout(db::Connection& conn, int64_t mediaID, const std::string& layout, std::string& refusal);

}  // namespace mavlet::library
