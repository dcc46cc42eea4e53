#!/usr/bin/env python3
"""Writes the seeds of the big_claims fuzz target into fuzz/corpus/big_claims/: small files
whose headers claim huge images.

    python3 fuzz/make_big_claims.py
"""
import os
import struct
import zlib

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus", "big_claims")


def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(width: int, height: int, depth: int, color_type: int, row: bytes, bad_from: int = -1) -> bytes:
    """Every row `row` with no filter; from row `bad_from` on, when given, with a filter type
    that does not exist, so that the decoder stops there (and a change to one row's filter
    only moves the stop a row on)."""
    raw = bytearray((b"\x00" + row) * height)
    if bad_from >= 0:
        for y in range(bad_from, height):
            raw[y * (len(row) + 1)] = 5
    ihdr = struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def wide_row(width: int, bits_per_pixel: int) -> bytes:
    row = bytearray((width * bits_per_pixel + 7) // 8)
    row[0] = 0x80
    row[-1] |= 0x01
    return bytes(row)


def jpeg_claiming(source: str, side: int) -> bytes:
    data = bytearray(open(os.path.join(here, "corpus", "jpeg", source), "rb").read())
    for i in range(2, len(data) - 9):
        if data[i] == 0xFF and data[i + 1] in (0xC0, 0xC2):
            struct.pack_into(">HH", data, i + 5, side, side)  # height, width
            return bytes(data)
    raise SystemExit("no frame header in " + source)


def main() -> None:
    os.makedirs(out, exist_ok=True)
    seeds = {
        # 268,435,456 x 1 pixels of one bit in about 32 KB: 1 GiB as RGBA, and a decoder of
        # 120 MB, more than the fuzzer's room: refused before any row is made.
        "wide_1bit.png": png(268435456, 1, 1, 0, wide_row(268435456, 1)),
        # Rows wider than 8 MiB as RGBA whose decoder fits the fuzzer's room but not beside the
        # pixels, which do not fit the temporary space either: kept as stored, the preview
        # sampled as they stream past, the loads refused. Just wider than the mark, four rows
        # high and one bit deep, so that one input costs little.
        "wide_2m_4_rows.png": png(2200000, 4, 1, 0, wide_row(2200000, 1)),
        # 24576 x 96 pixels of 16-bit RGBA (18.9 MB as stored) in about 18 KB: 9 MiB as RGBA,
        # more than fits beside the decoder or in the temporary space. Its rows are not wide
        # enough to keep as stored (a 16-bit row that wide has a decoder beyond the room): the
        # preview (1024 x 4) streams them through the decoder's
        # conversion from 16 bits, samples the 13th, and breaks off at the 14th, whose filter
        # does not exist (nor does any later row's); the load it falls back to is refused, and
        # so are the loads. The data is all there, so that the claim passes the check of the
        # data's length, and an input costs a few rows.
        "rgba16_24576_96_bad_rows.png": png(24576, 96, 16, 6, wide_row(24576, 64), bad_from=13),
        # A 65535 x 65535 screen over one 1 x 1 frame (35 bytes): a 16 GiB canvas.
        "screen_65535.gif": (b"GIF89a" + struct.pack("<HH", 65535, 65535) + b"\x80\x00\x00" +
                             b"\x00\x00\x00\xff\xff\xff" + b"\x2c" + struct.pack("<HHHH", 0, 0, 1, 1) +
                             b"\x00\x02\x02\x44\x01\x00\x3b"),
        # Frame headers claiming 65500 x 65500: a progressive file keeps every coefficient (25 GB).
        "progressive_65500.jpg": jpeg_claiming("progressive.jpg", 65500),
        # 30000 x 30000: a baseline decoder of a few rows that fits the room, 3.6 GB of pixels
        # that fit nowhere.
        "baseline_30000.jpg": jpeg_claiming("baseline.jpg", 30000),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
