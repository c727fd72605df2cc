// The JSON text of media items and the full-text expressions of user text.
#include <gtest/gtest.h>

#include <limits>

#include "library/media_item.h"
#include "library/media_query.h"
#include "platform/json_text.h"

namespace mavlet::library {
namespace {

// The writer that appends text directly must give the same bytes as dumping the JSON value. The
// plain item leaves the optional fields unset, the tricky one fills them with edge values.
TEST(MediaItemJSON, StreamedTextEqualsJSONValue) {
    MediaItem plain;
    plain.ID = 1;
    plain.Chiffre = "ABCDEFGH";
    plain.OriginalName = "a.mp4";
    plain.DisplayTitle = "Plain";
    plain.MediaType = "video";
    plain.Path = "v/a.mp4";
    plain.CreatedAt = "2024-01-01T00:00:00Z";

    MediaItem tricky = plain;
    tricky.ID = std::numeric_limits<int64_t>::max();
    tricky.DisplayTitle = "<b>\"Tom & Jerry\"</b>\\\n\t\x01 \x7f ü € 𝄞";
    // Bytes that are not valid UTF-8: 0xff and 0xfe occur in no sequence, and 0xc3 starts one that
    // never continues. The path below adds an overlong slash and an encoded surrogate.
    tricky.OriginalName = std::string("bad \xff\xfe utf8 \xc3");
    tricky.Path = std::string("over\xc0\xaflong \xed\xa0\x80 surrogate");
    tricky.FileSize = -5;
    tricky.DateCreated = "2020";
    tricky.DurationSeconds = 100.0;
    tricky.Latitude = 0.1;
    tricky.Longitude = -1e-300;
    tricky.Rating = 0;
    tricky.Favorite = true;
    tricky.ColorLabel = "red";
    tricky.Language = "";
    tricky.Publisher = "P&P";
    tricky.Tags = {{1, "a<", std::nullopt, true, "#fff"}, {2, "b", "#000", false, std::nullopt}};
    tricky.Pennants = {{3, "p", "P", "#1", "#2"}};
    tricky.Persons = {{4, "Zoë", std::nullopt}};

    for (const MediaItem* item : {&plain, &tricky}) {
        std::string fast;
        AppendMediaItemJSON(fast, *item);
        EXPECT_EQ(fast, platform::DumpJSON(toJSON(*item)));
    }
}

// A phrase joins the words with + and ends in * so that the last may be a prefix. A quote inside a
// word is doubled, and blank text gives an empty quoted string, not an empty expression.
TEST(FullTextExpression, QuotesEveryWord) {
    EXPECT_EQ(ftsPrefixPhrase("beach party"), "\"beach\" + \"party\"*");
    EXPECT_EQ(ftsAllWords("beach party"), "\"beach\" \"party\"");
    EXPECT_EQ(ftsAllWords("say \"hi\""), "\"say\" \"\"\"hi\"\"\"");
    EXPECT_EQ(ftsPrefixPhrase("  SANDY\tNOT  "), "\"SANDY\" + \"NOT\"*");
    EXPECT_EQ(ftsPrefixPhrase(" \t "), "\"\"");
    EXPECT_EQ(ftsAllWords(""), "\"\"");
}

}  // namespace
}  // namespace mavlet::library
