/*
 * Turns media file names and stored metadata into tag suggestions, pennants, person links and
 * person portraits, in background runs that go one after the other. A run reads its media and an
 * index of known person names first, then takes each item through the age, country, resolution,
 * duration, NSFW and person steps, which share one context holding the database, the growing index
 * and the counts. Findings of the first five kinds meet in one writer that picks pennant or
 * suggestion by the configured style; the person step links directly and may fetch a portrait
 * through face detection. A shared state object carries the stop flag and the number of unfinished
 * threads, so stopping can wait until no run uses the database any more.
 */
#include "filenames/analysis.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "applog/applog.h"
#include "db/settings.h"
#include "db/writer.h"
#include "filenames/filenames.h"
#include "library/names.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/text_fold.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"

namespace mavlet::filenames {
namespace {

// Inclusive lower bound: a score of exactly 0.7 is marked, 0.69 is not.
constexpr double kNSFWMarkScore = 0.7;

// Separates the words of a person's name. A no-break space is not in the set, so it stays inside a
// word.
constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

// The first `limit` characters (code points) of a UTF-8 text, never cutting
// inside one.
std::string firstCharacters(std::string_view text, size_t limit) {
    // Counts only bytes that begin a code point; UTF-8 continuation bytes have the form 10xxxxxx
    // and are passed over. With limit 4, "Café au" is cut at byte 5, the space, which gives "Café"
    // (5 bytes, 4 characters).
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool startsCharacter = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (startsCharacter && count++ == limit) return std::string(text.substr(0, i));
    }
    // Reached when the text has no more than `limit` characters, so it is returned whole.
    return std::string(text);
}

// A whole decimal integer with an optional sign; 0 for anything else.
int64_t integerOrZero(std::string_view text) {
    // std::from_chars accepts a leading minus but no plus, so the plus is taken off first.
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The parse must use up the whole text: "1080p" stops before the "p" and gives 0. A number too
    // large for 64 bits sets `ec` and gives 0 as well.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return value;
}

// The name depends on the id alone, so a new portrait of a person replaces the file of the old
// one.
std::string portraitName(int64_t personID) { return strprintf("person_%lld.jpg", static_cast<long long>(personID)); }

// The value of the settings row `key`; `fallback` when there is none, it
// cannot be read or it is empty.
std::string getSettingValue(db::Database& database, std::string_view key, std::string_view fallback) {
    std::string value = settingOr(database, key);
    return value.empty() ? std::string(fallback) : value;
}

// The id of the tag of that name (ASCII letters compared without case),
// created with the colour when there is none; 0 when it cannot be made.
int64_t findOrCreateTag(db::Database& database, const std::string& name, const std::string& color) {
    auto tag = library::FindOrCreateTag(database, name, library::NameMatch::AsciiCaseInsensitive, color,
                                        library::LookupFailure::CountsAsNotFound);
    return tag ? *tag : 0;
}

// The id of the pennant of exactly that name, created with the first six
// characters of the short label when there is none; 0 when it cannot be made.
int64_t findOrCreatePennant(db::Database& database, const std::string& name, const std::string& shortLabel,
                            const std::string& color) {
    auto pennant =
        library::FindOrCreatePennant(database, name, library::NameMatch::Exact, {firstCharacters(shortLabel, 6), color},
                                     library::LookupFailure::CountsAsNotFound);
    return pennant ? *pennant : 0;
}

// ---- the kinds of findings ----

// The colour of a kind's tag or pennant and the statement of its suggestion.
struct Kind {
    // Used only when the tag or pennant has to be created.
    const char* color;
    const char* suggestionSQL;
};

// Each kind writes its own `source`, which keeps its suggestions distinguishable in the shared
// table. The confidence is a literal here, so the statement takes just two values: media id, then
// tag id.
constexpr Kind kAge{"#ff9800",
                    "INSERT OR IGNORE INTO ai_tag_suggestions (media_id, tag_id, confidence, source, status) "
                    "VALUES (?, ?, 0.8, 'filename_age', 'pending')"};
constexpr Kind kCountry{"#42a5f5",
                        "INSERT OR IGNORE INTO ai_tag_suggestions (media_id, tag_id, confidence, source, status) "
                        "VALUES (?, ?, 0.9, 'filename_country', 'pending')"};
constexpr Kind kResolution{"#78909c",
                           "INSERT OR IGNORE INTO ai_tag_suggestions (media_id, tag_id, confidence, source, status) "
                           "VALUES (?, ?, 0.95, 'metadata_resolution', 'pending')"};
constexpr Kind kDuration{"#5c6bc0",
                         "INSERT OR IGNORE INTO ai_tag_suggestions (media_id, tag_id, confidence, source, status) "
                         "VALUES (?, ?, 0.95, 'metadata_duration', 'pending')"};
// The only kind whose confidence is bound: the item's own score.
constexpr Kind kNSFW{"#e53935",
                     "INSERT OR IGNORE INTO ai_tag_suggestions (media_id, tag_id, confidence, source, status) "
                     "VALUES (?, ?, ?, 'nsfw_auto', 'pending')"};

// The columns a run needs of one item. An unknown resolution is read as empty and an unknown
// duration as 0, and the steps for them skip such items.
struct MediaEntry {
    int64_t id = 0;
    std::string originalName;
    std::string resolution;
    double duration = 0;
};

// One run's database, settings, index and counts.
struct RunContext {
    // The references are borrowed for the length of the run; only the index and the counts belong
    // to the context and change during it.
    db::Database& database;
    const config::Config& cfg;
    const FilenameRunRequest& request;
    const PortraitRenderer& renderer;
    const std::atomic<bool>& stopped;
    PersonNameIndex index;
    // Findings for which a tag or pennant was available, counted before the write; a finding whose
    // row already existed counts too.
    int64_t created = 0;
    int64_t linked = 0;
};

// The run goes on past a finding it could not store, and logs it.
void noteFailure(int64_t mediaID, const std::string& name, const Result<db::ExecResult>& written) {
    if (!written) {
        LOGF("Filename parse: finding %s for media %lld not stored: %s", name.c_str(), static_cast<long long>(mediaID),
             written.error().message.c_str());
    }
}

// A pennant linked, or a pending suggestion, for one finding of a kind.
void writeFinding(RunContext& run, int64_t mediaID, const std::string& style, const std::string& name, const Kind& kind,
                  std::optional<double> confidence = std::nullopt) {
    // Any style other than "pennant" ends as a tag suggestion, so callers must filter out "off"
    // before calling. A pennant is attached to the item at once, while a tag only becomes a
    // pending suggestion.
    if (style == "pennant") {
        const int64_t pennant = findOrCreatePennant(run.database, name, name, kind.color);
        if (pennant <= 0) return;
        ++run.created;
        // OR IGNORE turns a clash with a uniqueness rule of the table into a successful write of
        // no rows, so only real failures are logged.
        noteFailure(mediaID, name,
                    run.database.Writer().Exec(
                        "INSERT OR IGNORE INTO media_pennants (media_id, pennant_id) VALUES (?, ?)", mediaID, pennant));
        return;
    }
    const int64_t tag = findOrCreateTag(run.database, name, kind.color);
    if (tag <= 0) return;
    ++run.created;
    // The number of bound values must match the kind's statement: pass a confidence for the NSFW
    // kind, whose SQL has three placeholders, and none for the others, which have two.
    noteFailure(mediaID, name,
                confidence ? run.database.Writer().Exec(kind.suggestionSQL, mediaID, tag, *confidence)
                           : run.database.Writer().Exec(kind.suggestionSQL, mediaID, tag));
}

void analyseAge(RunContext& run, const MediaEntry& m) {
    const std::string age = extractAgeFromFilename(m.originalName);
    if (age.empty() || run.request.styles.age == "off") return;
    writeFinding(run, m.id, run.request.styles.age, age, kAge);
}

void analyseCountry(RunContext& run, const MediaEntry& m) {
    if (run.request.styles.country == "off") return;
    // One name can yield several countries, and each is written as a finding of its own.
    for (const auto& flag : extractCountryFromFilename(m.originalName)) {
        writeFinding(run, m.id, run.request.styles.country, flag, kCountry);
    }
}

void analyseResolution(RunContext& run, const MediaEntry& m) {
    if (m.resolution.empty() || run.request.styles.resolution == "off") return;
    const std::string cls = classifyResolution(m.resolution);
    if (!cls.empty()) writeFinding(run, m.id, run.request.styles.resolution, cls, kResolution);
}

void analyseDuration(RunContext& run, const MediaEntry& m) {
    if (m.duration <= 0 || run.request.styles.duration == "off") return;
    // The label is the exact play time, not a range: 3725 seconds becomes "1:02:05", so items of
    // the same whole second share one tag or pennant.
    writeFinding(run, m.id, run.request.styles.duration, formatPlaytime(m.duration), kDuration);
}

void analyseNSFW(RunContext& run, const MediaEntry& m) {
    if (run.request.styles.nsfw == "off") return;
    // The score is read here, not with the other columns. It stays 0, below the mark, when the
    // item has no row or no score.
    double score = 0;
    Status st = run.database.Query(
        "SELECT COALESCE(nsfw_score, 0) FROM media WHERE id = ?",
        [&](const db::Row& r) {
            score = r.real(0);
            return false;
        },
        m.id);
    if (!st || score < kNSFWMarkScore) return;
    writeFinding(run, m.id, run.request.styles.nsfw, "NSFW", kNSFW, score);
}

// The person a part names, created from a capitalised word when the index
// knows none; 0 for nobody.
int64_t personForPart(RunContext& run, const MediaEntry& m, const std::string& part) {
    // Parts are split at spaces, so a person stored as "Anna Berg" is found through the index key
    // "anna" that stands for the first word of the name.
    if (auto known = run.index.find(part); known != run.index.end()) return known->second;
    const std::string word = newPersonWord(m.originalName, part);
    if (word.empty()) return 0;
    auto made = run.database.Writer().Exec("INSERT INTO persons (name, auto_detected) VALUES (?, 1)", word);
    if (!made) return 0;
    // Without this entry the next file with the same name in this run would create a second
    // person. `part` is already lower-cased, as the keys of the index are.
    run.index[part] = made->lastInsertId;
    LOGF("Filename parse: created person '%s' (id=%lld)", word.c_str(), static_cast<long long>(made->lastInsertId));
    return made->lastInsertId;
}

// A person without portrait gets one from this item's thumbnail.
void givePortrait(RunContext& run, const MediaEntry& m, int64_t person) {
    auto portrait = run.database.QueryText("SELECT profile_image_path FROM persons WHERE id = ?", person);
    // A failed read also returns here, so a portrait that may exist is not replaced. Only a
    // missing or empty path goes on.
    if (!portrait || (*portrait && !(*portrait)->empty())) return;
    auto thumb = run.database.QueryText("SELECT thumb_path FROM media WHERE id = ?", m.id);
    if (!thumb || !*thumb || (*thumb)->empty()) return;
    // Once this has stored a path, later items leave the person alone. As a run goes through media
    // by ascending id, the first item that yields a portrait decides it.
    autoSetProfileWithFaceCrop(run.database, run.cfg, run.request.detector, run.renderer, person,
                               run.cfg.ThumbDir() + "/" + **thumb, &run.stopped);
}

void analysePersons(RunContext& run, const MediaEntry& m) {
    for (const auto& part : filenameParts(m.originalName)) {
        // The size is in bytes. Short parts such as a counter "2" are dropped before the index is
        // asked, so they match no known person either.
        if (part.size() <= 2) continue;
        const int64_t person = personForPart(run, m, part);
        if (person <= 0) continue;
        auto link = run.database.Writer().Exec(
            "INSERT OR IGNORE INTO media_persons (media_id, person_id, auto_tagged) VALUES (?, ?, 1)", m.id, person);
        // `changes` is 0 when the link was there before, so a repeated run does not count it
        // again.
        if (link && link->changes > 0) ++run.linked;
        // Done for existing links as well, so a person linked earlier without a portrait can still
        // get one.
        givePortrait(run, m, person);
    }
}

// Every selected item, read whole before any is analysed; nullopt when the
// query fails.
std::optional<std::vector<MediaEntry>> selectMedia(db::Database& database, const std::vector<int64_t>& ids) {
    constexpr const char* kColumns =
        "SELECT id, original_name, COALESCE(resolution,''), COALESCE(duration_seconds,0) FROM media WHERE ";
    std::vector<MediaEntry> rows;
    auto read = [&](const db::Row& r) { rows.push_back({r.int64(0), r.text(1), r.text(2), r.real(3)}); };
    // No ids means the whole library except trashed items. With explicit ids the trash is not
    // filtered, so a trashed item named by id is analysed.
    if (ids.empty()) {
        Status st =
            database.Query(std::string(kColumns) + "deleted_at IS NULL AND original_name != '' ORDER BY id", read);
        if (!st) return std::nullopt;
        return rows;
    }
    // One placeholder for each id: three ids give "id IN (?,?,?)". The ids are bound, never
    // written into the SQL text.
    std::vector<std::string> marks(ids.size(), "?");
    auto conn = database.Acquire();
    if (!conn) return std::nullopt;
    auto stmt = (*conn)->Prepare(std::string(kColumns) + "id IN (" + joinStrings(marks, ",") +
                                 ") AND original_name != '' ORDER BY id");
    if (!stmt) return std::nullopt;
    // SQLite numbers its parameters from 1, hence the shift.
    for (size_t i = 0; i < ids.size(); ++i) stmt->bind(static_cast<int>(i + 1), ids[i]);
    while (true) {
        auto step = stmt->step();
        if (!step) return std::nullopt;
        // The statement has no more rows. Leaving the function also gives back the connection,
        // before the analysis begins to write.
        if (!*step) return rows;
        read(stmt->row());
    }
}

void runAnalysis(taskprogress::Registry& tasks, db::Database& database, const config::Config& cfg,
                 const FilenameRunRequest& request, const PortraitRenderer& renderer,
                 const std::atomic<bool>& stopped) {
    // Both reads come before the task is started, so a run that cannot read its input shows no
    // task in the registry.
    auto media = selectMedia(database, request.mediaIDs);
    if (!media) return;
    // Without the known persons every name would make a new person: no run.
    auto persons = buildPersonNameIndex(database);
    if (!persons) {
        LOGF("Filename parse: persons not read, nothing analysed: %s", persons.error().message.c_str());
        return;
    }
    RunContext run{database, cfg, request, renderer, stopped, std::move(*persons)};
    tasks.Start(kFilenameTaskID, "ai_tagging", "Dateinamen-Analyse", static_cast<int64_t>(media->size()));
    int64_t done = 0;
    for (const auto& m : *media) {
        // Checked between items: one that has begun goes through its steps, and those after it are
        // left out. The task is finished in either case.
        if (stopped) break;
        tasks.Update(kFilenameTaskID, ++done);
        analyseAge(run, m);
        analyseCountry(run, m);
        analyseResolution(run, m);
        analyseDuration(run, m);
        analyseNSFW(run, m);
        analysePersons(run, m);
    }
    tasks.Finish(kFilenameTaskID);
    LOGF("Filename parse: %lld tag suggestions, %lld person links from %zu files", static_cast<long long>(run.created),
         static_cast<long long>(run.linked), media->size());
}

}  // namespace

