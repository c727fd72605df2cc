// Undo and redo over the journal action_log: Undo reverts the newest journal
// row and keeps it on the handler's redo stack; Redo applies the newest
// undone row again and journals it anew.
#pragma once

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// POST /api/undo: {"status":"undone","action":...}; 404 "nothing to undo".
void Undo(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/redo: {"status":"redone","action":...}; 404 "nothing to redo".
void Redo(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
