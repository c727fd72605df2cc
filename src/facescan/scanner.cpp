// The full scan, the single scan and their flags.
#include <cmath>
#include <exception>

#include "applog/applog.h"
#include "db/settings.h"
#include "db/writer.h"
#include "facescan/facescan.h"
#include "pathutil/pathutil.h"
#include "platform/text.h"
#include "privacy/privacy.h"

namespace mavlet::facescan {

namespace {

constexpr const char* kTaskID = "face_scan";

std::string lastElement(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A confidence the scan can compare: anything but a probability is none.
double probability(double value) { return std::isfinite(value) && value >= 0 && value <= 1 ? value : 0; }

}  // namespace

FaceScanner::FaceScanner(taskprogress::Registry& registry, db::DB database, std::shared_ptr<config::Config> cfg,
                         std::shared_ptr<VisionClient> ollama, std::shared_ptr<FaceDetector> detect,
                         ScannerOptions options)
    : db_(std::move(database)),
      cfg_(std::move(cfg)),
      ollama_(std::move(ollama)),
      detect_(std::move(detect)),
      options_(std::move(options)),
      registry_(registry) {}

FaceScanner::~FaceScanner() { Shutdown(); }

VisionClient& FaceScanner::vision() const { return Vision ? *Vision : *ollama_; }

taskprogress::Registry& FaceScanner::registry() const { return registry_; }

bool FaceScanner::consentGranted() const {
    return options_.consentGranted ? options_.consentGranted() : privacy::ConsentGranted(*db_, "face_recognition");
}

bool FaceScanner::prefilterOn() const { return db::settingIsTrue(*db_, "faceScanFastPreFilter"); }

std::string FaceScanner::Model() const {
    std::lock_guard lock(mu_);
    return model_;
}

void FaceScanner::SetPreferredModel(const std::string& model) {
    if (auto* client = dynamic_cast<OllamaVision*>(ollama_.get())) client->client().PreferredModel = model;
}

Progress FaceScanner::GetProgress() const {
    std::lock_guard lock(mu_);
    return progress_;
}

bool FaceScanner::IsRunning() const {
    std::lock_guard lock(mu_);
    return running_;
}

// Takes hold between items: the one being scanned is finished first. Called while idle, the pause
// stays set, which Start keeps and ScanAll clears.
void FaceScanner::Pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
    progress_.Status = "paused";
}

// Acts between items, like a pause; the notification spares a paused scan the rest of its polling
// wait.
void FaceScanner::Stop() {
    std::lock_guard lock(mu_);
    stopRequested_ = true;
    paused_ = false;
    progress_.Status = "idle";
    wake_.notify_all();
}

// Ends running work and waits for it. shutdown_ is set first and launch tests it under threadsMu_,
// so a thread is either in the list before the swap or is not started at all. A second call finds
// an empty list. It must not be called from a worker, which would then join itself.
void FaceScanner::Shutdown() {
    shutdown_ = true;
    {
        std::lock_guard lock(mu_);
        stopRequested_ = true;
        paused_ = false;
        wake_.notify_all();
    }
    std::vector<Worker> threads;
    {
        std::lock_guard lock(threadsMu_);
        threads.swap(threads_);
    }
    for (auto& w : threads) {
        if (w.thread.joinable()) w.thread.join();
    }
}

// Called with threadsMu_ held. The flag is the last thing a worker sets, so these joins return
// almost at once.
void FaceScanner::reapFinished() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (*it->finished) {
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

// Runs work on a thread of its own and returns without waiting for it; false means that shutdown
// has begun and nothing was started. The work must not let an exception out, since that would end
// the process through std::terminate.
bool FaceScanner::launch(std::function<void()> work) {
    std::lock_guard lock(threadsMu_);
    if (shutdown_) return false;
    reapFinished();
    // The flag lives on the heap, shared by the thread and its list entry, because entries move
    // when the vector grows or is trimmed.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([work = std::move(work), finished] {
                            work();
                            *finished = true;
                        }),
                        finished});
    return true;
}

