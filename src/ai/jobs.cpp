// The job dispatcher, the frame and vector jobs (best thumbnail, CLIP
// analysis, scene changes, semantic duplicates, tag recommendations) and the
// batch CLIP analysis.
#include <unicode/utf8.h>

#include "ai/jobs.h"
#include "ai/models.h"
#include "applog/applog.h"
#include "db/writer.h"
#include "platform/files.h"
#include "platform/text.h"
#include "taskprogress/registry.h"

namespace mavlet::ai {
namespace {

// The optional fields stand for columns that may be NULL. A NULL duration is not the same as 0:
// runThumbnailSelect fails on the first and skips the second. thumbPath is a bare file name that
// needs ThumbDir() in front of it.
struct MediaRow {
    std::string path;
    std::optional<double> duration;
    std::string mediaType;
    std::optional<std::string> thumbPath;
};

// The row's columns; a missing row is the no-row error.
Result<MediaRow> readMediaRow(db::Database& database, int64_t mediaId) {
    std::optional<MediaRow> row;
    Status st = database.Query(
        "SELECT path, duration_seconds, media_type, thumb_path FROM media WHERE id = ?",
        [&](const db::Row& r) {
            // Columns are read by position, so the SELECT list and these indexes must change
            // together.
            row = MediaRow{r.text(0), r.optReal(1), r.text(2), r.optText(3)};
            return false;
        },
        mediaId);
    if (!st) return st.error();
    if (!row) return noRowError();
    return std::move(*row);
}

Error nullDuration(int64_t mediaId) {
    return Error(strprintf("media %lld: duration_seconds is NULL", static_cast<long long>(mediaId)));
}

}  // namespace

// Cuts text after at most n code points without splitting a UTF-8 sequence. For "äbc" and n = 2, i
// goes from 0 to 2 to 3, and the result is the three bytes of "äb". U8_NEXT moves past malformed
// bytes too, so the loop also ends on bad input.
std::string firstCodePoints(std::string_view text, size_t n) {
    int32_t i = 0;
    const auto len = static_cast<int32_t>(text.size());
    for (size_t count = 0; count < n && i < len; ++count) {
        UChar32 c;
        U8_NEXT(text.data(), i, len, c);
        (void)c;  // only the advance of i counts
    }
    return std::string(text.substr(0, static_cast<size_t>(i)));
}

// A type that matches no branch is an error, so a new kind of job needs its line here.
Status AIWorker::executeJob(const JobContext& ctx, const std::string& type, int64_t mediaId, int64_t /*priority*/) {
    if (type == kJobThumbnailSelect) return runThumbnailSelect(ctx, mediaId);
    if (type == kJobCLIPAnalysis) return runCLIPAnalysis(ctx, mediaId);
    if (type == kJobSceneDetect) return runSceneDetect(ctx, mediaId);
    if (type == kJobSemanticDedup) return runSemanticDedup(ctx, mediaId);
    if (type == kJobTagRecommend) return runTagRecommend(ctx, mediaId);
    if (type == kJobTranscribe) return runTranscribe(ctx, mediaId);
    if (type == kJobCaption) return runCaptionGenerate(ctx, mediaId);
    if (type == kJobAutoTag) return runAutoTag(mediaId);
    return Error(strprintf("unknown job type: %s", type.c_str()));
}

// Picks a frame of the video, moves it into the thumbnail folder and points the row at it. A
// non-video, or a duration of 0 or less, ends as success with nothing changed.
Status AIWorker::runThumbnailSelect(const JobContext& ctx, int64_t mediaId) {
    auto row = readMediaRow(*db_, mediaId);
    if (!row) return row.error();
    if (!row->duration) return nullDuration(mediaId);
    if (row->mediaType != "video" || *row->duration <= 0) return OkStatus();

    auto file = mediaFile(row->path);
    if (!file) return file.error();
    auto frame = SelectBestThumbnailFrame(*file, options_.ffmpeg, tmpDir(), *row->duration, ctx.shutdown);
    // A failed selection leaves the present thumbnail in place and still counts as success.
    if (!frame) {
        LOGF("BRISQUE thumbnail selection failed for media %lld: %s (using default)", static_cast<long long>(mediaId),
             frame.error().message.c_str());
        return OkStatus();
    }
    const std::string name = strprintf("%lld.jpg", static_cast<long long>(mediaId));
    // A folder that cannot be made fails the move below, which is reported.
    (void)platform::MakeDirs(cfg_->ThumbDir(), 0755);
    // The file is moved before the row is changed, so a failed move leaves the row as it was.
    // Media 42 gets 42.jpg, and only that name is stored; runCLIPAnalysis puts the folder in front
    // again when it reads it.
    if (Status st = MoveBestFrame(frame->Path, cfg_->ThumbDir() + "/" + name); !st) return st;
    // The hash described the old picture.
    auto updated = db_->Writer().Exec("UPDATE media SET thumb_path = ?, phash = NULL WHERE id = ?", name, mediaId);
    if (!updated) {
        LOGF("BRISQUE: failed to update thumb_path for media %lld: %s", static_cast<long long>(mediaId),
             updated.error().message.c_str());
    }
    LOGF("BRISQUE: selected best thumbnail for media %lld", static_cast<long long>(mediaId));
    return OkStatus();
}

// Computes and stores the CLIP vector, then has CLIP suggest tags. Errors up to the computed
// vector fail the job; later ones are logged or passed over, so OK does not prove that a vector
// was stored.
Status AIWorker::runCLIPAnalysis(const JobContext& /*ctx*/, int64_t mediaId) {
    // A ready client or a model listed as available is enough to go on. The peer-missing error is
    // told apart by RunBatchCLIPAnalysis, which ends its whole run on it, while another error
    // costs only the one item.
    if (!c_.clip->IsReady() && !(models_ && models_->IsAvailable("clip"))) return peerMissing(kCLIPMissing);
    auto row = readMediaRow(*db_, mediaId);
    if (!row) return row.error();
    // A video whose duration is NULL or not positive takes the single-picture path, as a photo
    // does.
    const bool video = row->mediaType == "video" && row->duration && *row->duration > 0;
    const std::optional<std::string> thumb =
        row->thumbPath ? std::optional<std::string>(cfg_->ThumbDir() + "/" + *row->thumbPath) : std::nullopt;
    // A photo with a thumbnail is seen through the thumbnail; the media file
    // itself is resolved only when it is read.
    std::string picture = thumb.value_or("");
    if (video || !thumb) {
        auto file = mediaFile(row->path);
        if (!file) return file.error();
        picture = *file;
    }

    Result<Embedding> embedding =
        video ? c_.clip->ComputeVideoEmbedding(picture, options_.ffmpeg, tmpDir(), *row->duration)
              : c_.clip->EmbedImage(picture);
    if (!embedding) return embedding.error();
    // The job goes on to its tag suggestions; the vector is computed again next time.
    if (Status stored = StoreEmbedding(*db_, options_.sealer.get(), mediaId, *embedding); !stored) {
        LOGF("CLIP embedding for media %lld not stored: %s", static_cast<long long>(mediaId),
             stored.error().message.c_str());
    }

    auto tags = LoadExistingTags(*db_);
    // With no tags to choose from, or none that could be read, the job still succeeds: its vector
    // has been computed by now.
    if (!tags || tags->empty()) return OkStatus();
    // The thumbnail is preferred for videos too, so their suggestions rest on that one picture and
    // not on the vector computed above.
    auto suggestions = c_.clip->SuggestTags(thumb.value_or(picture), *tags, 0.25f, 5);
    if (!suggestions) {
        LOGF("CLIP tag suggestion error: %s", suggestions.error().message.c_str());
        return OkStatus();
    }
    for (const auto& s : *suggestions) assignTagOrPennant(mediaId, s.TagID, s.Source, s.Confidence);
    if (!suggestions->empty()) {
        LOGF("CLIP: %d tag suggestions for media %lld", static_cast<int>(suggestions->size()),
             static_cast<long long>(mediaId));
    }
    return OkStatus();
}

// The query admits only videos, so a photo's id ends in the no-row error just as an unknown id
// does. Each change found becomes a pending marker suggestion.
Status AIWorker::runSceneDetect(const JobContext& /*ctx*/, int64_t mediaId) {
    std::optional<std::pair<std::string, std::optional<double>>> row;
    Status read = db_->Query(
        "SELECT path, duration_seconds FROM media WHERE id = ? AND media_type = 'video'",
        [&](const db::Row& r) {
            row.emplace(r.text(0), r.optReal(1));
            return false;
        },
        mediaId);
    if (!read) return read;
    if (!row) return noRowError();
    if (!row->second) return nullDuration(mediaId);

    auto file = mediaFile(row->first);
    if (!file) return file.error();
    auto changes = c_.scene->DetectScenes(*file, options_.ffmpeg, tmpDir(), *row->second);
    if (!changes) return changes.error();
    // A failed insert is logged and the others go on, so the count logged at the end is of changes
    // found, not of rows written.
    for (const auto& change : *changes) {
        auto inserted = db_->Writer().Exec(
            "INSERT INTO marker_suggestions (media_id, timestamp, confidence, source, status) "
            "VALUES (?, ?, ?, 'clip_scene', 'pending')",
            mediaId, change.TimestampSeconds, static_cast<double>(change.Confidence));
        if (!inserted) {
            LOGF("SceneDetect: failed to insert marker suggestion for media %lld: %s", static_cast<long long>(mediaId),
                 inserted.error().message.c_str());
        }
    }
    LOGF("Scene detection: %d changes found for media %lld", static_cast<int>(changes->size()),
         static_cast<long long>(mediaId));
    return OkStatus();
}

// Works from the vector that runCLIPAnalysis stores, so that job has to come first. A vector that
// cannot be loaded ends the job as a success; a failed search for duplicates fails it.
Status AIWorker::runSemanticDedup(const JobContext& /*ctx*/, int64_t mediaId) {
    auto embedding = LoadEmbedding(*db_, options_.sealer.get(), mediaId);
    if (!embedding) {
        LOGF("Semantic dedup skipped for media %lld: no CLIP embedding yet", static_cast<long long>(mediaId));
        return OkStatus();
    }
    const auto threshold = static_cast<float>(cfg_->AI.SemanticDup());
    auto candidates = FindSemanticDuplicates(*db_, options_.sealer.get(), mediaId, *embedding, threshold);
    if (!candidates) return candidates.error();
    const int inserted = InsertSemanticDuplicates(*db_, mediaId, *candidates);
    if (inserted > 0) {
        LOGF("Semantic dedup: %d duplicates found for media %lld", inserted, static_cast<long long>(mediaId));
    }
    return OkStatus();
}

// Never fails the job: every path returns OK. The media's present tag names are embedded first;
// when there are none or they cannot be read, that step is skipped and recommendations are still
// asked for.
Status AIWorker::runTagRecommend(const JobContext& /*ctx*/, int64_t mediaId) {
    auto names = getMediaTagNames(*db_, mediaId);
    if (names && !names->empty()) {
        const Embedding embedding = c_.miniLM->EmbedTags(*names);
        // The recommendations below do not need the stored vector.
        if (Status stored = StoreMiniLMEmbedding(*db_, options_.sealer.get(), mediaId, embedding); !stored) {
            LOGF("MiniLM embedding for media %lld not stored: %s", static_cast<long long>(mediaId),
                 stored.error().message.c_str());
        }
    }
    auto suggestions = c_.miniLM->RecommendTags(*db_, mediaId, 3);
    if (!suggestions || suggestions->empty()) return OkStatus();
    for (const auto& s : *suggestions) assignTagOrPennant(mediaId, s.TagID, s.Source, s.Confidence);
    LOGF("MiniLM: %d tag recommendations for media %lld", static_cast<int>(suggestions->size()),
         static_cast<long long>(mediaId));
    return OkStatus();
}

// Runs runCLIPAnalysis on undeleted media without a stored vector, one at a time in id order. The
// list is fixed at the start, so media added meanwhile wait for another run; an item whose vector
// was not stored is listed again then.
void AIWorker::RunBatchCLIPAnalysis() {
    std::vector<int64_t> ids;
    // The subquery must yield no NULL: in SQL, NOT IN against a list that holds a NULL matches no
    // row.
    Status st = db_->Query(
        "SELECT m.id FROM media m\n"
        "WHERE m.deleted_at IS NULL\n"
        "AND m.id NOT IN (SELECT media_id FROM clip_embeddings)\n"
        "ORDER BY m.id",
        [&](const db::Row& r) {
            if (!r.isNull(0)) ids.push_back(r.int64(0));
        });
    if (!st) {
        LOGF("Batch CLIP query error: %s", st.error().message.c_str());
        return;
    }
    // Leaves before the registry and status_ are touched, so an empty batch never shows up as a
    // task.
    if (ids.empty()) return;

    const auto count = static_cast<int64_t>(ids.size());
    auto& reg = registry();
    reg.Start("batch_clip", "ai_tagging", strprintf("CLIP-Analyse (%lld Medien)", static_cast<long long>(count)),
              count);
    uint64_t generation = 0;
    {
        // The generation is read under the same lock that publishes the running status, so a Pause
        // or Stop from here on shows as a changed number.
        std::lock_guard lock(mu_);
        status_ = AIJobStatus{true, kJobCLIPAnalysis, 0, 0, count, "running", "", 0};
        generation = batchGeneration_;
    }
    // runCLIPAnalysis does not look at its context, so a shutdown reaches the batch through the
    // generation check between items, not in the middle of one.
    const JobContext ctx{nullptr, shutdown_.get()};
    bool completed = true;
    std::optional<std::string> missing;  // the peer whose absence ended the batch
    for (int64_t i = 0; i < count; ++i) {
        {
            // Pause, Stop and the shutdown raise the batch generation; the end
            // of a queued job does not.
            std::lock_guard lock(mu_);
            // If the batch started at generation 7 and a Pause made it 8, the loop ends here
            // before item i; the item before it was finished first.
            if (generation != batchGeneration_) {
                completed = false;
                break;
            }
            status_.Current = i + 1;
        }
        reg.Update("batch_clip", i + 1);
        // One item's failure does not end the batch; a missing model does.
        if (Status analysed = runCLIPAnalysis(ctx, ids[static_cast<size_t>(i)]); !analysed) {
            if (isPeerMissing(analysed.error())) {
                missing = analysed.error().message;
                break;
            }
            LOGF("Batch CLIP analysis of media %lld: %s", static_cast<long long>(ids[static_cast<size_t>(i)]),
                 analysed.error().message.c_str());
        }
    }
    // Tested before completed, which stays true when a missing model breaks the loop; the other
    // order would report that batch as finished.
    if (missing) {
        LOGF("Batch CLIP analysis not run: %s", missing->c_str());
        reg.Error("batch_clip", *missing);
    } else if (completed) {
        reg.Finish("batch_clip");
    } else {
        reg.Stop("batch_clip");
    }
    // A batch ended by a missing model comes through here too, so its running status is cleared as
    // well. After an interruption status_ is left alone, and while jobs are still queued it is not
    // set to idle.
    if (completed) {
        std::lock_guard lock(mu_);
        if (queuedCount_.empty()) resetToIdleLocked();
    }
}

}  // namespace mavlet::ai
