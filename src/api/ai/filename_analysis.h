// The batch filename analysis: what the names and the stored facts of media
// items say (an age, country flags, a resolution class, a play-time label, an
// NSFW mark) becomes pending tag suggestions or linked pennants as the style
// settings say, and capitalised words of the original names become linked
// persons, who get a portrait cut around the largest face of the thumbnail.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/ai/ai.h"
#include "config/config.h"
#include "db/db.h"
#include "facedetect/client.h"
#include "http/request.h"
#include "http/response.h"

namespace mavlet::api {

// The value of the settings row `key`; `fallback` when there is none, it
// cannot be read or it is empty.
std::string getSettingValue(db::Database& database, std::string_view key, std::string_view fallback);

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

// The id of the tag of that name (ASCII letters compared without case),
// created with the colour when there is none; 0 when it cannot be made.
int64_t findOrCreateTag(db::Database& database, const std::string& name, const std::string& color);
// The id of the pennant of exactly that name, created with the first six
// characters of the short label when there is none; 0 when it cannot be made.
int64_t findOrCreatePennant(db::Database& database, const std::string& name, const std::string& shortLabel,
                            const std::string& color);

// "4K", "FHD", "HD", "SD" or "LD" by the height after the first "x" of a
// "<width>x<height>" text; "" when there is none.
std::string classifyResolution(std::string_view resolution);
// "0:05", "1:35", "1:02:05": the whole seconds as minutes or hours.
std::string formatPlaytime(double seconds);

// Lower-cased names and long first words of persons, to their ids.
using PersonNameIndex = std::unordered_map<std::string, int64_t>;
// Every person in ascending id, a later one overwriting an earlier key; empty
// when the persons cannot be read.
PersonNameIndex buildPersonNameIndex(db::Database& database);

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

// Copies a file whole (target replaced atomically, rw-r--r--). True when the
// target now holds a non-empty copy.
bool copyFile(const std::string& source, const std::string& target);

// Writes "person_<id>.jpg" in the thumbnail folder from the thumbnail at
// `thumbPath` (cut around the largest face, else copied whole) and sets the
// person's profile_image_path when a non-empty portrait was written. A set
// `cancel` ends a running ffmpeg.
void autoSetProfileWithFaceCrop(db::Database& database, const config::Config& cfg, const FaceDetector& detector,
                                int64_t personID, const std::string& thumbPath,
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
    FilenameAnalysisRuns(db::DB database, std::shared_ptr<config::Config> cfg);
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

// POST /api/ai/batch/parse-filenames {"media_ids": [...]}: starts a run and
// answers {"status":"started","job":"parse_filenames"}; a missing or
// undecodable body means every media item.
void BatchParseFilenames(AIHandler& h, http::Request& req, http::ResponseWriter& w);

}  // namespace mavlet::api
