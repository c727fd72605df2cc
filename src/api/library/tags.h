// The routes of tag categories, tag groups, tags and the tag links of one
// media item, and the tags' JSON forms; the library component stores them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/core/handler.h"
#include "api/core/reply.h"
#include "db/db.h"
#include "http/request.h"
#include "library/tags.h"
#include "http/response.h"
#include "platform/result.h"

namespace mavlet::api {

ordered_json toJSON(const library::TagCategory& c);
ordered_json toJSON(const library::Tag& t);
ordered_json toJSON(const library::TagGroup& g);
ordered_json toJSON(const library::CoTag& t);

// The journal and activity-feed rows of media changes.
using library::logAction;
using library::logActivity;

// Tag categories.
void ListTagCategories(Handler& h, http::Request& req, http::ResponseWriter& w);
void CreateTagCategory(Handler& h, http::Request& req, http::ResponseWriter& w);
void UpdateTagCategory(Handler& h, http::Request& req, http::ResponseWriter& w);
void DeleteTagCategory(Handler& h, http::Request& req, http::ResponseWriter& w);

// Tags.
void ListTags(Handler& h, http::Request& req, http::ResponseWriter& w);
void CreateTag(Handler& h, http::Request& req, http::ResponseWriter& w);
void UpdateTag(Handler& h, http::Request& req, http::ResponseWriter& w);
void DeleteTag(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/tags/cooccurrence/{id}: up to six tags that often accompany the
// tags of media item {id} elsewhere.
void TagCooccurrence(Handler& h, http::Request& req, http::ResponseWriter& w);

// Tag groups.
void ListTagGroups(Handler& h, http::Request& req, http::ResponseWriter& w);
void CreateTagGroup(Handler& h, http::Request& req, http::ResponseWriter& w);
void UpdateTagGroup(Handler& h, http::Request& req, http::ResponseWriter& w);
void DeleteTagGroup(Handler& h, http::Request& req, http::ResponseWriter& w);

// Tags of one media item.
void GetMediaTags(Handler& h, http::Request& req, http::ResponseWriter& w);
void AddMediaTag(Handler& h, http::Request& req, http::ResponseWriter& w);
void RemoveMediaTag(Handler& h, http::Request& req, http::ResponseWriter& w);
void ReorderMediaTags(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
