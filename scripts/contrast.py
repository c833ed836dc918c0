#!/usr/bin/env python3
"""Contrast of named controls in screenshots (WCAG 2 ratios).

    scripts/contrast.py REGIONS [--png-root DIR]

REGIONS is a text file with one control per line (blank lines and lines
starting with # are skipped), whitespace separated:

    SCREENSHOT  CONTROL  THEME  STATE  KIND  X  Y  W  H

SCREENSHOT is a PNG (as `import -window root` writes it), relative to
--png-root (default: the folder of REGIONS). KIND is "text" (needs 4.5:1)
or "edge" (a control boundary or indicator, needs 3:1). X Y W H is the
rectangle in screenshot pixels that holds the control's text (or its
boundary) and some of the background it sits on.

In the rectangle the background is the most frequent colour, and the
foreground the colour of the strongest contrast to it among colours that
cover at least a few pixels (single antialiasing pixels are ignored). The
table lists control, theme, state, kind, both colours, the ratio and
whether it meets its minimum; the exit status is 1 when any does not.
Needs nothing beyond the Python standard library.
"""
import argparse
import os
import struct
import sys
import zlib
from collections import Counter


def read_png(path):
    """Returns (width, height, rows of (r, g, b) tuples) of an 8-bit PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG file")
    pos, chunks, palette = 8, [], None
    width = height = depth = colour = interlace = None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif kind == b"IDAT":
            chunks.append(body)
        elif kind == b"IEND":
            break
    if depth != 8 or interlace != 0:
        raise ValueError(f"{path}: only 8-bit, non-interlaced PNG files are read")
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    rows, previous, offset = [], bytearray(stride), 0
    for _ in range(height):
        kind = raw[offset]
        line = bytearray(raw[offset + 1:offset + 1 + stride])
        offset += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        previous = line
        if colour == 3:
            rows.append([palette[v] for v in line])
        elif colour in (0, 4):
            rows.append([(line[i],) * 3 for i in range(0, stride, channels)])
        else:
            rows.append([tuple(line[i:i + 3]) for i in range(0, stride, channels)])
    return width, height, rows


def luminance(rgb):
    def linear(c):
        c /= 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def ratio(a, b):
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def measure(rows, x, y, w, h, min_pixels=3):
    counts = Counter(rows[j][i] for j in range(y, y + h) for i in range(x, x + w))
    background = counts.most_common(1)[0][0]
    best, best_ratio = background, 1.0
    for colour, n in counts.items():
        if n >= min_pixels and ratio(colour, background) > best_ratio:
            best, best_ratio = colour, ratio(colour, background)
    return background, best, best_ratio


def hex_colour(rgb):
    return "#%02X%02X%02X" % rgb


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("regions")
    parser.add_argument("--png-root")
    args = parser.parse_args()
    root = args.png_root or os.path.dirname(os.path.abspath(args.regions))
    images, failures = {}, 0
    print(f"{'control':34} {'theme':6} {'state':10} {'kind':5} {'background':10} {'foreground':10} {'ratio':>6}  ok")
    with open(args.regions, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            shot, control, theme, state, kind, x, y, w, h = line.split()
            if shot not in images:
                images[shot] = read_png(os.path.join(root, shot))
            width, height, rows = images[shot]
            x, y, w, h = int(x), int(y), int(w), int(h)
            if x < 0 or y < 0 or x + w > width or y + h > height:
                raise SystemExit(f"{control}: rectangle outside {shot}")
            background, foreground, value = measure(rows, x, y, w, h)
            needed = 4.5 if kind == "text" else 3.0
            ok = value >= needed
            failures += not ok
            print(f"{control:34} {theme:6} {state:10} {kind:5} {hex_colour(background):10} "
                  f"{hex_colour(foreground):10} {value:6.2f}  {'yes' if ok else 'NO'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
