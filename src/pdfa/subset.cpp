// Cuts a TrueType font down to the glyphs a document prints, so a large font
// (a CJK one holds tens of thousands of glyphs) costs a document only what it
// uses.
#include <algorithm>
#include <set>

#include "pdfa/ttf.h"
#include "pdfa/ttf_internal.h"
#include "platform/text.h"

namespace mavlet::pdfa {
namespace {

// Composite glyph flags (the glyf table's component records).
constexpr uint16_t kArgsAreWords = 0x0001;
constexpr uint16_t kHaveScale = 0x0008;
constexpr uint16_t kMoreComponents = 0x0020;
constexpr uint16_t kHaveXYScale = 0x0040;
constexpr uint16_t kHaveTwoByTwo = 0x0080;

// Tables copied unchanged: names, metrics summary and the hinting programs.
constexpr std::string_view kCopiedTables[] = {"OS/2", "name", "cvt ", "fpgm", "prep", "gasp"};

void put16(std::string& b, size_t at, uint32_t v) {
    b[at] = static_cast<char>((v >> 8) & 0xFF);
    b[at + 1] = static_cast<char>(v & 0xFF);
}
void put32(std::string& b, size_t at, uint32_t v) {
    put16(b, at, v >> 16);
    put16(b, at + 2, v & 0xFFFF);
}
void append16(std::string& b, uint32_t v) {
    b.resize(b.size() + 2);
    put16(b, b.size() - 2, v);
}
void append32(std::string& b, uint32_t v) {
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, v);
}

uint32_t checksum(std::string_view data) {
    uint32_t sum = 0;
    for (size_t at = 0; at < data.size(); at += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4; ++k) {
            word = (word << 8) | (at + k < data.size() ? static_cast<unsigned char>(data[at + k]) : 0);
        }
        sum += word;
    }
    return sum;
}

// The outlines of the source font: glyph g is glyf[offset(g), offset(g + 1)).
class Outlines {
public:
    static Result<Outlines> Read(const Tables& tables, uint16_t numGlyphs) {
        auto head = tables.find("head"), loca = tables.find("loca"), glyf = tables.find("glyf");
        if (loca == tables.end() || glyf == tables.end()) return Error("ttf: no glyf outlines");
        if (head == tables.end() || head->second.size() < 54) return Error("ttf: table \"head\" too short");
        Outlines o;
        o.longOffsets_ = s16(head->second, 50) != 0;
        o.loca_ = loca->second;
        o.glyf_ = glyf->second;
        o.numGlyphs_ = numGlyphs;
        if (o.loca_.size() < (numGlyphs + 1ull) * (o.longOffsets_ ? 4 : 2))
            return Error("ttf: table \"loca\" too short");
        return o;
    }

    uint16_t count() const { return numGlyphs_; }

    Result<std::string_view> glyph(uint16_t g) const {
        const uint64_t from = offset(g), to = offset(g + 1);
        if (from > to || to > glyf_.size()) return Error(strprintf("ttf: glyph %u out of bounds", g));
        return glyf_.substr(from, to - from);
    }

private:
    uint64_t offset(uint32_t g) const { return longOffsets_ ? u32(loca_, 4 * g) : 2ull * u16(loca_, 2 * g); }

    bool longOffsets_ = false;
    std::string_view loca_, glyf_;
    uint16_t numGlyphs_ = 0;
};

// Calls `visit` with the position of each component's glyph id in a
// composite glyph's data; false when the data is cut short.
template <typename Visit>
bool forEachComponent(std::string_view data, Visit&& visit) {
    size_t at = 10;
    uint16_t flags = kMoreComponents;
    while (flags & kMoreComponents) {
        if (at + 4 > data.size()) return false;
        flags = u16(data, at);
        visit(at + 2);
        at += 4 + ((flags & kArgsAreWords) ? 4 : 2);
        if (flags & kHaveScale) {
            at += 2;
        } else if (flags & kHaveXYScale) {
            at += 4;
        } else if (flags & kHaveTwoByTwo) {
            at += 8;
        }
    }
    return at <= data.size();
}

bool isComposite(std::string_view data) { return data.size() >= 10 && s16(data, 0) < 0; }

