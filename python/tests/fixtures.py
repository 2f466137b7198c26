"""Inputs the tests build for themselves: texts, binaries and small PNG files
(with a PNG reader for their pixels), and the programs to compare with."""

import os
import random
import shutil
import struct
import zlib
from typing import Dict, List, Optional, Tuple

import pytest


def program(name: str) -> str:
    """The path of a program of this repository, from KOLVEX_BIN_DIR or PATH;
    skips the test when there is none."""
    folder = os.environ.get("KOLVEX_BIN_DIR")
    path = os.path.join(folder, name) if folder else shutil.which(name)
    if not path or not os.access(path, os.X_OK):
        pytest.skip(f"no {name} program (set KOLVEX_BIN_DIR to the build folder)")
    return path


def text(size: int, seed: int = 1) -> bytes:
    """Words of a small vocabulary with punctuation and line breaks."""
    rng = random.Random(seed)
    words = [rng.choice("etaoinshrdlucmfwyp") * rng.randint(1, 3) + rng.choice("aeiou")
             for _ in range(300)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words).encode()
        out += rng.choice([b" ", b" ", b" ", b", ", b".\n"])
    return bytes(out[:size])


def binary(size: int, seed: int = 2) -> bytes:
    """Records of slowly changing little-endian numbers, as in a table."""
    rng = random.Random(seed)
    out = bytearray()
    a, b = 0, 1000
    while len(out) < size:
        a += rng.randint(0, 3)
        b -= rng.randint(-2, 2)
        out += struct.pack("<IhB", a, b, rng.randint(0, 7))
    return bytes(out[:size])


def noise(size: int, seed: int = 3) -> bytes:
    return random.Random(seed).randbytes(size)


def runs(size: int) -> bytes:
    out = bytearray()
    step = 0
    while len(out) < size:
        out += bytes([step % 7]) * (1 + (step * 37) % 900)
        step += 1
    return bytes(out[:size])


#: The small inputs every format and setting is tried on.
SMALL_INPUTS: Dict[str, bytes] = {
    "empty": b"",
    "one byte": b"a",
    "text": text(30000),
    "binary": binary(20000),
    "random": noise(5000),
    "runs": runs(40000),
}

#: More than one of the engine's 1,000,000-byte parts.
LARGE_TEXT = text(1_300_000, seed=4)


# ------------------------------------------------------------------- PNG

def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(width: int, height: int, color_type: int, depth: int, rows: List[bytes],
        before_idat: Tuple[bytes, ...] = (), palette: Optional[bytes] = None) -> bytes:
    """A PNG file of unfiltered rows (each without its filter byte)."""
    header = struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 0)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
    if palette is not None:
        out += chunk(b"PLTE", palette)
    for extra in before_idat:
        out += extra
    raw = b"".join(b"\0" + row for row in rows)
    return out + chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b"")


def gradient_rgb(size: int = 32) -> bytes:
    rows = [bytes(v for x in range(size) for v in (x * 8 % 256, y * 8 % 256, (x + y) * 4 % 256))
            for y in range(size)]
    return png(size, size, 2, 8, rows)


