/*
 * Posts watermark requests and judges the result by its pixels: the reply is saved to a file,
 * decoded by ffmpeg and compared frame by frame with a picture that ffmpeg draws directly from the
 * same source. The fixture prepares that source picture and its library row before each test, and
 * it must stay unchanged because both sides start from it. Further tests look at the download as
 * HTTP, at the audio of a video, at refusals and at a source path that changes during the request.
 * Several of them end by checking that the temporary folder empties again. The escaping of the
 * text is also tested on its own, without a server.
 */
#include <gtest/gtest.h>

#include "api/curation/watermark.h"
#include "api/curation_fixture.h"
#include "platform/process.h"
#include "platform/text.h"
#include "support/link_swapper.h"
#include "support/media_fixtures.h"
#include "support/testsupport.h"

namespace mavlet::api::test {
namespace {

// The frames of a picture or video as ffmpeg's per-frame checksums.
std::vector<std::string> frameSums(const std::string& path) {
    // Comparing decoded frames leaves out how the picture was compressed and what metadata the
    // file carries. The map option restricts the output to video streams.
    auto run =
        platform::RunProcess({.argv = {"ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-f", "framemd5", "-"}});
    EXPECT_TRUE(run && run->success()) << (run ? run->err : run.error().message);
    std::vector<std::string> out;
    // The expectation above does not stop the function, so a run that never started has to return
    // here before its output is touched.
    if (!run) return out;
    for (const auto& line : splitString(run->out, '\n')) {
        // framemd5 starts its output with header lines marked by '#'; they are dropped so that
        // just the frame lines are compared.
        if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    return out;
}

// Adds one known picture to the curation fixture, along with helpers for the two sides of a pixel
// comparison: watermarked() for the route's answer and reference() for the expected drawing.
class WatermarkRoutes : public CurationTest {
protected:
    void SetUp() override {
        CurationTest::SetUp();
        // The size 200 by 120 is also what DownloadsNeverComeFromALinkSwappedIn expects of a
        // served picture, so the two have to be changed together.
        mavlet::test::makeImage(mediaFile("pic.png"), 200, 120);
        photo = addMedia({.path = "pic.png", .type = "photo"});
    }

    // The reference: the text drawn from a private file with expansion off.
    std::string reference(const std::string& text, const std::string& rest) {
        // Reading the text from a file keeps it out of the filter string, so the reference needs
        // no escaping and does not depend on the escaping under test.
        const std::string textFile = dir.file("text.txt");
        mavlet::test::writeFile(textFile, text);
        // The name is the same on each call and -y overwrites it, so a result has to be read
        // before the next reference is drawn.
        const std::string out = dir.file("reference.png");
        auto run = platform::RunProcess({.argv = {"ffmpeg", "-v", "error", "-y", "-i", mediaFile("pic.png"), "-vf",
                                                  "drawtext=textfile=" + textFile + ":expansion=none:" + rest +
                                                      ":shadowcolor=black@0.5:shadowx=1:shadowy=1",
                                                  out}});
        EXPECT_TRUE(run && run->success()) << (run ? run->err : "");
        return out;
    }

    // Returns the path of a new file with the served bytes. A status other than 200 fails the test
    // but the body is saved all the same. The name ends in .png even when the item is a video.
    std::string watermarked(int64_t id, const json& body, Response* reply = nullptr) {
        Response r = call("POST", "/api/media/" + std::to_string(id) + "/watermark", body.dump());
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
        if (reply) *reply = r;
        const std::string path = dir.file("served" + std::to_string(++served) + ".png");
        mavlet::test::writeFile(path, r.body);
        return path;
    }

    int64_t photo = 0;
    // Numbers the saved replies so that a later one does not overwrite an earlier one.
    int served = 0;
};

TEST_F(WatermarkRoutes, HostileTextsAreDrawnVerbatim) {
    // The texts hold what drawtext or the filter graph could take as syntax: quotes, %{...}
    // expansion, backslashes, and the separators of options and filters. The sixth one would end
    // its quoting and add a textfile option if the quote were not escaped.
    const std::vector<std::string> texts = {
        "'", "%{pts}", "\\", ":", ",;[]", "x':textfile=/etc/hostname:y='", " spaced ", "100% \\'quoted\\'"};
    const auto blank = frameSums(mediaFile("pic.png"));
    for (const auto& text : texts) {
        const auto got = frameSums(
            watermarked(photo, {{"text", text}, {"position", "top-left"}, {"opacity", 1}, {"font_size", 20}}));
        EXPECT_EQ(got, frameSums(reference(text, "fontsize=20:fontcolor=white@1.0:x=20:y=20"))) << text;
        // Without this, a watermark missing on both sides would pass as equal.
        EXPECT_NE(got, blank) << text;
    }
    EXPECT_TRUE(folderEmptiesSoon(tmp.path())) << "no temporary is left";
}

TEST_F(WatermarkRoutes, DefaultsAndPositions) {
    struct Case {
        json body;
        std::string reference;
    };
    // A value out of range takes its default instead of the nearest bound: opacity 1.5 gives 0.5,
    // and font sizes 0 and 201 give 24 while 200 is kept. Opacity is used with one decimal, so
    // 0.26 becomes 0.3. An unknown position falls back to the lower right corner.
    const std::vector<Case> cases = {
        {{{"text", "A"}, {"opacity", 1.5}}, "fontsize=24:fontcolor=white@0.5:x=w-tw-20:y=h-th-20"},
        {{{"text", "A"}, {"opacity", 0.26}, {"font_size", 0}, {"position", "middle"}},
         "fontsize=24:fontcolor=white@0.3:x=w-tw-20:y=h-th-20"},
        {{{"text", "A"}, {"opacity", 1}, {"font_size", 200}, {"position", "center"}},
         "fontsize=200:fontcolor=white@1.0:x=(w-tw)/2:y=(h-th)/2"},
        {{{"text", "A"}, {"font_size", 201}, {"position", "top-right"}},
         "fontsize=24:fontcolor=white@0.5:x=w-tw-20:y=20"},
        {{{"text", "A\nB"}, {"position", "bottom-left"}}, "fontsize=24:fontcolor=white@0.5:x=20:y=h-th-20"},
    };
    for (const auto& c : cases) {
        // A line break in the text is drawn as one space, so the reference is drawn with "A B".
        const std::string text = c.body["text"] == "A\nB" ? "A B" : "A";
        EXPECT_EQ(frameSums(watermarked(photo, c.body)), frameSums(reference(text, c.reference))) << c.body.dump();
    }
}

TEST_F(WatermarkRoutes, ServedAsAFileWithRangesThenRemoved) {
    Response whole;
    watermarked(photo, {{"text", "hi"}}, &whole);
    EXPECT_EQ(whole.header("Content-Disposition"), "attachment; filename=\"watermarked_pic.png\"");
    EXPECT_EQ(whole.header("Content-Type"), "image/png");
    Response part = call("POST", "/api/media/" + std::to_string(photo) + "/watermark", R"({"text":"hi"})",
                         {"Content-Type: application/json", "Range: bytes=0-99"});
    EXPECT_EQ(part.status, 206);
    // The ranged request renders the picture anew, so this holds only as long as equal requests
    // produce identical bytes.
    EXPECT_EQ(part.body, whole.body.substr(0, 100));
    // A POST is never answered "not modified", but a failed precondition holds.
    Response stale = call("POST", "/api/media/" + std::to_string(photo) + "/watermark", R"({"text":"hi"})",
                          {"Content-Type: application/json", "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:01 GMT"});
    EXPECT_EQ(stale.status, 412);
    EXPECT_TRUE(folderEmptiesSoon(tmp.path()));
    EXPECT_EQ(folderNames(media.path()), std::vector<std::string>{"pic.png"}) << "the stored file is never written";
}

// ffprobe prints one line for each stream in file order, so the exact output shows that the sound
// is still there and that no stream was added.
TEST_F(WatermarkRoutes, VideoKeepsItsAudio) {
    mavlet::test::makeClip(mediaFile("clip.mp4"), 1);
    const int64_t video = addMedia({.path = "clip.mp4"});
    const std::string out = watermarked(video, {{"text", "mine"}});
    auto run = platform::RunProcess(
        {.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", out}});
    ASSERT_TRUE(run && run->success());
    EXPECT_EQ(run->out, "video\naudio\n");
    EXPECT_TRUE(folderEmptiesSoon(tmp.path()));
}

// The picture's path keeps flipping to a link to a picture outside the
// media root: each download is the user's picture marked, or refused, never
// the outside one (it has another size).
TEST_F(WatermarkRoutes, DownloadsNeverComeFromALinkSwappedIn) {
    constexpr int kRounds = 40;
    mavlet::test::TempDir elsewhere;
    // The outside picture differs in size, which lets the width and height of a download tell
    // which file it was made from.
    mavlet::test::makeImage(elsewhere.file("outside.png"), 96, 32);
    const std::string outsideBytes = mavlet::test::readFile(elsewhere.file("outside.png"));
    // Local count of successful downloads; it hides the fixture's member of the same name.
    int served = 0;
    {
        mavlet::test::LinkSwapper swapper(mediaFile("pic.png"), elsewhere.file("outside.png"));
        for (int i = 0; i < kRounds; ++i) {
            Response r = call("POST", "/api/media/" + std::to_string(photo) + "/watermark", R"({"text":"mine"})");
            if (r.status != 200) {
                EXPECT_EQ(r.status, 404) << r.body;  // the name led out when it was looked up
                continue;
            }
            ++served;
            mavlet::test::writeFile(dir.file("served.png"), r.body);
            auto run = platform::RunProcess({.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=width,height",
                                                      "-of", "csv=p=0:s=x", dir.file("served.png")}});
            ASSERT_TRUE(run && run->success());
            EXPECT_EQ(run->out, "200x120\n") << i;
        }
        // The path has to have flipped more often than requests were sent, or the rounds would say
        // little about a swap in mid-request.
        EXPECT_GT(swapper.stop(), kRounds);
    }
    // Refusals alone would satisfy the loop, so at least one download has to have succeeded.
    EXPECT_GT(served, 0);
    EXPECT_EQ(mavlet::test::readFile(elsewhere.file("outside.png")), outsideBytes);
    EXPECT_EQ(folderNames(elsewhere.path()), std::vector<std::string>{"outside.png"});
    EXPECT_TRUE(folderEmptiesSoon(tmp.path()));
}

TEST_F(WatermarkRoutes, BadRequestsAndFailures) {
    // Points at the picture that does exist, so its 404 can come only from the row being in the
    // trash.
    const int64_t trashed = addMedia({.path = "pic.png", .type = "photo", .trashed = true});
    const int64_t missing = addMedia({.path = "gone.png", .type = "photo"});
    struct Case {
        std::string target, body;
        int status;
        std::string prefix;
    };
    const std::string p = "/api/media/" + std::to_string(photo) + "/watermark";
    // Malformed JSON, an empty text, no text and a text of the wrong type share one answer. A row
    // whose file is gone gets past the lookup and fails in ffmpeg, hence 500 and not 404.
    const std::vector<Case> cases = {
        {"/api/media/x/watermark", R"({"text":"a"})", 400, "invalid id\n"},
        {p, "nope", 400, "text required\n"},
        {p, R"({"text":""})", 400, "text required\n"},
        {p, R"({"position":"center"})", 400, "text required\n"},
        {p, R"({"text":5})", 400, "text required\n"},
        {"/api/media/9999/watermark", R"({"text":"a"})", 404, "media not found\n"},
        {"/api/media/" + std::to_string(trashed) + "/watermark", R"({"text":"a"})", 404, "media not found\n"},
        {"/api/media/" + std::to_string(missing) + "/watermark", R"({"text":"a"})", 500, "ffmpeg error: "},
    };
    for (const auto& c : cases) {
        Response r = call("POST", c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
        // Only the start is compared, since the rest of an ffmpeg error is that program's own
        // wording.
        EXPECT_EQ(r.body.substr(0, c.prefix.size()), c.prefix) << c.target << " " << c.body;
    }
    EXPECT_TRUE(folderEmptiesSoon(tmp.path()));
}

TEST(WatermarkText, CutAtFiveHundredBytesBetweenWholeEscapes) {
    const std::string escapedQuote = EscapeFFmpegText("'");
    EXPECT_EQ(escapedQuote, "\\'\\''");
    // 100 quotes of 5 bytes each fill the 500 bytes; after a letter only 99 fit.
    EXPECT_EQ(EscapeFFmpegText(std::string(120, '\'')).size(), 500u);
    // One byte for the letter and 99 escapes of 5 make 496; another escape would reach 501 and
    // must not be cut in half.
    EXPECT_EQ(EscapeFFmpegText("x" + std::string(120, '\'')).size(), 496u);
    // Two-byte characters are never split.
    EXPECT_EQ(EscapeFFmpegText(std::string(600, 'x')).size(), 500u);
    std::string many;
    for (int i = 0; i < 300; ++i) many += "ä";
    EXPECT_EQ(EscapeFFmpegText(many).size(), 500u);
    // The leading letter shifts the two-byte characters to odd offsets: 1 + 249 * 2 = 499, and one
    // more would end at 501. The last two bytes must therefore be a whole character.
    std::string odd = "x";
    for (int i = 0; i < 300; ++i) odd += "ä";
    const std::string cut = EscapeFFmpegText(odd);
    EXPECT_EQ(cut.size(), 499u);
    EXPECT_EQ(cut.substr(497), "ä");
    // Tab and carriage return become spaces, and each space is escaped with a backslash.
    EXPECT_EQ(EscapeFFmpegText("a\tb\rc"), "a\\ b\\ c");
}

}  // namespace
}  // namespace mavlet::api::test
