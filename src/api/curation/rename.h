// Batch rename: media files get names built from a pattern of placeholders
// ({date} {year} {month} {day} {title} {name} {tags} {person} {rating}
// {type} {n} {id}); the files move with their sidecars and the rows follow.
#pragma once

#include <string>
#include <string_view>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// The values one item gives the placeholders.
struct RenameFields {
    std::string dateCreated;  // as stored; a strict year-month-day in its first 10 characters, else 0001-01-01
    std::string title, originalName, tags, person, mediaType;
    int64_t rating = 0, number = 0, id = 0;
};

// The pattern (already cleaned of forbidden characters) with every
// placeholder replaced in the fixed order; values inserted earlier are
// expanded by later placeholders too.
std::string ExpandRenamePattern(const std::string& pattern, const RenameFields& f);

// POST /api/media/batch-rename {"ids": [...], "pattern": text, "start_number": n}
void BatchRename(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
