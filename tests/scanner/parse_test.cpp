// The pure readers of the scanner: ffprobe output, ISO 6709 positions, date
// texts, chiffre codes, extension tables and Unicode folding.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "scanner/chiffre.h"
#include "scanner/media_types.h"
#include "scanner/probe.h"
#include "scanner/text_fold.h"
#include "scanner/timeparse.h"
#include "support/media_fixtures.h"
#include "support/testsupport.h"

namespace mavlet::scanner {
namespace {

// lat and lon are compared only where reads is true, so the zeros of the refused rows are filler
// and not expected positions.
struct PositionCase {
    const char* text;
    bool reads;
    double lat, lon;
};

// Pins the limits of the reader: 90 and -180 are still positions, while 90.0001 and 180.0001 are
// refused. The altitude in the first row does not change the result, a missing altitude or final
// slash is fine, and blanks around the text are passed over. A text with just one number gives no
// position.
TEST(ISO6709, ReadsDecimalDegrees) {
    const PositionCase cases[] = {
        {"+48.8577+002.2950+035.000/", true, 48.8577, 2.295},
        {"+48.8577+002.2950/", true, 48.8577, 2.295},
        {" -33.8688+151.2093 ", true, -33.8688, 151.2093},
        {"+90.0000-180.0000/", true, 90, -180},
        {"+90.0001+010.0000/", false, 0, 0},
        {"+10.0000+180.0001/", false, 0, 0},
        {"48.8577", false, 0, 0},
        {"+1/", false, 0, 0},
        {"+ab.cd+002.2950/", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto pos = ParseISO6709(c.text);
        // A wrong answer here ends the whole test, not just this row, because ASSERT returns from
        // the test body. The check below then covers rows that are rightly refused, where there is
        // no value to read.
        ASSERT_EQ(pos.has_value(), c.reads);
        if (pos) {
            EXPECT_DOUBLE_EQ(pos->first, c.lat);
            EXPECT_DOUBLE_EQ(pos->second, c.lon);
        }
    }
}

// Traces how streams are merged in their order. Video goes from h264 to mjpeg and audio from aac
// to opus; the audio and video streams without a codec_name leave those values standing. A size of
// 0 by 0 does not replace 1920 by 1080.
TEST(ProbeOutput, ReadsFormatAndStreamsLaterStreamsOverride) {
    auto p = ParseProbeOutput(R"({
      "format": {"format_name": "matroska,webm", "duration": "12.5", "bit_rate": "800000", "tags": {"title": "x"}},
      "streams": [
        {"codec_type": "video", "codec_name": "h264", "width": 1920, "height": 1080, "r_frame_rate": "30000/1001"},
        {"codec_type": "audio", "codec_name": "aac"},
        {"codec_type": "audio", "codec_name": "opus"},
        {"codec_type": "audio"},
        {"codec_type": "video", "codec_name": "mjpeg", "width": 0, "height": 0, "r_frame_rate": "0/0"},
        {"codec_type": "video", "width": 0, "height": 0},
        {"codec_type": "subtitle", "codec_name": "subrip"}
      ]})");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->Container, "matroska,webm");
    EXPECT_DOUBLE_EQ(p->Duration, 12.5);
    EXPECT_EQ(p->Bitrate, 800000);
    EXPECT_EQ(p->CodecVideo, "mjpeg");
    EXPECT_EQ(p->CodecAudio, "opus");
    EXPECT_EQ(p->Resolution, "1920x1080");  // the cover picture has no size of its own
    // 30000 / 1001 is about 29.97003. The later video stream says 0/0, which must neither divide
    // by zero nor wipe out the rate already read.
    EXPECT_NEAR(p->Framerate, 29.97, 0.001);
    // The tags hold just a title, so the position stays at 0 and 0, the pair that stands for
    // "none" in the probe result.
    EXPECT_EQ(p->Latitude, 0);
    EXPECT_EQ(p->Longitude, 0);
}

// A number that cannot be read costs its own field and not the whole probe. The bit rate "12.5"
// becomes 0 and not 12, since it is not a whole number. Text that is no JSON, the empty text
// included, is an error instead.
TEST(ProbeOutput, UnreadableNumbersStayZeroAndNonJSONIsAnError) {
    auto p = ParseProbeOutput(R"({"format": {"duration": "N/A", "bit_rate": "12.5"}, "streams": []})");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->Duration, 0);
    EXPECT_EQ(p->Bitrate, 0);
    EXPECT_FALSE(ParseProbeOutput("not json").ok());
    EXPECT_FALSE(ParseProbeOutput("").ok());
}

// The expected pair 0, 0 means that no position was found; the parse itself still has to succeed
// in those rows.
struct GPSCase {
    const char* name;
    const char* json;
    double lat, lon;
};

// A position can come from several tag keys of the format or of a stream. In the fourth row the
// format says 0, 0, which counts as not found, so the search goes on into the streams: the first
// has no location, the second gives 1.5 and 2.5 and wins over the later 9 and 9. A latitude of 91
// ends as 0, 0 and not as an error.
TEST(ProbeOutput, FindsThePosition) {
    const GPSCase cases[] = {
        {"format location", R"({"format": {"tags": {"location": "+48.8577+002.2950+035.000/"}}})", 48.8577, 2.295},
        {"apple key", R"({"format": {"tags": {"com.apple.quicktime.location.ISO6709": "+10.5-020.25/"}}})", 10.5,
         -20.25},
        {"separate keys", R"({"format": {"tags": {"GPSLatitude": " 51.5 ", "GPSLongitude": "-0.12"}}})", 51.5, -0.12},
        {"zero in format, stream has it",
         R"({"format": {"tags": {"location": "+00.0000+000.0000/"}},
             "streams": [{"codec_type": "video", "tags": {}}, {"codec_type": "data", "tags": {"location": "+01.5+002.5/"}},
                         {"codec_type": "data", "tags": {"location": "+09.0+009.0/"}}]})",
         1.5, 2.5},
        {"latitude out of range", R"({"format": {"tags": {"location": "+91.0000+002.2950/"}}})", 0, 0},
        {"nothing", R"({"format": {"tags": {"title": "x"}}, "streams": [{"tags": {"language": "eng"}}]})", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = ParseProbeOutput(c.json);
        ASSERT_TRUE(p.ok());
        EXPECT_DOUBLE_EQ(p->Latitude, c.lat);
        EXPECT_DOUBLE_EQ(p->Longitude, c.lon);
    }
}

