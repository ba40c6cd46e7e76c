#!/usr/bin/env python3
"""Draws the loader's icon, a download arrow dropping into a tray on a blue tile, and
writes it as an .ico with 256, 48, 32, 24 and 16 pixel images at 32 bits per pixel
(BGRA bitmaps with an all-zero AND mask: the alpha channel carries the shape)."""
import struct
import sys

SIZES = (256, 48, 32, 24, 16)


def inside_rounded(x, y, lo, hi, radius):
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def inside_arrow(x, y):
    if 0.42 <= x <= 0.58 and 0.16 <= y <= 0.50:
        return True
    # Head: apex at (0.5, 0.68), base from (0.25, 0.44) to (0.75, 0.44).
    if 0.44 <= y <= 0.68:
        half = 0.25 * (0.68 - y) / 0.24
        return abs(x - 0.5) <= half
    return False


def inside_tray(x, y):
    if 0.20 <= x <= 0.80 and 0.74 <= y <= 0.82:
        return True
    return 0.58 <= y <= 0.82 and (0.20 <= x <= 0.28 or 0.72 <= x <= 0.80)


def pixel(px, py, size, samples):
    tile = white = 0
    shade = 0.0
    for sy in range(samples):
        for sx in range(samples):
            x = (px + (sx + 0.5) / samples) / size
            y = (py + (sy + 0.5) / samples) / size
            if not inside_rounded(x, y, 0.04, 0.96, 0.18):
                continue
            tile += 1
            shade += y
            if inside_arrow(x, y) or inside_tray(x, y):
                white += 1
    total = samples * samples
    if tile == 0:
        return (0, 0, 0, 0)
    # A top-to-bottom gradient from a light to a deep blue, then white where the glyph is.
    t = shade / tile
    blue = (int(0xE8 - 0x48 * t), int(0x8C - 0x40 * t), int(0x2F - 0x14 * t))
    w = white / tile
    color = tuple(int(c * (1 - w) + 255 * w) for c in blue)
    return color + (int(255 * tile / total),)


def image(size):
    samples = 2 if size > 64 else 4
    rows = []
    for py in reversed(range(size)):  # bitmaps are stored bottom-up
        row = bytearray()
        for px in range(size):
            row += bytes(pixel(px, py, size, samples))
        rows.append(bytes(row))
    mask_row = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0,
                         size * size * 4 + mask_row * size, 0, 0, 0, 0)
    return header + b"".join(rows) + bytes(mask_row * size)


def main(path):
    images = [image(size) for size in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        dim = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1])
