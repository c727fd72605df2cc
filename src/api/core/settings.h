// The generic settings routes the web UI keeps its preferences through. The
// security keys (isSecurityKey) are hidden from them and refused by them.
#pragma once

#include <string_view>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// Keys that only their own features may read or write (token, password,
// second factors, encryption); the generic settings routes hide and refuse them.
bool isSecurityKey(std::string_view key);

// GET /api/settings: every readable key and value, keys ascending.
void GetAllSettings(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/settings/{key}: {"key", "value"}; "" for a missing or hidden key.
void GetSetting(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/settings {key, value}.
void SetSetting(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/settings/batch {key: value, ...}: all stored or none.
void SetBatchSettings(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
