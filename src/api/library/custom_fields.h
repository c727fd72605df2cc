// Custom fields of media items, persons, tags, markers and media groups with
// one text value per field and object, and the saved list filters of the web
// UI. The server interprets neither values nor filters: it stores text.
#pragma once

#include "api/core/handler.h"
#include "api/core/reply.h"
#include "http/request.h"
#include "http/response.h"
#include "library/custom_fields.h"
#include "library/saved_filters.h"

namespace mavlet::api {

using library::CustomField;
using library::FieldValue;
using library::SavedFilter;

ordered_json toJSON(const CustomField& field);
ordered_json toJSON(const FieldValue& value);
ordered_json toJSON(const SavedFilter& filter);

// GET /api/custom-fields[?object_type=], POST {name, field_type, object_type},
// DELETE /api/custom-fields/{id}.
void ListCustomFields(Handler& h, http::Request& req, http::ResponseWriter& w);
void CreateCustomField(Handler& h, http::Request& req, http::ResponseWriter& w);
void DeleteCustomField(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/custom-fields/{objectType}/{objectId}: every field of the type with
// this object's value or null.
void GetCustomFieldValues(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/custom-fields/values {custom_field_id, object_type, object_id, value}.
void SetCustomFieldValue(Handler& h, http::Request& req, http::ResponseWriter& w);

// GET, POST /api/filters; DELETE /api/filters/{id}.
void ListSavedFilters(Handler& h, http::Request& req, http::ResponseWriter& w);
void CreateSavedFilter(Handler& h, http::Request& req, http::ResponseWriter& w);
void DeleteSavedFilter(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