def few_colours_rgba(size: int = 24) -> bytes:
    """Four colours and transparent pixels of varying colour: a palette fits,
    and --lossy_transparent has something to change."""
    colours = [(200, 30, 30, 255), (30, 200, 30, 255), (30, 30, 200, 128)]
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            if (x * y) % 5 == 0:
                row += bytes((x * 9 % 256, y * 7 % 256, 3, 0))
            else:
                row += bytes(colours[(x // 4 + y // 4) % 3])
        rows.append(bytes(row))
    return png(size, size, 6, 8, rows)


def grey16(size: int = 16) -> bytes:
    rows = [b"".join(struct.pack(">H", (x * 4099 + y * 257) % 65536) for x in range(size))
            for y in range(size)]
    return png(size, size, 0, 16, rows)


def with_text_chunks() -> bytes:
    extras = (chunk(b"gAMA", struct.pack(">I", 45455)), chunk(b"tEXt", b"Comment\0made by a test"))
    rows = [bytes((x + y) % 256 for x in range(20)) for y in range(20)]
    return png(20, 20, 0, 8, rows, before_idat=extras)


def animated() -> bytes:
    """An animation control with no frame control: a malformed animation."""
    rows = [bytes(8) for _ in range(8)]
    return png(8, 8, 0, 8, rows, before_idat=(chunk(b"acTL", struct.pack(">II", 1, 0)),))


def keyed_animation() -> bytes:
    """A one-frame animation of 16-bit RGB with a colour key, which cannot
    be reduced to 8 bits frame by frame."""
    rows = [bytes((x * 11 + y) % 256 for x in range(24)) for y in range(4)]
    control = struct.pack(">IIIIIHHBB", 0, 4, 4, 0, 0, 0, 0, 0, 0)
    return png(4, 4, 2, 16, rows, before_idat=(chunk(b"acTL", struct.pack(">II", 1, 0)),
                                              chunk(b"tRNS", bytes([0, 1, 0, 2, 0, 3])),
                                              chunk(b"fcTL", control)))


def keyed_grey() -> bytes:
    """8-bit grey of the values 0, 85, 170 and 255 with a colour key of 1 that
    no pixel has: kept as is, the key would mean 85 in the 2-bit result."""
    rows = [bytes(85 * ((x + y) % 4) for x in range(8)) for y in range(8)]
    return png(8, 8, 0, 8, rows, before_idat=(chunk(b"tRNS", b"\0\1"),))


def huge_header() -> bytes:
    """A tiny file whose header asks for 65535 x 65535 16-bit RGBA pixels."""
    header = struct.pack(">IIBBBBB", 65535, 65535, 16, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"\0" * 100)) + chunk(b"IEND", b""))


def corrupt_crc(data: bytes) -> bytes:
    """The file with its IHDR CRC changed."""
    spoiled = bytearray(data)
    spoiled[29] ^= 0xFF
    return bytes(spoiled)


#: Images every PNG setting is tried on.
PNG_INPUTS: Dict[str, bytes] = {
    "gradient": gradient_rgb(),
    "few colours": few_colours_rgba(),
    "grey16": grey16(),
    "chunks": with_text_chunks(),
}


def pixels(data: bytes) -> Tuple[int, int, List[Tuple[int, int, int, int]]]:
    """Width, height and every pixel as 16-bit RGBA of a non-interlaced PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, palette, trns = 8, b"", b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        assert crc == zlib.crc32(kind + body), kind
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert interlace == 0
        elif kind == b"PLTE":
            palette = body
        elif kind == b"tRNS":
            trns = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
    bits = channels * depth
    stride = (width * bits + 7) // 8
    bpp = max(1, bits // 8)
    raw = zlib.decompress(idat)
    prev = bytearray(stride)
    out = []
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        if depth < 8:
            samples = [(line[k * depth // 8] >> (8 - depth - (k * depth) % 8)) & ((1 << depth) - 1)
                       for k in range(width * channels)]
        elif depth == 8:
            samples = list(line)
        else:
            samples = [line[k] << 8 | line[k + 1] for k in range(0, len(line), 2)]
        top = (1 << depth) - 1
        for x in range(width):
            s = samples[x * channels:(x + 1) * channels]
            if ctype == 3:
                r, g, b_ = palette[3 * s[0]:3 * s[0] + 3]
                alpha = trns[s[0]] if trns is not None and s[0] < len(trns) else 255
                out.append((r * 257, g * 257, b_ * 257, alpha * 257))
                continue
            scale = 65535 // top
            if ctype in (0, 4):
                v = s[0] * scale
                alpha = s[1] * scale if ctype == 4 else 65535
                if ctype == 0 and trns is not None and s[0] == struct.unpack(">H", trns)[0]:
                    alpha = 0
                out.append((v, v, v, alpha))
            else:
                alpha = s[3] * scale if ctype == 6 else 65535
                if ctype == 2 and trns is not None and tuple(s) == struct.unpack(">HHH", trns):
                    alpha = 0
                out.append((s[0] * scale, s[1] * scale, s[2] * scale, alpha))
    return width, height, out