// Testing and setting running_ under one lock is the claim on the scanner: of two starts at once,
// one gets it and the other sees AlreadyRunning.
FaceScanner::StartResult FaceScanner::Start() {
    {
        std::lock_guard lock(mu_);
        if (shutdown_) return StartResult::ShuttingDown;
        if (running_) {
            // A start resumes the scan that holds the scanner.
            paused_ = false;
            wake_.notify_all();
            if (progress_.Status == "paused") progress_.Status = "running";
            return StartResult::AlreadyRunning;
        }
        // A pause given while idle stays: the new scan waits before its first
        // item until it is resumed or stopped.
        running_ = true;
        // A stop given while idle would otherwise end this scan before its first item. One that
        // comes after this point still counts.
        stopRequested_ = false;
    }
    const bool launched = launch([this] {
        if (Status st = runClaimed(); !st) LOGF("Face scan error: %s", st.error().message.c_str());
    });
    if (launched) return StartResult::Started;
    // Shutdown began after the check above. runClaimed did not run, so the claim is given back by
    // hand.
    std::lock_guard lock(mu_);
    running_ = false;
    return StartResult::ShuttingDown;
}

// Runs the full scan on the caller's thread and returns when it has ended. Unlike Start it drops a
// pause given while idle, and it fails when a scan is already running instead of resuming it.
Status FaceScanner::ScanAll() {
    {
        std::lock_guard lock(mu_);
        if (shutdown_) return Error("face scan shut down");
        if (running_) return Error("face scan already running");
        paused_ = false;
        running_ = true;
        stopRequested_ = false;
    }
    return runClaimed();
}

// The caller must have set running_ already.
Status FaceScanner::runClaimed() {
    // Gives the claim back on each way out, by return or by exception; without it, a failed health
    // check would leave the scanner marked as running for good.
    struct Release {
        FaceScanner& s;
        ~Release() {
            std::lock_guard lock(s.mu_);
            s.running_ = false;
            s.stopRequested_ = false;
        }
    } release{*this};
    try {
        const auto health = vision().HealthCheck();
        if (!health.Available) return Error("ollama not available");
        if (health.BestModel.empty()) return Error("no vision model available");
        {
            std::lock_guard lock(mu_);
            model_ = health.BestModel;
        }
        processedCount_ = 0;
        skippedCount_ = 0;
        LOGF("Face scan using model: %s (fast-pre-filter=%s)", health.BestModel.c_str(),
             prefilterOn() ? "true" : "false");
        return runItems(health.BestModel);
    } catch (const std::exception& e) {
        return Error(std::string("face scan: ") + e.what());
    } catch (...) {
        return Error("face scan: unknown failure");
    }
}

