#!/usr/bin/env python3
"""Draws the site icon, web/static/favicon.png: a white "q" monogram on a black rounded square.

128 x 128 pixels, 8-bit RGBA, edges smoothed by 4 x 4 supersampling. Run once; the result is
committed, so the build does not need this script.
"""
import math
import struct
import sys
import zlib

SIZE = 128
SUB = 4


def inside_square(x, y):
    r = 28.0
    cx = min(max(x, r), SIZE - r)
    cy = min(max(y, r), SIZE - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_glyph(x, y):
    # the bowl: a ring left of centre
    d = math.hypot(x - 58.0, y - 56.0)
    if 20.0 <= d <= 33.0:
        return True
    # the stem: a bar down the right side of the bowl, ending in a small slanted foot
    if 78.0 <= x <= 91.0 and 30.0 <= y <= 104.0:
        return True
    if 91.0 <= x <= 104.0 and 96.0 - (x - 91.0) * 0.4 <= y <= 104.0:
        return True
    return False


def pixel(px, py):
    square = glyph = 0
    for sy in range(SUB):
        for sx in range(SUB):
            x = px + (sx + 0.5) / SUB
            y = py + (sy + 0.5) / SUB
            if inside_square(x, y):
                square += 1
                if inside_glyph(x, y):
                    glyph += 1
    n = SUB * SUB
    alpha = round(255 * square / n)
    if square == 0:
        return (0, 0, 0, 0)
    grey = round(255 * glyph / square)
    return (grey, grey, grey, alpha)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def main(path):
    raw = bytearray()
    for py in range(SIZE):
        raw.append(0)  # filter: none
        for px in range(SIZE):
            raw.extend(pixel(px, py))
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "web/static/favicon.png")
