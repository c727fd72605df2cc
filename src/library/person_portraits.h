// The rows behind a person's portrait: the media item a portrait is made from
// and the person's portrait column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::library {

// The file name of the portrait made for a person, in the thumbnail folder.
std::string PortraitFileName(int64_t personID);

// The media row a portrait is made from.
struct PortraitSource {
    std::string Path;       // stored form
    std::string ThumbName;  // "" when the item has no thumbnail yet
};

// nullopt when there is no such media item.
Result<std::optional<PortraitSource>> ReadPortraitSource(db::Database& database, int64_t mediaID);

Result<bool> PersonExists(db::Database& database, int64_t personID);

// Points the person at the portrait `name` (nullopt clears it); a missing
// person is refused with "person not found" in `refusal`.
Status SetPersonPortrait(db::Connection& conn, int64_t personID, const std::optional<std::string>& name,
                         std::string& refusal);

}  // namespace mavlet::library
