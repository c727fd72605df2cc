#include "api/curation/duplicates.h"

#include <cmath>

#include "api/core/reply.h"
#include "duplicates/duplicates.h"
#include "pathutil/pathutil.h"

namespace mavlet::api {
namespace {

// A fraction as a percentage with two decimals, halves away from zero.
double percentage(double similarity) { return std::round(similarity * 10000) / 100; }

ordered_json pairJSON(const db::Row& r) {
    ordered_json p;
    p["id"] = r.int64(0);
    p["media_id_a"] = r.int64(1);
    p["media_id_b"] = r.int64(2);
    p["detection_level"] = r.int64(3);
    p["similarity"] = percentage(r.real(4));
    p["status"] = r.text(5);
    p["filename_a"] = r.text(6);
    p["thumb_a"] = r.text(7);
    p["size_a"] = r.int64(8);
    p["filename_b"] = r.text(9);
    p["thumb_b"] = r.text(10);
    p["size_b"] = r.int64(11);
    return p;
}

}  // namespace

void ScanDuplicates(Handler& h, http::Request&, http::ResponseWriter& w) {
    duplicates::StartManualScan(duplicates::ManualScanDeps{
        .database = h.db,
        .thumbnailer = h.thumb,
        // A file outside the media roots is not read: it gets no hash.
        .resolvePath = [cfg = h.cfg](const std::string& stored) {
            auto file = pathutil::ResolveMediaFile(stored, cfg->MediaPaths.get());
            return file ? *file : std::string();
        },
    });
    replyStatus(w, "scan_started");
}

void ListDuplicates(Handler& h, http::Request& req, http::ResponseWriter& w) {
    std::string status = req.query("status");
    if (status.empty()) status = "open";
    ordered_json pairs = ordered_json::array();
    Status st = h.db->Query(
        "SELECT d.id, d.media_id_a, d.media_id_b, d.detection_level, d.similarity, d.status, "
        "a.original_name, a.thumb_path, a.file_size, b.original_name, b.thumb_path, b.file_size "
        "FROM duplicates d LEFT JOIN media a ON a.id = d.media_id_a LEFT JOIN media b ON b.id = d.media_id_b "
        "WHERE d.status = ? ORDER BY d.similarity DESC",
        [&](const db::Row& r) { pairs.push_back(pairJSON(r)); }, status);
    if (!st) return internalError(w, "ListDuplicates", st.error());
    writeJSON(w, pairs);
}

void ResolveDuplicate(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    std::string status;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("status", status); })) return;
    if (status != "kept_a" && status != "kept_b" && status != "skipped") return w.error(400, "invalid status");
    // The decision is only recorded; an unknown id changes nothing.
    auto updated = h.db->Exec("UPDATE duplicates SET status = ? WHERE id = ?", status, *id);
    if (!updated) return internalError(w, "ResolveDuplicate", updated.error());
    replyStatus(w, "resolved");
}

}  // namespace mavlet::api
