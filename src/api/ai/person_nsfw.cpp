#include <string>

#include "api/ai/nsfw.h"
#include "api/core/reply.h"
#include "db/settings.h"

namespace mavlet::api {

namespace {

// A score from this value up counts as explicit; unclassified items count as safe.
constexpr double kExplicitFrom = 0.6;

// The filter and order of a mode; fixed texts only, never the request's.
const char* modeClause(const std::string& mode) {
    if (mode == "sfw") return " AND (m.nsfw_score IS NULL OR m.nsfw_score < 0.6) ORDER BY m.created_at DESC";
    if (mode == "nsfw") return " AND m.nsfw_score >= 0.6 ORDER BY m.nsfw_score DESC, m.created_at DESC";
    return " ORDER BY m.created_at DESC";
}

constexpr const char* kPersonMedia =
    "SELECT m.id, COALESCE(NULLIF(m.display_title, ''), NULLIF(m.original_name, ''), ''), m.media_type, "
    "COALESCE(m.thumb_path, ''), COALESCE(m.nsfw_score, 0) FROM media m "
    "WHERE m.deleted_at IS NULL AND m.id IN (SELECT media_id FROM media_persons WHERE person_id = ?)";

}  // namespace

void GetPersonMediaByNSFW(Handler& h, http::Request& req, http::ResponseWriter& w) {
    if (!settingIsTrue(*h.db, "expertMode") || !settingIsTrue(*h.db, "nsfwClassificationEnabled")) {
        return w.error(403, "feature requires expert mode + nsfw classification enabled");
    }
    auto id = pathID(req, w);
    if (!id) return;
    std::string mode = req.query("nsfw");
    if (mode.empty()) mode = "all";

    ordered_json items = ordered_json::array();
    Status st = h.db->Query(
        std::string(kPersonMedia) + modeClause(mode),
        [&](const db::Row& r) {
            ordered_json item;
            item["id"] = r.int64(0);
            item["name"] = r.text(1);
            item["type"] = r.text(2);
            item["thumb_path"] = r.text(3);
            item["nsfw_score"] = r.real(4);
            items.push_back(std::move(item));
        },
        *id);
    if (!st) return internalError(w, "GetPersonMediaByNSFW", st.error());

    int64_t all = 0, explicitCount = 0;
    st = h.db->Query(
        "SELECT COUNT(*), COUNT(CASE WHEN m.nsfw_score >= ? THEN 1 END) FROM media m "
        "WHERE m.deleted_at IS NULL AND m.id IN (SELECT media_id FROM media_persons WHERE person_id = ?)",
        [&](const db::Row& r) {
            all = r.int64(0);
            explicitCount = r.int64(1);
        },
        kExplicitFrom, *id);
    if (!st) return internalError(w, "GetPersonMediaByNSFW", st.error());

    ordered_json reply;
    reply["items"] = items.empty() ? ordered_json() : items;
    reply["mode"] = mode;
    reply["counts"] = ordered_json{{"all", all}, {"nsfw", explicitCount}, {"sfw", all - explicitCount}};
    writeJSON(w, reply);
}

}  // namespace mavlet::api
