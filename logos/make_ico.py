#!/usr/bin/env python3
"""Renders logo_flash.svg into logo_flash.ico (16 to 256 px) with the standard library only.

Only the flat shapes the drawing uses are understood: rect (with rx), circle, polygon.
Usage: python3 logos/make_ico.py [svg] [ico]
"""
import struct
import sys
import zlib
import xml.etree.ElementTree as ET
from pathlib import Path

SIZES = (16, 24, 32, 48, 64, 128, 256)
SAMPLES = 4  # per axis: 16 samples per pixel for smooth edges


def colour(text):
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def load_shapes(svg_path):
    root = ET.parse(svg_path).getroot()
    view = [float(v) for v in root.get("viewBox").split()]
    shapes = []
    for el in root.iter():
        tag = el.tag.split("}")[-1]
        fill = el.get("fill")
        if tag == "rect":
            x, y = float(el.get("x")), float(el.get("y"))
            w, h = float(el.get("width")), float(el.get("height"))
            r = float(el.get("rx", "0"))
            shapes.append(("rect", (x, y, w, h, r), colour(fill), (x, y, x + w, y + h)))
        elif tag == "circle":
            cx, cy, r = float(el.get("cx")), float(el.get("cy")), float(el.get("r"))
            shapes.append(("circle", (cx, cy, r), colour(fill), (cx - r, cy - r, cx + r, cy + r)))
        elif tag == "polygon":
            pts = [tuple(float(v) for v in p.split(",")) for p in el.get("points").split()]
            xs, ys = [p[0] for p in pts], [p[1] for p in pts]
            shapes.append(("polygon", pts, colour(fill), (min(xs), min(ys), max(xs), max(ys))))
    return view, shapes


def inside(shape, x, y):
    kind, geo, _, (x0, y0, x1, y1) = shape
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    if kind == "rect":
        rx, ry, w, h, r = geo
        cx = min(max(x, rx + r), rx + w - r)
        cy = min(max(y, ry + r), ry + h - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    if kind == "circle":
        cx, cy, r = geo
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    hit = False
    pts = geo
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def render(view, shapes, size):
    vx, vy, vw, vh = view
    rows = []
    n = SAMPLES
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = a = 0
            for sy in range(n):
                y = vy + (py + (sy + 0.5) / n) * vh / size
                for sx in range(n):
                    x = vx + (px + (sx + 0.5) / n) * vw / size
                    top = None
                    for shape in reversed(shapes):
                        if inside(shape, x, y):
                            top = shape[2]
                            break
                    if top:
                        r, g, b, a = r + top[0], g + top[1], b + top[2], a + 1
            count = n * n
            if a:
                row.append((r // a, g // a, b // a, a * 255 // count))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rows)

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def dib(rows):
    """A 32-bit BGRA bitmap with its AND mask, as icons of the classic format hold them."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    mask = b""
    for row in reversed(rows):
        bits = bytearray(mask_row)
        for x, px in enumerate(row):
            if px[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + pixels + mask


def main():
    here = Path(__file__).resolve().parent
    svg = Path(sys.argv[1]) if len(sys.argv) > 1 else here / "logo_flash.svg"
    ico = Path(sys.argv[2]) if len(sys.argv) > 2 else here / "logo_flash.ico"
    view, shapes = load_shapes(svg)
    images = []
    for size in SIZES:
        rows = render(view, shapes, size)
        images.append((size, png(rows) if size >= 256 else dib(rows)))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, data in images)
    ico.write_bytes(out)
    print(f"{ico}: {len(images)} sizes, {len(out)} bytes")


if __name__ == "__main__":
    main()