// weekday counts from Sunday as 0: 10 March 2024 is 0, and the Saturday before it is 6.
struct CaptureCase {
    const char* text;
    bool reads;
    int year, month, day, hour, weekday;
};

// The fields are those in the text, with no shift to a zone: 23:30 with Z stays hour 23 of the
// 9th. A bare date has hour 0. The form with T needs its Z, so the same text without a zone or
// with +01:00 is refused. 29 February passes for 2024 and fails for 2023, and hour 24 is out of
// range.
TEST(CaptureDate, ThreeFormsWithFieldsAsWritten) {
    const CaptureCase cases[] = {
        {"2024-03-09T23:30:00Z", true, 2024, 3, 9, 23, 6},
        {"2024-03-10 00:15:00", true, 2024, 3, 10, 0, 0},
        {"2024-03-11", true, 2024, 3, 11, 0, 1},
        {"2024-02-29", true, 2024, 2, 29, 0, 4},
        {"2023-02-29", false, 0, 0, 0, 0, 0},
        {"2024-03-09T23:30:00+01:00", false, 0, 0, 0, 0, 0},
        {"2024-03-09T23:30:00", false, 0, 0, 0, 0, 0},
        {"2024-13-01", false, 0, 0, 0, 0, 0},
        {"2024-03-09T24:00:00Z", false, 0, 0, 0, 0, 0},
        {"2024-03", false, 0, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parseCaptureDate(c.text);
        ASSERT_EQ(t.has_value(), c.reads);
        // Refused texts end here, as there is no value behind the optional to compare.
        if (!t) continue;
        EXPECT_EQ(t->year, c.year);
        EXPECT_EQ(t->month, c.month);
        EXPECT_EQ(t->day, c.day);
        EXPECT_EQ(t->hour, c.hour);
        EXPECT_EQ(weekdayOf(*t), c.weekday);
    }
}

// The instant is split into whole seconds and the rest, so a lost fraction shows up apart from a
// wrong zone offset.
struct InstantCase {
    const char* text;
    bool reads;
    int64_t epochSeconds;
    int64_t nanos;
};

// Offsets are subtracted to reach UTC: 12:00 at +02:00 is 10:00 UTC, 7200 seconds before the row
// with Z, and 12:00 at -01:30 is 13:30 UTC, 5400 seconds after it. Shorter texts mean the start of
// their span, so "2024-05" and "2024-05-01" give the same second. The form with a blank is read as
// UTC, while the form with T is refused without a zone.
TEST(ParseISO8601, FormsInOrder) {
    const InstantCase cases[] = {
        {"2024-05-01T12:00:00.25+02:00", true, 1714557600, 250000000},
        {"2024-05-01T12:00:00-01:30", true, 1714570200, 0},
        {"2024-05-01T12:00:00Z", true, 1714564800, 0},
        {"2024-05-01 12:00:00", true, 1714564800, 0},
        {"2024-05-01", true, 1714521600, 0},
        {"2024-05", true, 1714521600, 0},
        {"2024", true, 1704067200, 0},
        {"", false, 0, 0},
        {"2024-05-01T12:00:00", false, 0, 0},
        {"24-05-01", false, 0, 0},
        {"2024-05-01x", false, 0, 0},
        {"yesterday", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parseISO8601(c.text);
        ASSERT_EQ(t.has_value(), c.reads);
        if (!t) continue;
        const auto since = t->time_since_epoch();
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(since).count(), c.epochSeconds);
        // The remainder is counted in the time point's own tick, so .25 reads as 250000000 only
        // while that tick is a nanosecond.
        EXPECT_EQ((since % std::chrono::seconds(1)).count(), c.nanos);
    }
}

// Length and alphabet are both checked: seven or nine characters fail, as do small letters, a
// hyphen and an umlaut.
TEST(Chiffre, RecognisesExactlyEightDigitsOrCapitals) {
    for (const char* yes : {"ABCD1234", "00000000", "ZZZZZZZZ"}) EXPECT_TRUE(IsChiffre(yes)) << yes;
    for (const char* no : {"ABCD123", "ABCD12345", "abcd1234", "ABCD-234", "ÄBCD1234", ""})
        EXPECT_FALSE(IsChiffre(no)) << no;
}

// Ties the generator to the recogniser: a drawn code has to pass IsChiffre, or the scan would not
// know its own file names again.
TEST(Chiffre, DrawnCodesUseTheWholeAlphabet) {
    std::set<char> seen;
    for (int i = 0; i < 400; ++i) {
        const std::string code = RandomChiffre();
        ASSERT_TRUE(IsChiffre(code)) << code;
        seen.insert(code.begin(), code.end());
    }
    // 3200 draws from 36 characters: missing one by chance is vanishingly unlikely.
    EXPECT_EQ(seen.size(), kChiffreAlphabet.size());
}

// The name comes without its extension and the extension with its dot; they are joined behind the
// prefix with nothing in between.
TEST(Chiffre, MarkerComment) { EXPECT_EQ(MarkerComment("Urlaub 2019", ".mov"), "VELKO_ORIGINAL:Urlaub 2019.mov"); }

// An empty result has two meanings that a caller cannot tell apart: no marker at all, or a marker
// with no name before the extension. Just the given extension is cut from the end, so "a.b.mp4"
// gives "a.b", and an empty extension cuts nothing.
TEST(Chiffre, NamesFromMarkerComments) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"VELKO_ORIGINAL:trip.MKV", ".MKV", "trip"},
        {"VELKO_ORIGINAL:trip.mkv", ".MKV", "trip.mkv"},  // only the extension exactly as the file has it is cut
        {"VELKO_ORIGINAL:trip", "", "trip"},
        {"VELKO_ORIGINAL:a.b.mp4", ".mp4", "a.b"},
        {"VELKO_ORIGINAL:.mp4", ".mp4", ""},
        {"VELKO_ORIGINAL:", ".mp4", ""},
        {"OTHER:trip.mp4", ".mp4", ""},
        {"", ".mp4", ""},
    };
    for (const auto& [comment, ext, want] : cases) EXPECT_EQ(NameFromMarkerComment(comment, ext), want) << comment;
}

