/*
 * Answers the marker routes: list, create, change, delete, play and tag. The handlers share one
 * path: pathID and decodeJSON answer a bad request themselves, so the handler just returns, then
 * the curation functions read through h.db or write through h.writer. Creating a marker also runs
 * ffmpeg for a still picture before the row is inserted. Create, update and delete ask h.chapters
 * for the video afterwards, so that the chapters follow the stored markers; the tag handlers leave
 * the chapters alone.
 */
#include "api/curation/markers.h"

#include <sys/stat.h>

#include "api/core/reply.h"
#include "curation/markers.h"
#include "curation/media_rows.h"
#include "mediatool/ffmpeg_run.h"
#include "mediatool/picture.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "vlc/vlc.h"

namespace mavlet::api {
namespace {

// The limit for the one ffmpeg run behind a new marker; CreateMarker waits for that run before it
// replies.
constexpr std::chrono::seconds kScreenshotTimeout{120};

// Each key is present in the reply; an optional value that is not set is written as null rather
// than left out.
ordered_json markerJSON(const curation::Marker& m) {
    auto orNull = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
    ordered_json j;
    j["id"] = m.ID;
    j["media_id"] = m.MediaID;
    j["timestamp_start"] = m.Start;
    j["timestamp_end"] = m.End ? ordered_json(*m.End) : ordered_json(nullptr);
    j["label"] = orNull(m.Label);
    j["color"] = orNull(m.Color);
    j["preview_clip_path"] = orNull(m.PreviewClipPath);
    j["screenshot_path"] = orNull(m.ScreenshotPath);
    j["created_at"] = m.CreatedAt;
    return j;
}

// A frame at the marker's start, 320 pixels wide, in the thumbnail folder;
// the bare file name, or nullopt when ffmpeg could not make it. ffmpeg reads
// the media file held open.
std::optional<std::string> makeScreenshot(Handler& h, int64_t mediaId, const platform::HeldFile& media, double start) {
    const std::string folder = h.cfg->DataDir + "/thumbs";
    if (!platform::MakeDirs(folder, 0755)) return std::nullopt;
    const std::string name = MarkerScreenshotName(mediaId, start);
    const std::string target = folder + "/" + name;
    // ffmpeg writes to a temporary name in the same folder, and only a finished picture is renamed
    // to the target, so a half-written one never stands under the final name. The .jpg ending
    // matters because ffmpeg chooses the output format by it.
    const std::string tmp = platform::TempNameBeside(target, ".jpg");
    const auto picture =
        mediatool::PictureSource::Prepare(mediatool::MediaInput::Held(media), mediatool::SourceKind::Video, "");
    if (!picture) return std::nullopt;
    // With -ss before -i ffmpeg seeks in the input instead of decoding up to the start; a start of
    // 12.5 is passed as "12.50". The height -2 keeps the proportions and rounds to an even number,
    // so 1920x1080 becomes 320x180. The descriptor is handed over because ffmpeg reads the held
    // file through it.
    mediatool::CommandOutput run =
        mediatool::RunFFmpegCapture({"-ss", strprintf("%.2f", start), "-i", picture->input(), "-vframes", "1", "-vf",
                                     picture->filter("scale=320:-2"), "-q:v", "4", "-y", tmp},
                                    kScreenshotTimeout, {media.fd()});
    struct stat st;
    // A good exit status is not enough: ffmpeg can end normally without writing a frame, for
    // instance when the start lies past the end of the video. The file must exist and hold data.
    const bool made = run.status.ok() && ::stat(tmp.c_str(), &st) == 0 && st.st_size > 0;
    if (!made || !platform::RenameReplace(tmp, target)) {
        (void)platform::RemoveFile(tmp);  // clean-up; the marker goes without a screenshot
        return std::nullopt;
    }
    return name;
}

}  // namespace

std::string MarkerScreenshotName(int64_t mediaId, double start) {
    // printf rounds the exact binary value with halves to even (2.5 -> 2, 3.5 -> 4).
    return strprintf("marker_%lld_%.0f.jpg", static_cast<long long>(mediaId), start);
}

void ListMarkers(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto id = pathID(req, w);
    if (!id) return;
    auto markers = curation::ListMarkers(*h.db, *id);
    if (!markers) return internalError(w, "ListMarkers", markers.error());
    writeJSON(w, listJSON(*markers, markerJSON));
}

void CreateMarker(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto mediaId = pathID(req, w);
    if (!mediaId) return;
    curation::NewMarker m;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("timestamp_start", m.Start).get("timestamp_end", m.End).get("label", m.Label).get("color", m.Color);
        })) {
        return;
    }
    // A marker needs its media row: an id without one is not found, as on
    // the other item routes, rather than a failed insert.
    auto stored = curation::MediaPath(*h.db, *mediaId);
    if (!stored) return internalError(w, "CreateMarker", stored.error());
    if (!stored->has_value()) return w.error(404, "not found");
    // This early count spares the ffmpeg run when the video is already full. It does not settle
    // the matter, as another request may insert a marker while the screenshot is made;
    // InsertMarker has the last word below.
    auto count = curation::CountMarkers(*h.db, *mediaId);
    if (!count) return internalError(w, "CreateMarker", count.error());
    if (*count >= kMaxMarkersPerVideo) return w.error(400, "maximum 8 markers per video");

    std::optional<std::string> screenshot;
    // stored has three layers: a failed query and a missing row have been answered above, and an
    // empty path means there is no file to take a picture from. The marker is then inserted
    // without a screenshot.
    if (!(*stored)->empty()) {
        // A file outside the media roots gets no screenshot; the marker is kept.
        if (auto file = h.openMediaFile(**stored)) screenshot = makeScreenshot(h, *mediaId, *file, m.Start);
    }
    auto id = curation::InsertMarker(h.writer, *mediaId, m, screenshot);
    if (!id) return internalError(w, "CreateMarker", id.error());
    // An id of 0 is how InsertMarker reports that the limit was reached after the count above.
    // Both messages spell out the 8 and have to change together with kMaxMarkersPerVideo.
    if (*id == 0) return w.error(400, "maximum 8 markers per video");
    h.chapters->Request(*mediaId);
    writeJSON(w, {{"id", *id}, {"status", "created"}});
}

