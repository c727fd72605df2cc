// The media roots the scanner searches, as the user manages them in the
// browser: the list with media counts, adding a root (saved to the
// configuration, then scanned in the background) and removing one; and the
// folder picker that lists the sub-folders of a folder on this machine.
#pragma once

#include <string>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// GET /api/media-paths: the media_paths rows ordered by path, each with the
// number and total size of the live media under it.
void ListMediaPaths(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media-paths {"path": text}: {"id": root id}.
void AddMediaPath(Handler& h, http::Request& req, http::ResponseWriter& w);
// DELETE /api/media-paths/{id}: {"status":"removed"}.
void RemoveMediaPath(Handler& h, http::Request& req, http::ResponseWriter& w);

// GET /api/browse-dirs?path=<folder>: current, parent, dirs and roots (and
// error when the folder cannot be read); 403 "access denied" for the system
// folders.
void BrowseDirs(Handler& h, http::Request& req, http::ResponseWriter& w);

// True when the folder lies in a system folder the picker never shows.
bool isDeniedFolder(const std::string& cleanedFolder);

}  // namespace mavlet::api