// The source glyphs in their new order: .notdef, the glyphs of the code
// points, then every component that a composite glyph needs.
Result<std::vector<uint16_t>> keptGlyphs(const Outlines& outlines, const std::vector<uint16_t>& wanted) {
    std::vector<uint16_t> kept{0};
    std::set<uint16_t> seen{0};
    for (uint16_t g : wanted) {
        if (seen.insert(g).second) kept.push_back(g);
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        auto data = outlines.glyph(kept[i]);
        if (!data) return data.error();
        if (!isComposite(*data)) continue;
        bool inRange = true;
        const bool whole = forEachComponent(*data, [&](size_t at) {
            const uint16_t part = u16(*data, at);
            if (part >= outlines.count()) inRange = false;
            if (inRange && seen.insert(part).second) kept.push_back(part);
        });
        if (!whole || !inRange) return Error(strprintf("ttf: composite glyph %u is broken", kept[i]));
    }
    return kept;
}

struct GlyphTables {
    std::string glyf, loca, hmtx;
};

// glyf, long loca and full hmtx of the kept glyphs, components renumbered.
Result<GlyphTables> glyphTables(const Font& font, std::string_view hmtx, uint16_t numberOfHMetrics,
                                const Outlines& outlines, const std::vector<uint16_t>& kept) {
    std::map<uint16_t, uint16_t> newID;
    for (size_t i = 0; i < kept.size(); ++i) newID[kept[i]] = static_cast<uint16_t>(i);
    GlyphTables out;
    for (uint16_t g : kept) {
        append32(out.loca, static_cast<uint32_t>(out.glyf.size()));
        auto data = outlines.glyph(g);
        if (!data) return data.error();
        std::string copy(*data);
        const auto renumber = [&](size_t at) { put16(copy, at, newID.at(u16(copy, at))); };
        if (isComposite(copy) && !forEachComponent(std::string_view(copy), renumber)) {
            return Error(strprintf("ttf: composite glyph %u is broken", g));
        }
        out.glyf += copy;
        out.glyf.resize((out.glyf.size() + 3) & ~size_t(3), '\0');
        // The left side bearing: in the long metrics, else in the list after them.
        const size_t lsbAt =
            g < numberOfHMetrics ? 4ull * g + 2 : 4ull * numberOfHMetrics + 2ull * (g - numberOfHMetrics);
        append16(out.hmtx, g < font.Widths.size() ? font.Widths[g] : 0);
        append16(out.hmtx, lsbAt + 2 <= hmtx.size() ? u16(hmtx, lsbAt) : 0);
    }
    append32(out.loca, static_cast<uint32_t>(out.glyf.size()));
    return out;
}

// The binary search fields of a table of `count` entries of `size` bytes.
struct Search {
    uint16_t range, selector, shift;
};
Search searchFields(uint32_t count, uint32_t size) {
    uint32_t power = 1, selector = 0;
    while (power * 2 <= count) {
        power *= 2;
        ++selector;
    }
    return {static_cast<uint16_t>(power * size), static_cast<uint16_t>(selector),
            static_cast<uint16_t>(count * size - power * size)};
}

// A (3,1) format 4 subtable of the BMP code points (when it fits) and a
// (3,10) format 12 subtable of all of them; runs of consecutive code points
// and glyphs share one segment or group.
std::string cmapTable(const std::map<uint32_t, uint16_t>& codes) {
    struct Run {
        uint32_t first, last;
        uint16_t glyph;
    };
    std::vector<Run> runs, bmp;
    for (const auto& [cp, glyph] : codes) {
        if (!runs.empty() && runs.back().last + 1 == cp && runs.back().glyph + (cp - runs.back().first) == glyph) {
            runs.back().last = cp;
        } else {
            runs.push_back({cp, cp, glyph});
        }
    }
    for (const Run& r : runs) {
        if (r.first <= 0xFFFE) bmp.push_back({r.first, std::min<uint32_t>(r.last, 0xFFFE), r.glyph});
    }
    bmp.push_back({0xFFFF, 0xFFFF, 0});  // the closing segment maps to .notdef

    std::string format4;
    const uint32_t segments = static_cast<uint32_t>(bmp.size());
    const bool fits = 16 + 8ull * segments <= 0xFFFF;
    if (fits) {
        const Search s = searchFields(segments, 2);
        for (uint32_t v :
             {4u, 16 + 8 * segments, 0u, 2 * segments, uint32_t(s.range), uint32_t(s.selector), uint32_t(s.shift)}) {
            append16(format4, v);
        }
        for (const Run& r : bmp) append16(format4, r.last);
        append16(format4, 0);
        for (const Run& r : bmp) append16(format4, r.first);
        for (const Run& r : bmp) append16(format4, (r.glyph - r.first) & 0xFFFF);
        for (size_t i = 0; i < bmp.size(); ++i) append16(format4, 0);
    }
    std::string format12;
    append16(format12, 12);
    append16(format12, 0);
    append32(format12, static_cast<uint32_t>(16 + 12 * runs.size()));
    append32(format12, 0);
    append32(format12, static_cast<uint32_t>(runs.size()));
    for (const Run& r : runs) {
        append32(format12, r.first);
        append32(format12, r.last);
        append32(format12, r.glyph);
    }

    std::string out;
    const uint32_t subtables = fits ? 2 : 1;
    append16(out, 0);
    append16(out, subtables);
    uint32_t offset = 4 + 8 * subtables;
    const auto record = [&](uint32_t encoding) {
        append16(out, 3);
        append16(out, encoding);
        append32(out, offset);
    };
    if (fits) {
        record(1);
        offset += static_cast<uint32_t>(format4.size());
    }
    record(10);
    return out + format4 + format12;
}