// ---- settings, classes and labels ----

FilenameStyles readFilenameStyles(db::Database& database) {
    // A default-constructed set supplies the fallbacks, so the default styles are kept in one
    // place, the type itself.
    const FilenameStyles defaults;
    FilenameStyles s;
    s.age = getSettingValue(database, "tagStyle_age", defaults.age);
    s.country = getSettingValue(database, "tagStyle_country", defaults.country);
    s.resolution = getSettingValue(database, "tagStyle_resolution", defaults.resolution);
    s.duration = getSettingValue(database, "tagStyle_duration", defaults.duration);
    s.nsfw = getSettingValue(database, "tagStyle_nsfw", defaults.nsfw);
    return s;
}

std::string classifyResolution(std::string_view resolution) {
    const std::string lowered = toLower(resolution);
    // Only the number after the first "x" counts, the height: "1920x1080" gives 1080 and "FHD". An
    // upright "1080x1920" is "FHD" too, since 1920 lies between 1080 and 2160.
    const size_t x = lowered.find('x');
    if (x == std::string::npos) return "";
    // Text after the height makes it 0, and the result is then empty, which the caller takes as no
    // finding.
    const int64_t h = integerOrZero(std::string_view(lowered).substr(x + 1));
    if (h >= 2160) return "4K";
    if (h >= 1080) return "FHD";
    if (h >= 720) return "HD";
    if (h >= 480) return "SD";
    if (h > 0) return "LD";
    return "";
}

