#!/usr/bin/env python3
"""Draws the support window's logo (440 x 121 RGBA) and window icon
(256 x 256 RGB) into host/support/assets. Run again only to change them."""
import os, struct, zlib

RED = (210, 31, 31)
INK = (36, 34, 32)

def png(path, w, h, rows, channels):
    kind = {3: 2, 4: 6}[channels]
    raw = b"".join(b"\0" + bytes(r) for r in rows)
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xffffffff)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, kind, 0, 0, 0))
    out += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(out)

def coverage(inside, x, y, n=4):
    """Share of n x n samples of pixel (x, y) for which inside() holds."""
    hits = sum(inside(x + (i + .5) / n, y + (j + .5) / n) for i in range(n) for j in range(n))
    return hits / (n * n)

def rounded(x0, y0, x1, y1, r):
    def inside(x, y):
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return x0 <= x <= x1 and y0 <= y <= y1 and (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside

def badge_mark(ox, oy, s):
    """A rounded red square holding a white 'M' made of three strokes."""
    box = rounded(ox, oy, ox + s, oy + s, s * .22)
    def stroke(ax, ay, bx, by, wdt):
        def inside(x, y):
            dx, dy = bx - ax, by - ay
            t = max(0, min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
            return (x - ax - t * dx) ** 2 + (y - ay - t * dy) ** 2 <= wdt * wdt / 4
        return inside
    p = lambda fx, fy: (ox + fx * s, oy + fy * s)
    strokes = [stroke(*p(.25, .75), *p(.25, .28), s * .11), stroke(*p(.25, .28), *p(.5, .58), s * .11),
               stroke(*p(.5, .58), *p(.75, .28), s * .11), stroke(*p(.75, .28), *p(.75, .75), s * .11)]
    return box, lambda x, y: any(f(x, y) for f in strokes)

def logo(path):
    w, h = 440, 121
    box, mark = badge_mark(8, 10, 101)
    bars = [rounded(130, 34, 420, 58, 12), rounded(130, 70, 330, 86, 8)]
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            b = coverage(box, x, y)
            if b > 0:
                m = coverage(mark, x, y)
                c = [round(RED[i] * (1 - m) + 255 * m) for i in range(3)]
                row += c + [round(255 * b)]
                continue
            a = max(coverage(bars[0], x, y), coverage(bars[1], x, y) * .6)
            row += list(INK if a > 0 else (0, 0, 0)) + [round(255 * a)]
        rows.append(row)
    png(path, w, h, rows, 4)

def icon(path):
    s = 256
    box, mark = badge_mark(16, 16, 224)
    rows = []
    for y in range(s):
        row = []
        for x in range(s):
            b, m = coverage(box, x, y, 2), coverage(mark, x, y, 2)
            bg = (246, 244, 241)
            fg = [RED[i] * (1 - m) + 255 * m for i in range(3)]
            row += [round(bg[i] * (1 - b) + fg[i] * b) for i in range(3)]
        rows.append(row)
    png(path, s, s, rows, 3)

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host", "support", "assets")
logo(os.path.join(here, "logo.png"))
icon(os.path.join(here, "icon.png"))
