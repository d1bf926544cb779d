#!/usr/bin/env python3
"""Draws Vantelo's icon: a white "V" whose arms end in an arrow-like chevron, on a rounded teal
square. Writes assets/vantelo.svg and assets/vantelo-<size>.png, and for the classic window assets/logo.png
(the mark alone, white on transparent, drawn on its coloured badge) and assets/icon.ico (no imaging
library needed).
Run from the repository's root after changing the shape."""
import math
import struct
import zlib

BG_TOP, BG_BOTTOM = (0x19, 0xC3, 0xD6), (0x0B, 0x4F, 0x8A)
RADIUS = 0.22          # corner radius, as a share of the side
STROKE = 0.13          # width of the V's strokes
V = [(0.27, 0.30), (0.50, 0.73), (0.73, 0.30)]
DOT = (0.50, 0.24, 0.075)  # centre x, centre y, radius: the dot above the V


def inside_rounded(x, y):
    cx = min(max(x, RADIUS), 1 - RADIUS)
    cy = min(max(y, RADIUS), 1 - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2


def near_segment(x, y, a, b, r):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= r * r


def mark(x, y):
    """RGBA of the mark alone: the V and its dot in white on transparent."""
    if any(near_segment(x, y, V[i], V[i + 1], STROKE / 2) for i in range(2)):
        return (255, 255, 255, 255)
    if (x - DOT[0]) ** 2 + (y - DOT[1]) ** 2 <= DOT[2] ** 2:
        return (255, 255, 255, 255)
    return (0, 0, 0, 0)


def colour(x, y):
    """RGBA of one point of the unit square."""
    if not inside_rounded(x, y):
        return (0, 0, 0, 0)
    if any(near_segment(x, y, V[i], V[i + 1], STROKE / 2) for i in range(2)):
        return (255, 255, 255, 255)
    if (x - DOT[0]) ** 2 + (y - DOT[1]) ** 2 <= DOT[2] ** 2:
        return (255, 255, 255, 255)
    return tuple(round(BG_TOP[i] + (BG_BOTTOM[i] - BG_TOP[i]) * y) for i in range(3)) + (255,)


def png(size, path, samples=4, shade=None):
    shade = shade or colour
    rows = []
    for j in range(size):
        row = bytearray([0])
        for i in range(size):
            acc = [0, 0, 0, 0]
            for sj in range(samples):
                for si in range(samples):
                    c = shade((i + (si + 0.5) / samples) / size, (j + (sj + 0.5) / samples) / size)
                    for k in range(3):
                        acc[k] += c[k] * c[3]
                    acc[3] += c[3]
            n = samples * samples
            alpha = acc[3] / n
            rgb = [round(acc[k] / acc[3]) if acc[3] else 0 for k in range(3)]
            row += bytes(rgb + [round(alpha)])
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
    if path:
        with open(path, "wb") as f:
            f.write(data)
    return data


def ico(path, sizes=(16, 32, 48, 256)):
    """An icon file holding one PNG image per size (the form every current system reads)."""
    images = [png(size, None) for size in sizes]
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(sizes, images):
        data += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(path, "wb") as f:
        f.write(data + b"".join(images))


def svg(path):
    s = 256
    pts = " ".join(f"{x * s:g},{y * s:g}" for x, y in V)
    hexa = lambda c: "#%02x%02x%02x" % c
    with open(path, "w") as f:
        f.write(f'''<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {s} {s}" width="{s}" height="{s}">
  <defs><linearGradient id="bg" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="{hexa(BG_TOP)}"/><stop offset="1" stop-color="{hexa(BG_BOTTOM)}"/>
  </linearGradient></defs>
  <rect width="{s}" height="{s}" rx="{RADIUS * s:g}" fill="url(#bg)"/>
  <polyline points="{pts}" fill="none" stroke="#fff" stroke-width="{STROKE * s:g}" stroke-linecap="round" stroke-linejoin="round"/>
  <circle cx="{DOT[0] * s:g}" cy="{DOT[1] * s:g}" r="{DOT[2] * s:g}" fill="#fff"/>
</svg>
''')


if __name__ == "__main__":
    svg("assets/vantelo.svg")
    for size in (32, 64, 256):
        png(size, f"assets/vantelo-{size}.png")
    png(128, "assets/logo.png", shade=mark)
    ico("assets/icon.ico")