std::string formatPlaytime(double seconds) {
    // Whole seconds, fraction dropped; beyond any real play time it stays put.
    int64_t s = 0;
    // Converting a double beyond the range of int64_t is undefined behaviour; the bound lies just
    // under the largest value, about 9.22e18. Negative values and NaN fail both tests and leave 0.
    if (seconds >= 9.2e18) {
        s = INT64_MAX;
    } else if (seconds > 0) {
        s = static_cast<int64_t>(seconds);
    }
    const auto ll = [](int64_t v) { return static_cast<long long>(v); };
    // Minutes are padded only when hours stand before them: 75.9 seconds gives "1:15", 3725 gives
    // "1:02:05".
    if (s < 60) return strprintf("0:%02lld", ll(s));
    if (s < 3600) return strprintf("%lld:%02lld", ll(s / 60), ll(s % 60));
    return strprintf("%lld:%02lld:%02lld", ll(s / 3600), ll(s / 60 % 60), ll(s % 60));
}

// ---- persons ----

Result<PersonNameIndex> buildPersonNameIndex(db::Database& database) {
    PersonNameIndex index;
    Status st = database.Query("SELECT id, name FROM persons ORDER BY id", [&](const db::Row& r) {
        const int64_t id = r.int64(0);
        const std::string name = r.text(1);
        // Rows come by ascending id and later ones overwrite, so the highest id wins a shared key.
        // With 3 "Anna Berg" and 7 "Anna Holm", "anna" leads to 7, while both full names keep
        // their own entries.
        index[platform::lowerUnicode(name)] = id;
        const auto words = splitAt(name, kASCIISpace);
        // A first word of one or two bytes gets no key of its own, in line with the person step,
        // which skips parts that short.
        if (words.size() >= 2 && words[0].size() > 2) index[platform::lowerUnicode(words[0])] = id;
    });
    if (!st) return st.error();
    return index;
}

