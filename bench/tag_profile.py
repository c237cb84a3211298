#!/usr/bin/env python3
"""Copies a stream of PNG files from standard input to standard output with an iCCP chunk that
embeds the ICC profile PROFILE (compressed with zlib) right after each file's IHDR, in place of
any colour chunk the file had (iCCP, sRGB, gAMA, cHRM, cICP)."""
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
COLOUR_CHUNKS = {b"iCCP", b"sRGB", b"gAMA", b"cHRM", b"cICP"}


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: tag_profile.py PROFILE <PNG-STREAM >PNG-STREAM")
    with open(sys.argv[1], "rb") as f:
        iccp = chunk(b"iCCP", b"icc\0\0" + zlib.compress(f.read(), 9))
    data = sys.stdin.buffer.read()
    out = sys.stdout.buffer
    at = 0
    while at < len(data):
        if data[at:at + 8] != SIGNATURE:
            sys.exit(f"tag_profile.py: no PNG signature at byte {at}")
        out.write(SIGNATURE)
        at += 8
        while True:
            (length,) = struct.unpack(">I", data[at:at + 4])
            kind = data[at + 4:at + 8]
            end = at + 12 + length
            if kind not in COLOUR_CHUNKS:
                out.write(data[at:end])
            if kind == b"IHDR":
                out.write(iccp)
            at = end
            if kind == b"IEND":
                break


main()
