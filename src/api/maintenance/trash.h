// The trash: moving media to it, restoring, deleting for good (file
// overwritten and removed), emptying it, and dropping a library entry while
// its file stays (the scanner then never imports that path again).
#pragma once

#include <string>
#include <vector>

#include "api/core/handler.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// The trash time (now) and the purge time 30 days later, in the stored UTC
// form year-month-day "T" hours:minutes:seconds "Z".
struct TrashTimes {
    std::string trashedAt;
    std::string purgeAt;
};
TrashTimes trashTimesNow();

// The 409 text of a restore refused for missing files: the first one named.
std::string missingFilesText(const std::vector<std::string>& missing);

// POST /api/media/{id}/trash: soft delete, purge due 30 days later.
void TrashMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/media/{id}/restore: back to the library; any id answers "restored".
void RestoreMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// DELETE /api/media/{id}/permanent[?keep_file=1]: the item, its links and (unless kept) its file.
void PermanentDeleteMedia(Handler& h, http::Request& req, http::ResponseWriter& w);
// DELETE /api/media/{id}/entry: the item goes, the file stays and is ignored by later scans.
void RemoveEntry(Handler& h, http::Request& req, http::ResponseWriter& w);
// GET /api/trash: trashed items, newest trashing first.
void ListTrash(Handler& h, http::Request& req, http::ResponseWriter& w);
// POST /api/trash/empty[?keep_file=1]: every trashed item for good.
void EmptyTrash(Handler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
