"""Checks a font subset against the font it was cut from, with fontTools.

Usage: subset_check.py <original.ttf> <subset.ttf> <code point> ...
Checks: the subset loads and saves again, its cmap maps exactly the given
code points, each to a glyph whose outline (composite glyphs resolved into
their parts) and advance width equal those of the original's glyph, glyph 0
is .notdef's outline, and the file's check sums are right.
Prints "ok" and exits 0, or prints the failures and exits 1.
"""
import io
import sys

from fontTools.ttLib import TTFont

failures = []


def outline(font, name):
    glyf = font["glyf"]
    coordinates, ends, flags = glyf[name].getCoordinates(glyf)
    return list(coordinates), list(ends), [f & 1 for f in flags]


def check(original_path, subset_path, code_points):
    original = TTFont(original_path)
    subset = TTFont(subset_path, checkChecksums=2)
    subset.save(io.BytesIO())
    data = open(subset_path, "rb").read()
    data += b"\0" * (-len(data) % 4)
    total = sum(int.from_bytes(data[k:k + 4], "big") for k in range(0, len(data), 4)) & 0xFFFFFFFF
    if total != 0xB1B0AFBA:
        failures.append("whole-file check sum is %08X" % total)

    source = original.getBestCmap()
    mapped = subset.getBestCmap()
    if set(mapped) != set(code_points):
        failures.append("cmap holds %s, not %s" % (sorted(mapped), sorted(code_points)))
    for cp in code_points:
        if cp not in mapped:
            continue
        old, new = source[cp], mapped[cp]
        if outline(original, old) != outline(subset, new):
            failures.append("U+%04X: outline differs" % cp)
        if original["hmtx"][old][0] != subset["hmtx"][new][0]:
            failures.append("U+%04X: advance differs" % cp)
    notdef_old, notdef_new = original.getGlyphOrder()[0], subset.getGlyphOrder()[0]
    if outline(original, notdef_old) != outline(subset, notdef_new):
        failures.append(".notdef differs")
    if subset["maxp"].numGlyphs != len(subset.getGlyphOrder()):
        failures.append("maxp glyph count differs from the glyphs")


check(sys.argv[1], sys.argv[2], [int(cp, 16) for cp in sys.argv[3:]])
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
