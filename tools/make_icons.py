#!/usr/bin/env python3
"""Draws the application's icon and logo (a clock face on a rounded teal square) and writes
icon.png, icon.ico, icon.icns and logo.png into resources/. Standard library only.

  make_icons.py [folder]                   the resources (default: resources/)
  make_icons.py --hicolor <folder> <name>  the desktop theme icons: <folder>/<N>x<N>/apps/<name>.png
                                           for the hicolor sizes 16 to 512, and
                                           <folder>/scalable/apps/<name>.svg"""
import math
import struct
import sys
import zlib
from pathlib import Path

TEAL = (20, 128, 120)
WHITE = (255, 255, 255)


def draw(size):
    """RGBA rows of the icon at size x size, with a 4x4 supersample for smooth edges."""
    rows = []
    radius = size * 0.2
    cx = cy = size / 2
    face = size * 0.34
    for y in range(size):
        row = bytearray()
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(4):
                for sx in range(4):
                    px, py = x + (sx + 0.5) / 4, y + (sy + 0.5) / 4
                    # rounded square
                    dx = max(radius - px, 0, px - (size - radius))
                    dy = max(radius - py, 0, py - (size - radius))
                    if dx * dx + dy * dy > radius * radius:
                        continue
                    colour = TEAL
                    d = math.hypot(px - cx, py - cy)
                    ring = size * 0.045
                    if face - ring <= d <= face:
                        colour = WHITE
                    # hands: 12 o'clock and 3 o'clock
                    w = size * 0.035
                    if abs(px - cx) <= w and cy - face * 0.72 <= py <= cy + w:
                        colour = WHITE
                    if abs(py - cy) <= w and cx - w <= px <= cx + face * 0.55:
                        colour = WHITE
                    acc[0] += colour[0]
                    acc[1] += colour[1]
                    acc[2] += colour[2]
                    acc[3] += 255
            n = 16
            alpha = acc[3] // n
            if alpha:
                row += bytes((acc[0] * 255 // acc[3], acc[1] * 255 // acc[3], acc[2] * 255 // acc[3], alpha))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(rows, width, height):
    raw = b"".join(b"\0" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main(out):
    out.mkdir(parents=True, exist_ok=True)
    icon256 = png(draw(256), 256, 256)
    icon128 = png(draw(128), 128, 128)
    (out / "icon.png").write_bytes(icon256)
    # ICO with one embedded PNG image (256 is written as 0 in the directory entry)
    ico = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(icon256), 22) + icon256
    (out / "icon.ico").write_bytes(ico)
    # ICNS with 'ic07' (128x128 PNG) and 'ic08' (256x256 PNG)
    body = b"ic07" + struct.pack(">I", 8 + len(icon128)) + icon128 + b"ic08" + struct.pack(">I", 8 + len(icon256)) + icon256
    (out / "icon.icns").write_bytes(b"icns" + struct.pack(">I", 8 + len(body)) + body)
    (out / "logo.png").write_bytes(png(draw(96), 96, 96))


HICOLOR_SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)


def svg():
    """The same drawing as draw(), as an SVG on a 256 unit canvas."""
    size = 256
    f = lambda v: f"{v:.2f}".rstrip("0").rstrip(".")
    radius, c, face, ring, w = size * 0.2, size / 2, size * 0.34, size * 0.045, size * 0.035
    teal = "#%02x%02x%02x" % TEAL
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" viewBox="0 0 {size} {size}">\n'
            f'  <rect width="{size}" height="{size}" rx="{f(radius)}" fill="{teal}"/>\n'
            f'  <circle cx="{f(c)}" cy="{f(c)}" r="{f(face - ring / 2)}" fill="none" stroke="#ffffff" '
            f'stroke-width="{f(ring)}"/>\n'
            f'  <rect x="{f(c - w)}" y="{f(c - face * 0.72)}" width="{f(2 * w)}" height="{f(face * 0.72 + w)}" '
            f'fill="#ffffff"/>\n'
            f'  <rect x="{f(c - w)}" y="{f(c - w)}" width="{f(face * 0.55 + w)}" height="{f(2 * w)}" fill="#ffffff"/>\n'
            "</svg>\n")


def hicolor(out, name):
    for size in HICOLOR_SIZES:
        folder = out / f"{size}x{size}" / "apps"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"{name}.png").write_bytes(png(draw(size), size, size))
    folder = out / "scalable" / "apps"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"{name}.svg").write_text(svg())


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--hicolor":
        hicolor(Path(sys.argv[2]), sys.argv[3])
        sys.exit(0)
    main(Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "resources"))
