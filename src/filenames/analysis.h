// The batch filename analysis: what the names and the stored facts of media
// items say (an age, country flags, a resolution class, a play-time label, an
// NSFW mark) becomes pending tag suggestions or linked pennants as the style
// settings say, and capitalised words of the original names become linked
// persons, who get a portrait cut around the largest face of the thumbnail.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "db/db.h"
#include "facedetect/client.h"
#include "taskprogress/background.h"
#include "taskprogress/registry.h"

namespace mavlet::filenames {

// How each kind of finding is written: "off", "pennant", anything else a
// pending tag suggestion.
struct FilenameStyles {
    std::string age = "tag";
    std::string country = "pennant";
    std::string resolution = "pennant";
    std::string duration = "tag";
    std::string nsfw = "pennant";
};
// The five tagStyle_* settings, each with its default.
FilenameStyles readFilenameStyles(db::Database& database);

// "4K", "FHD", "HD", "SD" or "LD" by the height after the first "x" of a
// "<width>x<height>" text; "" when there is none.
std::string classifyResolution(std::string_view resolution);
// "0:05", "1:35", "1:02:05": the whole seconds as minutes or hours.
std::string formatPlaytime(double seconds);

// Lower-cased names and long first words of persons, to their ids.
using PersonNameIndex = std::unordered_map<std::string, int64_t>;
// Every person in ascending id, a later one overwriting an earlier key; an
// error when the persons cannot be read.
Result<PersonNameIndex> buildPersonNameIndex(db::Database& database);

// The lower-cased parts of an original name that may name a person (split at
// blank ( ) - . [ ] _, empty ones dropped).
std::vector<std::string> filenameParts(std::string_view originalName);
// The word of the name as written that makes a new person for `part`: the
// first longer than 2 bytes, starting with an ASCII capital, whose lower-cased
// form is the part (words split at blank ( ) - . _, so a word beside a bracket
// keeps it); "" when there is none.
std::string newPersonWord(std::string_view originalName, std::string_view part);

// Where the face detector answers; an empty URL makes every detection fail.
struct FaceDetector {
    std::string URL;
    std::string Secret;
};

// The portrait window around the largest face of a detection (the earlier of
// equal ones): its centre as fractions of the picture and a zoom of half the
// picture width over the face width, kept within 1.5..4. nullopt without a
// face or with a picture size of 0 or less.
struct FaceWindow {
    double zoom = 0;
    double cx = 0;
    double cy = 0;
};
std::optional<FaceWindow> faceWindowOf(const facedetect::Result& detection);

// Cuts the portrait around `window` from the picture at `source` into
// `target` (a set `cancel` ends it); nullopt on success, else the cause.
using PortraitRenderer = std::function<std::optional<std::string>(
    const std::string& source, const FaceWindow& window, const std::string& target, const std::atomic<bool>* cancel)>;

// Copies a file whole (target replaced atomically, rw-r--r--). True when the
// target now holds a non-empty copy.
bool copyFile(const std::string& source, const std::string& target);

// Writes "person_<id>.jpg" in the thumbnail folder from the thumbnail at
// `thumbPath` (cut around the largest face, else copied whole) and sets the
// person's profile_image_path when a non-empty portrait was written. A set
// `cancel` ends a running render.
void autoSetProfileWithFaceCrop(db::Database& database, const config::Config& cfg, const FaceDetector& detector,
                                const PortraitRenderer& renderer, int64_t personID, const std::string& thumbPath,
                                const std::atomic<bool>* cancel = nullptr);

// What one request asks for: the media ids (none: every live item with an
// original name), the styles read when it arrived, the detector.
struct FilenameRunRequest {
    std::vector<int64_t> mediaIDs;
    FilenameStyles styles;
    FaceDetector detector;
};

inline constexpr const char* kFilenameTaskID = "parse_filenames";

// The background runs of the analysis, one after the other: a run started
// while another works waits for it, and builds its person-name index only
// then, so it knows the persons the earlier run created.
class FilenameAnalysisRuns {
public:
    // Each run reports to `tasks` and is a run of `runs`; both outlive this object.
    FilenameAnalysisRuns(taskprogress::Registry& tasks, taskprogress::BackgroundRuns& runs, db::DB database,
                         std::shared_ptr<config::Config> cfg, PortraitRenderer renderer);
    ~FilenameAnalysisRuns();
    FilenameAnalysisRuns(const FilenameAnalysisRuns&) = delete;
    FilenameAnalysisRuns& operator=(const FilenameAnalysisRuns&) = delete;

    // Queues a run on a thread of its own and returns at once.
    void Start(FilenameRunRequest request);
    // Ends the runs before the database closes: a running one stops after its
    // current item (its ffmpeg at once), waiting ones do not begin, later
    // starts do nothing. Returns when every run thread is done.
    void Stop();
    // Returns once no run is waiting or working.
    void WaitIdle();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace mavlet::filenames
