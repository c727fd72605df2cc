// Pieces shared by the worker and its job handlers; not part of the
// component's interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ai/whisper.h"
#include "ai/worker.h"

namespace mavlet::ai {

// What a running job is handed: its own cancellation signal (raised by Stop
// and when the job ends; no handler waits on it) and the process shutdown
// flag, which the components' child processes and HTTP calls watch.
struct AIWorker::JobContext {
    const std::atomic<bool>* cancel = nullptr;
    const std::atomic<bool>* shutdown = nullptr;
};

// The error of a row that is not there.
Error noRowError();

// The error of a job that cannot run because a program, server or model it
// needs is missing; the text names it and ends the run of the job's type.
Error peerMissing(std::string reason);
bool isPeerMissing(const Error& err);

// The reasons of the peers the jobs need.
extern const char* const kCLIPMissing;
extern const char* const kWhisperMissing;
extern const char* const kOllamaMissing;

// The first n code points of a UTF-8 text, never cut inside one.
std::string firstCodePoints(std::string_view text, size_t n);

// Language (ISO 639-1, lower case) to the countries where it is spoken, the
// primary one first.
const std::map<std::string, std::vector<std::string>>& langToCountryCodes();

// One cue time "HH:MM:SS,mmm" of a SubRip file.
std::string srtTime(double seconds);
// The whole SubRip text of the segments, cues numbered from 1.
std::string renderSRT(const std::vector<TranscriptSegment>& segments);
// The video path with its extension replaced by ".srt".
std::string subtitlePathFor(const std::string& videoPath);

// The prompts sent to the vision model.
extern const char* const kCaptionPrompt;
extern const char* const kAutoTagPrompt;

// Lower-cased and trimmed of white space, both by Unicode rules.
std::string normaliseTagText(const std::string& text);
// The tag texts of a model answer: the JSON array of texts from the first "["
// to the last "]"; empty when there is none or it does not decode.
std::vector<std::string> parseTagArray(const std::string& answer);

}  // namespace mavlet::ai
