"""Prints fontTools' reading of a TrueType file as JSON: the PostScript name,
the advance width of every glyph in glyph-id order, and the (0,3) Unicode
cmap as code point -> glyph id."""
import json
import sys

from fontTools.ttLib import TTFont

font = TTFont(sys.argv[1])
order = font.getGlyphOrder()
ids = {name: i for i, name in enumerate(order)}
subtable = font["cmap"].getcmap(0, 3)
print(json.dumps({
    "name": font["name"].getDebugName(6),
    "units_per_em": font["head"].unitsPerEm,
    "glyphs": font["maxp"].numGlyphs,
    "widths": [font["hmtx"][name][0] for name in order],
    "cmap": {str(cp): ids[name] for cp, name in subtable.cmap.items()},
}))
