// The library's organisation data (tags, persons, markers, links, custom
// fields, saved filters, smart collections) as one JSON document, and loading
// such a document back: the import only adds rows, keeping their ids.
#pragma once

#include <array>
#include <string_view>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// The only tables the export reads; fixed here, never taken from a request.
inline constexpr std::array<std::string_view, 12> allowedExportTables = {
    "tags",          "tag_groups",        "tag_categories", "persons",       "person_groups",
    "markers",       "media_tags",        "media_persons",  "custom_fields", "custom_field_values",
    "saved_filters", "smart_collections",
};

// GET /api/export: velko-export.json as a download.
void ExportMetadata(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/import: an export document; {"<table>": rows inserted, ...}.
void ImportMetadata(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