// The marker written into a real file is read back from it, with the
// extension cut; a file without one gives no name.
TEST(Chiffre, MarkerReadBackFromTheFile) {
    test::TempDir dir;
    const std::string clip = dir.file("ABCD1234.mp4");
    test::makeClip(clip, 1.0);
    // Read before the marker is written, this shows that the name found later comes from the write
    // and not from the clip.
    EXPECT_EQ(ReadOriginalNameMarker(clip, ".mp4"), "");
    mediafile::RewriteGate gate;
    ASSERT_TRUE(WriteOriginalNameMarker(gate, clip, "Urlaub 2019", ".mp4").ok());
    EXPECT_EQ(ReadOriginalNameMarker(clip, ".mp4"), "Urlaub 2019");
    // A missing file gives the same empty name as a file without a marker, not an error.
    EXPECT_EQ(ReadOriginalNameMarker(dir.file("missing.mp4"), ".mp4"), "");
}

TEST(MediaTypes, TablesAndExtraExtensions) {
    // The extension tables are shared by the whole process and AddExtraExtensions changes them.
    // Resetting here and at the end keeps this test independent of the order in which tests run.
    ResetExtensionsForTesting();
    // The sizes of the built-in tables are fixed here, so adding or removing an extension there
    // means changing these numbers too.
    EXPECT_EQ(VideoExtensions().size(), 19u);
    EXPECT_EQ(PhotoExtensions().size(), 12u);
    EXPECT_EQ(MediaTypeOf(".mxf"), "video");
    EXPECT_EQ(MediaTypeOf(".jfif"), "photo");
    EXPECT_EQ(MediaTypeOf(".mp3"), std::nullopt);
    EXPECT_EQ(MediaTypeOf(""), std::nullopt);

    config::MediaExtensions extra;
    // An entry without a dot gets one, so "r3d" is found as ".r3d", while ".braw" is taken as it
    // is.
    extra.extra_video = {"r3d", ".braw", "DV"};
    // The empty entry stays empty and gets no dot. It makes files without an extension photos: the
    // lookup of "" gave nothing above and gives "photo" below.
    extra.extra_photo = {"", ".arw"};
    AddExtraExtensions(extra);
    EXPECT_EQ(MediaTypeOf(".r3d"), "video");
    EXPECT_EQ(MediaTypeOf(".braw"), "video");
    EXPECT_EQ(MediaTypeOf(".dv"), std::nullopt);  // entries keep their case; file extensions are lower-cased
    EXPECT_EQ(MediaTypeOf(".arw"), "photo");
    EXPECT_EQ(MediaTypeOf(""), "photo");
    ResetExtensionsForTesting();
    EXPECT_EQ(MediaTypeOf(".r3d"), std::nullopt);
}

// Folding evens out letter case beyond ASCII but leaves the umlaut itself alone, so "Marz" and
// "März" differ. Lengths count as well: a mere beginning such as "Mär" is not equal.
TEST(TextFold, UnicodeCaseFolding) {
    EXPECT_TRUE(foldEqual("März", "MÄRZ"));
    EXPECT_TRUE(foldEqual("märz", "März"));
    EXPECT_TRUE(foldEqual("Wochenende", "wOCHENENDE"));
    EXPECT_FALSE(foldEqual("Marz", "März"));
    EXPECT_FALSE(foldEqual("Mär", "März"));
    EXPECT_EQ(lowerUnicode("ÄRGER Img"), "ärger img");
}

}  // namespace
}  // namespace mavlet::scanner
