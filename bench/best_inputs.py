#!/usr/bin/env python3
"""Writes the generated inputs of bench/best.sh: the kinds of data where a
parse or a colour choice is easy to get wrong.

    bench/best_inputs.py DIR    writes DIR/text/* and DIR/png/*

Every file comes from a fixed seed, so every run writes the same bytes."""
import os
import random
import struct
import sys
import zlib


def words(rng, count):
    """A vocabulary of pseudo-words made of syllables, the frequent ones
    short."""
    onsets = ["", "b", "c", "d", "f", "g", "h", "l", "m", "n", "p", "r", "s", "t", "w",
              "th", "sh", "ch", "st", "br", "tr", "wh"]
    vowels = ["a", "e", "i", "o", "u", "ea", "ou", "ai", "ee"]
    codas = ["", "", "", "n", "r", "s", "t", "d", "th", "ng", "ll", "st"]
    vocab = []
    seen = set()
    while len(vocab) < count:
        n = 1 + min(int(rng.expovariate(1.0)), 4)
        w = "".join(rng.choice(onsets) + rng.choice(vowels) + rng.choice(codas)
                    for _ in range(n))
        if w not in seen:
            seen.add(w)
            vocab.append(w)
    vocab.sort(key=lambda w: len(w) + rng.random() * 4)
    return vocab


def prose(rng, size, verses):
    """English-like text with Zipf-distributed words; with verses, numbered
    lines under chapter headings, as in a scripture."""
    vocab = words(rng, 6000)
    weights = [1.0 / (i + 1) for i in range(len(vocab))]
    out = []
    total = 0
    chapter, verse = 1, 1
    while total < size:
        n = rng.randint(6, 30)
        s = rng.choices(vocab, weights, k=n)
        s[0] = s[0].capitalize()
        line = " ".join(s) + rng.choice([".", ".", ".", ",", ";", ":", "?"])
        if verses:
            if verse == 1:
                out.append("\nChapter %d\n\n" % chapter)
            line = "%d:%d %s\n" % (chapter, verse, line)
            verse += 1
            if rng.random() < 0.03:
                chapter, verse = chapter + 1, 1
        else:
            line += "\n" if rng.random() < 0.15 else " "
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def records(rng, size):
    """Fixed 20-byte records: a counter, a timestamp that grows by small
    steps, a type from a few values, a slowly changing reading, padding."""
    out = bytearray()
    t, reading = 1700000000, 5000
    i = 0
    while len(out) < size:
        t += rng.choice([1, 1, 1, 2, 5])
        reading += rng.randint(-3, 3)
        kind = rng.choice([1, 1, 1, 2, 3, 7])
        out += struct.pack("<IIHhHHI", i, t, kind, reading, 0, 0xFFFF, 0)
        i += 1
    return bytes(out[:size])


def sheet(rng, size):
    """Rows of a spreadsheet stored as fixed binary records: a row number,
    a day that moves forward, a product code from a short list, a price in
    cents as a double, a quantity, a discount as a float."""
    codes = [b"AX-1001\0", b"AX-1002\0", b"BK-2200\0", b"CZ-0310\0", b"DL-7741\0"]
    prices = [rng.randint(100, 99999) for _ in codes]
    out = bytearray()
    row, day = 1, 19000
    while len(out) < size:
        day += rng.choice([0, 0, 0, 1])
        k = rng.randrange(len(codes))
        out += struct.pack("<IH8sdif", row, day, codes[k], prices[k] / 100.0,
                           rng.randint(1, 40), rng.choice([0.0, 0.0, 0.05, 0.1]))
        row += 1
    return bytes(out[:size])


def png(width, height, colortype, depth, rows, palette=None, trns=None):
    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + r for r in rows)
    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colortype, 0, 0, 0))
    if palette:
        out += chunk(b"PLTE", b"".join(bytes(p) for p in palette))
    if trns:
        out += chunk(b"tRNS", bytes(trns))
    # Stored with little effort, as icon editors often do.
    out += chunk(b"IDAT", zlib.compress(raw, 1))
    return out + chunk(b"IEND", b"")


def disc(x, y, size):
    """Coverage (0..1) of a disc filling the icon, and a shade across it."""
    cx = cy = (size - 1) / 2
    r = size * 0.42
    d = ((x - cx) ** 2 + (y - cy) ** 2) ** 0.5
    cover = max(0.0, min(1.0, r - d + 0.5))
    shade = 0.35 + 0.5 * (x + y) / (2 * size)
    return cover, shade


def grey_alpha_rows(size, rgba):
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            cover, shade = disc(x, y, size)
            # A glyph in the middle, darker.
            if abs(x - size / 2) < size / 10 and abs(y - size / 2) < size / 4:
                shade *= 0.4
            g, a = int(255 * shade), int(255 * cover)
            row += bytes((g, g, g, a)) if rgba else bytes((g, a))
        rows.append(bytes(row))
    return rows


def palette_icon(size):
    palette = [(0, 0, 0), (255, 255, 255), (204, 0, 0), (115, 210, 22), (52, 101, 164),
               (237, 212, 0), (85, 87, 83), (186, 189, 182), (245, 121, 0)]
    trns = [0]
    rows = []
    for y in range(size):
        idx = []
        for x in range(size):
            cover, shade = disc(x, y, size)
            if cover < 0.5:
                idx.append(0)
            elif abs(x - y) < 2:
                idx.append(1)
            else:
                idx.append(2 + int(shade * 6) % 7)
        rows.append(bytes((idx[i] << 4) | idx[i + 1] for i in range(0, size, 2)))
    return png(size, size, 3, 4, rows, palette, trns)


