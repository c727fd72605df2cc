#!/usr/bin/env python3
"""Writes the small PNG pictures of the fallback-vector test and the vectors
expected of them and of a set of texts, computed here independently of the
C++ code (standard library only: zlib for the PNG files, struct for the
single-precision rounding).

Run from anywhere:  python3 tests/ai/features_golden.py
It (re)writes tests/ai/data/*.png and tests/ai/data/golden_vectors.json,
which local_features_test.cpp compares with bit for bit.

The formulas:
- Picture (512 values): a pixel's 8-bit channels are its 16-bit colour values
  multiplied by the 16-bit alpha (integer division by 65535) shifted right by
  8. An 8x8 grid of cells (cell size w/8 x h/8, bounds truncated); each cell
  samples every second pixel of every second row and writes its mean R, G, B
  divided by 255; a cell without samples writes nothing. Then edges: rows
  1, 5, 9, ... below h - 1, columns 1, 5, 9, ... below w - 1, the value
  sqrt(gx^2 + gy^2) / 765 with gx, gy the sums of absolute channel
  differences to the right and lower neighbour; until 512 values are written.
- CLIP text (512 values): code points (each byte outside a valid UTF-8
  sequence is one U+FFFD); +1 at c mod 512, +0.5 at (31 c + c') mod 512,
  +0.25 at (961 c + 31 c' + c'') mod 512; single-precision additions.
- MiniLM text (384 values): lower-cased code points; +1 at c mod 384, +0.7
  (as a 32-bit float) at (37 c + c') mod 384.
- Normalising: sum of squares in double precision, each value divided by the
  root in double precision and rounded to single precision.
"""

import json
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def normalise(vec):
    total = 0.0
    for v in vec:
        total += v * v
    root = math.sqrt(total)
    if root == 0:
        return vec
    return [f32(v / root) for v in vec]


# ---- UTF-8 decoding: one U+FFFD per byte outside a valid sequence ----

def decode(data):
    out = []
    i = 0
    n = len(data)
    while i < n:
        b0 = data[i]
        if b0 < 0x80:
            out.append(b0)
            i += 1
            continue
        if 0xC2 <= b0 <= 0xDF:
            need, cp, lo, hi = 2, b0 & 0x1F, 0x80, 0xBF
        elif 0xE0 <= b0 <= 0xEF:
            need, cp = 3, b0 & 0x0F
            lo = 0xA0 if b0 == 0xE0 else 0x80
            hi = 0x9F if b0 == 0xED else 0xBF
        elif 0xF0 <= b0 <= 0xF4:
            need, cp = 4, b0 & 0x07
            lo = 0x90 if b0 == 0xF0 else 0x80
            hi = 0x8F if b0 == 0xF4 else 0xBF
        else:
            out.append(0xFFFD)
            i += 1
            continue
        ok = i + need <= n and lo <= data[i + 1] <= hi
        if ok:
            for k in range(1, need):
                if data[i + k] & 0xC0 != 0x80:
                    ok = False
                    break
                cp = (cp << 6) | (data[i + k] & 0x3F)
        if ok:
            out.append(cp)
            i += need
        else:
            out.append(0xFFFD)
            i += 1
    return out


def lower(cp):
    low = chr(cp).lower()
    return ord(low) if len(low) == 1 else cp


def clip_text(data):
    d = 512
    vec = [0.0] * d
    cps = decode(data)
    for i, c in enumerate(cps):
        vec[c % d] = f32(vec[c % d] + 1.0)
        if i + 1 < len(cps):
            k = (31 * c + cps[i + 1]) % d
            vec[k] = f32(vec[k] + 0.5)
        if i + 2 < len(cps):
            k = (961 * c + 31 * cps[i + 1] + cps[i + 2]) % d
            vec[k] = f32(vec[k] + 0.25)
    return normalise(vec)


def minilm_text(data):
    d = 384
    seven = f32(0.7)
    vec = [0.0] * d
    cps = [lower(c) for c in decode(data)]
    for i, c in enumerate(cps):
        vec[c % d] = f32(vec[c % d] + 1.0)
        if i + 1 < len(cps):
            k = (37 * c + cps[i + 1]) % d
            vec[k] = f32(vec[k] + seven)
    return normalise(vec)


# ---- pictures: pixels as (r16, g16, b16, a16) ----

