/*
 * Covers what viewers get alongside a video: subtitles, the trickplay index and cut clips, plus
 * the SRT to WebVTT conversion called as a plain function. The route tests put files under the
 * media root or the data directory, add a media row for them, send a request and compare status
 * and body. Subtitles are looked up in a fixed order: the .vtt beside the video, the .srt beside
 * it, the stored transcript, then 404. The clip tests also look into the clips folder afterwards,
 * since a refused or failed cut must leave nothing there.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "api/media/stream.h"
#include "db/writer.h"
#include "platform/text.h"
#include "api/stream_fixture.h"
#include "support/media_fixtures.h"

using namespace mavlet;
using api::test::StreamRoutesTest;

namespace {

// The cast makes the argument match %lld where int64_t is a plain long. An id of 7 with "clip"
// gives /api/media/7/clip.
std::string idPath(int64_t id, const char* leaf) {
    return strprintf("/api/media/%lld/%s", static_cast<long long>(id), leaf);
}

// With the error_code overload a folder that does not exist yields no entries instead of an
// exception, so an empty result covers both a missing and an empty folder. The order is whatever
// the file system gives; sort before comparing several names.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    return names;
}

// The bytes of UTF-16 text with its byte order mark.
std::string utf16(std::u16string_view text, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t unit : text) {
        // Shifting gives the same split on a machine of either byte order: U+20AC has hi 20 and lo
        // AC, so it is written AC 20 in little endian and 20 AC in big endian.
        const char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
        // The two-character list keeps zero bytes, which a C string would end at; the high byte of
        // an ASCII letter is zero.
        bytes += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return bytes;
}

}  // namespace

TEST(SrtToVTT, ConvertsTimingLinesAndKeepsTheText) {
    // The decimal comma becomes a point only in timing lines; a time in the text keeps its comma.
    // A timing line needs a time on both sides of the arrow: 1:02:03,004-->1:02:04,5 counts
    // without spaces and with a short fraction, while "--> 00:00:01,000" is text and has its arrow
    // escaped. Cue numbers and settings such as align:start stay. Byte order mark, CRLF, leading
    // blanks and surplus blank lines at the end go. Empty input still gives the header.
    const struct {
        const char* srt;
        const char* vtt;
    } cases[] = {
        {"1\r\n00:00:01,000 --> 00:00:02,500\r\nHello, world\r\n",
         "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.500\nHello, world\n"},
        {"\n\n  1\n00:00:01,000 --> 00:00:02,000 align:start\nA, B\n\n2\n01:02:03,004 --> 01:02:04,005\nC\n\n\n",
         "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000 align:start\nA, B\n\n2\n01:02:03.004 --> 01:02:04.005\nC\n"},
        {"\xEF\xBB\xBF"
         "1\n00:00:00,500 --> 00:00:01,000\n12:34:56,789 stays in text\n",
         "WEBVTT\n\n1\n00:00:00.500 --> 00:00:01.000\n12:34:56,789 stays in text\n"},
        {"", "WEBVTT\n\n\n"},
        // An arrow in the text would end the cue for a WebVTT reader; markup stays.
        {"1\n00:00:01,000 --> 00:00:02,000\nA --> B\n<i>then --></i> &amp; -->\n",
         "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nA --&gt; B\n<i>then --&gt;</i> &amp; --&gt;\n"},
        {"7\n1:02:03,004-->1:02:04,5 line:0\n--> 00:00:01,000\n12:00 --> soon\n",
         "WEBVTT\n\n7\n1:02:03.004-->1:02:04.5 line:0\n--&gt; 00:00:01,000\n12:00 --&gt; soon\n"},
        // Text that is not UTF-8 is read as Windows-1252 (Latin-1 included).
        {"1\r\n00:00:01,000 --> 00:00:02,000\r\ncaf\xE9 Gr\xF6\xDF"
         "e \x80 \x93ja\x94\r\n",
         "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\ncaf\u00E9 Gr\u00F6\u00DF"
         "e \u20AC \u201Cja\u201D\n"},
        {"\xEF\xBB\xBF"
         "1\n00:00:01,000 --> 00:00:02,000\nGr\xC3\xB6\xC3\x9F"
         "e\n",
         "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nGr\u00F6\u00DF"
         "e\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(api::srtToVTT(c.srt), c.vtt) << c.srt;
}

// The sidecar name replaces only the last extension, so Episode.1.mkv goes with Episode.1.vtt;
// cutting at the first dot would miss it.
TEST_F(StreamRoutesTest, SubtitlesPreferTheVTTSidecarThenTheSRTOne) {
    const int64_t id = addMedia("show/Episode.1.mkv");
    // The two sidecars hold different text, so the body shows which one was served.
    mavlet::test::writeFile(media.file("show/Episode.1.vtt"), "WEBVTT\n\nfrom vtt\n");
    mavlet::test::writeFile(media.file("show/Episode.1.srt"), "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello, world\r\n");

    auto vtt = fetch(idPath(id, "subtitles"));
    EXPECT_EQ(vtt.status, 200);
    EXPECT_EQ(vtt.header("Content-Type"), "text/vtt; charset=utf-8");
    EXPECT_EQ(vtt.body, "WEBVTT\n\nfrom vtt\n");

    // Sidecars are looked up on each request: removing the .vtt is enough for the next call to
    // reach the .srt, without a change to the media row.
    std::filesystem::remove(media.file("show/Episode.1.vtt"));
    auto srt = fetch(idPath(id, "subtitles"));
    EXPECT_EQ(srt.status, 200);
    EXPECT_EQ(srt.header("Content-Type"), "text/vtt; charset=utf-8");
    EXPECT_EQ(srt.body, "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.500\nHello, world\n");
}

// Older subtitle files are mostly Windows-1252 or Latin-1, some UTF-16: both
// sidecars are served as UTF-8, without a byte order mark; a UTF-8 file stays
// as it is, one with a stray byte too.
TEST_F(StreamRoutesTest, SubtitlesInOtherEncodingsAreServedAsUTF8) {
    const std::string cue = "00:00:01.000 --> 00:00:02.000\n";
    const std::string text =
        "caf\u00E9 Gr\u00F6\u00DF"
        "e \u201Cja\u201D \u20AC\n";
    // Each character here fits into one UTF-16 unit, so no surrogate pairs are involved.
    const std::u16string text16 = u"caf\u00E9 Gr\u00F6\u00DFe \u201Cja\u201D \u20AC\n";
    // The bytes \x93, \x94 and \x80 are the curly quotes and the euro sign in Windows-1252 but
    // control characters in Latin-1, so the expected text tells the two readings apart.
    const std::string windows1252 =
        "caf\xE9 Gr\xF6\xDF"
        "e \x93ja\x94 \x80\n";
    // An .srt is converted, so its CRLF becomes LF; a .vtt is only re-encoded and keeps its line
    // ends, as the UTF-16 case with CRLF shows. In the last case \x96 would be a dash in
    // Windows-1252, but the valid multi-byte characters around it keep the file UTF-8, and the
    // byte turns into U+FFFD, written EF BF BD.
    const struct {
        const char* sidecar;
        std::string bytes, served;
    } cases[] = {
        {"srt", "1\r\n00:00:01,000 --> 00:00:02,000\r\n" + windows1252, "WEBVTT\n\n1\n" + cue + text},
        {"srt",
         "\xEF\xBB\xBF"
         "1\n00:00:01,000 --> 00:00:02,000\n" +
             text,
         "WEBVTT\n\n1\n" + cue + text},
        {"vtt", "WEBVTT\n\n" + cue + windows1252, "WEBVTT\n\n" + cue + text},
        {"vtt",
         "\xEF\xBB\xBF"
         "WEBVTT\n\n" +
             cue + text,
         "WEBVTT\n\n" + cue + text},
        {"vtt", "WEBVTT\n\n" + cue + text, "WEBVTT\n\n" + cue + text},
        // UTF-16 by its byte order mark, either byte order.
        {"srt", utf16(u"1\r\n00:00:01,000 --> 00:00:02,000\r\n" + text16, false), "WEBVTT\n\n1\n" + cue + text},
        {"srt", utf16(u"1\r\n00:00:01,000 --> 00:00:02,000\r\n" + text16, true), "WEBVTT\n\n1\n" + cue + text},
        {"vtt", utf16(u"WEBVTT\r\n\r\n00:00:01.000 --> 00:00:02.000\r\n" + text16, false),
         "WEBVTT\r\n\r\n00:00:01.000 --> 00:00:02.000\r\n" + text},
        // UTF-8 with one stray byte stays UTF-8: only that byte is replaced.
        {"srt", "1\n00:00:01,000 --> 00:00:02,000\n\x96 " + text, "WEBVTT\n\n1\n" + cue + "\xEF\xBF\xBD " + text},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a media item of its own: with a shared name, a .vtt left by one case
        // would win over the .srt of a later one.
        const std::string name = strprintf("film%d", n++);
        const int64_t id = addMedia(name + ".mkv");
        mavlet::test::writeFile(media.file(name + "." + c.sidecar), c.bytes);
        auto r = fetch(idPath(id, "subtitles"));
        EXPECT_EQ(r.status, 200) << name;
        EXPECT_EQ(r.header("Content-Type"), "text/vtt; charset=utf-8") << name;
        EXPECT_EQ(r.body, c.served) << name;
    }
}

TEST_F(StreamRoutesTest, SubtitlesFallBackToTheStoredTranscript) {
    const int64_t id = addMedia("talk.mp4");
    // Neither a sidecar nor a transcript exists yet, so the whole lookup runs through to its 404.
    EXPECT_EQ(fetch(idPath(id, "subtitles")).body, "no subtitles found\n");
    EXPECT_EQ(fetch(idPath(id, "subtitles")).status, 404);

    // The segments go in out of order and must come back sorted by start. 3725.5 seconds are 3600
    // + 120 + 5.5, hence 01:02:05.500. 59.9996 rounds to 60.000 and has to carry into the minutes:
    // 00:01:00.000, not 00:00:60.000. The doubled char(10) must shrink to one line break, because
    // a blank line ends a WebVTT cue.
    exec(
        strprintf("INSERT INTO transcripts (id, media_id) VALUES (1, %lld);"
                  "INSERT INTO transcript_segments (transcript_id, start_seconds, end_seconds, text) VALUES"
                  " (1, 3725.5, 3726.0, 'a < b & c --> d'), (1, 59.9, 61.25, 'Hallo'),"
                  " (1, 70, 71, 'line one' || char(10) || char(10) || 'line two'), (1, 59.9996, 60.5, 'round');",
                  static_cast<long long>(id)));
    auto r = fetch(idPath(id, "subtitles"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/vtt; charset=utf-8");
    // Transcript text is plain text, so < and & are escaped here, unlike in the SRT conversion,
    // which keeps markup. The cues carry no numbers, and a blank line follows the last one too.
    EXPECT_EQ(r.body,
              "WEBVTT\n\n"
              "00:00:59.900 --> 00:01:01.250\nHallo\n\n"
              "00:01:00.000 --> 00:01:00.500\nround\n\n"
              "00:01:10.000 --> 00:01:11.000\nline one\nline two\n\n"
              "01:02:05.500 --> 01:02:06.000\na &lt; b &amp; c --&gt; d\n\n");

    EXPECT_EQ(fetch("/api/media/9999/subtitles").body, "not found\n");
    EXPECT_EQ(fetch("/api/media/nope/subtitles").body, "invalid id\n");
}

TEST_F(StreamRoutesTest, DeleteSubtitlesRemovesTranscriptAndSidecars) {
    const int64_t id = addMedia("film.mp4");
    // The second item has a sidecar and a transcript as well, so a deletion that reaches too far
    // shows up.
    const int64_t other = addMedia("other.mp4");
    mavlet::test::writeFile(media.file("film.srt"), "1\n00:00:01,000 --> 00:00:02,000\nx\n");
    mavlet::test::writeFile(media.file("film.vtt"), "WEBVTT\n");
    mavlet::test::writeFile(media.file("other.vtt"), "WEBVTT\n");
    exec(
        strprintf("INSERT INTO transcripts (id, media_id) VALUES (1, %lld), (2, %lld);"
                  "INSERT INTO transcript_segments (transcript_id, start_seconds, end_seconds, text)"
                  " VALUES (1, 0, 1, 'a'), (2, 0, 1, 'b');",
                  static_cast<long long>(id), static_cast<long long>(other)));

    auto r = call("DELETE", idPath(id, "subtitles"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"deleted\"}\n");
    EXPECT_FALSE(mavlet::test::exists(media.file("film.srt")));
    EXPECT_FALSE(mavlet::test::exists(media.file("film.vtt")));
    EXPECT_TRUE(mavlet::test::exists(media.file("other.vtt")));
    // The one row left in each table belongs to the other item; the segments must go together with
    // their transcript.
    EXPECT_EQ(*db->QueryInt("SELECT COUNT(*) FROM transcripts"), 1);
    EXPECT_EQ(*db->QueryInt("SELECT COUNT(*) FROM transcript_segments"), 1);
    // With one source overlooked by the deletion, this would still answer 200.
    EXPECT_EQ(fetch(idPath(id, "subtitles")).status, 404);

    auto missing = call("DELETE", "/api/media/9999/subtitles");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "not found\n");
    EXPECT_EQ(call("DELETE", "/api/media/zz/subtitles").status, 400);
    EXPECT_EQ(call("DELETE", idPath(id, "subtitles"), "", {}, false).status, 401);  // needs the token
}

// Of the stored path only the last component counts, and it is looked up inside the trickplay
// folder: ../../elsewhere/7.vtt serves trickplay/7.vtt. Paths ending in a slash or in .. name no
// file and get 400, while NULL and the empty string mean that there is no trickplay.
TEST_F(StreamRoutesTest, TrickplayServesOnlyTheNamedFileOfTheTrickplayFolder) {
    mavlet::test::writeFile(cfg->DataDir + "/trickplay/7.vtt", "WEBVTT\n\nindex\n");
    const struct {
        const char* stored;  // nullptr: NULL
        int status;
        // With nullptr only the status is compared.
        const char* body;
    } cases[] = {
        {nullptr, 404, "no trickplay\n"},
        {"", 404, "no trickplay\n"},
        {"..", 400, "invalid trickplay path\n"},
        {"x/..", 400, "invalid trickplay path\n"},
        {"x/", 400, "invalid trickplay path\n"},
        {"7.vtt", 200, "WEBVTT\n\nindex\n"},
        {"../../elsewhere/7.vtt", 200, "WEBVTT\n\nindex\n"},
        {"../config.json", 404, nullptr},
    };
    // This file has to exist one level above the trickplay folder; otherwise the 404 for
    // ../config.json would also come from a route that follows the path.
    mavlet::test::writeFile(cfg->DataDir + "/config.json", "{}");
    for (const auto& c : cases) {
        const int64_t id = addMedia("v.mp4");
        // An empty optional stores NULL, which is a case apart from the empty string.
        auto st = db->Writer().Exec("UPDATE media SET trickplay_path = ? WHERE id = ?",
                                    c.stored ? std::optional<std::string>(c.stored) : std::nullopt, id);
        ASSERT_TRUE(st.ok());
        auto r = fetch(idPath(id, "trickplay"));
        EXPECT_EQ(r.status, c.status) << (c.stored ? c.stored : "NULL");
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << (c.stored ? c.stored : "NULL");
        }
        if (c.status == 200) {
            EXPECT_EQ(r.header("Content-Type"), "text/vtt; charset=utf-8");
        }
    }
    // An unknown id gets the same answer as an item without trickplay, not the "not found" of the
    // subtitle route.
    EXPECT_EQ(fetch("/api/media/9999/trickplay").body, "no trickplay\n");
}

TEST_F(StreamRoutesTest, ClipRefusesBadBodiesAndTimes) {
    // Two seconds of video make the last case, 5 to 6, start past the end although its range is
    // valid in itself.
    mavlet::test::makeClip(media.file("short.mp4"), 2);
    const int64_t id = addMedia("short.mp4", "video", 2);
    // A wrong JSON type is a bad body, while numbers that make no usable range are bad timestamps.
    // The start must be at least 0 and below the end, and 0 to 3600.5 is half a second over the
    // hour. A missing start counts as 0, so {"end":-5} ends before it begins.
    const struct {
        const char* body;
        const char* answer;
    } cases[] = {
        {"not json", "invalid body\n"},
        {"[1,2]", "invalid body\n"},
        {"{\"start\":\"1\",\"end\":2}", "invalid body\n"},
        {"{\"start\":10,\"end\":10}", "invalid timestamps\n"},
        {"{\"start\":0,\"end\":3600.5}", "invalid timestamps\n"},
        {"{\"start\":-1,\"end\":2}", "invalid timestamps\n"},
        {"{\"end\":-5}", "invalid timestamps\n"},
        {"{}", "invalid timestamps\n"},
        {"{\"start\":1e300,\"end\":1e300}", "invalid timestamps\n"},
        {"{\"start\":5,\"end\":6}", "invalid timestamps\n"},  // starts after the end of the video
    };
    for (const auto& c : cases) {
        auto r = post(idPath(id, "clip"), c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    EXPECT_EQ(post("/api/media/9999/clip", "{\"start\":0,\"end\":1}").body, "not found\n");
    EXPECT_EQ(post("/api/media/q/clip", "{\"start\":0,\"end\":1}").body, "invalid id\n");
    // This holds whether or not the folder was created, as filesIn gives an empty list for both.
    EXPECT_TRUE(filesIn(cfg->DataDir + "/clips").empty());
}

TEST_F(StreamRoutesTest, ClipWritesAPlayableFileNamedByItsTimes) {
    mavlet::test::makeClip(media.file("long.mp4"), 25);
    const int64_t id = addMedia("long.mp4", "video", 25);
    const std::string clips = cfg->DataDir + "/clips";

    auto r = post(idPath(id, "clip"), "{\"start\":12.4,\"end\":20.6}");
    ASSERT_EQ(r.status, 200) << r.body;
    // The times in the name are rounded to whole seconds: 12.4 gives 12 and 20.6 gives 21, where
    // cutting off the fraction would give 20.
    const std::string name = strprintf("clip_%lld_12-21.mp4", static_cast<long long>(id));
    EXPECT_EQ(parse(r), (nlohmann::json{{"path", clips + "/" + name}, {"status", "ok"}}));
    // Probing the codecs shows that the result opens as media with video and sound, which a check
    // for existence would not.
    EXPECT_EQ(api::test::probeCodecs(clips + "/" + name), "h264,aac");

    // The whole allowed hour from the start; a second cut of the same name replaces the first.
    for (int round = 0; round < 2; ++round) {
        // 3600 is exactly the limit that 3600.5 exceeds. The video lasts 25 seconds, so an end
        // beyond its length is accepted as long as the start lies within it.
        auto hour = post(idPath(id, "clip"), "{\"end\":3600}");
        ASSERT_EQ(hour.status, 200) << hour.body;
    }
    EXPECT_EQ(api::test::probeCodecs(clips + strprintf("/clip_%lld_0-3600.mp4", static_cast<long long>(id))),
              "h264,aac");
    auto names = filesIn(clips);
    std::sort(names.begin(), names.end());
    // Three cuts leave two files: the repeated one took the place of the first, and no temporary
    // file remains. Sorted, 0-3600 comes before 12-21.
    EXPECT_EQ(names, (std::vector<std::string>{strprintf("clip_%lld_0-3600.mp4", static_cast<long long>(id)), name}));
    EXPECT_EQ(mavlet::test::modeOf(clips), 0755);
}

TEST_F(StreamRoutesTest, ClipOfAnUnreadableFileFailsAndLeavesNothing) {
    // The file exists and has its row, so the request passes the checks on id and times and fails
    // only in the extraction.
    mavlet::test::writeFile(media.file("broken.mp4"), "no video here");
    const int64_t id = addMedia("broken.mp4", "video");
    auto r = post(idPath(id, "clip"), "{\"start\":0,\"end\":1}");
    EXPECT_EQ(r.status, 500);
    // rfind with position 0 matches only at the start, so this is a prefix check; the rest of the
    // message is left open.
    EXPECT_EQ(r.body.rfind("clip extraction failed: ", 0), 0u) << r.body;
    EXPECT_TRUE(filesIn(cfg->DataDir + "/clips").empty());
}
