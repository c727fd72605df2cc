#!/usr/bin/env python3
"""Writes the small PNG pictures of the perceptual-hash test and prints their
expected hashes, computed here independently of the C++ code.

Run from anywhere:  python3 tests/thumbnailer/phash_golden.py
It (re)writes tests/thumbnailer/data/phash_*.png and prints the table that
phash_test.cpp holds as constants. Standard library only (no numpy): the PNG
encoder uses zlib, the DCT is plain Python.

The hash: a 32x32 grey picture by bilinear sampling (luminance
0.299 R + 0.587 G + 0.114 B of 8-bit channels, colours multiplied by their
alpha first), the orthonormal 2-D DCT-II (rows, then columns), the 8x8 block
of lowest frequencies in row-major order, the median of its 63 AC values,
bit 63 - j set when coefficient j lies strictly above it, read as a signed
64-bit number.
"""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")


# ---- PNG writing ----

def chunk(kind, payload):
    body = kind + payload
    return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def sample_bytes(samples, depth):
    if depth == 8:
        return bytes(samples)
    return b"".join(struct.pack(">H", s) for s in samples)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def raw_data(rows, width, height, depth, interlaced):
    """rows[y][x] is a tuple of samples; every scanline uses filter 0."""
    out = bytearray()
    if not interlaced:
        for y in range(height):
            out.append(0)
            for x in range(width):
                out += sample_bytes(rows[y][x], depth)
        return bytes(out)
    for x0, y0, dx, dy in ADAM7:
        xs = list(range(x0, width, dx))
        ys = list(range(y0, height, dy))
        if not xs or not ys:
            continue
        for y in ys:
            out.append(0)
            for x in xs:
                out += sample_bytes(rows[y][x], depth)
    return bytes(out)


