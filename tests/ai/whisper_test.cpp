#include <gtest/gtest.h>

#include <filesystem>

#include "ai/ai_testkit.h"
#include "ai/whisper.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/media_fixtures.h"

namespace mavlet::test {
namespace {

namespace fs = std::filesystem;

// The stand-in installed where the system looks for whisper.cpp, run by the
// system interpreter.
void installFakeWhisper(const std::string& appDir, const nlohmann::json& control) {
    fs::create_directories(appDir + "/bin");
    std::string script = readFile(mavlet::test::SourceDir() + "/tests/ai/fake_whisper.py");
    // Replaces the first line up to, but not including, its newline, so the script must have one.
    // The absolute interpreter path makes the file runnable without a lookup through PATH.
    script.replace(0, script.find('\n'), "#!/usr/bin/python3");
    writeFile(appDir + "/bin/whisper-cpp", script);
    fs::permissions(appDir + "/bin/whisper-cpp", fs::perms::owner_all);
    // The control file lies beside the program and is rewritten on each call, so one test can
    // switch modes between runs.
    writeFile(appDir + "/bin/fake_whisper.json", control.dump());
}

// The order of the names is whatever the directory iterator gives; the callers ask only whether
// the list is empty.
std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

// All folders lie under one TempDir, so each test starts with an empty tmp folder and an empty
// log.
class WhisperTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(models());
        fs::create_directories(tmp());
        fs::create_directories(keep());
        writeFile(models() + "/whisper-small.bin", "ggml");
        makeClip(dir.file("talk.mp4"), 2);
    }
    std::string app() const { return dir.file("app"); }
    std::string models() const { return dir.file("models"); }
    std::string tmp() const { return dir.file("tmp"); }
    std::string keep() const { return dir.file("keep"); }
    std::string log() const { return dir.file("whisper.jsonl"); }
    nlohmann::json control(const std::string& mode) const { return {{"mode", mode}, {"log", log()}, {"keep", keep()}}; }

    TempDir dir;
};

TEST_F(WhisperTest, ModelChoiceAndReadiness) {
    TempDir empty;
    // Without a model the path still falls back to the small one, which gives IsReady a file to
    // look for later.
    auto none = ai::NewWhisperTranscriber(app(), empty.path());
    EXPECT_EQ(none.modelPath, empty.path() + "/whisper-small.bin");
    EXPECT_EQ(none.binaryPath, app() + "/bin/whisper-cpp");
    installFakeWhisper(app(), control("object"));
    // The program is there now but the model is not, and both are needed.
    EXPECT_FALSE(none.IsReady());
    writeFile(empty.file("whisper-small.bin"), "ggml");
    // The same object is asked again: readiness comes from the disk at the time of the call, not
    // from construction.
    EXPECT_TRUE(none.IsReady()) << "a small model downloaded later makes it ready";

    // All three sizes are present now. Removing them from the top shows the preference:
    // large-v3-turbo, then medium, ahead of small.
    writeFile(empty.file("whisper-large-v3-turbo.bin"), "ggml");
    writeFile(empty.file("whisper-medium.bin"), "ggml");
    EXPECT_EQ(ai::NewWhisperTranscriber(app(), empty.path()).modelPath, empty.file("whisper-large-v3-turbo.bin"));
    fs::remove(empty.file("whisper-large-v3-turbo.bin"));
    EXPECT_EQ(ai::NewWhisperTranscriber(app(), empty.path()).modelPath, empty.file("whisper-medium.bin"));
}

TEST_F(WhisperTest, TranscribesWithTheExactArgumentsAndLeavesNothingBehind) {
    installFakeWhisper(app(), control("object"));
    auto t = ai::NewWhisperTranscriber(app(), models());
    auto result = t.Transcribe(dir.file("talk.mp4"), "ffmpeg", tmp());
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->Language, "de");
    ASSERT_EQ(result->Segments.size(), 3u) << "the empty text is dropped, the blank one kept";
    EXPECT_EQ(result->Segments[0].Text, "Hallo");
    EXPECT_DOUBLE_EQ(result->Segments[1].StartSeconds, 1.5);
    EXPECT_DOUBLE_EQ(result->Segments[1].EndSeconds, 2.75);
    EXPECT_EQ(result->Segments[1].Text, " Welt");
    EXPECT_EQ(result->Segments[2].Text, "   ");
    EXPECT_TRUE(result->Segments[1].Language.empty());
    // The program's output gives neither a language nor a confidence per segment, so both keep
    // their empty values.
    EXPECT_EQ(result->Segments[1].Confidence, 0);

    auto runs = readRequestLog(log());
    ASSERT_EQ(runs.size(), 1u);
    const auto argv = runs[0]["argv"].get<std::vector<std::string>>();
    ASSERT_EQ(argv.size(), 12u);
    // The work folder's name differs from run to run, so it is taken from the value after -f and
    // then used to build the expected arguments.
    const std::string work = fs::path(argv[3]).parent_path().string();
    EXPECT_EQ(fs::path(work).parent_path().string(), tmp()) << "a folder of its own under tmp";
    EXPECT_EQ(argv, (std::vector<std::string>{"-m", models() + "/whisper-small.bin", "-f", work + "/whisper_audio.wav",
                                              "-ojf", "-l", "auto", "-pp", "--max-len", "3", "-of",
                                              work + "/whisper_output"}));
    // The work folder itself must go too, not just the files in it.
    EXPECT_TRUE(entriesOf(tmp()).empty());

    // The audio is probed from the keep folder, as the file named in argv was deleted with its
    // work folder.
    auto probe = platform::RunProcess(
        {.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of", "json",
                  keep() + "/input.wav"}});
    ASSERT_TRUE(probe.ok() && probe->success());
    auto stream = nlohmann::json::parse(probe->out)["streams"][0];
    EXPECT_EQ(stream["codec_name"], "pcm_s16le");
    // ffprobe writes the sample rate as a JSON string but the channel count as a number, hence the
    // two kinds of comparison.
    EXPECT_EQ(stream["sample_rate"], "16000");
    EXPECT_EQ(stream["channels"], 1);
}