std::vector<std::string> filenameParts(std::string_view originalName) {
    // Lower-cased to match the keys of the index. "Anna_Berg (2).jpg" yields "anna", "berg", "2"
    // and "jpg"; the extension is a part like the others.
    return splitAt(platform::lowerUnicode(originalName), " ()-.[]_");
}

std::string newPersonWord(std::string_view originalName, std::string_view part) {
    // Square brackets do not separate words here, unlike in filenameParts. "[Anna]" can therefore
    // match a known person but creates no new one.
    const auto words = splitAt(originalName, " ()-._");
    for (const auto& word : words) {
        // Only an ASCII capital qualifies, so lower-case words and words that begin with an
        // accented letter make no person.
        if (word.size() <= 2 || word[0] < 'A' || word[0] > 'Z') continue;
        // Returns the word in its original spelling, which becomes the stored name, while the
        // comparison uses the folded form.
        if (platform::lowerUnicode(word) == part) return word;
    }
    return "";
}

// ---- portraits ----

std::optional<FaceWindow> faceWindowOf(const facedetect::Result& detection) {
    const int64_t W = detection.image_width, H = detection.image_height;
    if (!detection.faces || detection.faces->empty() || W <= 0 || H <= 0) return std::nullopt;
    const facedetect::Box* best = &detection.faces->front();
    for (const auto& face : *detection.faces) {
        // The strict comparison keeps the first of several faces of equal area.
        if (face.width * face.height > best->width * best->height) best = &face;
    }
    FaceWindow window;
    // The centre is a fraction of the image size. In a 400x300 image, a face at x 100, y 50, 80
    // wide and 100 high, has its centre at 140/400 = 0.35 and 100/300 = 0.33.
    window.cx = static_cast<double>(best->x + best->width / 2) / static_cast<double>(W);
    window.cy = static_cast<double>(best->y + best->height / 2) / static_cast<double>(H);
    // The zoom aims at a view twice as wide as the face: 400 / (2 * 80) = 2.5. Faces wider than a
    // third of the image stay at 1.5, those narrower than an eighth at 4. A width of 0 is handled
    // apart to avoid dividing by it.
    window.zoom = best->width == 0 ? 4 : std::clamp(static_cast<double>(W) / (2.0 * best->width), 1.5, 4.0);
    return window;
}

