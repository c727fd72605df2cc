"""Structural checks of a written PDF, with the standard library only.

Usage: check_pdf.py <file.pdf> <font file>
Checks: every xref offset points at "N 0 obj", startxref at "xref", every
stream's /Length is exact, the first FontFile2 bytes equal the font file, the
ICC profile has "acsp" at offset 36, every glyph shown by Tj has a ToUnicode
entry in the font in use (/F1, or /F2, /F3 for letters of the fallbacks) and
none is glyph 0, and the Info strings equal their XMP values.
Prints "ok" and exits 0, or prints the failures and exits 1.
"""
import re
import sys

failures = []


def fail(message):
    failures.append(message)


def objects_of(pdf):
    """Object number -> (offset, body bytes between 'obj\\n' and '\\nendobj')."""
    match = re.search(rb"startxref\n(\d+)\n%%EOF\n$", pdf)
    if not match:
        fail("no startxref at the end")
        return {}
    xref = int(match.group(1))
    if pdf[xref:xref + 5] != b"xref\n":
        fail("startxref %d does not point at xref" % xref)
        return {}
    head = re.match(rb"xref\n0 (\d+)\n", pdf[xref:])
    count = int(head.group(1))
    entries = pdf[xref + head.end():xref + head.end() + 20 * count]
    if entries[:20] != b"0000000000 65535 f \n":
        fail("first xref entry is not the free head")
    objects = {}
    for number in range(1, count):
        entry = entries[20 * number:20 * number + 20]
        if not re.match(rb"\d{10} 00000 n \n", entry):
            fail("xref entry %d malformed: %r" % (number, entry))
            continue
        offset = int(entry[:10])
        start = b"%d 0 obj\n" % number
        if pdf[offset:offset + len(start)] != start:
            fail("xref offset of object %d does not point at its number line" % number)
            continue
        body_start = offset + len(start)
        length_match = re.match(rb"<<[^\n]*?/Length (\d+)", pdf[body_start:])
        if length_match and b"\nstream\n" in pdf[body_start:body_start + 400]:
            data_start = pdf.index(b"\nstream\n", body_start) + 8
            length = int(length_match.group(1))
            if pdf[data_start + length:data_start + length + 17] != b"\nendstream\nendobj":
                fail("/Length of object %d is not exact" % number)
            objects[number] = (pdf[body_start:data_start], pdf[data_start:data_start + length])
        else:
            end = pdf.index(b"\nendobj\n", body_start)
            objects[number] = (pdf[body_start:end], None)
    return objects


def info_string(raw):
    raw = raw.strip()
    if raw.startswith(b"<FEFF"):
        return bytes.fromhex(raw[5:-1].decode()).decode("utf-16-be")
    inner = raw[1:-1]
    return re.sub(rb"\\(.)", rb"\1", inner).decode("latin-1")


def xml_text(value):
    value = value.replace("&lt;", "<").replace("&gt;", ">").replace("&#34;", '"').replace("&#39;", "'")
    return value.replace("&amp;", "&")


def check(pdf_path, font_path):
    pdf = open(pdf_path, "rb").read()
    font = open(font_path, "rb").read()
    objects = objects_of(pdf)
    if failures:
        return
    streams = {n: data for n, (_, data) in objects.items() if data is not None}
    dicts = {n: d for n, (d, _) in objects.items()}

    font_file = [n for n, d in dicts.items() if b"/FontFile2" in d]
    target = int(re.search(rb"/FontFile2 (\d+) 0 R", dicts[font_file[0]]).group(1))
    if streams.get(target) != font:
        fail("FontFile2 bytes differ from the font file")

    intents = re.search(rb"/DestOutputProfile (\d+) 0 R", pdf)
    if intents and streams[int(intents.group(1))][36:40] != b"acsp":
        fail("ICC profile has no acsp at 36")

    # The glyphs each font resource (/F1, /F2, ...) has a ToUnicode entry for.
    resources = dict(re.findall(rb"/(F\d) (\d+) 0 R", pdf))
    mapped = {}
    for name, number in resources.items():
        to_unicode = int(re.search(rb"/ToUnicode (\d+) 0 R", dicts[int(number)]).group(1))
        entries = re.findall(rb"<([0-9A-F]{4})> <([0-9A-F]{4}(?:[0-9A-F]{4})?)>", streams[to_unicode])
        mapped[name] = set(int(g, 16) for g, _ in entries)
    for n, data in streams.items():
        if not data.startswith(b"BT\n"):
            continue
        font = None
        for switch, run in re.findall(rb"/(F\d) 14 Tf|<([0-9A-F]*)> Tj", data):
            if switch:
                font = switch
                if font not in mapped:
                    fail("object %d uses the font %s that no page names" % (n, font.decode()))
                continue
            for k in range(0, len(run), 4):
                glyph = int(run[k:k + 4], 16)
                if glyph == 0:
                    fail("object %d shows glyph 0" % n)
                if glyph not in mapped.get(font, ()):
                    fail("glyph %d of %s has no ToUnicode entry" % (glyph, font.decode()))

    info_number = int(re.search(rb"/Info (\d+) 0 R", pdf).group(1))
    info = dict(re.findall(rb"/(\w+) ((?:\([^\n]*\))|(?:<[0-9A-F]*>))\n", dicts[info_number]))
    xmp_number = int(re.search(rb"/Metadata (\d+) 0 R", pdf).group(1))
    packet = streams[xmp_number].decode("utf-8")

    def xmp_value(pattern):
        found = re.search(pattern, packet, re.S)
        return xml_text(found.group(1)) if found else None

    pairs = {
        b"Title": r"<dc:title>\s*<rdf:Alt>\s*<rdf:li[^>]*>(.*?)</rdf:li>",
        b"Author": r"<dc:creator>\s*<rdf:Seq>\s*<rdf:li>(.*?)</rdf:li>",
        b"Subject": r"<dc:description>\s*<rdf:Alt>\s*<rdf:li[^>]*>(.*?)</rdf:li>",
        b"Keywords": r"<pdf:Keywords>(.*?)</pdf:Keywords>",
        b"Creator": r"<xmp:CreatorTool>(.*?)</xmp:CreatorTool>",
        b"Producer": r"<pdf:Producer>(.*?)</pdf:Producer>",
    }
    for key, pattern in pairs.items():
        in_info = info_string(info[key]) if key in info else None
        if in_info != xmp_value(pattern):
            fail("Info /%s %r differs from XMP %r" % (key.decode(), in_info, xmp_value(pattern)))
    created = info_string(info[b"CreationDate"])
    xmp_created = xmp_value(r"<xmp:CreateDate>(.*?)</xmp:CreateDate>")
    if created != "D:" + re.sub(r"[-:T]", "", xmp_created):
        fail("CreationDate %s differs from xmp:CreateDate %s" % (created, xmp_created))
    if "<pdfaid:part>2</pdfaid:part>" not in packet or "<pdfaid:conformance>U</pdfaid:conformance>" not in packet:
        fail("no PDF/A-2u identification")


check(sys.argv[1], sys.argv[2])
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
