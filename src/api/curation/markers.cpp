#include "api/curation/markers.h"

#include <sys/stat.h>

#include "api/core/reply.h"
#include "mediatool/ffmpeg_run.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "vlc/vlc.h"

namespace mavlet::api {
namespace {

constexpr std::chrono::seconds kScreenshotTimeout{120};

ordered_json markerJSON(const db::Row& r) {
    ordered_json m;
    m["id"] = r.int64(0);
    m["media_id"] = r.int64(1);
    m["timestamp_start"] = r.real(2);
    m["timestamp_end"] = r.isNull(3) ? ordered_json(nullptr) : ordered_json(r.real(3));
    m["label"] = textOrNull(r, 4);
    m["color"] = textOrNull(r, 5);
    m["preview_clip_path"] = textOrNull(r, 6);
    m["screenshot_path"] = textOrNull(r, 7);
    m["created_at"] = r.text(8);
    return m;
}

// A frame at the marker's start, 320 pixels wide, in the thumbnail folder;
// the bare file name, or nullopt when ffmpeg could not make it. ffmpeg reads
// the media file held open.
std::optional<std::string> makeScreenshot(Handler& h, int64_t mediaId, const platform::HeldFile& media, double start) {
    const std::string folder = h.cfg->DataDir + "/thumbs";
    if (!platform::MakeDirs(folder, 0755)) return std::nullopt;
    const std::string name = MarkerScreenshotName(mediaId, start);
    const std::string target = folder + "/" + name;
    const std::string tmp = platform::TempNameBeside(target, ".jpg");
    mediatool::CommandOutput run =
        mediatool::RunFFmpegCapture({"-ss", strprintf("%.2f", start), "-i", platform::ChildDescriptorPath(0),
                                     "-vframes", "1", "-vf", "scale=320:-2", "-q:v", "4", "-y", tmp},
                                    kScreenshotTimeout, {media.fd()});
    struct stat st;
    const bool made = run.status.ok() && ::stat(tmp.c_str(), &st) == 0 && st.st_size > 0;
    if (!made || !platform::RenameReplace(tmp, target)) {
        (void)platform::RemoveFile(tmp);  // clean-up; the marker goes without a screenshot
        return std::nullopt;
    }
    return name;
}

std::optional<int64_t> mediaOfMarker(Handler& h, int64_t markerId) {
    auto media = h.db->QueryInt("SELECT media_id FROM markers WHERE id = ?", markerId);
    if (!media) return std::nullopt;
    return *media;
}

struct NewMarker {
    double start = 0;
    std::optional<double> end;
    std::optional<std::string> label;
    std::optional<std::string> color;
};

// Counts and inserts in one write transaction, so concurrent creates never
// pass the limit. The new id, 0 when the video already has its eight.
Result<int64_t> insertMarker(Handler& h, int64_t mediaId, const NewMarker& m,
                             const std::optional<std::string>& screenshot) {
    int64_t id = 0;
    Status st = h.writer.WriteTx([&](db::Connection& c) -> Status {
        auto count = c.QueryInt("SELECT COUNT(*) FROM markers WHERE media_id = ?", mediaId);
        if (!count) return count.error();
        const int64_t n = count->value_or(0);
        if (n >= kMaxMarkersPerVideo) return OkStatus();
        const std::string label =
            m.label && !m.label->empty() ? *m.label : strprintf("#%lld", static_cast<long long>(n + 1));
        auto ins = c.Exec(
            "INSERT INTO markers (media_id, timestamp_start, timestamp_end, label, color, screenshot_path) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            mediaId, m.start, m.end, label, m.color, screenshot);
        if (!ins) return ins.error();
        id = ins->lastInsertId;
        return OkStatus();
    });
    if (!st) return st.error();
    return id;
}

}  // namespace

std::string MarkerScreenshotName(int64_t mediaId, double start) {
    // printf rounds the exact binary value with halves to even (2.5 -> 2, 3.5 -> 4).
    return strprintf("marker_%lld_%.0f.jpg", static_cast<long long>(mediaId), start);
}

void ListMarkers(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    ordered_json out = ordered_json::array();
    Status st = h.db->Query(
        "SELECT id, media_id, timestamp_start, timestamp_end, label, color, preview_clip_path, screenshot_path, "
        "created_at FROM markers WHERE media_id = ? ORDER BY timestamp_start, id",
        [&](const db::Row& r) {
            if (r.isNull(0) || r.isNull(1) || r.isNull(2)) return;  // unreadable row
            out.push_back(markerJSON(r));
        },
        *id);
    if (!st) return internalError(w, "ListMarkers", st.error());
    writeJSON(w, out);
}

void CreateMarker(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto mediaId = pathID(req, w);
    if (!mediaId) return;
    NewMarker m;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("timestamp_start", m.start).get("timestamp_end", m.end).get("label", m.label).get("color", m.color);
        })) {
        return;
    }
    // A marker needs its media row: an id without one is not found, as on
    // the other item routes, rather than a failed insert.
    auto stored = h.db->QueryText("SELECT path FROM media WHERE id = ?", *mediaId);
    if (!stored) return internalError(w, "CreateMarker", stored.error());
    if (!stored->has_value()) return w.error(404, "not found");
    auto count = h.db->QueryInt("SELECT COUNT(*) FROM markers WHERE media_id = ?", *mediaId);
    if (!count) return internalError(w, "CreateMarker", count.error());
    if (count->value_or(0) >= kMaxMarkersPerVideo) return w.error(400, "maximum 8 markers per video");

    std::optional<std::string> screenshot;
    if (!(*stored)->empty()) {
        // A file outside the media roots gets no screenshot; the marker is kept.
        if (auto file = h.openMediaFile(**stored)) screenshot = makeScreenshot(h, *mediaId, *file, m.start);
    }
    auto id = insertMarker(h, *mediaId, m, screenshot);
    if (!id) return internalError(w, "CreateMarker", id.error());
    if (*id == 0) return w.error(400, "maximum 8 markers per video");
    h.chapters->Request(*mediaId);
    writeJSON(w, {{"id", *id}, {"status", "created"}});
}

