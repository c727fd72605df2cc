// The saved list filters of the web UI. The server does not interpret them:
// it stores their text as received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::library {

struct SavedFilter {
    int64_t ID = 0;
    std::string Name;
    std::string FilterJSON;
    std::optional<std::string> SortField;
    std::string SortDirection;
    bool IsDefault = false;
};

// By name, then id.
Result<std::vector<SavedFilter>> ListSavedFilters(db::Database& database);
struct NewSavedFilter {
    std::string Name, FilterJSON, SortField, SortDirection;
};
Result<int64_t> CreateSavedFilter(db::Connection& conn, const NewSavedFilter& filter);
// A missing filter is refused with "filter not found" in `refusal`.
Status DeleteSavedFilter(db::Connection& conn, int64_t id, std::string& refusal);

}  // namespace mavlet::library
