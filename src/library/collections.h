// Smart collections (stored rules over the live media), the built-in
// collections and the memories of today's date.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "library/media_item.h"
#include "library/smart_rules.h"
#include "platform/result.h"

namespace mavlet::library {

// The most media a collection lists.
inline constexpr int64_t kCollectionLimit = 500;

struct SmartCollection {
    int64_t ID = 0;
    std::string Name;
    std::string RuleJSON;
    std::optional<std::string> Icon;
    std::optional<int64_t> SortOrder;
    bool ShowOnStart = false;
};

// By position, then id.
Result<std::vector<SmartCollection>> ListSmartCollections(db::Database& database);
// The rules are stored as given; the caller checks they parse.
Result<int64_t> CreateSmartCollection(db::Connection& conn, const std::string& name, const std::string& ruleJSON,
                                      const std::optional<std::string>& icon);
// A missing collection is refused with "collection not found" in `refusal`.
Status DeleteSmartCollection(db::Connection& conn, int64_t id, std::string& refusal);
// The stored rule text ("" for none); nullopt when there is no such collection.
Result<std::optional<std::string>> SmartCollectionRuleJSON(db::Database& database, int64_t id);
// The live media the rules select, newest first, at most kCollectionLimit.
Result<std::vector<MediaItem>> SmartCollectionMedia(db::Database& database, const std::vector<SmartRule>& rules);

// A built-in collection as listed, with the size it shows.
struct BuiltinCollection {
    std::string Name;
    std::string Icon;
    int64_t Count = 0;
};

// The built-ins in their fixed order; those that are listed only when they
// hold something are left out when empty. A count that fails counts 0.
std::vector<BuiltinCollection> ListBuiltinCollections(db::Database& database);
// The media of the built-in of this name, at most kCollectionLimit; nullopt
// for a name that is none.
Result<std::optional<std::vector<MediaItem>>> BuiltinCollectionMedia(db::Database& database, const std::string& name);

// Every live item made on today's month and day (UTC) in any year, oldest
// first.
Result<std::vector<MediaItem>> Memories(db::Database& database);

}  // namespace mavlet::library