bool copyFile(const std::string& source, const std::string& target) {
    auto data = platform::ReadFile(source);
    // An empty source counts as a failure, so no empty portrait is written.
    if (!data || data->empty()) return false;
    return platform::WriteFileAtomic(target, *data, 0644).ok();
}

void autoSetProfileWithFaceCrop(db::Database& database, const config::Config& cfg, const FaceDetector& detector,
                                const PortraitRenderer& renderer, int64_t personID, const std::string& thumbPath,
                                const std::atomic<bool>* cancel) {
    const std::string name = portraitName(personID);
    const std::string target = cfg.ThumbDir() + "/" + name;
    const auto pid = static_cast<long long>(personID);
    std::optional<FaceWindow> window;
    // A failed detection and a picture without a face both leave the window unset and lead to the
    // plain thumbnail.
    if (auto found = facedetect::NewClient(detector.URL, detector.Secret).Detect(thumbPath)) {
        window = faceWindowOf(*found);
    }
    bool written = false;
    if (!window) {
        written = copyFile(thumbPath, target);
        LOGF("Person %lld: profile set from thumbnail (no face detected)", pid);
    } else {
        auto failure = renderer(thumbPath, *window, target, cancel);
        // The renderer returns a message on failure and nothing on success. A failed crop falls
        // back to the whole thumbnail.
        if (failure) {
            LOGF("Face crop failed for person %lld, using full thumb: %s", pid, failure->c_str());
            written = copyFile(thumbPath, target);
        } else {
            written = true;
            LOGF("Person %lld: profile set with face crop (zoom=%.1f, center=%.2f,%.2f)", pid, window->zoom, window->cx,
                 window->cy);
        }
    }
    // A failed copy leaves no portrait to point at.
    if (!written) return;
    // Stored only after the file is in place. The row holds the bare file name, without the
    // thumbnail folder.
    if (auto r = database.Writer().Exec("UPDATE persons SET profile_image_path = ? WHERE id = ?", name, personID); !r)
        LOGF("Person %lld: profile image not stored: %s", pid, r.error().message.c_str());
}

