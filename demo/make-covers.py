#!/usr/bin/env python3
"""Writes the demo site's cover images and the pictures inside its pages: calm two-colour
gradients with a soft sun, as PNG."""
import math
import struct
import sys
import zlib

W, H = 960, 540


def png(path, top, bottom, sun, w=W, h=H):
    rows = []
    cx, cy, r = w * 0.68, h * 0.42, h * 0.16
    for y in range(h):
        t = y / (h - 1)
        base = [round(a + (b - a) * t) for a, b in zip(top, bottom)]
        row = bytearray([0])
        for x in range(w):
            d = math.hypot(x - cx, y - cy)
            glow = max(0.0, 1.0 - d / (r * 3.2)) ** 2
            k = 1.0 if d < r else glow * 0.55
            px = [min(255, round(c + (s - c) * k)) for c, s in zip(base, sun)]
            row += bytes(px)
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    out = sys.argv[1]
    png(f"{out}/reisen/cover.png", (18, 40, 92), (233, 140, 90), (255, 236, 190))
    png(f"{out}/garten/cover.png", (20, 70, 50), (170, 200, 120), (250, 250, 210))
    png(f"{out}/musik/cover.png", (40, 16, 60), (200, 80, 120), (255, 210, 230))
    png(f"{out}/werkstatt/cover.png", (30, 30, 34), (120, 110, 100), (255, 200, 120))
    # Pictures inside the pages sit in a sub-folder: beside the cover they would compete with it
    # (the last image of a folder is its cover).
    png(f"{out}/reisen/bilder/hafen.png", (10, 60, 110), (120, 180, 210), (255, 250, 230), 480, 270)
    png(f"{out}/garten/bilder/beet.png", (60, 90, 30), (210, 190, 110), (255, 240, 200), 480, 270)