// Works through one fixed list; media added meanwhile wait for the next scan. A failing item is
// logged and marked and the loop goes on, so an error is returned only when the list cannot be
// read.
Status FaceScanner::runItems(const std::string& model) {
    std::vector<MediaItem> items;
    // Items marked 'done' are left out, while those marked 'error' or left at 'processing' by a
    // broken run come up again. With media 1, 2 and 3 and only 2 done, the list is 1 and 3, and n
    // is 2.
    Status read = db_->Query(
        "SELECT id, path, COALESCE(duration_seconds, 0), COALESCE(media_type, '') FROM media WHERE deleted_at IS NULL "
        "AND id NOT IN (SELECT media_id FROM scan_queue WHERE status = 'done') ORDER BY id",
        [&](const db::Row& r) {
            items.push_back({r.int64(0), r.text(1), r.real(2), r.text(3)});
        });
    if (!read) return read.error();
    if (items.empty()) {
        LOGF("No unscanned media found");
        return OkStatus();
    }
    const auto n = static_cast<int64_t>(items.size());
    {
        std::lock_guard lock(mu_);
        progress_ = {"face_scan", 0, n, "running", strprintf("Scanning %lld files...", static_cast<long long>(n))};
    }
    auto job = db_->Writer().Exec(
        "INSERT INTO job_queue (job_type, status, progress_total) VALUES ('face_scan', 'active', ?)", n);
    const int64_t jobID = job ? job->lastInsertId : 0;
    registry().Start(kTaskID, "face_scan", "Face Scan", n);

    bool cutShort = false;
    for (int64_t i = 1; i <= n; ++i) {
        if (!waitForTurn()) {
            cutShort = true;
            break;
        }
        const MediaItem& item = items[static_cast<size_t>(i - 1)];
        {
            std::lock_guard lock(mu_);
            progress_.Current = i;
            progress_.Message = strprintf("Scanning %lld/%lld: %s", static_cast<long long>(i),
                                          static_cast<long long>(n), lastElement(item.Path).c_str());
        }
        registry().Update(kTaskID, i);
        // A retried item may have a row from an earlier run. The outcome is later set by media_id,
        // so it reaches old and new rows alike.
        bookkeep("queue row",
                 db_->Writer().Exec("INSERT INTO scan_queue (media_id, status) VALUES (?, 'processing')", item.ID));
        Status st = scanItemGuarded(item, model);
        if (!st) LOGF("Face scan error for %s: %s", item.Path.c_str(), st.error().message.c_str());
        setItemStatus(item.ID, st ? "done" : "error");
        bookkeep("job progress",
                 db_->Writer().Exec("UPDATE job_queue SET progress_current = ? WHERE id = ?", i, jobID));
    }

    {
        std::lock_guard lock(mu_);
        progress_.Status = "done";
        progress_.Message = "Face scan complete";
    }
    // The scan's own record says "done" either way; the task list tells a
    // stopped run from a finished one and keeps how far it came.
    if (cutShort)
        registry().Stop(kTaskID);
    else
        registry().Finish(kTaskID);
    bookkeep("job end", db_->Writer().Exec("UPDATE job_queue SET status = 'done', "
                                           "finished_at = strftime('%Y-%m-%dT%H:%M:%SZ','now') WHERE id = ?",
                                           jobID));
    return OkStatus();
}

// Called before each item; false ends the run. A stop is tested before a pause, so a paused scan
// can be stopped without being resumed.
bool FaceScanner::waitForTurn() {
    {
        std::unique_lock lock(mu_);
        while (true) {
            if (stopRequested_ || shutdown_) return false;
            if (!paused_) break;
            wake_.wait_for(lock, options_.pausePoll);
        }
    }
    // The consent may be revoked while the scan runs: it ends as on a stop.
    if (!consentGranted()) {
        LOGF("Face scan ends: the face_recognition consent is no longer granted");
        return false;
    }
    return true;
}

// True says that the worker was started, not that the scan succeeded. running_ is not claimed, so
// a single scan may run beside a full one.
bool FaceScanner::StartSingle(int64_t mediaId) {
    // ScanSingle logs its own failure.
    return launch([this, mediaId] { (void)ScanSingle(mediaId); });
}

Status FaceScanner::ScanSingle(int64_t mediaId) {
    Status st = [&]() -> Status {
        if (shutdown_) return Error("face scan shut down");
        const auto health = vision().HealthCheck();
        if (!health.Available || health.BestModel.empty()) return Error("ollama not available");
        {
            std::lock_guard lock(mu_);
            model_ = health.BestModel;
        }
        std::optional<MediaItem> item;
        Status read = db_->Query(
            "SELECT id, path, COALESCE(duration_seconds, 0), COALESCE(media_type, '') FROM media WHERE id = ?",
            [&](const db::Row& r) {
                item = MediaItem{r.int64(0), r.text(1), r.real(2), r.text(3)};
            },
            mediaId);
        if (!read) return read.error();
        if (!item) return Error(strprintf("media %lld not found", static_cast<long long>(mediaId)));
        // Old rows go first and the outcome is added after the scan, so an item already 'done' can
        // be scanned again. If the work breaks off in between, the next full scan takes the item.
        bookkeep("queue row", db_->Writer().Exec("DELETE FROM scan_queue WHERE media_id = ?", mediaId));
        Status scanned = scanItemGuarded(*item, health.BestModel);
        bookkeep("queue row", db_->Writer().Exec("INSERT INTO scan_queue (media_id, status) VALUES (?, ?)", mediaId,
                                                 scanned ? "done" : "error"));
        return scanned;
    }();
    if (!st) LOGF("Single face scan error for %lld: %s", static_cast<long long>(mediaId), st.error().message.c_str());
    return st;
}