void UpdateMarker(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto markerId = pathID(req, w, "markerID");
    if (!markerId) return;
    std::optional<std::string> label, color;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("label", label).get("color", color); })) return;
    // One statement, so a label and a colour sent together change together.
    auto updated = h.db->Exec(
        "UPDATE markers SET label = CASE WHEN ? THEN ? ELSE label END, "
        "color = CASE WHEN ? THEN ? ELSE color END WHERE id = ?",
        label.has_value(), label, color.has_value(), color, *markerId);
    if (!updated) return internalError(w, "UpdateMarker", updated.error());
    if (auto media = mediaOfMarker(h, *markerId)) h.chapters->Request(*media);
    replyStatus(w, "updated");
}

void DeleteMarker(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto markerId = pathID(req, w, "markerID");
    if (!markerId) return;
    const auto media = mediaOfMarker(h, *markerId);
    Status st = h.writer.WriteTx([&](db::Connection& c) -> Status {
        auto tags = c.Exec("DELETE FROM marker_tags WHERE marker_id = ?", *markerId);
        if (!tags) return tags.error();
        auto row = c.Exec("DELETE FROM markers WHERE id = ?", *markerId);
        if (!row) return row.error();
        return OkStatus();
    });
    if (!st) return internalError(w, "DeleteMarker", st.error());
    if (media) h.chapters->Request(*media);
    replyStatus(w, "deleted");
}

void PlayMarker(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto markerId = pathID(req, w, "markerID");
    if (!markerId) return;
    std::optional<std::pair<std::string, double>> row;
    Status st = h.db->Query(
        "SELECT m.path, mk.timestamp_start FROM markers mk JOIN media m ON m.id = mk.media_id WHERE mk.id = ?",
        [&](const db::Row& r) {
            row.emplace(r.text(0), r.real(1));
            return false;
        },
        *markerId);
    if (!st) return internalError(w, "PlayMarker", st.error());
    if (!row) return w.error(404, "not found");
    const auto file = h.mediaFile(row->first, pathutil::Missing::Allow);
    if (!file) return w.error(404, "not found");
    Status started = vlc::PlayAt(h.cfg->PlayerPath.get(), *file, h.cfg->PlayerArgs.get(), row->second);
    if (!started) return internalError(w, "PlayMarker", started.error());
    replyStatus(w, "playing");
}

void ListMarkerTags(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto markerId = pathID(req, w, "markerID");
    if (!markerId) return;
    ordered_json out = ordered_json::array();
    // A read only: a failed query answers the empty list (below).
    (void)h.db->Query(
        "SELECT t.id, t.name, COALESCE(t.color, '') FROM tags t JOIN marker_tags mt ON mt.tag_id = t.id "
        "WHERE mt.marker_id = ? ORDER BY t.id",
        [&](const db::Row& r) {
            if (r.isNull(0)) return;
            ordered_json tag;
            tag["id"] = r.int64(0);
            tag["name"] = r.text(1);
            tag["color"] = r.text(2);
            out.push_back(std::move(tag));
        },
        *markerId);
    writeJSON(w, out);  // a failed query answers the empty list
}

// A marker or tag that does not exist answers 404 rather than "added": the
// caller learns that nothing was attached.
void AddMarkerTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto markerId = pathID(req, w, "markerID");
    if (!markerId) return;
    int64_t tagId = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("tag_id", tagId); })) return;
    bool found = false;
    Status st = h.writer.WriteTx([&](db::Connection& c) -> Status {
        auto both = c.QueryInt("SELECT EXISTS(SELECT 1 FROM markers WHERE id = ?) AND EXISTS(SELECT 1 FROM tags WHERE id = ?)",
                               *markerId, tagId);
        if (!both) return both.error();
        found = both->value_or(0) != 0;
        if (!found) return OkStatus();
        auto ins = c.Exec("INSERT OR IGNORE INTO marker_tags (marker_id, tag_id) VALUES (?, ?)", *markerId, tagId);
        return ins ? OkStatus() : Status(ins.error());
    });
    if (!st) return internalError(w, "AddMarkerTag", st.error());
    if (!found) return w.error(404, "not found");
    replyStatus(w, "added");
}

void RemoveMarkerTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto markerId = pathID(req, w, "markerID");
    if (!markerId) return;
    auto tagId = parseID(req.pathParam("tagID"));
    if (!tagId) return w.error(400, "invalid tag id");
    auto removed = h.db->Exec("DELETE FROM marker_tags WHERE marker_id = ? AND tag_id = ?", *markerId, *tagId);
    if (!removed) return internalError(w, "RemoveMarkerTag", removed.error());
    replyStatus(w, "removed");
}

}  // namespace mavlet::api
