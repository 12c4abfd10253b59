#!/usr/bin/env python3
"""Draws the icons and the navigation logo under internal/server/static.

Standard library only; run it again after changing a shape or a colour and commit the PNGs.
"""
import math
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "internal", "server", "static")

NAVY = (0x1B, 0x3A, 0x4B)
ACCENT = (0x4E, 0xCD, 0xC4)
LIGHT = (0x89, 0xE0, 0xDB)
SAMPLES = 4  # per axis, for smooth edges


def png(path, width, height, pixels):
    """pixels: rows of (r, g, b, a) tuples."""
    raw = b"".join(b"\x00" + b"".join(struct.pack("BBBB", *p) for p in row) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def render(width, height, shade):
    """shade(x, y) in unit coordinates gives a colour or None; supersampled to RGBA."""
    rows = []
    for py in range(height):
        row = []
        for px in range(width):
            acc = [0.0, 0.0, 0.0]
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / width
                    y = (py + (sy + 0.5) / SAMPLES) / height
                    c = shade(x, y)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            if hits:
                row.append(tuple(int(acc[i] / hits) for i in range(3)) + (int(255 * hits / SAMPLES**2),))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def rounded_square(x, y, radius):
    dx = max(abs(x - 0.5) - (0.5 - radius), 0.0)
    dy = max(abs(y - 0.5) - (0.5 - radius), 0.0)
    return dx * dx + dy * dy <= radius * radius


def arrow(x, y, cy, left_to_right):
    """A horizontal arrow centred on height cy across the middle of the icon."""
    if not left_to_right:
        x = 1.0 - x
    shaft = 0.2 <= x <= 0.62 and abs(y - cy) <= 0.055
    head = 0.58 <= x <= 0.82 and abs(y - cy) <= (0.82 - x) * 0.75
    return shaft or head


def icon(x, y):
    if not rounded_square(x, y, 0.22):
        return None
    if arrow(x, y, 0.36, True):
        return ACCENT
    if arrow(x, y, 0.64, False):
        return LIGHT
    return NAVY


# 5x7 letters for the word mark.
LETTERS = {
    "V": ["10001", "10001", "10001", "10001", "01010", "01010", "00100"],
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
}


def logo(width, height):
    """The icon on the left, the word VARNEL in the accent colour beside it."""
    word = "VARNEL"
    icon_w = height / width

    def shade(x, y):
        if x < icon_w:
            return icon(x / icon_w, y)
        # Letters: 7 rows tall over the middle 60% of the height, one blank column between.
        ty = (y - 0.2) / 0.6
        if not 0.0 <= ty < 1.0:
            return None
        cell = 0.6 * height / 7 / width  # one letter pixel in unit x
        tx = (x - icon_w - 2 * cell) / cell
        if tx < 0:
            return None
        letter, col = divmod(int(tx), 6)
        if letter >= len(word) or col >= 5:
            return None
        return ACCENT if LETTERS[word[letter]][int(ty * 7)][col] == "1" else None

    return render(width, height, shade)


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, size in (("favicon-16.png", 16), ("favicon-32.png", 32), ("apple-touch-icon.png", 180)):
        png(os.path.join(OUT, name), size, size, render(size, size, icon))
    png(os.path.join(OUT, "logo-dark.png"), 168, 40, logo(168, 40))


if __name__ == "__main__":
    main()
