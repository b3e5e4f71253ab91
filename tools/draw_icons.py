#!/usr/bin/env python3
"""Draws the program's icon images into www/ (run once by hand; the PNGs are committed).

The mark: a blue rounded square holding a white "Q" (a ring with a tail). Each size is drawn
from the shapes, 8 x 8 samples per pixel, and written as 8-bit RGBA PNG with zlib only.
    python3 tools/draw_icons.py [www-folder]
"""

import math
import struct
import sys
import zlib
from pathlib import Path

SAMPLES = 8
TOP = (0x3A, 0x7B, 0xE8)
BOTTOM = (0x1A, 0x4A, 0xB0)
WHITE = (0xFF, 0xFF, 0xFF)


def in_rounded_square(x, y, radius):
    # Coordinates in 0..1; corners are quarter circles of `radius`.
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def near_segment(x, y, a, b, half_width):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx - x, ay + t * dy - y
    return px * px + py * py <= half_width * half_width


def sample(x, y):
    """The colour (r, g, b, a) at a point of the unit square."""
    if not in_rounded_square(x, y, 0.22):
        return (0, 0, 0, 0)
    r = math.hypot(x - 0.5, y - 0.47)
    ring = 0.19 <= r <= 0.31
    tail = near_segment(x, y, (0.60, 0.60), (0.77, 0.78), 0.058)
    if ring or tail:
        return WHITE + (255,)
    t = y
    return tuple(round(TOP[i] + (BOTTOM[i] - TOP[i]) * t) for i in range(3)) + (255,)


def draw(size):
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = sample((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    acc[0] += c[0] * c[3]
                    acc[1] += c[1] * c[3]
                    acc[2] += c[2] * c[3]
                    acc[3] += c[3]
            alpha = acc[3]
            if alpha == 0:
                row += bytes(4)
            else:
                row += bytes([round(acc[0] / alpha), round(acc[1] / alpha), round(acc[2] / alpha),
                              round(alpha / n)])
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "www")
    for name, size in (("icon16.png", 16), ("icon48.png", 48), ("icon128.png", 128),
                       ("logo.png", 256)):
        (out / name).write_bytes(png(size, draw(size)))


if __name__ == "__main__":
    main()
