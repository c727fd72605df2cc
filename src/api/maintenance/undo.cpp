/*
 * Steps the handler's undo journal back or forth by one action and answers with the name of that
 * action, or with an error status.
 */
#include "api/maintenance/undo.h"

#include <string_view>

#include "api/core/reply.h"
#include "api/maintenance/trash.h"
#include "library/trash.h"

namespace mavlet::api {
namespace {

void replyStep(http::ResponseWriter& w, std::string_view status, const std::string& action) {
    writeJSON(w, json{{"status", status}, {"action", action}});
}

}  // namespace

void Undo(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto undone = h.undo.Undo(h.writer);
    // The two known refusals get their own status; they must be tested before the plain failure
    // check, which answers any error as internal.
    if (!undone && undone.error().code == curation::kUndoItemGone) return w.error(404, "media not found");
    if (!undone && undone.error().code == library::kRestoreRefused) return w.error(409, undone.error().message);
    if (!undone) return internalError(w, "Undo", undone.error());
    if (!*undone) return w.error(404, "nothing to undo");
    replyStep(w, "undone", (*undone)->Action);
}

void Redo(Handler& h, http::Request&, http::ResponseWriter& w) {
    // Taken now, so media trashed by a redo has its 30 days counted from the redo.
    const TrashTimes times = trashTimesNow();
    auto redone = h.undo.Redo(h.writer, {times.trashedAt, times.purgeAt});
    if (!redone) return internalError(w, "Redo", redone.error());
    if (!*redone) return w.error(404, "nothing to redo");
    replyStep(w, "redone", (*redone)->Action);
}

}  // namespace mavlet::api
