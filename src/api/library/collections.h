// Collections: saved views of the library recomputed on every request. Smart
// collections hold user rules over the media row; seven built-in collections
// have fixed conditions; the memories list what was taken on today's month
// and day in any year. All of them answer lists of MediaItem.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// A value bound to a rule condition.
using RuleValue = std::variant<int64_t, double, std::string>;

// The SQL condition of a rule list and its bound values; an empty condition
// means no restriction.
struct RuleSQL {
    std::string condition;
    std::vector<RuleValue> args;
};

// Turns rule_json (a JSON array of {field, operator, value} texts, all of
// which must hold) into a condition on the media row. Only fixed column names
// and operator symbols enter the text; every value is bound. Unreadable text
// means no condition; a rule with an unknown field or operator, or a count
// or age rule whose value is not a number, is left out. Each is logged.
RuleSQL buildRuleSQL(std::string_view ruleJSON);

// GET /api/collections.
void ListSmartCollections(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/collections {name, rule_json, icon}: {id, status "created"}.
void CreateSmartCollection(Handler& h, http::Request& req, http::ResponseWriter& w);
// DELETE /api/collections/{id}.
void DeleteSmartCollection(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/collections/{id}/media: at most 500 items, newest date first.
void GetSmartCollectionMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/collections/builtin: the built-ins with their sizes.
void GetBuiltinCollections(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/collections/builtin/{name}/media.
void GetBuiltinCollectionMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/memories: media taken on today's month and day (UTC), oldest first.
void GetMemories(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
