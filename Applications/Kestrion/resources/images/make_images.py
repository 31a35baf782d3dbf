#!/usr/bin/env python3
"""Draws the shipped symbol images that the desktop's icon themes have no name
for: "tag.png" (a label with its hole) and "hexagongrid.png" (a disc with a
grid of hexagons cut out). Each is a 32x32 black glyph on a transparent
ground, its edges smoothed by 4x4 samples per pixel, as the symbols are
tinted by their colour when shown. Run it in this folder to draw them again.
"""
import math
import struct
import zlib

SIZE = 32
SAMPLES = 4


def inside_polygon(x, y, points):
    inside = False
    j = len(points) - 1
    for i in range(len(points)):
        xi, yi = points[i]
        xj, yj = points[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def rotated(points, degrees, cx, cy):
    a = math.radians(degrees)
    c, s = math.cos(a), math.sin(a)
    return [(cx + (x - cx) * c - (y - cy) * s, cy + (x - cx) * s + (y - cy) * c) for x, y in points]


def tag(x, y):
    # A label pointing up-left, turned a quarter of the way round.
    body = rotated([(3, 16), (11, 7), (29, 7), (29, 25), (11, 25)], 45, 16, 16)
    hole_x, hole_y = rotated([(10.5, 16)], 45, 16, 16)[0]
    if math.hypot(x - hole_x, y - hole_y) < 2.8:
        return False
    return inside_polygon(x, y, body)


def hexagon(cx, cy, r):
    return [(cx + r * math.cos(math.radians(60 * k + 30)), cy + r * math.sin(math.radians(60 * k + 30))) for k in range(6)]


HEXAGONS = []
for row in range(-3, 4):
    for col in range(-3, 4):
        cx = 16 + col * 7.0 + (3.5 if row % 2 else 0)
        cy = 16 + row * 6.06
        HEXAGONS.append(hexagon(cx, cy, 3.0))


def hexagongrid(x, y):
    if math.hypot(x - 16, y - 16) > 15:
        return False
    return not any(inside_polygon(x, y, h) for h in HEXAGONS)


def png(path, shape):
    rows = bytearray()
    for py in range(SIZE):
        rows.append(0)
        for px in range(SIZE):
            hits = sum(shape(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
                       for sx in range(SAMPLES) for sy in range(SAMPLES))
            rows += bytes((0, 0, 0, round(255 * hits / SAMPLES ** 2)))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(bytes(rows), 9)))
        out.write(chunk(b"IEND", b""))


if __name__ == "__main__":
    png("tag.png", tag)
    png("hexagongrid.png", hexagongrid)
