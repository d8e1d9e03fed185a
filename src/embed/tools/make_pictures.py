#!/usr/bin/env python3
"""Draws the stored pictures: the menu-bar logo (358 x 53), the two paper textures
(256 x 256, 512 x 512) and the two icon sprites (469 x 159, dark and white).
Run from src/embed: python3 tools/make_pictures.py"""
import struct
import zlib

FONT = {  # 5 x 7 capitals, one string per row
    "W": ["10001", "10001", "10001", "10101", "10101", "11011", "10001"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "X": ["10001", "10001", "01010", "00100", "01010", "10001", "10001"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
}


def png(path, width, height, rows, alpha):
    """rows: list of bytes, RGBA when alpha else RGB, one per line."""
    raw = b"".join(b"\x00" + r for r in rows)
    colour = 6 if alpha else 2

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def logo():
    w, h, scale = 358, 53, 5
    px = [[(0, 0, 0, 0)] * w for _ in range(h)]
    blue, dark = (0x23, 0x57, 0x97, 255), (0x1B, 0x4A, 0x83, 255)
    # A label on a roll: a rounded box with three bars.
    for y in range(6, 47):
        for x in range(4, 44):
            edge = x in (4, 5, 42, 43) or y in (6, 7, 45, 46)
            if edge:
                px[y][x] = dark
    for i, y0 in enumerate((14, 23, 32)):
        for y in range(y0, y0 + 5):
            for x in range(11, 37 - 8 * (i == 2)):
                px[y][x] = blue
    x0, y0 = 58, 9
    for letter in "WEXLOW":
        for r, row in enumerate(FONT[letter]):
            for c, bit in enumerate(row):
                if bit == "1":
                    for dy in range(scale):
                        for dx in range(scale):
                            px[y0 + r * scale + dy][x0 + c * scale + dx] = blue
        x0 += 6 * scale
    rows = [bytes(v for p in line for v in p) for line in px]
    png("files/logo1x.png", w, h, rows, True)


def texture(path, size):
    seed = 12345
    rows = []
    for _ in range(size):
        line = bytearray()
        for _ in range(size):
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            g = 236 + (seed >> 16) % 12
            line += bytes((g, g, g - 2))
        rows.append(bytes(line))
    png(path, size, size, rows, False)


def glyph(kind, x, y):
    """True when the 14 x 14 icon `kind` has ink at (x, y)."""
    cx, cy = x - 6.5, y - 6.5
    shapes = [
        lambda: x in (1, 12) or y in (1, 12),                      # box
        lambda: 25 <= cx * cx + cy * cy <= 42,                     # ring
        lambda: abs(cx) < 1.5 or abs(cy) < 1.5,                    # plus
        lambda: abs(cy) < 1.5,                                     # minus
        lambda: abs(cx - cy) < 1.5 or abs(cx + cy) < 1.5,          # cross
        lambda: y >= 2 and abs(cx) <= (y - 2) / 2 + 0.5,           # triangle up
        lambda: x >= 2 and abs(cy) <= (x - 2) / 2 + 0.5,           # triangle left
        lambda: y in (2, 3, 6, 7, 10, 11),                         # lines
        lambda: cx * cx + cy * cy <= 20,                           # dot
        lambda: (x // 4 + y // 4) % 2 == 0,                        # chequer
    ]
    return shapes[kind % len(shapes)]()


def sprite(path, colour):
    """Icons of 14 x 14 dots on a 24-dot grid, 20 columns and 7 rows, on transparency."""
    w, h = 469, 159
    px = [[(0, 0, 0, 0)] * w for _ in range(h)]
    for row in range(7):
        for col in range(20):
            for y in range(14):
                for x in range(14):
                    X, Y = col * 24 + x, row * 24 + y
                    if X < w and Y < h and glyph(row * 20 + col + row, x, y):
                        px[Y][X] = colour
    rows = [bytes(v for p in line for v in p) for line in px]
    png(path, w, h, rows, True)


logo()
sprite("files/glyphicons-halflings.png", (0x33, 0x33, 0x33, 255))
sprite("files/glyphicons-halflings-white.png", (0xFF, 0xFF, 0xFF, 255))
texture("files/cardboard_flat.png", 256)
texture("files/cardboard_flat_@2X.png", 512)
