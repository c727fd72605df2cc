// Filename parsing: suggestions of a date, persons, tags, an age and country
// flags read from the original names of media items; nothing is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

struct ParseResult {
    int64_t mediaId = 0;
    std::string originalName;
    std::vector<std::string> suggestedTags;
    std::optional<std::string> suggestedDate;  // year-month-day
    std::vector<std::string> persons;
};

// The suggestions for one name; persons and tags hold lower-cased names.
ParseResult ParseFilename(int64_t mediaId, const std::string& name, const std::unordered_set<std::string>& persons,
                          const std::unordered_set<std::string>& tags);

// POST /api/parse-filenames {"media_ids": [...]}
void ParseFilenames(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
