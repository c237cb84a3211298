#!/usr/bin/env python3
"""Writes a short animation as PNG files back to back on standard output.

A producer for quilbo-encode that needs nothing beyond Python's standard library:

    python3 examples/producer.py | quilbo-encode --format prores4444 --fps 24 --out clip.mov

The picture is a colour ramp whose alpha fades from opaque at the top to clear at the bottom,
crossed by an opaque square and a half-transparent bar that move a little every frame.
"""

import argparse
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(width, height, rows):
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))


def frames(width, height, count):
    # Every row of the backdrop is made once; a frame only splices the moving shapes in.
    backdrop = []
    for y in range(height):
        alpha = 255 - 255 * y // max(height - 1, 1)
        backdrop.append(b"".join(
            bytes((255 * x // max(width - 1, 1), 96, 255 - 255 * x // max(width - 1, 1), alpha))
            for x in range(width)))
    side = max(height // 4, 1)
    square = b"\xff\xff\xff\xff" * side
    bar = b"\x20\xc0\x40\x80" * max(width // 8, 1)
    for n in range(count):
        left = (n * 7) % max(width - side, 1)
        top = (n * 3) % max(height - side, 1)
        bar_left = (width - len(bar) // 4) * n // max(count - 1, 1)
        rows = []
        for y, row in enumerate(backdrop):
            if top <= y < top + side:
                row = row[:4 * left] + square + row[4 * (left + side):]
            else:
                row = row[:4 * bar_left] + bar + row[4 * bar_left + len(bar):]
            rows.append(row[:4 * width])
        yield png(width, height, rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="640x360", help="WIDTHxHEIGHT (default 640x360)")
    parser.add_argument("--frames", type=int, default=72, help="number of frames (default 72)")
    options = parser.parse_args()
    width, height = (int(v) for v in options.size.split("x"))
    out = sys.stdout.buffer
    for frame in frames(width, height, options.frames):
        out.write(frame)
    out.flush()


if __name__ == "__main__":
    main()