// The font file of `tables`, with its directory and head's check sum.
std::string assemble(const std::map<std::string, std::string>& tables) {
    const uint32_t count = static_cast<uint32_t>(tables.size());
    const Search s = searchFields(count, 16);
    std::string out;
    append32(out, 0x00010000);
    for (uint32_t v : {count, uint32_t(s.range), uint32_t(s.selector), uint32_t(s.shift)}) append16(out, v);
    uint32_t offset = 12 + 16 * count;
    std::string data;
    size_t headAt = 0;
    for (const auto& [tag, body] : tables) {
        out += tag;
        append32(out, checksum(body));
        append32(out, offset);
        append32(out, static_cast<uint32_t>(body.size()));
        if (tag == "head") headAt = offset;
        data += body;
        data.resize((data.size() + 3) & ~size_t(3), '\0');
        offset = static_cast<uint32_t>(12 + 16 * count + data.size());
    }
    out += data;
    put32(out, headAt + 8, 0xB1B0AFBA - checksum(out));
    return out;
}

}  // namespace

Result<std::string> SubsetTTF(const Font& font, const std::u32string& codePoints) {
    auto tables = readDirectory(font.Raw);
    if (!tables) return tables.error();
    for (const char* tag : {"head", "hhea", "maxp", "hmtx"}) {
        if (!tables->count(tag)) return Error("ttf: missing required table " + quoteText(tag));
    }
    auto outlines = Outlines::Read(*tables, font.NumGlyphs);
    if (!outlines) return outlines.error();

    std::map<uint32_t, uint16_t> sourceGlyph;
    std::vector<uint16_t> wanted;
    for (char32_t cp : codePoints) {
        auto it = font.UnicodeToGlyph.find(cp);
        if (it == font.UnicodeToGlyph.end() || !sourceGlyph.emplace(cp, it->second).second) continue;
        wanted.push_back(it->second);
    }
    auto kept = keptGlyphs(*outlines, wanted);
    if (!kept) return kept.error();
    if (kept->size() > 0xFFFF) return Error("ttf: too many glyphs");

    const std::string_view hhea = tables->at("hhea");
    auto glyphs = glyphTables(font, tables->at("hmtx"), u16(hhea, 34), *outlines, *kept);
    if (!glyphs) return glyphs.error();
    std::map<uint16_t, uint16_t> newID;
    for (size_t i = 0; i < kept->size(); ++i) newID[(*kept)[i]] = static_cast<uint16_t>(i);
    std::map<uint32_t, uint16_t> codes;
    for (const auto& [cp, glyph] : sourceGlyph) codes[cp] = newID.at(glyph);

    const auto n = static_cast<uint32_t>(kept->size());
    std::map<std::string, std::string> out;
    out["head"] = std::string(tables->at("head"));
    put32(out["head"], 8, 0);   // checkSumAdjustment, set once the file is whole
    put16(out["head"], 50, 1);  // long loca offsets
    out["hhea"] = std::string(hhea);
    put16(out["hhea"], 34, n);  // every glyph has its long metric
    out["maxp"] = std::string(tables->at("maxp"));
    put16(out["maxp"], 4, n);
    out["hmtx"] = std::move(glyphs->hmtx);
    out["loca"] = std::move(glyphs->loca);
    out["glyf"] = std::move(glyphs->glyf);
    out["cmap"] = cmapTable(codes);
    if (auto post = tables->find("post"); post != tables->end() && post->second.size() >= 32) {
        out["post"] = std::string(post->second.substr(0, 32));
        put32(out["post"], 0, 0x00030000);  // no glyph names: they would name the old glyph ids
    }
    for (auto tag : kCopiedTables) {
        if (auto it = tables->find(tag); it != tables->end()) out[std::string(tag)] = std::string(it->second);
    }
    return assemble(out);
}

}  // namespace mavlet::pdfa
