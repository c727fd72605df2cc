// Transcription: the sound of a video, extracted with ffmpeg as 16 kHz mono
// PCM, turned into timed text by the whisper.cpp program bin/whisper-cpp
// beside the executable with a ggml model of the model folder.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace mavlet::ai {

struct TranscriptSegment {
    double StartSeconds = 0;
    double EndSeconds = 0;
    std::string Text;
    std::string Language;  // always empty here
    float Confidence = 0;  // always 0 here
};

struct TranscriptResult {
    std::string Language;
    std::vector<TranscriptSegment> Segments;
    // The model file that ran, without ".bin" ("whisper-small"); empty when
    // the transcriber does not say.
    std::string Model;
};

// What the AI worker needs of a transcriber.
class Transcriber {
public:
    virtual ~Transcriber() = default;
    virtual bool IsReady() const = 0;
    virtual Result<TranscriptResult> Transcribe(const std::string& videoPath, const std::string& ffmpeg,
                                                const std::string& tmpDir) = 0;
};

class WhisperTranscriber : public Transcriber {
public:
    WhisperTranscriber(std::string binaryPath, std::string modelPath)
        : binaryPath(std::move(binaryPath)), modelPath(std::move(modelPath)) {}

    // Both the program and the model file exist.
    bool IsReady() const override;
    // Works in a folder of its own under tmpDir, removed at the end.
    Result<TranscriptResult> Transcribe(const std::string& videoPath, const std::string& ffmpeg,
                                        const std::string& tmpDir) override;

    std::string binaryPath;
    std::string modelPath;
    bool Translate = false;  // ask for an English translation; never set by this system

    // Deadlines: the audio extraction, and whisper.cpp's base plus a share
    // per second of sound (a large model on a processor is slow).
    std::chrono::milliseconds extractDeadline{std::chrono::minutes(30)};
    std::chrono::milliseconds whisperBaseDeadline{std::chrono::minutes(5)};
    double whisperSecondsPerAudioSecond = 20;
    // When set, raising it kills ffmpeg or whisper.cpp (the process shutdown).
    const std::atomic<bool>* cancel = nullptr;
};

// The transcriber of <appDir>/bin/whisper-cpp with the best model present in
// modelDir (whisper-small.bin when none is, so a later download makes it ready).
WhisperTranscriber NewWhisperTranscriber(const std::string& appDir, const std::string& modelDir);

// The model's file name without folder and ".bin".
std::string ModelVersion(const std::string& modelPath);

// whisper.cpp's full JSON output, as an object with "result" and
// "transcription" or as a bare array of segments.
Result<TranscriptResult> parseWhisperJSON(std::string_view bytes);

}  // namespace mavlet::ai
