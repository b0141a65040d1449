#!/usr/bin/python3
"""Draws the program's icons (the window's and the task panel's) as .ico files: a rounded tile in
the item's colour with a simple white sign, at 16 and 32 pixels, 32-bit with alpha; and the
refresh button's circular arrow, the sign alone in its colour on a transparent ground.

usage: make_icons.py OUTPUT_FOLDER
"""
import math
import os
import struct
import sys

# name: (tile colour, sign)
ICONS = {
    "app": ((45, 126, 45), "arrow_down"),
    "panel_header": ((45, 126, 45), "arrow_down"),
    "installed": ((0, 141, 223), "check"),
    "new": ((230, 140, 20), "plus"),
    "downloads": ((0, 110, 180), "arrow_down"),
    "options": ((110, 110, 120), "gear"),
    "news": ((150, 80, 170), "lines"),
    "help": ((40, 90, 200), "question"),
    "close": ((120, 120, 120), "cross"),
    "exit": ((200, 40, 40), "power"),
    "web": ((20, 150, 150), "globe"),
}
# name: (sign colour, sign), drawn without a tile.
BARE_ICONS = {
    "refresh": ((45, 126, 45), "refresh"),
}


def in_triangle(p, a, b, c):
    def side(u, v, w):
        return (u[0] - w[0]) * (v[1] - w[1]) - (v[0] - w[0]) * (u[1] - w[1])
    d1, d2, d3 = side(p, a, b), side(p, b, c), side(p, c, a)
    return not ((d1 < 0 or d2 < 0 or d3 < 0) and (d1 > 0 or d2 > 0 or d3 > 0))


def polar(radius, degrees):
    return (radius * math.cos(math.radians(degrees)), radius * math.sin(math.radians(degrees)))


def inside_sign(sign, x, y):
    """x, y in [-1, 1]; True where the sign is white."""
    r = math.hypot(x, y)
    if sign == "check":
        return abs(y - (-x * 0.9 + 0.15)) < 0.2 and -0.05 < x < 0.6 or abs(y - (x * 0.9 + 0.15 + 0.1)) < 0.2 and -0.55 < x < 0.0
    if sign == "plus":
        return (abs(x) < 0.16 and abs(y) < 0.6) or (abs(y) < 0.16 and abs(x) < 0.6)
    if sign == "cross":
        return (abs(x - y) < 0.22 or abs(x + y) < 0.22) and abs(x) < 0.55 and abs(y) < 0.55
    if sign == "arrow_down":
        return (abs(x) < 0.16 and -0.6 < y < 0.2) or (0.0 < y < 0.6 and abs(x) < 0.6 - y)
    if sign == "lines":
        return abs(x) < 0.55 and any(abs(y - c) < 0.1 for c in (-0.45, -0.1, 0.25, 0.55))
    if sign == "question":
        ring = abs(math.hypot(x, y + 0.25) - 0.33) < 0.14 and not (y > -0.25 and x < 0)
        stem = abs(x) < 0.13 and 0.05 < y < 0.35
        dot = math.hypot(x, y - 0.58) < 0.13
        return ring or stem or dot
    if sign == "gear":
        a = math.atan2(y, x)
        outer = 0.55 + 0.12 * (1 if math.cos(6 * a) > 0 else -1)
        return 0.2 < r < outer
    if sign == "power":
        ring = abs(r - 0.45) < 0.12 and not (y < 0 and abs(x) < 0.25)
        return ring or (abs(x) < 0.11 and -0.65 < y < -0.05)
    if sign == "refresh":
        # A ring turning clockwise (y grows downwards) from the upper right round to the top, open
        # between, with the arrowhead at its end pointing on along the turn.
        a = math.degrees(math.atan2(y, x))
        ring = 0.42 < r < 0.66 and not (-95 < a < -20)
        head = in_triangle((x, y), polar(0.22, -95), polar(0.86, -95), polar(0.54, -45))
        return ring or head
    if sign == "globe":
        return abs(r - 0.55) < 0.09 or (r < 0.6 and (abs(x) < 0.07 or abs(y) < 0.07 or abs(math.hypot(x * 2.2, y) - 0.55) < 0.09))
    return False


def pixels(size, colour, sign, tile=True):
    """Rows bottom-up of BGRA bytes, with 4x4 supersampling; without the tile the sign is drawn in
    the colour on a transparent ground."""
    rows = []
    radius = size * 0.22
    for py in range(size - 1, -1, -1):
        row = bytearray()
        for px in range(size):
            cover_tile = cover_sign = 0
            for sy in range(4):
                for sx in range(4):
                    fx = px + (sx + 0.5) / 4
                    fy = py + (sy + 0.5) / 4
                    dx = max(radius - fx, fx - (size - radius), 0)
                    dy = max(radius - fy, fy - (size - radius), 0)
                    if math.hypot(dx, dy) <= radius:
                        cover_tile += 1
                        if inside_sign(sign, fx / size * 2 - 1, fy / size * 2 - 1):
                            cover_sign += 1
            if tile:
                alpha = cover_tile / 16
                white = cover_sign / max(cover_tile, 1)
                r, g, b = (int(c + (255 - c) * white) for c in colour)
            else:
                alpha = cover_sign / 16
                r, g, b = colour
            row += bytes((b, g, r, int(round(alpha * 255))))
        rows.append(bytes(row))
    return rows


def icon_image(size, colour, sign, tile=True):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(pixels(size, colour, sign, tile))
    mask_row = ((size + 31) // 32) * 4
    and_mask = bytes(mask_row * size)
    return header + xor + and_mask


def write_icon(path, colour, sign, tile=True):
    images = [(s, icon_image(s, colour, sign, tile)) for s in (16, 32)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    with open(path, "wb") as f:
        f.write(out)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, (colour, sign) in ICONS.items():
        write_icon(os.path.join(folder, name + ".ico"), colour, sign)
    for name, (colour, sign) in BARE_ICONS.items():
        write_icon(os.path.join(folder, name + ".ico"), colour, sign, tile=False)


if __name__ == "__main__":
    main()