TEST_F(WhisperTest, EachOutputModeOfTheProgram) {
    struct Case {
        std::string mode;
        std::string errorPrefix;  // empty: success
        std::string errorHolds;
    };
    // For garbage the message has to carry both parse attempts: the prefix holds the object's
    // error and the second text the array's.
    const Case cases[] = {
        {"array", "", ""},
        {"exit1", "whisper.cpp: exit status 1 — ", "whisper: model failed to load"},
        {"nofile", "whisper output not found: ", ""},
        {"garbage", "parse whisper JSON: object parse: ", ", array parse: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        installFakeWhisper(app(), control(c.mode));
        auto result = ai::NewWhisperTranscriber(app(), models()).Transcribe(dir.file("talk.mp4"), "ffmpeg", tmp());
        // Checked before success and failure part ways, so a failed run must clean up as well.
        EXPECT_TRUE(entriesOf(tmp()).empty());
        if (c.errorPrefix.empty()) {
            ASSERT_TRUE(result.ok()) << result.error().message;
            // The array form has no place for a language, so the result says "auto".
            EXPECT_EQ(result->Language, "auto");
            EXPECT_EQ(result->Segments.size(), 3u);
            continue;
        }
        ASSERT_FALSE(result.ok());
        // rfind with position 0 can match only at the start, which makes this a starts-with check.
        EXPECT_EQ(result.error().message.rfind(c.errorPrefix, 0), 0u) << result.error().message;
        // An empty errorHolds is found at position 0, so the nofile case passes here on its prefix
        // alone.
        EXPECT_NE(result.error().message.find(c.errorHolds), std::string::npos) << result.error().message;
    }
}

TEST_F(WhisperTest, AStaleOutputIsNeverRead) {
    installFakeWhisper(app(), control("nofile"));
    const std::string stale =
        R"({"result":{"language":"en"},"transcription":[{"offsets":{"from":0,"to":1},"text":"old"}]})";
    // The old file has the right name but lies directly in tmp, while a run writes into a folder
    // of its own below it. Reading it would turn the missing output into a success with the text
    // "old".
    writeFile(tmp() + "/whisper_output.json", stale);
    auto result = ai::NewWhisperTranscriber(app(), models()).Transcribe(dir.file("talk.mp4"), "ffmpeg", tmp());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message.rfind("whisper output not found: ", 0), 0u);
}

TEST_F(WhisperTest, AVideoWithoutSoundFailsWithFfmpegsMessage) {
    installFakeWhisper(app(), control("object"));
    makeClip(dir.file("silent.mp4"), ClipSpec{.seconds = 1, .tone = false});
    auto result = ai::NewWhisperTranscriber(app(), models()).Transcribe(dir.file("silent.mp4"), "ffmpeg", tmp());
    ASSERT_FALSE(result.ok());
    const std::string& msg = result.error().message;
    EXPECT_EQ(msg.rfind("audio extraction: exit status ", 0), 0u) << msg;
    EXPECT_NE(msg.find(" — "), std::string::npos);
    EXPECT_NE(msg.find("stream"), std::string::npos) << "ffmpeg's own words: " << msg;
    EXPECT_FALSE(exists(log())) << "whisper.cpp never ran";
    EXPECT_TRUE(entriesOf(tmp()).empty());
}

TEST(WhisperJSON, BothFormsAndTheirErrors) {
    // An empty language becomes "auto" just as a missing one does. The times come from the offsets
    // in milliseconds, 1500 giving 1.5 seconds; the timestamps here are not even times and do no
    // harm.
    auto obj = ai::parseWhisperJSON(
        R"({"result":{"language":""},"transcription":[{"timestamps":{"from":"a","to":"b"},"offsets":{"from":1500,"to":2750},"text":" x"}]})");
    ASSERT_TRUE(obj.ok());
    EXPECT_EQ(obj->Language, "auto");
    EXPECT_DOUBLE_EQ(obj->Segments[0].StartSeconds, 1.5);
    EXPECT_EQ(obj->Segments[0].Text, " x");
    auto arr = ai::parseWhisperJSON(
        R"([{"offsets":{"from":0,"to":10},"text":"a"},{"offsets":{"from":10,"to":20},"text":""}])");
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(arr->Language, "auto");
    // Two entries go in and the one with the empty text is dropped.
    EXPECT_EQ(arr->Segments.size(), 1u);
    // 42 is valid JSON, so this reaches the checks of the shape rather than a syntax error, and
    // both forms must say why they refused it.
    auto bad = ai::parseWhisperJSON("42");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message,
              "parse whisper JSON: object parse: not an object, array parse: segments are not an array");
}

}  // namespace
}  // namespace mavlet::test