def write_png(path, width, height, color_type, depth, rows, palette=None, trns=None, interlaced=False):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 1 if interlaced else 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    if palette is not None:
        data += chunk(b"PLTE", b"".join(bytes(c) for c in palette))
    if trns is not None:
        data += chunk(b"tRNS", bytes(trns))
    data += chunk(b"IDAT", zlib.compress(raw_data(rows, width, height, depth, interlaced), 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


# ---- what a decoder hands the hash: 8-bit RGB, alpha-premultiplied ----

def premultiply(c8, a8):
    c16, a16 = c8 * 257, a8 * 257
    return (c16 * a16 // 65535) >> 8


def to_rgb(samples, color_type, depth, palette=None, trns=None):
    if color_type == 3:
        r, g, b = palette[samples[0]]
        a = trns[samples[0]] if trns is not None and samples[0] < len(trns) else 255
        return (premultiply(r, a), premultiply(g, a), premultiply(b, a))
    vals = [s >> 8 for s in samples] if depth == 16 else list(samples)
    if color_type == 0:
        return (vals[0],) * 3
    if color_type == 2:
        return tuple(vals)
    if color_type == 4:
        return (premultiply(vals[0], vals[1]),) * 3
    if color_type == 6:
        return tuple(premultiply(c, vals[3]) for c in vals[:3])
    raise ValueError(color_type)


# ---- the hash ----

def luminance(px):
    r, g, b = px
    return 0.299 * r + 0.587 * g + 0.114 * b


def resize_to_gray32(pixels, w, h):
    out = [[0.0] * 32 for _ in range(32)]
    for y in range(32):
        sy = (y + 0.5) * h / 32 - 0.5
        y0 = math.floor(sy)
        fy = sy - y0
        y1 = min(y0 + 1, h - 1)
        y0 = max(y0, 0)
        for x in range(32):
            sx = (x + 0.5) * w / 32 - 0.5
            x0 = math.floor(sx)
            fx = sx - x0
            x1 = min(x0 + 1, w - 1)
            x0 = max(x0, 0)
            out[y][x] = (luminance(pixels[y0][x0]) * (1 - fx) * (1 - fy) + luminance(pixels[y0][x1]) * fx * (1 - fy)
                         + luminance(pixels[y1][x0]) * (1 - fx) * fy + luminance(pixels[y1][x1]) * fx * fy)
    return out


COS = [[math.cos(math.pi * k * (i + 0.5) / 32) for i in range(32)] for k in range(32)]


def dct1d(v):
    out = []
    for k in range(32):
        s = 0.0
        for i in range(32):
            s += v[i] * COS[k][i]
        scale = 0.7071067811865476 if k == 0 else 1.0
        out.append(scale * 0.25 * s)
    return out


def dct2d(m):
    rows = [dct1d(r) for r in m]
    cols = [dct1d([rows[y][x] for y in range(32)]) for x in range(32)]
    return [[cols[x][y] for x in range(32)] for y in range(32)]  # back to [v][u]


def phash(pixels, w, h):
    freq = dct2d(resize_to_gray32(pixels, w, h))
    c = [freq[v][u] for v in range(8) for u in range(8)]
    median = sorted(c[1:])[31]
    bits = 0
    for j in range(64):
        if c[j] > median:
            bits |= 1 << (63 - j)
    return bits - (1 << 64) if bits >= 1 << 63 else bits


# ---- the pictures ----

def picture(name, w, h, color_type, depth, sample, palette=None, trns=None, interlaced=False):
    rows = [[sample(x, y) for x in range(w)] for y in range(h)]
    write_png(os.path.join(DATA, name), w, h, color_type, depth, rows, palette, trns, interlaced)
    pixels = [[to_rgb(rows[y][x], color_type, depth, palette, trns) for x in range(w)] for y in range(h)]
    return name, phash(pixels, w, h)


def main():
    os.makedirs(DATA, exist_ok=True)
    palette = [(255, 0, 0), (0, 200, 0), (20, 40, 250), (250, 250, 250)]
    cases = [
        picture("phash_black.png", 32, 32, 2, 8, lambda x, y: (0, 0, 0)),
        picture("phash_gradient.png", 64, 48, 2, 8, lambda x, y: (x * 4, y * 5, 128)),
        picture("phash_gradient_interlaced.png", 64, 48, 2, 8, lambda x, y: (x * 4, y * 5, 128), interlaced=True),
        picture("phash_checker.png", 40, 40, 0, 8, lambda x, y: (((x // 5 + y // 5) % 2) * 255,)),
        picture("phash_checker_fine.png", 50, 30, 0, 8, lambda x, y: (((x // 3 + y // 2) % 2) * 230 + 10,)),
        picture("phash_alpha.png", 24, 20, 6, 8,
                lambda x, y: (200, x * 10, y * 12, (x * 11 + y * 7) % 256)),
        picture("phash_gray_alpha.png", 20, 20, 4, 8, lambda x, y: ((x * 13) % 256, (y * 13 + 40) % 256)),
        picture("phash_palette.png", 16, 12, 3, 8, lambda x, y: ((x * y + x) % 4,), palette=palette,
                trns=[255, 128, 255]),
        picture("phash_gray16.png", 10, 7, 0, 16, lambda x, y: ((x * 6553 + y * 999) % 65536,)),
        picture("phash_rgb16.png", 33, 17, 2, 16,
                lambda x, y: ((x * 1900) % 65536, (y * 3800) % 65536, ((x + y) * 1300) % 65536)),
        picture("phash_tiny.png", 3, 2, 2, 8,
                lambda x, y: [(10, 200, 30), (250, 250, 0), (0, 0, 255), (90, 90, 90), (255, 255, 255), (0, 0, 0)][y * 3 + x]),
    ]
    for name, value in cases:
        print('    {"%s", %dLL},' % (name, value) if value != -(1 << 63) else '    {"%s", INT64_MIN},' % name)


if __name__ == "__main__":
    main()
