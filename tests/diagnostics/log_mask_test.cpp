/*
 * Checks that log lines lose their paths and names to placeholders such as <media>, <path> and
 * <name> while the rest of the wording stays readable. The fixture gives one masker its known
 * folders and names; the larger tests pass tables of lines to a shared helper, which masks each
 * line and compares the whole result. Two further tests build a masker of their own, because they
 * need folders or names that would disturb the shared one. The list of the program's own words and
 * the reading of a version from a tool's output are checked without a masker.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "diagnostics/diagnostics.h"
#include "diagnostics/own_words.h"

namespace mavlet::diagnostics {
namespace {

// One log line with the exact text expected back. The third field is a fragment of the input that
// has to be gone, which also catches an expectation that was itself written with the private part
// left in.
struct MaskCase {
    const char* line;
    const char* masked;
    const char* secret;  // must not survive (empty: nothing to check)
};

// N is deduced from the array, so a table can grow without a count to keep in step.
template <size_t N>
void expectMasked(const LogMasker& masker, const MaskCase (&cases)[N]) {
    for (const auto& c : cases) {
        const std::string masked = masker.Mask(c.line);
        EXPECT_EQ(masked, c.masked) << c.line;
        // An empty fragment has to be skipped: find("") succeeds at position 0, so the check below
        // would fail for every such line.
        if (*c.secret) {
            EXPECT_EQ(masked.find(c.secret), std::string::npos) << c.line;
        }
    }
}

class LogMaskTest : public ::testing::Test {
protected:
    // The folders overlap on purpose: data lies inside app, so a path under /opt/mavlet/data has
    // to come out as <data> and not as <app>. One media folder ends in a slash and the other does
    // not, and both must give <media>/<path>.
    LogMaskTest()
        : masker({.media = {"/srv/Family Videos", "/mnt/usb/"},
                  .data = "/opt/mavlet/data",
                  .app = "/opt/mavlet",
                  .home = "/home/erika"}) {
        // Also found without its extension and in other letter case: "sommerfest AM see" becomes
        // <name>.
        masker.AddName("Sommerfest am See.mp4");
        masker.AddName("Erika Mustermann");
        masker.AddName("Jo");  // too short to mask
        // The parentheses and the dot belong to the name and must match literally.
        masker.AddName("IMG_0001 (1).jpg");
    }
    LogMasker masker;
};

TEST_F(LogMaskTest, NeitherPathsNorNamesSurvive) {
    // An unquoted path may hold blanks, so it runs on to a colon or the end of the line: "backup
    // to /opt/mavlet/data/backups/x.db done" loses its "done" too, whereas ": permission denied"
    // survives. Quotes end a path as well, which keeps " failed" after '/tmp/x y.mp4'. Words
    // joined by a slash count as a path, so "and/or" is masked, but "3 / 4" with blanks around the
    // slash is not.
    const MaskCase cases[] = {
        {"2026-01-02 10:00:00 [WARN] scanner: walk /srv/Family Videos/2024/Urlaub: permission denied",
         "2026-01-02 10:00:00 [WARN] scanner: walk <media>/<path>: permission denied", "Urlaub"},
        {"root /srv/Family Videos unreachable", "root <path>", "Family"},
        {"open /mnt/usb/clip.mp4: no such file", "open <media>/<path>: no such file", "clip"},
        {"backup to /opt/mavlet/data/backups/x.db done", "backup to <data>/<path>", "backups"},
        {"started from /opt/mavlet/mavlet", "started from <app>/<path>", "mavlet/mavlet"},
        {"config \"/home/erika/.config/mavlet/key\" read", "config \"<home>/<path>\" read", "erika"},
        {"rename /var/tmp/Geheim Ordner/a.jpg: exists", "rename <path>: exists", "Geheim"},
        {"metadata '/tmp/x y.mp4' failed", "metadata '<path>' failed", "x y"},
        {"url file:///srv/Family Videos/a.mp4", "url file://<media>/<path>", "a.mp4"},
        {"imported Sommerfest am See.mp4 (id 4)", "imported <name> (id 4)", "Sommerfest"},
        {"title sommerfest AM see, duration 3", "title <name>, duration 3", "sommerfest"},
        {"face of Erika Mustermann found", "face of <name> found", "Mustermann"},
        {"person 'Erika Mustermann'.", "person '<name>'.", "Mustermann"},
        {"thumb for IMG_0001 (1).jpg made", "thumb for <name> made", "IMG_0001"},
        {"Jo and Erika met", "Jo and Erika met", ""},
        {"ratio 3 / 4 and and/or", "ratio 3 / 4 and <path>", "and/or"},
        {"ollama at http://localhost:11434/api/tags", "ollama at http://localhost:11434/api/tags", ""},
    };
    expectMasked(masker, cases);
}

// Paths and names the database does not know: relative paths, file names
// with their extension, what follows "->", drive and network paths, file://
// URLs. What makes the report useful stays: times, levels, components,
// numbers, other URLs and the error texts.
TEST_F(LogMaskTest, UnknownPathsAndFileNamesAreMaskedAndTheRestStays) {
    // The lines at the end guard against masking too much: "I/O", "N/A", "31/125" and "2026/01/02"
    // contain slashes without being paths, and "ai.face_confidence" and "3.0.18" contain dots
    // without being file names. After "->" no extension is needed, so even the single letter in "a
    // -> b" is masked, while the "7KQ2M9XA" before an arrow stays. The file scheme is recognised
    // in capitals and keeps its spelling.
    const MaskCase cases[] = {
        {"2026-01-02 10:00:00 [WARN] scanner: walk 2024/Urlaub am See: permission denied",
         "2026-01-02 10:00:00 [WARN] scanner: walk <path>: permission denied", "Urlaub"},
        {"2026-01-02 10:00:01 [WARN] xmp: write Ferien/Tag 1/a.xmp: read-only file system",
         "2026-01-02 10:00:01 [WARN] xmp: write <path>: read-only file system", "Ferien"},
        {"move Bilder\\Sommer\\b.jpg failed", "move <path>", "Sommer"},
        {"2026-01-02 10:00:02 [INFO] thumbs: made IMG_4711.JPG in 3.2s",
         "2026-01-02 10:00:02 [INFO] thumbs: made <name> in 3.2s", "IMG_4711"},
        {"2026-01-02 10:00:03 [ERROR] import: Hochzeit.mov: no video stream",
         "2026-01-02 10:00:03 [ERROR] import: <name>: no video stream", "Hochzeit"},
        {"probe (geheim.mkv) failed, retrying", "probe (<name>) failed, retrying", "geheim"},
        {"renamed 7KQ2M9XA -> Ferien am Meer: file exists", "renamed 7KQ2M9XA -> <name>: file exists", "Meer"},
        {"sidecar back -> 'Omas Geburtstag'", "sidecar back -> '<name>'", "Omas"},
        {"rename a.tmp -> /srv/Family Videos/b.mp4: busy", "rename <name> -> <media>/<path>: busy", "b.mp4"},
        {"open C:\\Users\\Erika\\Videos\\a.mp4: access denied", "open <path>: access denied", "Erika"},
        {"copy to D:/Filme/Urlaub.mkv done", "copy to <path>", "Filme"},
        {"share \\\\nas\\fotos\\2024 offline", "share <path>", "fotos"},
        {"url file:///var/lib/Geheim/a.mp4 failed", "url file://<path>", "Geheim"},
        {"url FILE://C:/Users/x.mp4: gone", "url FILE://<path>: gone", "Users"},
        {"2026-01-02 10:00:04 [ERROR] db: disk I/O error", "2026-01-02 10:00:04 [ERROR] db: disk I/O error", ""},
        {"progress 31/125 on 2026/01/02, N/A, score 0.75, ffmpeg 3.0.18, 1.5s",
         "progress 31/125 on 2026/01/02, N/A, score 0.75, ffmpeg 3.0.18, 1.5s", ""},
        {"download https://models.example.org/v1/clip.onnx done",
         "download https://models.example.org/v1/clip.onnx done", ""},
        {"config: ai.face_confidence out of range, done.", "config: ai.face_confidence out of range, done.", ""},
        {"a -> b", "a -> <name>", ""},
    };
    expectMasked(masker, cases);
}

// A file name the library does not know may hold blanks: it is masked whole,
// from the verb, colon, quote or bracket before it, and what the program
// itself says around it stays, error texts with a "/" among it.
TEST_F(LogMaskTest, AFileNameWithBlanksIsMaskedWholeAndTheErrorTextStays) {
    // Capitals cannot mark where a name begins, since "decode anna birthday.mp4 failed" must give
    // the same result as the capitalised line. The apostrophe in "Oma's Garten.jpg" does not end
    // the name as a closing quote would. "input/output error" has the form of a relative path but
    // must stay, in either letter case.
    const MaskCase cases[] = {
        {"2026-01-02 10:00:00 [WARN] thumbs: decode Anna Birthday.mp4 failed",
         "2026-01-02 10:00:00 [WARN] thumbs: decode <name> failed", "Anna"},
        {"decode Birthday.mp4 failed", "decode <name> failed", "Birthday"},
        {"decode Anna Maria Birthday Party.mp4 failed", "decode <name> failed", "Maria"},
        {"decode anna birthday.mp4 failed", "decode <name> failed", "anna"},
        {"decode 'Anna Birthday.mp4' failed", "decode '<name>' failed", "Anna"},
        {"decode \"Sommerfest am Meer 2024.mov\" failed", "decode \"<name>\" failed", "Meer"},
        {"2026-01-02 10:00:03 [ERROR] import: Anna Birthday.mov: no video stream",
         "2026-01-02 10:00:03 [ERROR] import: <name>: no video stream", "Anna"},
        {"2026-01-02 10:00:03 [ERROR] import: urlaub am meer.mov: no video stream",
         "2026-01-02 10:00:03 [ERROR] import: <name>: no video stream", "urlaub"},
        {"probe Omas Geburtstag 2023.mkv: invalid data found when processing input",
         "probe <name>: invalid data found when processing input", "Omas"},
        {"thumb for Oma's Garten.jpg made", "thumb for <name> made", "Oma"},
        {"rename Anna Birthday.mp4 -> Anna Party.mp4: file exists", "rename <name> -> <name>: file exists", "Anna"},
        {"2026-01-02 10:00:05 [WARN] scanner: walk /srv/Family Videos/Sommer Fest/clip.mov: input/output error",
         "2026-01-02 10:00:05 [WARN] scanner: walk <media>/<path>: input/output error", "Sommer"},
        {"walk Sommer Fest/clip.mov: Input/output error", "walk <path>: Input/output error", "Fest"},
    };
    expectMasked(masker, cases);
}

// The words the mask keeps come from the program's own texts.
TEST(OwnWordsTest, TheProgramsOwnTextsGiveSortedLowerCaseWords) {
    const auto words = OwnWords();
    // The order matters beyond looks: binary_search, used below, gives meaningful answers only on
    // a sorted range.
    EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
    for (const char* word : {"decode", "failed", "walk", "for"}) {
        EXPECT_TRUE(std::binary_search(words.begin(), words.end(), word)) << word;
    }
    // "Walk" is absent although "walk" is present, so a word from a log line has to be lowered
    // before it is looked up. "anna" and "mp4" stand for parts of file names, which must not count
    // as the program's words.
    for (const char* word : {"Walk", "anna", "mp4"}) {
        EXPECT_FALSE(std::binary_search(words.begin(), words.end(), word)) << word;
    }
}

TEST_F(LogMaskTest, APlaceholderIsNotTakenForANameAndAFolderNeedsItsWholeName) {
    // The known names here are the very words used inside placeholders. Were names replaced in
    // text already masked, <media> would turn into <<name>>.
    LogMasker m({.media = {"/srv/media"}});
    m.AddName("media");
    m.AddName("name");
    EXPECT_EQ(m.Mask("open /srv/media: denied"), "open <media>: denied");
    // "/srv/media2" merely begins like the known folder; a match has to end at a folder boundary,
    // so this is an unknown path.
    EXPECT_EQ(m.Mask("x=/srv/media2/a"), "x=<path>");
    // Outside a placeholder the same words are still masked, whatever their case.
    EXPECT_EQ(m.Mask("Media and name"), "<name> and <name>");
}

TEST_F(LogMaskTest, TheRootFolderAndRelativeFoldersAreNotKnownFolders) {
    // Taken as a known folder, "/" would match the start of every absolute path and turn
    // /etc/passwd into <home>/<path>, and "data" would replace the ordinary word in the line. Both
    // are ignored, and the path gets the general placeholder.
    LogMasker m({.data = "data", .home = "/"});
    EXPECT_EQ(m.Mask("data dir data ok, /etc/passwd"), "data dir data ok, <path>");
}

// In the ffmpeg line the third field, "9.9.9-test", is the version. In the VLC line the third
// field is "player", without a digit, so the first field starting with one, "3.0.18", is taken and
// the later revision is passed over. "tool 2.1" has no third field and takes the same fallback.
// With no candidate, or no output, the answer is "vorhanden", German for "present". Leading and
// repeated blanks do not count as fields, so the ffprobe line gives "6.1".
TEST(ProgramVersionTest, ThirdFieldWithADigitElseFirstFieldStartingWithADigit) {
    const std::pair<const char*, const char*> cases[] = {
        {"ffmpeg version 9.9.9-test Copyright (c) 2000", "9.9.9-test"},
        {"VLC media player 3.0.18 Vetinari (revision 3.0.13-8)", "3.0.18"},
        {"tool 2.1", "2.1"},
        {"no version here at all", "vorhanden"},
        {"", "vorhanden"},
        {"  ffprobe   version   6.1\nsecond line 7.0", "6.1"},
    };
    for (const auto& [output, version] : cases) EXPECT_EQ(ProgramVersion(output), version) << output;
}

}  // namespace
}  // namespace mavlet::diagnostics