// ---- the runs ----

struct FilenameAnalysisRuns::State {
    State(taskprogress::Registry& tasks, taskprogress::BackgroundRuns& runs) : tasks(tasks), runs(runs) {}
    // Borrowed, so both must outlive the runs.
    taskprogress::Registry& tasks;
    taskprogress::BackgroundRuns& runs;
    db::DB database;
    std::shared_ptr<config::Config> cfg;
    PortraitRenderer renderer;
    // Held by a run for its whole length: runs go one after the other.
    std::mutex runMu;
    // Set under `mu` but read without it by a run in progress, hence atomic. Nothing sets it back,
    // so a stopped object takes no further runs.
    std::atomic<bool> stopped{false};
    std::mutex mu;
    std::condition_variable idle;
    int threads = 0;  // run threads not yet finished, under mu
};

FilenameAnalysisRuns::FilenameAnalysisRuns(taskprogress::Registry& tasks, taskprogress::BackgroundRuns& runs,
                                           db::DB database, std::shared_ptr<config::Config> cfg,
                                           PortraitRenderer renderer)
    : state_(std::make_shared<State>(tasks, runs)) {
    state_->database = std::move(database);
    state_->cfg = std::move(cfg);
    state_->renderer = std::move(renderer);
}

FilenameAnalysisRuns::~FilenameAnalysisRuns() { Stop(); }

void FilenameAnalysisRuns::Start(FilenameRunRequest request) {
    {
        // Checking the flag and raising the count under one lock leaves no gap for Stop: either it
        // comes first and this call returns, or it sees the thread counted and waits for it.
        std::lock_guard lock(state_->mu);
        if (state_->stopped) return;
        ++state_->threads;
    }
    // The thread holds its own share of the state. It may still be unlocking `mu` when Stop
    // returns and the owner is destroyed, so the mutex has to live on until the thread lets go.
    auto runThread = [state = state_, request = std::move(request)] {
        // No exception may leave this block: the count below would not go down, and Stop would
        // wait for ever.
        try {
            std::lock_guard serial(state->runMu);
            // Asked again because Stop may have been called while this run waited for an earlier
            // one to release `runMu`.
            if (!state->stopped) {
                runAnalysis(state->tasks, *state->database, *state->cfg, request, state->renderer, state->stopped);
            }
        } catch (const std::exception& e) {
            state->tasks.Error(kFilenameTaskID);
            LOGF("Filename parse stopped: %s", e.what());
        } catch (...) {
            state->tasks.Error(kFilenameTaskID);
            LOGF("Filename parse stopped");
        }
        std::lock_guard lock(state->mu);
        if (--state->threads == 0) state->idle.notify_all();
    };
    if (!state_->runs.Start(kFilenameTaskID, [run = std::move(runThread)](std::stop_token) { run(); })) {
        std::lock_guard lock(state_->mu);
        --state_->threads;
        LOGF("Filename parse not started: the server is stopping or has no thread to spare");
    }
}

void FilenameAnalysisRuns::Stop() {
    std::unique_lock lock(state_->mu);
    state_->stopped = true;
    // Waiting releases `mu`, which the run threads need to lower the count. Runs still queued see
    // the flag and end without analysing anything.
    state_->idle.wait(lock, [&] { return state_->threads == 0; });
}

// Unlike Stop, this lets new runs start, and each one started meanwhile prolongs the wait. Called
// from a run's own thread it would not return, as that thread is still counted.
void FilenameAnalysisRuns::WaitIdle() {
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [&] { return state_->threads == 0; });
}

}  // namespace mavlet::filenames