def glyph(kind, size):
    """Coverage (0..1) and shade of each pixel of an icon of another shape,
    anti-aliased by sampling each pixel 4 x 4 times: a ring, a check mark,
    a rounded square with bars, a document with a folded corner."""
    def inside(u, v):  # u, v in 0..1
        if kind == "ring":
            d = ((u - 0.5) ** 2 + (v - 0.5) ** 2) ** 0.5
            return 0.28 < d < 0.45
        if kind == "check":
            return (abs((v - 0.55) - (u - 0.2)) < 0.09 and 0.15 < u < 0.42) or \
                   (abs((v - 0.8) + (u - 0.42) * 1.4) < 0.09 and 0.36 < u < 0.85)
        if kind == "bars":
            r = 0.15
            cu, cv = min(max(u, 0.1 + r), 0.9 - r), min(max(v, 0.1 + r), 0.9 - r)
            if (u - cu) ** 2 + (v - cv) ** 2 > r * r:
                return False
            return not (0.25 < u < 0.75 and int(v * 8) % 2 == 1 and 0.25 < v < 0.75)
        # document
        return 0.2 < u < 0.8 and 0.1 < v < 0.9 and u - v < 0.5
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            hits = sum(inside((x + (i + 0.5) / 4) / size, (y + (j + 0.5) / 4) / size)
                       for i in range(4) for j in range(4))
            row.append((hits / 16, 0.3 + 0.6 * (size - y) / size))
        rows.append(row)
    return rows


def glyph_grey_alpha(kind, size, rgba):
    rows = []
    for row in glyph(kind, size):
        out = bytearray()
        for cover, shade in row:
            g, a = int(255 * shade), int(255 * cover)
            out += bytes((g, g, g, a)) if rgba else bytes((g, a))
        rows.append(bytes(out))
    return png(size, size, 6 if rgba else 4, 8, rows)


def glyph_palette(kind, size, depth):
    """A palette icon of up to 16 entries: transparent, then shades of one
    hue by coverage and height, as an icon editor's 16-colour export."""
    palette, index = [(0, 0, 0)], {}
    rows = []
    for row in glyph(kind, size):
        idx = []
        for cover, shade in row:
            if cover < 0.25:
                idx.append(0)
                continue
            key = (min(3, int(cover * 4)), int(shade * 4))
            if key not in index:
                index[key] = len(palette)
                level = int(255 * shade * (0.5 + key[0] / 6))
                palette.append((level // 3, level // 2, min(255, level)))
            idx.append(index[key])
        if depth == 4:
            idx.append(0)
            rows.append(bytes((idx[i] << 4) | idx[i + 1] for i in range(0, size, 2)))
        else:
            rows.append(bytes(idx))
    return png(size, size, 3, depth, rows, palette, [0])


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    text_dir = os.path.join(sys.argv[1], "text")
    png_dir = os.path.join(sys.argv[1], "png")
    os.makedirs(text_dir, exist_ok=True)
    os.makedirs(png_dir, exist_ok=True)
    rng = random.Random(27)
    mb = 1 << 20
    texts = {
        "hex-2m": bytes(rng.choice(b"0123456789abcdef") for _ in range(2 * mb)),
        "records20-2m": records(rng, 2 * mb),
        "acgt-2m": bytes(rng.choice(b"ACGT") for _ in range(2 * mb)),
        "verses-4m.txt": prose(rng, 4 * mb, True),
        "prose-1200.txt": prose(rng, 1200, False),
        "prose-1700.txt": prose(rng, 1700, False),
        "sheet-1m": sheet(rng, mb),
    }
    # The same kinds at other sizes, where the share of the header and the
    # length of the matches differ (after the others, which keep their bytes).
    for label, size in (("1k", 1000), ("10k", 10000), ("100k", 100000), ("1m", 1000000)):
        texts["hex-" + label] = bytes(rng.choice(b"0123456789abcdef") for _ in range(size))
        texts["records20-" + label] = records(rng, size)
        texts["acgt-" + label] = bytes(rng.choice(b"ACGT") for _ in range(size))
    for name, data in texts.items():
        with open(os.path.join(text_dir, name), "wb") as f:
            f.write(data)
    pngs = {
        "palette4-16.png": palette_icon(16),
        "grey-alpha-48.png": png(48, 48, 4, 8, grey_alpha_rows(48, False)),
        "grey-alpha-32.png": png(32, 32, 4, 8, grey_alpha_rows(32, False)),
        "grey-as-rgba-48.png": png(48, 48, 6, 8, grey_alpha_rows(48, True)),
    }
    # Icons of other shapes and sizes in the same colour types.
    for kind in ("ring", "check", "bars", "document"):
        pngs["palette4-16-%s.png" % kind] = glyph_palette(kind, 16, 4)
        pngs["palette8-16-%s.png" % kind] = glyph_palette(kind, 16, 8)
        pngs["palette4-32-%s.png" % kind] = glyph_palette(kind, 32, 4)
        for size in (16, 32, 48):
            pngs["grey-alpha-%d-%s.png" % (size, kind)] = glyph_grey_alpha(kind, size, False)
        pngs["grey-as-rgba-32-%s.png" % kind] = glyph_grey_alpha(kind, 32, True)
    for name, data in pngs.items():
        with open(os.path.join(png_dir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