void UpdateMarker(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto markerId = pathID(req, w, "markerID");
    if (!markerId) return;
    std::optional<std::string> label, color;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("label", label).get("color", color); })) return;
    Status updated = curation::UpdateMarker(h.writer, *markerId, label, color);
    if (!updated) return internalError(w, "UpdateMarker", updated.error());
    // The video is looked up from the marker, not taken from the path. If the lookup yields
    // nothing, the update stands and only the chapter request is left out.
    if (auto media = curation::MediaOfMarker(*h.db, *markerId)) h.chapters->Request(*media);
    replyStatus(w, "updated");
}

void DeleteMarker(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto markerId = pathID(req, w, "markerID");
    if (!markerId) return;
    // Looked up before the delete, because afterwards no marker row is left to tell which video it
    // belonged to.
    const auto media = curation::MediaOfMarker(*h.db, *markerId);
    Status st = curation::DeleteMarker(h.writer, *markerId);
    if (!st) return internalError(w, "DeleteMarker", st.error());
    if (media) h.chapters->Request(*media);
    replyStatus(w, "deleted");
}

void PlayMarker(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto markerId = pathID(req, w, "markerID");
    if (!markerId) return;
    auto row = curation::PlaybackOfMarker(*h.db, *markerId);
    if (!row) return internalError(w, "PlayMarker", row.error());
    if (!*row) return w.error(404, "not found");
    const auto file = h.mediaFile((*row)->MediaPath, pathutil::Missing::Allow);
    if (!file) return w.error(404, "not found");
    const vlc::Opener opener = vlc::PlayerAt(h.cfg->PlayerPath.get(), *file, h.cfg->PlayerArgs.get(), (*row)->Start);
    if (Status started = vlc::Open(opener); !started) {
        // A player program that is not there gets its own 503 with a text for the user; other
        // failures to start count as internal errors. The opener is kept in a variable because
        // this test needs it again.
        if (auto missing = vlc::MissingProgram(opener, started.error())) return w.error(503, *missing);
        return internalError(w, "PlayMarker", started.error());
    }
    replyStatus(w, "playing");
}

void ListMarkerTags(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto markerId = pathID(req, w, "markerID");
    if (!markerId) return;
    // Created as an array so that a marker without tags answers [] and not null.
    ordered_json out = ordered_json::array();
    // A read only: a failed query answers the empty list.
    if (auto tags = curation::ListMarkerTags(*h.db, *markerId)) {
        for (const auto& t : *tags) out.push_back(ordered_json{{"id", t.ID}, {"name", t.Name}, {"color", t.Color}});
    }
    writeJSON(w, out);
}

// A marker or tag that does not exist answers 404 rather than "added": the
// caller learns that nothing was attached.
void AddMarkerTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto markerId = pathID(req, w, "markerID");
    if (!markerId) return;
    int64_t tagId = 0;
    if (!decodeJSON(req, w, [&](JSONFields& f) { f.get("tag_id", tagId); })) return;
    auto found = curation::AddMarkerTag(h.writer, *markerId, tagId);
    if (!found) return internalError(w, "AddMarkerTag", found.error());
    if (!*found) return w.error(404, "not found");
    replyStatus(w, "added");
}

void RemoveMarkerTag(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto markerId = pathID(req, w, "markerID");
    if (!markerId) return;
    // pathID has already been used for the marker; parseID does not write a reply, so the 400 for
    // a bad tag id is sent here.
    auto tagId = parseID(req.pathParam("tagID"));
    if (!tagId) return w.error(400, "invalid tag id");
    Status removed = curation::RemoveMarkerTag(h.writer, *markerId, *tagId);
    if (!removed) return internalError(w, "RemoveMarkerTag", removed.error());
    replyStatus(w, "removed");
}

}  // namespace mavlet::api
