/*
 * Lists one person's media for a score mode together with the counts per class, and answers only
 * when expert mode and the classification are both switched on. The mode goes to the query as
 * sent, or as "all" when missing, and is repeated in the reply.
 */
#include <string>

#include "api/ai/nsfw.h"
#include "api/core/reply.h"
#include "db/settings.h"
#include "nsfw/records.h"

namespace mavlet::api {

void GetPersonMediaByNSFW(Handler& h, http::Request& req, http::ResponseWriter& w) {
    if (!settingIsTrue(*h.db, "expertMode") || !settingIsTrue(*h.db, "nsfwClassificationEnabled")) {
        return w.error(403, "feature requires expert mode + nsfw classification enabled");
    }
    auto id = pathID(req, w);
    if (!id) return;
    std::string mode = req.query("nsfw");
    if (mode.empty()) mode = "all";

    auto found = nsfw::PersonMediaByScore(*h.db, *id, mode);
    if (!found) return internalError(w, "GetPersonMediaByNSFW", found.error());
    ordered_json items = ordered_json::array();
    for (const auto& m : found->Items) {
        ordered_json item;
        item["id"] = m.ID;
        item["name"] = m.Name;
        item["type"] = m.Type;
        item["thumb_path"] = m.ThumbPath;
        item["nsfw_score"] = m.Score;
        items.push_back(std::move(item));
    }
    const int64_t all = found->All, explicitCount = found->Explicit;

    ordered_json reply;
    // No items are sent as null, not as [].
    reply["items"] = items.empty() ? ordered_json() : items;
    reply["mode"] = mode;
    // The sfw count is the remainder, so everything not counted as explicit falls into it: 10
    // items with 3 explicit give 7.
    reply["counts"] = ordered_json{{"all", all}, {"nsfw", explicitCount}, {"sfw", all - explicitCount}};
    writeJSON(w, reply);
}

}  // namespace mavlet::api
