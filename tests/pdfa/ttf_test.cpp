// The font reader: hand-made tiny fonts for every rule and refusal, and the
// built-in font against fontTools' reading of the same file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pdfa/ttf.h"
#include "pdfa/ttf_internal.h"
#include "platform/process.h"
#include "support/testsupport.h"

namespace mavlet::pdfa {
namespace {

// Only the low 16 bits are kept, high byte first: 1000 becomes 03 E8. The braces build a string of
// exactly two characters, so zero bytes survive.
std::string be16(uint32_t v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

// Overwrites two bytes in place, so the length and all later offsets stay as they were. The
// position must lie inside the string; replace throws when it starts past the end.
void put16(std::string& b, size_t at, uint32_t v) { b.replace(at, 2, be16(v)); }

// A cmap subtable of format 4 from segments (start, end, delta); the closing
// 0xFFFF segment is added.
struct Segment {
    uint16_t start, end, delta;
};
// The segments are taken by value because the closing one is appended to the copy. Format 4 stores
// them as parallel arrays, not as records, hence the four strings filled side by side.
std::string format4(std::vector<Segment> segments) {
    // With delta 1 the code 0xFFFF wraps to glyph 0, so the closing segment adds no entry to the
    // map that is read back.
    segments.push_back({0xFFFF, 0xFFFF, 1});
    const uint32_t segX2 = static_cast<uint32_t>(segments.size() * 2);
    std::string ends, starts, deltas, offsets;
    for (const auto& s : segments) {
        ends += be16(s.end);
        starts += be16(s.start);
        deltas += be16(s.delta);
        offsets += be16(0);
    }
    // The three zeros after the doubled segment count are search hints, left unset. The zero
    // between ends and starts is the padding word the format demands. Zero range offsets mean that
    // glyphs come from delta alone.
    std::string body = be16(segX2) + be16(0) + be16(0) + be16(0) + ends + be16(0) + starts + deltas + offsets;
    return be16(4) + be16(static_cast<uint32_t>(6 + body.size() - 2)) + be16(0) + body;
}

struct Group {
    uint32_t start, end, glyph;
};
// The header takes 16 bytes and each group 12, so one group gives a length of 28. Groups are
// written in the order given, even when they overlap or run backwards, which the glyph zero test
// relies on.
std::string format12(const std::vector<Group>& groups) {
    std::string out = be16(12) + be16(0) + be32(static_cast<uint32_t>(16 + 12 * groups.size())) + be32(0) +
                      be32(static_cast<uint32_t>(groups.size()));
    for (const auto& g : groups) out += be32(g.start) + be32(g.end) + be32(g.glyph);
    return out;
}

struct Encoding {
    uint16_t platform, encoding;
    std::string subtable;
};
// Subtable offsets count from the start of the cmap table, past 4 header bytes and 8 per encoding:
// with two encodings the first subtable starts at 20. The order of the encodings is kept, since it
// decides between subtables of equal rank.
std::string cmapTable(const std::vector<Encoding>& encodings) {
    std::string directory = be16(0) + be16(static_cast<uint32_t>(encodings.size()));
    std::string data;
    const size_t base = 4 + 8 * encodings.size();
    for (const auto& e : encodings) {
        directory += be16(e.platform) + be16(e.encoding) + be32(static_cast<uint32_t>(base + data.size()));
        data += e.subtable;
    }
    return directory + data;
}

struct NameRecord {
    uint16_t platform, encoding, nameID;
    std::string text;
};
// String offsets count from the start of the string area, which the header places at 6 + 12 bytes
// per record. Lengths are in bytes, so a UTF-16 name counts twice its characters.
std::string nameTable(const std::vector<NameRecord>& records) {
    std::string out =
        be16(0) + be16(static_cast<uint32_t>(records.size())) + be16(static_cast<uint32_t>(6 + 12 * records.size()));
    std::string strings;
    for (const auto& r : records) {
        out += be16(r.platform) + be16(r.encoding) + be16(0) + be16(r.nameID) +
               be16(static_cast<uint32_t>(r.text.size())) + be16(static_cast<uint32_t>(strings.size()));
        strings += r.text;
    }
    return out + strings;
}

// Puts a zero high byte before each character, which is right for ASCII only: "Ab" becomes 00 41
// 00 62.
std::string utf16(const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string(1, '\0') + c;
    return out;
}

// A small valid font: 1000 units per em, 5 glyphs with 5 metrics, ascent
// 800, a (3,1) format 4 map of "A".."C" to glyphs 1..3.
struct TinyFont {
    // The explicit length is needed because the literal starts with a zero byte; without it the
    // string would be empty.
    std::string scaler = std::string("\0\1\0\0", 4);
    // The map keeps the tags sorted, and bytes() writes the tables in that order. Tags must have
    // four characters, or the directory records shift.
    std::map<std::string, std::string> tables;

    TinyFont() {
        std::string head(54, '\0');
        // Offset 18 of head holds the units per em; 36 to 42 hold the bounding box as xMin, yMin,
        // xMax and yMax. Negative values go in as their 16-bit two's complement.
        put16(head, 18, 1000);
        put16(head, 36, static_cast<uint16_t>(-50));
        put16(head, 38, static_cast<uint16_t>(-200));
        put16(head, 40, 900);
        put16(head, 42, 950);
        tables["head"] = head;
        tables["hhea"] = hhea(5);
        tables["maxp"] = maxp(5);
        // Each glyph has a pair here: its advance, then a left side bearing of 0.
        tables["hmtx"] =
            be16(500) + be16(0) + be16(600) + be16(0) + be16(700) + be16(0) + be16(800) + be16(0) + be16(900) + be16(0);
        tables["cmap"] = cmapTable({{3, 1, format4({{'A', 'C', static_cast<uint16_t>(1 - 'A')}})}});
    }
    // Offsets 4 and 6 hold ascent and descent. Offset 34 holds the number of full metrics, which
    // may be smaller than the glyph count.
    static std::string hhea(uint16_t metrics) {
        std::string t(36, '\0');
        put16(t, 4, 800);
        put16(t, 6, static_cast<uint16_t>(-200));
        put16(t, 34, metrics);
        return t;
    }
    static std::string maxp(uint16_t glyphs) {
        std::string t(6, '\0');
        put16(t, 4, glyphs);
        return t;
    }
    // Version, weight and cap height sit at offsets 0, 4 and 88. Which of them the reader uses
    // depends on the version and the table's length, so tests pass them separately.
    static std::string os2(uint16_t version, uint16_t weight, int16_t capHeight) {
        std::string t(96, '\0');
        put16(t, 0, version);
        put16(t, 4, weight);
        put16(t, 88, static_cast<uint16_t>(capHeight));
        return t;
    }
    // Builds the file from whatever the tables hold at the time of the call, so tests change
    // tables first and patch the returned bytes only to contradict the directory. Offsets count
    // from the start of the file: with five tables the first body lies at 12 + 5 * 16 = 92.
    // Checksums stay 0.
    std::string bytes() const {
        std::string out = scaler + be16(static_cast<uint32_t>(tables.size())) + std::string(6, '\0');
        std::string data;
        const size_t base = 12 + 16 * tables.size();
        for (const auto& [tag, body] : tables) {
            out += tag + be32(0) + be32(static_cast<uint32_t>(base + data.size())) +
                   be32(static_cast<uint32_t>(body.size()));
            data += body;
        }
        return out + data;
    }
};

// On a refusal this records a failure and hands back an empty Font, so the caller goes on to its
// own checks. Raw points into the bytes passed in; after parsing a temporary, as most callers do,
// Raw must not be read.
Font parsed(const std::string& bytes) {
    auto font = ParseTTF(bytes);
    EXPECT_TRUE(font.ok()) << (font.ok() ? "" : font.error().message);
    return font.ok() ? *font : Font{};
}

TEST(ParseTTF, Refusals) {
    TinyFont noCmap;
    noCmap.tables.erase("cmap");
    TinyFont otto;
    otto.scaler = "OTTO";
    std::string twenty = TinyFont().bytes();
    // Twenty records would need 12 + 20 * 16 = 332 bytes, more than the 300 left here.
    put16(twenty, 4, 20);
    twenty.resize(300);
    // The length is patched after the file is built, because bytes() always writes true sizes.
    // Counting records from 0, the field sits at 12 + 32 + 12 = byte 56.
    std::string outOfBounds = TinyFont().bytes();
    // "hhea" is the second record (tables in tag order: cmap, head, hhea, ...): claim a huge length.
    outOfBounds.replace(12 + 16 * 2 + 12, 4, be32(100000));
    TinyFont badFormat4;
    // A doubled count of 200 means 100 segments, whose four arrays alone would take 800 bytes;
    // only 10 follow.
    badFormat4.tables["cmap"] = cmapTable({{3, 1, be16(4) + be16(0) + be16(0) + be16(200) + std::string(10, '\0')}});
    TinyFont badFormat12;
    // The 16-byte header is complete, but the 50 groups it announces are absent. The next font
    // cuts the header itself at 8 bytes, which has a message of its own.
    badFormat12.tables["cmap"] = cmapTable({{3, 10, be16(12) + be16(0) + be32(0) + be32(0) + be32(50)}});
    TinyFont shortFormat12;
    shortFormat12.tables["cmap"] = cmapTable({{3, 10, be16(12) + be16(0) + be32(0)}});
    TinyFont unsupported;
    unsupported.tables["cmap"] = cmapTable({{1, 0, be16(6) + std::string(10, '\0')}});
    TinyFont shortHead;
    shortHead.tables["head"] = std::string(40, '\0');

    const struct {
        std::string bytes, message;
    } cases[] = {
        {std::string(11, '\0'), "ttf: too small"},
        {otto.bytes(), "ttf: unsupported scaler type 0x4f54544f"},
        {twenty, "ttf: table directory truncated"},
        {noCmap.bytes(), "ttf: missing required table \"cmap\""},
        {outOfBounds, "ttf: table \"hhea\" out of bounds"},
        {badFormat4.bytes(), "ttf: cmap: format 4 truncated"},
        {badFormat12.bytes(), "ttf: cmap: format 12 truncated"},
        {shortFormat12.bytes(), "ttf: cmap: format 12 too short"},
        {unsupported.bytes(), "ttf: cmap: no supported cmap subtable"},
        {shortHead.bytes(), "ttf: table \"head\" too short"},
    };
    for (const auto& c : cases) {
        auto font = ParseTTF(c.bytes);
        // Must be fatal: the next line reads the error, which exists only after a refusal.
        ASSERT_FALSE(font.ok()) << c.message;
        EXPECT_EQ(font.error().message, c.message);
    }
}

TEST(ParseTTF, TinyFontValues) {
    TinyFont tiny;
    tiny.scaler = "true";
    const std::string bytes = tiny.bytes();
    const Font f = parsed(bytes);
    EXPECT_EQ(f.Raw.data(), bytes.data());  // no copy
    EXPECT_EQ(f.UnitsPerEm, 1000);
    EXPECT_EQ(std::vector<int>({f.XMin, f.YMin, f.XMax, f.YMax}), std::vector<int>({-50, -200, 900, 950}));
    EXPECT_EQ(f.Ascent, 800);
    EXPECT_EQ(f.Descent, -200);
    EXPECT_EQ(f.NumGlyphs, 5);
    EXPECT_EQ(f.Widths, std::vector<uint16_t>({500, 600, 700, 800, 900}));
    EXPECT_EQ(f.UnicodeToGlyph, (std::map<uint32_t, uint16_t>{{'A', 1}, {'B', 2}, {'C', 3}}));
    // The tiny font has no name table, so the fallback name appears.
    EXPECT_EQ(f.PostScriptName, "EmbeddedFont");
    // 32 is the PDF descriptor flag for a nonsymbolic font; italic adds 64, which gives the 96
    // expected further down.
    EXPECT_EQ(f.Flags, 32);
    EXPECT_EQ(f.ItalicAngle, 0);
}

TEST(ParseTTF, MetricsRepeatTheLastAdvance) {
    TinyFont tiny;
    // Only three full metrics are announced, so glyphs 3 and 4 take the third advance, 700,
    // although the table still holds the bytes of 800 and 900.
    tiny.tables["hhea"] = TinyFont::hhea(3);
    EXPECT_EQ(parsed(tiny.bytes()).Widths, std::vector<uint16_t>({500, 600, 700, 700, 700}));
}

// Without a usable cap height the result is 0.7 times the ascent with the fraction dropped: 1854
// gives 1297.8, so 1297. The stem widths expected for weights 400 and 700 fit 50 + weight * weight
// / 300, also cut: 583 and 1683. Without a readable OS/2 table the width is 80.
TEST(ParseTTF, CapHeightAndStemWidth) {
    const struct {
        std::optional<std::string> os2;
        int16_t ascent;
        int capHeight, stemV;
    } cases[] = {
        {std::nullopt, 1854, 1297, 80},
        {TinyFont::os2(1, 700, 1500), 1854, 1297, 1683},  // version 1 has no cap height
        {TinyFont::os2(3, 400, 1409), 1854, 1409, 583},
        {TinyFont::os2(3, 400, 0), 1854, 1297, 583},
        {std::string(95, '\0'), 1854, 1297, 80},  // too short to read
        {std::nullopt, -1000, -700, 80},          // truncated toward zero
    };
    for (const auto& c : cases) {
        TinyFont tiny;
        std::string hhea = TinyFont::hhea(5);
        put16(hhea, 4, static_cast<uint16_t>(c.ascent));
        tiny.tables["hhea"] = hhea;
        if (c.os2) tiny.tables["OS/2"] = *c.os2;
        const Font f = parsed(tiny.bytes());
        EXPECT_EQ(f.CapHeight, c.capHeight) << c.ascent;
        EXPECT_EQ(f.StemV, c.stemV) << c.ascent;
    }
}

TEST(ParseTTF, ItalicFlags) {
    TinyFont slanted;
    // The angle is a 16.16 fixed-point number at offset 4 of post: FFF4 0000 is -12. Below, FFF3
    // 8000 is -13 plus a half, so -12.5, which shows that the fraction is read too.
    slanted.tables["post"] = std::string("\0\3\0\0\xFF\xF4\0\0", 8) + std::string(24, '\0');
    const Font s = parsed(slanted.bytes());
    EXPECT_EQ(s.ItalicAngle, -12.0);
    EXPECT_EQ(s.Flags, 96);

    TinyFont half;
    half.tables["post"] = std::string("\0\3\0\0\xFF\xF3\x80\0", 8) + std::string(24, '\0');
    EXPECT_EQ(parsed(half.bytes()).ItalicAngle, -12.5);

    TinyFont italic;
    // Bit 1 of the style field at offset 44 of head marks the font italic even though there is no
    // post table and so no angle.
    put16(italic.tables["head"], 44, 2);
    EXPECT_EQ(parsed(italic.bytes()).Flags, 96);
}

// Each subtable sends 'A' to a different glyph, so the glyph found tells which subtable was
// chosen. Swapped encodings in the second and third case show that (0,3) and (3,1) rank alike and
// the earlier one wins.
TEST(ParseTTF, CmapChoice) {
    const std::string fourA1 = format4({{'A', 'A', static_cast<uint16_t>(1 - 'A')}});
    const std::string fourA2 = format4({{'A', 'A', static_cast<uint16_t>(2 - 'A')}});
    const std::string twelveA3 = format12({{'A', 'A', 3}});
    const struct {
        std::vector<Encoding> encodings;
        uint16_t glyphOfA;
    } cases[] = {
        {{{3, 1, fourA1}, {3, 10, twelveA3}}, 3},                                        // format 12 over format 4
        {{{0, 3, fourA1}, {1, 0, be16(6) + std::string(10, '\0')}, {3, 1, fourA2}}, 1},  // first of rank 2
        {{{3, 1, fourA2}, {0, 3, fourA1}}, 2},
        {{{0, 4, twelveA3}, {3, 1, fourA1}}, 3},
        {{{3, 10, fourA1}, {3, 1, fourA2}}, 2},  // (3,10) counts only with format 12
    };
    for (const auto& c : cases) {
        TinyFont tiny;
        tiny.tables["cmap"] = cmapTable(c.encodings);
        const Font f = parsed(tiny.bytes());
        // Fatal on purpose, since at() throws for a missing key.
        ASSERT_TRUE(f.UnicodeToGlyph.count('A'));
        EXPECT_EQ(f.UnicodeToGlyph.at('A'), c.glyphOfA);
    }
}

TEST(ParseTTF, GlyphZeroInTheMaps) {
    // Format 4: 'A' maps to glyph 0 and is left out; 'B' stays.
    auto four = parseCmapFormat4(format4({{'A', 'B', static_cast<uint16_t>(-'A')}}));
    ASSERT_TRUE(four.ok());
    EXPECT_EQ(*four, (CodeMap{{'B', 1}}));
    // Format 12 keeps glyph 0, a later group replaces an earlier code, a
    // reversed group enters nothing, and glyphs past 0xFFFF stop a group.
    auto twelve = parseCmapFormat12(format12({{'A', 'B', 0}, {'B', 'B', 7}, {'Z', 'Y', 9}, {0x100, 0x105, 0xFFFE}}));
    ASSERT_TRUE(twelve.ok());
    // The first group gives A to 0 and B to 1, then the second turns B into 7. The last group
    // starts at 0xFFFE, so 0x102 would need glyph 0x10000 and the group ends after two codes.
    EXPECT_EQ(*twelve, (CodeMap{{'A', 0}, {'B', 7}, {0x100, 0xFFFE}, {0x101, 0xFFFF}}));
    // A group over the whole 32-bit range ends at the last Unicode code point.
    auto wide = parseCmapFormat12(format12({{0x10FFF0, 0xFFFFFFFF, 1}}));
    ASSERT_TRUE(wide.ok());
    // 0x10FFF0 to 0x10FFFF are 16 codes.
    EXPECT_EQ(wide->size(), 16u);
}

// Only records with name ID 6 count, and the first usable one wins. Platform 2 and the pair (3,0)
// are passed over, which leaves the fallback. A blank is written as #20, the escape used in PDF
// names.
TEST(ParseTTF, PostScriptName) {
    const struct {
        std::vector<NameRecord> records;
        std::string want;
    } cases[] = {
        {{{3, 1, 6, utf16("Abc")}}, "Abc"},
        {{{1, 0, 6, "Mac"}}, "Mac"},
        {{{3, 1, 4, utf16("Full")}, {0, 3, 6, utf16("Uni")}}, "Uni"},
        {{{3, 1, 6, std::string("\x04\x1F", 2)}, {1, 0, 6, "Later"}}, "Later"},  // no ASCII pair: go on
        {{{2, 0, 6, "ISO"}, {3, 0, 6, utf16("Sym")}}, "EmbeddedFont"},
        {{{1, 0, 6, "Has Blank"}}, "Has#20Blank"},
    };
    for (const auto& c : cases) {
        TinyFont tiny;
        tiny.tables["name"] = nameTable(c.records);
        EXPECT_EQ(parsed(tiny.bytes()).PostScriptName, c.want);
    }
    // A record whose string runs past the table is passed over.
    std::string clipped = nameTable({{1, 0, 6, "Gone"}});
    // The record still claims 4 bytes but 3 are left. The inner function answers with an empty
    // string; the fallback name comes from outside it.
    clipped.resize(clipped.size() - 1);
    EXPECT_EQ(parsePostScriptName(clipped), "");
}

// These numbers belong to this one font file and must be renewed with it. The cap height shows
// that OS/2 is really read: derived from the ascent it would be 1297, not 1409.
TEST(DefaultUnicodeFont, DescriptorValues) {
    auto font = DefaultUnicodeFont();
    ASSERT_TRUE(font.ok()) << font.error().message;
    const Font& f = *font;
    EXPECT_EQ(f.Raw, test::readFile(PDFA_FONT_FILE));
    EXPECT_EQ(f.PostScriptName, "LiberationSans");
    EXPECT_EQ(f.UnitsPerEm, 2048);
    EXPECT_EQ(f.NumGlyphs, 2620);
    EXPECT_EQ(f.Widths.size(), 2620u);
    EXPECT_EQ(std::vector<int>({f.XMin, f.YMin, f.XMax, f.YMax}), std::vector<int>({-1114, -621, 2666, 2007}));
    EXPECT_EQ(f.Ascent, 1854);
    EXPECT_EQ(f.Descent, -434);
    EXPECT_EQ(f.CapHeight, 1409);
    EXPECT_EQ(f.StemV, 583);
    EXPECT_EQ(f.ItalicAngle, 0);
    EXPECT_EQ(f.Flags, 32);
}

TEST(DefaultUnicodeFont, EqualsFontToolsReading) {
    platform::ProcessOptions opts;
    opts.argv = {PDFA_FONTTOOLS_PYTHON, std::string(PDFA_TEST_DIR) + "/font_dump.py", PDFA_FONT_FILE};
    auto run = platform::RunProcess(opts);
    ASSERT_TRUE(run.ok()) << run.error().message;
    ASSERT_TRUE(run->success()) << run->describe() << run->err;
    const auto dump = nlohmann::json::parse(run->out);
    auto font = DefaultUnicodeFont();
    ASSERT_TRUE(font.ok());
    EXPECT_EQ(font->PostScriptName, dump.at("name").get<std::string>());
    EXPECT_EQ(font->UnitsPerEm, dump.at("units_per_em").get<int>());
    EXPECT_EQ(font->NumGlyphs, dump.at("glyphs").get<int>());
    EXPECT_EQ(font->Widths, dump.at("widths").get<std::vector<uint16_t>>());
    std::map<uint32_t, uint16_t> cmap;
    // JSON object keys are strings, so the code points arrive as text and must be decimal for
    // stoul.
    for (const auto& [cp, glyph] : dump.at("cmap").items()) cmap[std::stoul(cp)] = glyph.get<uint16_t>();
    // Comparing the sizes first gives a short message when entries are missing, ahead of the dump
    // of both maps.
    EXPECT_EQ(font->UnicodeToGlyph.size(), cmap.size());
    EXPECT_EQ(font->UnicodeToGlyph, cmap);
}

}  // namespace
}  // namespace mavlet::pdfa
