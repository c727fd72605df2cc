// The rules of the batch filename analysis without a database: resolution
// classes, play-time labels, the parts and words that name persons, and the
// portrait window around the largest face.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filenames/analysis.h"

namespace mavlet::filenames {
namespace {

TEST(FilenameRules, ResolutionClassesAndPlaytimeLabels) {
    // The rows fit a class taken from the number after the x alone: 1080x1920 has 1920, which is
    // below the 2160 of 4K and so FHD, and 479 falls just short of the 480 of SD. The width may
    // even be missing, as in "x479", but the height must be a whole number above zero with nothing
    // after it.
    const std::pair<const char*, const char*> classes[] = {
        {"1920x1080", "FHD"}, {"1080x1920", "FHD"},
        {"720x480", "SD"},    {"3840X2160", "4K"},
        {"1280x720", "HD"},   {"640x360", "LD"},
        {"1920", ""},         {"1920x", ""},
        {"1920xabc", ""},     {"1920x0", ""},
        {"10x+1080", "FHD"},  {"1x2x3", ""},
        {"1920x1080 ", ""},   {"", ""},
        {"x479", "LD"},
    };
    for (const auto& [text, want] : classes) EXPECT_EQ(classifyResolution(text), want) << text;

    // Fractions are cut, not rounded: 3599.5 becomes 3599 seconds, hence 59:59. From 3600 on an
    // hour field appears and the minutes get two digits, so 3725 = 3600 + 2 * 60 + 5 gives
    // 1:02:05. Hours are not wrapped into days.
    const std::pair<double, const char*> labels[] = {
        {0.6, "0:00"},     {95, "1:35"},      {59.99, "0:59"},   {60, "1:00"},
        {3599.5, "59:59"}, {3600, "1:00:00"}, {3725, "1:02:05"}, {360000, "100:00:00"},
    };
    for (const auto& [seconds, want] : labels) EXPECT_EQ(formatPlaytime(seconds), want) << seconds;
}

TEST(FilenameRules, PartsAndNewPersonWords) {
    // Lower-casing reaches beyond ASCII (É to é), and a run of separators such as ")[" or the
    // double space leaves no empty part.
    EXPECT_EQ(filenameParts("ÉLODIE_am-Strand.(2020)[HD]  x"),
              (std::vector<std::string>{"élodie", "am", "strand", "2020", "hd", "x"}));
    struct Case {
        const char* name;
        const char* part;
        const char* want;
    };
    // `part` is the lower-cased form that filenameParts yields, while the result keeps the
    // spelling found in the name. An empty result means that the word does not qualify as a
    // person.
    const Case cases[] = {
        {"Lisa 23yo french", "lisa", "Lisa"},
        {"Lisa 23yo french", "french", ""},  // not capitalised
        {"beach Beach", "beach", "Beach"},   // the capitalised one of two matches
        {"[Mia] Beach", "mia", ""},          // the bracket stays part of the word
        {"(Mia) Beach", "mia", "Mia"},       // parentheses do not
        {"Al", "al", ""},                    // two bytes
        {"Élodie", "élodie", ""},            // no ASCII capital first
        {"Zoë", "zoë", "Zoë"},
    };
    for (const auto& c : cases) EXPECT_EQ(newPersonWord(c.name, c.part), c.want) << c.name << " / " << c.part;
}

TEST(FilenameRules, FaceWindowOfTheLargestFace) {
    auto face = [](int64_t x, int64_t y, int64_t w, int64_t h) { return facedetect::Box{x, y, w, h}; };
    struct Case {
        std::vector<facedetect::Box> faces;
        int64_t width, height;
        std::optional<FaceWindow> want;
    };
    // For the first box the zoom is 640 / (2 * 200) = 1.6, and the centre is (220 + 100) / 640 and
    // (140 + 100) / 480, both 0.5. The zoom is held between 1.5 and 4: a box of 400 would give 0.8
    // and one of 50 would give 6.4. A box without size gets the upper bound.
    const Case cases[] = {
        {{face(220, 140, 200, 200)}, 640, 480, FaceWindow{1.6, 0.5, 0.5}},
        {{face(0, 0, 400, 400)}, 640, 480, FaceWindow{1.5, 200.0 / 640, 200.0 / 480}},
        {{face(10, 10, 50, 50)}, 640, 480, FaceWindow{4, 35.0 / 640, 35.0 / 480}},
        {{face(100, 100, 0, 0)}, 640, 480, FaceWindow{4, 100.0 / 640, 100.0 / 480}},
        // Integer halves: 101 / 2 = 50.
        {{face(0, 0, 101, 101)}, 640, 480, FaceWindow{640.0 / 202, 50.0 / 640, 50.0 / 480}},
        // The larger area wins; of equal ones the earlier.
        {{face(0, 0, 10, 10), face(300, 200, 80, 20), face(0, 0, 40, 40)},
         640,
         480,
         FaceWindow{4, 340.0 / 640, 210.0 / 480}},
        {{face(0, 0, 40, 40), face(100, 100, 40, 40)}, 640, 480, FaceWindow{4, 20.0 / 640, 20.0 / 480}},
        {{}, 640, 480, std::nullopt},
        {{face(0, 0, 40, 40)}, 0, 480, std::nullopt},
        {{face(0, 0, 40, 40)}, 640, -1, std::nullopt},
    };
    for (const auto& c : cases) {
        facedetect::Result detection;
        detection.faces = c.faces;
        detection.image_width = c.width;
        detection.image_height = c.height;
        auto got = faceWindowOf(detection);
        // This has to be an ASSERT: past it, a window in `got` guarantees one in `c.want`, which
        // the comparisons below dereference.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.faces.size() << " faces in " << c.width;
        if (!got) continue;
        EXPECT_DOUBLE_EQ(got->zoom, c.want->zoom);
        EXPECT_DOUBLE_EQ(got->cx, c.want->cx);
        EXPECT_DOUBLE_EQ(got->cy, c.want->cy);
    }
    facedetect::Result none;
    EXPECT_FALSE(faceWindowOf(none).has_value());  // faces absent
}

}  // namespace
}  // namespace mavlet::filenames
