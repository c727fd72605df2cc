/*
 * Answers face boxes and a quality score for one photo, and scores unscored photos in bulk. The
 * two single-photo handlers share one path: find the live row, resolve its stored path to a file,
 * ask the inference server, reply. Face boxes go straight to the client, whereas a score is
 * written to the database before it is reported. The batch repeats the assess-and-store step per
 * photo inside the request thread and counts the outcomes instead of answering for each photo.
 */
#include "api/ai/face_quality.h"

#include "api/ai/inference_shared.h"
#include "api/core/reply.h"
#include "facedetect/client.h"
#include "imagequality/client.h"
#include "imagequality/records.h"

namespace mavlet::api {

namespace {

constexpr int kBatchLimit = 200;

// The live photo of the request's {id}; answers and returns nullopt otherwise.
std::optional<LiveMedia> photoOf(Handler& h, http::Request& req, http::ResponseWriter& w, const char* tag) {
    auto id = pathID(req, w);
    if (!id) return std::nullopt;
    auto media = readLiveMedia(*h.db, *id);
    if (!media) {
        internalError(w, std::string(tag) + "/query", media.error());
        return std::nullopt;
    }
    // The result has two layers: a failed look-up was handled above, while an empty optional means
    // there is no live row, so a trashed item also gets 404.
    if (!*media) {
        w.error(404, "media not found");
        return std::nullopt;
    }
    if ((*media)->type != "photo") {
        w.error(400, "only photos supported");
        return std::nullopt;
    }
    return **media;
}

}  // namespace

void DetectMediaFaces(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto photo = photoOf(h, req, w, "DetectMediaFaces");
    if (!photo) return;
    const auto file = h.mediaFile(photo->path, pathutil::Missing::Allow);
    if (!file) return w.error(404, "media not found");
    const auto detector = cancellable(facedetect::NewClient(h.inferenceURL, h.inferenceSecret));
    auto found = detector.Detect(*file);
    if (!found) {
        // A missing detector is told apart from other failures, so the client gets a 503 with an
        // install hint instead of an internal error.
        if (facedetect::IsNotAvailable(found.error())) {
            return w.error(503, "face detection not available \xE2\x80\x94 install opencv-python or mediapipe");
        }
        return internalError(w, "DetectMediaFaces/ai", found.error());
    }
    writeJSON(w, facedetect::ToJSON(*found));
}

void AssessMediaQuality(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto photo = photoOf(h, req, w, "AssessMediaQuality");
    if (!photo) return;
    const auto file = h.mediaFile(photo->path, pathutil::Missing::Allow);
    if (!file) return w.error(404, "media not found");
    const auto client = cancellable(imagequality::NewClient(h.inferenceURL, h.inferenceSecret));
    auto score = client.Assess(*file);
    if (!score) {
        if (imagequality::IsNotAvailable(score.error())) {
            return w.error(503, "quality assessment not available \xE2\x80\x94 install opencv-python");
        }
        return internalError(w, "AssessMediaQuality/ai", score.error());
    }
    // The score is reported only once it is stored.
    Status stored = h.writer.WriteTx(
        [&](db::Connection& c) { return imagequality::StoreQualityScore(c, photo->id, score->overall); });
    if (!stored) return internalError(w, "AssessMediaQuality/store", stored.error());
    writeJSON(w, imagequality::ToJSON(*score));
}

void BatchAssessQuality(Handler& h, http::Request&, http::ResponseWriter& w) {
    auto photos = imagequality::UnscoredPhotos(*h.db, kBatchLimit);
    if (!photos) return internalError(w, "BatchAssessQuality/query", photos.error());
    const auto client = cancellable(imagequality::NewClient(h.inferenceURL, h.inferenceSecret));
    int64_t assessed = 0, failed = 0;
    for (const auto& photo : *photos) {
        const auto file = h.mediaFile(photo.Path, pathutil::Missing::Allow);
        if (!file) {
            ++failed;
            continue;
        }
        auto score = client.Assess(*file);
        // Ends the batch at once without asking for the remaining photos. Scores stored before
        // stay, since each has its own transaction: after 3 of them the reply holds the error and
        // "assessed" 3.
        if (!score && imagequality::IsNotAvailable(score.error())) {
            return writeJSON(w, ordered_json{{"error", "quality assessment not available"}, {"assessed", assessed}});
        }
        // Dereferences the score, so it may run only after a successful assessment; the && in the
        // next statement sees to that.
        auto store = [&](db::Connection& c) { return imagequality::StoreQualityScore(c, photo.ID, score->overall); };
        const bool stored = score && h.writer.WriteTx(store);
        // Exactly one counter rises per photo: of 5 photos, one without a file and one whose store
        // fails give assessed 3, failed 2.
        ++(stored ? assessed : failed);
    }
    writeJSON(w, {{"assessed", assessed}, {"failed", failed}, {"status", "completed"}});
}

}  // namespace mavlet::api