// Turns exceptions into a status. Without it, one throwing item would reach the catch in
// runClaimed and end the full scan for the items after it.
Status FaceScanner::scanItemGuarded(const MediaItem& item, const std::string& model) {
    try {
        return scanItem(item, model);
    } catch (const std::exception& e) {
        return Error(std::string("face scan of the item failed: ") + e.what());
    } catch (...) {
        return Error("face scan of the item failed");
    }
}

Status FaceScanner::scanItem(const MediaItem& item, const std::string& model) {
    // Only a file under a media root is read, through its real path.
    auto path = pathutil::ResolveMediaFile(item.Path, cfg_->MediaPaths.get());
    if (!path) return path.error();
    if (item.Type == "video") return scanVideo(item, *path, model);
    return scanPhoto(item, *path, model);
}

bool FaceScanner::prefilterDrops(const std::string& imagePath) {
    if (!detect_) return false;
    auto found = detect_->Detect(imagePath);
    // A detector that cannot tell must not cost the image its analysis.
    if (!found || found->merged_count > 0) return false;
    ++skippedCount_;
    return true;
}

// A photo dropped by the pre-filter counts as scanned: its item becomes 'done', so later full
// scans leave it out too, and it is in both the processed and the skipped count.
Status FaceScanner::scanPhoto(const MediaItem& item, const std::string& path, const std::string& model) {
    ++processedCount_;
    if (prefilterOn() && prefilterDrops(path)) return OkStatus();
    auto answer = vision().AnalyzeImageForFaces(model, path);
    if (!answer) return answer.error();
    return processAnalysis(item.ID, path, *answer, model);
}

// The order matters: addPlaceholders looks at the suggestions that suggestMatches has just stored.
// The steps do not share a transaction, so suggestions stay if a later step fails; a repeated scan
// does not double the open ones.
Status FaceScanner::processAnalysis(int64_t mediaId, const std::string& imagePath, const std::string& answer,
                                    const std::string& model) {
    std::vector<PersonRef> persons;
    Status read = db_->Query("SELECT id, name FROM persons ORDER BY name", [&](const db::Row& r) {
        persons.push_back({r.int64(0), r.text(1)});
    });
    if (!read) return read.error().wrap("persons");
    if (Status st = suggestMatches(mediaId, imagePath, persons, model); !st) return st;
    if (Status st = addPlaceholders(mediaId, answer); !st) return st;
    auto logged = db_->Writer().Exec(
        "INSERT INTO activity_log (action, object_type, object_id, details) VALUES ('face_scan', 'media', ?, ?)",
        mediaId, ActivityText(answer));
    if (!logged) return logged.error().wrap("activity log");
    return OkStatus();
}

