#!/usr/bin/env python3
"""Draws the product mark (an open accent ring on a dark rounded tile) at every size the bundle
lists, and the 256 px application icon of the embedded pages. Standard library only."""
import math
import pathlib
import struct
import zlib

HERE = pathlib.Path(__file__).resolve().parent


def pixel(x, y, size):
    s = size / 256.0
    m, r = 16 * s, 48 * s
    fx, fy = x + 0.5, y + 0.5
    cx = min(max(fx, m + r), size - m - r)
    cy = min(max(fy, m + r), size - m - r)
    a = max(0.0, min(1.0, r - math.hypot(fx - cx, fy - cy) + 0.5))
    if a <= 0:
        return (0, 0, 0, 0)
    col = (23, 23, 23)
    dx, dy = fx - size / 2, fy - size / 2
    ring = max(0.0, min(1.0, 14 * s - abs(math.hypot(dx, dy) - 60 * s) + 0.5))
    if ring > 0 and not (-40 < math.degrees(math.atan2(dy, dx)) < 40):
        col = tuple(int(c * (1 - ring) + t * ring) for c, t in zip(col, (242, 107, 29)))
    dot = max(0.0, min(1.0, 16 * s - math.hypot(dx - 52 * s, dy) + 0.5))
    if dot > 0:
        col = tuple(int(c * (1 - dot) + t * dot) for c, t in zip(col, (242, 242, 244)))
    return col + (int(255 * a),)


def png(size):
    raw = b"".join(b"\x00" + b"".join(bytes(pixel(x, y, size)) for x in range(size))
                   for y in range(size))

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(sizes):
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def icns(entries):
    body = b"".join(t + struct.pack(">I", len(d) + 8) + d for t, d in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    (HERE / "32x32.png").write_bytes(png(32))
    (HERE / "128x128.png").write_bytes(png(128))
    (HERE / "128x128@2x.png").write_bytes(png(256))
    (HERE / "icon.png").write_bytes(png(512))
    (HERE / "icon.ico").write_bytes(ico([16, 24, 32, 48, 64, 256]))
    (HERE / "icon.icns").write_bytes(icns([(b"ic07", png(128)), (b"ic08", png(256)), (b"ic09", png(512))]))
    (HERE.parent.parent / "ui" / "app-icon.png").write_bytes(png(256))


if __name__ == "__main__":
    main()
