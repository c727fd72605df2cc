/*
 * Turns a video into timed text with two child processes: ffmpeg writes a 16 kHz mono WAV into a
 * fresh work folder, then the whisper program reads it and leaves a JSON file there, which is
 * parsed into segments timed in seconds. The size of the WAV sets the deadline of the second
 * process. A failed step ends the run with an error that says which step it was, and the work
 * folder goes on every way out. The model is chosen once, when the transcriber is built, while
 * readiness is looked up on disk at each call.
 */
#include "ai/whisper.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "ai/tool_run.h"
#include "applog/applog.h"
#include "platform/files.h"
#include "platform/text.h"

namespace mavlet::ai {
namespace {

// Best first; the first present one is used until the next start.
const char* const kModelFiles[] = {"whisper-large-v3-turbo.bin", "whisper-large-v3.bin", "whisper-large.bin",
                                   "whisper-medium.bin", "whisper-small.bin"};

// -1 stands for a failed stat and for anything but a regular file, so the caller's single test for
// size <= 0 covers a missing file and an empty one.
int64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

// Seconds of sound in a 16 kHz mono 16-bit WAV of that size.
double wavSeconds(int64_t bytes) { return bytes > 44 ? static_cast<double>(bytes - 44) / 32000.0 : 0; }

// The first entry that is not an object, or whose text or offset numbers have the wrong type,
// rejects the whole list. Missing fields are tolerated: no offsets count as 0, and a segment
// without text is skipped. Offsets are milliseconds, so a "from" of 1500 becomes 1.5 seconds.
Result<std::vector<TranscriptSegment>> readSegments(const nlohmann::json& list) {
    if (!list.is_array()) return Error("segments are not an array");
    std::vector<TranscriptSegment> out;
    for (const auto& seg : list) {
        if (!seg.is_object()) return Error("segment is not an object");
        const auto text = seg.value("text", nlohmann::json(""));
        if (!text.is_string()) return Error("segment text is not a string");
        const auto offsets = seg.value("offsets", nlohmann::json::object());
        const auto from = offsets.value("from", nlohmann::json(0));
        const auto to = offsets.value("to", nlohmann::json(0));
        if (!from.is_number_integer() || !to.is_number_integer()) return Error("segment offsets are not integers");
        if (text.get<std::string>().empty()) continue;
        TranscriptSegment s;
        s.StartSeconds = static_cast<double>(from.get<int64_t>()) / 1000.0;
        s.EndSeconds = static_cast<double>(to.get<int64_t>()) / 1000.0;
        s.Text = text.get<std::string>();
        out.push_back(std::move(s));
    }
    return out;
}

// A missing language leaves Language empty for the caller to fill, and a missing "transcription"
// counts as an empty list, so such an object gives a result without segments and not an error.
Result<TranscriptResult> parseObjectForm(const nlohmann::json& doc) {
    if (!doc.is_object()) return Error("not an object");
    TranscriptResult out;
    if (auto r = doc.find("result"); r != doc.end() && r->is_object()) {
        if (auto lang = r->find("language"); lang != r->end() && lang->is_string()) out.Language = *lang;
    }
    auto segments = readSegments(doc.value("transcription", nlohmann::json::array()));
    if (!segments) return segments.error();
    out.Segments = std::move(*segments);
    return out;
}

}  // namespace

WhisperTranscriber NewWhisperTranscriber(const std::string& appDir, const std::string& modelDir) {
    std::string model = modelDir + "/whisper-small.bin";
    for (const char* name : kModelFiles) {
        if (platform::IsRegularFile(modelDir + "/" + name)) {
            model = modelDir + "/" + name;
            break;
        }
    }
    return WhisperTranscriber(appDir + "/bin/whisper-cpp", model);
}

bool WhisperTranscriber::IsReady() const {
    return platform::IsRegularFile(binaryPath) && platform::IsRegularFile(modelPath);
}

Result<TranscriptResult> WhisperTranscriber::Transcribe(const std::string& videoPath, const std::string& ffmpeg,
                                                        const std::string& tmpDir) {
    auto work = WorkDir::Make(tmpDir, "whisper-");
    if (!work) return work.error();
    const std::string audio = work->file("whisper_audio.wav");
    const std::string outBase = work->file("whisper_output");
    const std::string outFile = outBase + ".json";

    ToolRun extract = RunTool({ffmpeg, "-i", videoPath, "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", "-y", audio},
                              extractDeadline, cancel);
    if (!extract.ok)
        return Error(strprintf("audio extraction: %s — %s", extract.error.c_str(), extract.output.c_str()));
    const int64_t size = fileSize(audio);
    if (size <= 0) return Error("audio extraction produced empty file");
    LOGF("Whisper: audio extracted (%.1f MB)", static_cast<double>(size) / 1048576.0);

    // Only this run's output may be read; the work folder is new, so there
    // is normally nothing to remove and no failure worth reporting.
    (void)platform::RemoveFile(outFile);
    std::vector<std::string> argv = {binaryPath, "-m",  modelPath,   "-f", audio, "-ojf", "-l",
                                     "auto",     "-pp", "--max-len", "3",  "-of", outBase};
    if (Translate) argv.push_back("--translate");
    // The allowance grows with the sound, since the run time does too. At the default 20 seconds
    // per second of sound, a 10 minute WAV of 19,200,044 bytes counts as 600 seconds and gets
    // 12,000 seconds, or 200 minutes, on top of the 5 minute base.
    const auto deadline =
        whisperBaseDeadline +
        std::chrono::milliseconds(static_cast<int64_t>(wavSeconds(size) * whisperSecondsPerAudioSecond * 1000.0));
    ToolRun whisper = RunTool(argv, deadline, cancel);
    (void)platform::RemoveFile(audio);  // clean-up; the work folder goes with the run
    if (!whisper.ok) return Error(strprintf("whisper.cpp: %s — %s", whisper.error.c_str(), whisper.output.c_str()));

    auto bytes = platform::ReadFile(outFile);
    if (!bytes) return Error("whisper output not found: " + bytes.error().message);
    auto parsed = parseWhisperJSON(*bytes);
    if (parsed) parsed->Model = ModelVersion(modelPath);
    return parsed;
}

// Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so a bare file name is kept
// whole.
std::string ModelVersion(const std::string& modelPath) {
    std::string name = modelPath.substr(modelPath.find_last_of('/') + 1);
    if (endsWith(name, ".bin")) name.resize(name.size() - 4);
    return name;
}

// The object form is tried first and the bare array second. Text that is not JSON at all skips
// both and reports the parser's message for each, so the final error has both reasons filled in.
Result<TranscriptResult> parseWhisperJSON(std::string_view bytes) {
    std::string objectError, arrayError;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(bytes);
    } catch (const nlohmann::json::exception& e) {
        objectError = arrayError = e.what();
    }
    if (objectError.empty()) {
        auto asObject = parseObjectForm(doc);
        std::optional<TranscriptResult> result;
        if (asObject) {
            result = std::move(*asObject);
        } else {
            objectError = asObject.error().message;
            auto asArray = readSegments(doc);
            if (asArray) {
                result = TranscriptResult{"", std::move(*asArray)};
            } else {
                arrayError = asArray.error().message;
            }
        }
        if (result) {
            // The array form carries no language, so it ends up with "auto", the same word
            // Transcribe passes with -l.
            if (result->Language.empty()) result->Language = "auto";
            LOGF("Whisper: %d segments transcribed, language=%s", static_cast<int>(result->Segments.size()),
                 result->Language.c_str());
            return std::move(*result);
        }
    }
    return Error(
        strprintf("parse whisper JSON: object parse: %s, array parse: %s", objectError.c_str(), arrayError.c_str()));
}

}  // namespace mavlet::ai