// Compares the image with one reference photo per person, a model call each. Persons without a
// photo are passed over, and a failed comparison costs that person and not the item. With a
// threshold of 0.6, an answer of 0.72 is proposed and 0.4 is not; 1.7 is no probability and counts
// as 0.
Status FaceScanner::suggestMatches(int64_t mediaId, const std::string& imagePath, const std::vector<PersonRef>& persons,
                                   const std::string& model) {
    const double threshold = cfg_->AI.Face();
    const std::string facesDir = cfg_->DataDir + "/faces";
    for (const auto& person : persons) {
        if (shutdown_) return OkStatus();
        const std::string reference = ReferencePhoto(facesDir, person.Name);
        if (reference.empty()) continue;
        auto compared = vision().CompareWithReference(model, imagePath, reference);
        if (!compared) continue;
        const double confidence = probability(*compared);
        // Written as a negation so that a NaN threshold proposes nobody.
        if (!(confidence >= threshold)) continue;
        // Neither a linked person nor one already waiting for review is proposed again.
        auto suggested = db_->Writer().Exec(
            "INSERT INTO tag_suggestions (media_id, person_id, confidence, status) SELECT ?, ?, ?, 'open' "
            "WHERE NOT EXISTS (SELECT 1 FROM media_persons WHERE media_id = ? AND person_id = ?) "
            "AND NOT EXISTS (SELECT 1 FROM tag_suggestions WHERE media_id = ? AND person_id = ? AND status = 'open')",
            mediaId, person.ID, confidence, mediaId, person.ID, mediaId, person.ID);
        if (!suggested) return suggested.error().wrap("person suggestion");
    }
    return OkStatus();
}

// Makes persons for an item that matched nobody. An empty answer makes none; an answer in which
// ParseAnalysis finds no entity still makes one unnamed person.
Status FaceScanner::addPlaceholders(int64_t mediaId, const std::string& answer) {
    if (answer.empty()) return OkStatus();
    std::vector<Placeholder> wanted;
    for (const auto& entity : ParseAnalysis(answer)) wanted.push_back(PlaceholderFor(entity));
    if (wanted.empty()) wanted.push_back(UnnamedPlaceholder());
    // Counting and inserting in one write transaction: two scans of one item
    // at once never both make placeholders, and a placeholder is made with
    // its link and portrait or not at all.
    Status st = db_->Writer().WriteTx([&](db::Connection& c) -> Status {
        auto suggestions = c.QueryInt("SELECT COUNT(*) FROM tag_suggestions WHERE media_id = ?", mediaId);
        if (!suggestions) return suggestions.error();
        auto links = c.QueryInt("SELECT COUNT(*) FROM media_persons WHERE media_id = ?", mediaId);
        if (!links) return links.error();
        // Suggestions of any status count here, rejected ones too. The links made below also stop
        // a repeated scan from making a second set.
        if (suggestions->value_or(0) > 0 || links->value_or(0) > 0) return OkStatus();
        auto thumb = c.QueryText("SELECT thumb_path FROM media WHERE id = ?", mediaId);
        if (!thumb) return thumb.error();
        const std::string thumbName = thumb->value_or("");
        for (const auto& p : wanted) {
            auto person = c.Exec("INSERT INTO persons (name, notes, auto_detected) VALUES (?, ?, 1)", p.Name, p.Notes);
            if (!person) return person.error();
            auto link =
                c.Exec("INSERT OR IGNORE INTO media_persons (media_id, person_id, auto_tagged) VALUES (?, ?, 1)",
                       mediaId, person->lastInsertId);
            if (!link) return link.error();
            // The item's thumbnail file is shared, not copied.
            if (!thumbName.empty()) {
                // The placeholders of one item get the same portrait path, which the portrait rule
                // of FindMergeCandidates can later pair up.
                auto portrait = c.Exec(
                    "UPDATE persons SET profile_image_path = ? WHERE id = ? "
                    "AND COALESCE(profile_image_path, '') = ''",
                    thumbName, person->lastInsertId);
                if (!portrait) return portrait.error();
            }
        }
        return OkStatus();
    });
    if (!st) return st.error().wrap("placeholder persons");
    return OkStatus();
}

void FaceScanner::setItemStatus(int64_t mediaId, const char* status) {
    bookkeep("item status", db_->Writer().Exec("UPDATE scan_queue SET status = ? WHERE media_id = ?", status, mediaId));
}

// For records about the scan itself: a failed write is logged and the scan goes on, whereas
// failures to store suggestions or placeholders are returned.
void FaceScanner::bookkeep(const char* what, const Result<db::ExecResult>& written) {
    if (!written) LOGF("Face scan: %s not stored: %s", what, written.error().message.c_str());
}

}  // namespace mavlet::facescan