def channels8(px):
    r, g, b, a = px
    return [((v * a) // 0xFFFF) >> 8 for v in (r, g, b)]


def image_features(pixels, w, h):
    d = 512
    vec = [0.0] * d
    if w == 0 or h == 0:
        return vec
    rgb = [[channels8(pixels[y][x]) for x in range(w)] for y in range(h)]
    n = 0
    cw, ch = w * 0.125, h * 0.125
    for gy in range(8):
        for gx in range(8):
            if n >= d:
                break
            x0, x1 = int(gx * cw), int((gx + 1) * cw)
            y0, y1 = int(gy * ch), int((gy + 1) * ch)
            sums = [0.0, 0.0, 0.0]
            count = 0
            y = y0
            while y < y1 and y < h:
                x = x0
                while x < x1 and x < w:
                    for c in range(3):
                        sums[c] += rgb[y][x][c]
                    count += 1
                    x += 2
                y += 2
            if count == 0:
                continue
            for c in range(3):
                if n < d:
                    vec[n] = f32(sums[c] / count / 255.0)
                    n += 1
    y = 1
    while y < h - 1 and n < d:
        x = 1
        while x < w - 1 and n < d:
            p, q, s = rgb[y][x], rgb[y][x + 1], rgb[y + 1][x]
            gx = sum(abs(p[c] - q[c]) for c in range(3))
            gy = sum(abs(p[c] - s[c]) for c in range(3))
            vec[n] = f32(math.sqrt(gx * gx + gy * gy) / 765.0)
            n += 1
            x += 4
        y += 4
    return normalise(vec)


def chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png(path, w, h, depth, color_type, rows):
    """rows: lists of samples per row (already in the colour type's layout)."""
    raw = b""
    for row in rows:
        raw += b"\x00"
        raw += bytes(row) if depth == 8 else b"".join(struct.pack(">H", s) for s in row)
    ihdr = struct.pack(">IIBBBBB", w, h, depth, color_type, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def picture(name, w, h, depth, color_type, sample):
    """sample(x, y) gives the pixel's samples in the colour type's layout."""
    rows, pixels = [], []
    for y in range(h):
        row, prow = [], []
        for x in range(w):
            s = sample(x, y)
            row.extend(s)
            wide = [v * 257 for v in s] if depth == 8 else list(s)
            if color_type == 0:
                px = (wide[0], wide[0], wide[0], 0xFFFF)
            elif color_type == 2:
                px = (wide[0], wide[1], wide[2], 0xFFFF)
            elif color_type == 4:
                px = (wide[0], wide[0], wide[0], wide[1])
            else:
                px = tuple(wide)
            prow.append(px)
        rows.append(row)
        pixels.append(prow)
    write_png(os.path.join(DATA, name), w, h, depth, color_type, rows)
    return {"file": name, "values": [bits(v) for v in image_features(pixels, w, h)]}


def pictures():
    green_block = lambda x, y: (0, 255, 0) if x < 8 and 32 <= y < 40 else (0, 0, 0)
    return [
        picture("black_green.png", 64, 64, 8, 2, green_block),
        picture("rgb16.png", 20, 14, 16, 2,
                lambda x, y: [(x * 3217 + y * 1931 + c * 7919) % 65536 for c in range(3)]),
        picture("rgba8.png", 24, 18, 8, 6,
                lambda x, y: [(x * 23) % 256, (y * 19) % 256, (x * y) % 256, (x * 37 + y * 11) % 256]),
        picture("rgba16.png", 13, 11, 16, 6,
                lambda x, y: [(x * 5003) % 65536, (y * 6007) % 65536, ((x + y) * 4001) % 65536,
                              (x * 2999 + y * 7001 + 1234) % 65536]),
        picture("gray_alpha.png", 9, 12, 8, 4, lambda x, y: [(x * 29 + y * 7) % 256, (y * 21 + 40) % 256]),
        picture("narrow.png", 5, 30, 8, 2, lambda x, y: [(x * 50) % 256, (y * 8) % 256, 200]),
        picture("gray_big.png", 40, 200, 8, 0, lambda x, y: [(x * 6 + y * 3) % 256]),
    ]


TEXTS = [
    b"ab", b"", b"a", b"hello world", b"a\xe2\x82b", b"\xff\xfe", b"\xed\xa0\x80x",
    "\U0001F600 smile".encode(), b"\xc0\xaf", "Ünïcode ÄB".encode(), b"x\xe2\x82",
    b"tag one, Tag Two", b"\xf4\x90\x80\x80z",
]


def sparse(vec):
    return [[i, bits(v)] for i, v in enumerate(vec) if v != 0.0]


def main():
    os.makedirs(DATA, exist_ok=True)
    golden = {
        "clip_text": [{"hex": t.hex(), "values": sparse(clip_text(t))} for t in TEXTS],
        "minilm_text": [{"hex": t.hex(), "values": sparse(minilm_text(t))} for t in TEXTS + [b"AB", "ÄÖÜ äöü".encode()]],
        "image": pictures(),
    }
    with open(os.path.join(DATA, "golden_vectors.json"), "w") as f:
        json.dump(golden, f, indent=1)
        f.write("\n")
    print("wrote %s" % os.path.join(DATA, "golden_vectors.json"))


if __name__ == "__main__":
    main()
