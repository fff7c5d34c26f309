#!/usr/bin/env python3
"""Reads a text-mode screen dump as QEMU's monitor writes it (`screendump`:
a binary PPM, 720x400 for 80x25 cells of 9x16 pixels) back into cells, with
the font the guest itself reported (a CON_FONT_OP get: 32 bytes per glyph,
or a PSF file), and compares them with the guest's own view of the screen,
a /dev/vcsaN dump (4 header bytes: rows, columns, cursor column, cursor
row; then a glyph byte and an attribute byte per cell).

The adapter draws glyph rows in the first 8 pixel columns of a cell; the
9th repeats the 8th for the line-drawing glyphs and is background for the
rest, so it is left out.  Colours are not taken from a fixed table: the
guest may load its own palette.  Every attribute colour must show as one
and the same pixel colour over the whole screen, and two colours may not
share one; that is what "the colours agree" means here.  The cursor cell
is left out (the cursor blinks over it).  Cells with the blink bit may
show their foreground or not.

  vga-screendump.py text --font F --ppm P            prints the screen's text
  vga-screendump.py compare --font F --ppm P --vcsa V   0 when they agree
  vga-screendump.py od2bin < od-output > file        bytes from `od -An -tx1 -v`
"""
import argparse
import re
import sys

CELL_W, CELL_H = 9, 16


class DumpError(Exception):
    pass


def read_ppm(data):
    """(width, height, rows of (r, g, b) tuples) from binary PPM bytes."""
    tokens = []
    pos = 0
    # The header: magic, width, height, maximum, each separated by white
    # space or comments, then exactly one white-space byte.
    while len(tokens) < 4:
        while pos < len(data) and data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            while pos < len(data) and data[pos:pos + 1] not in (b"\n", b"\r"):
                pos += 1
            continue
        start = pos
        while pos < len(data) and not data[pos:pos + 1].isspace() and data[pos:pos + 1] != b"#":
            pos += 1
        if start == pos:
            raise DumpError("truncated PPM header")
        tokens.append(data[start:pos])
    if tokens[0] != b"P6":
        raise DumpError("not a binary PPM (P6)")
    width, height, maxval = (int(t) for t in tokens[1:])
    if maxval != 255:
        raise DumpError(f"unsupported PPM maximum {maxval}")
    pos += 1
    pixels = data[pos:pos + 3 * width * height]
    if len(pixels) != 3 * width * height:
        raise DumpError("truncated PPM pixels")
    rows = []
    for y in range(height):
        line = pixels[3 * width * y:3 * width * (y + 1)]
        rows.append([tuple(line[3 * x:3 * x + 3]) for x in range(width)])
    return width, height, rows


def read_font(data, height=None):
    """A list of glyphs, each a list of `height` row bytes.  PSF1 and PSF2
    files carry their own height; a raw CON_FONT_OP dump has 32-byte slots
    and takes `height` (default 16)."""
    if data[:2] == b"\x36\x04":
        mode, size = data[2], data[3]
        count = 512 if mode & 1 else 256
        body = data[4:4 + count * size]
        return [list(body[i * size:(i + 1) * size]) for i in range(count)], size
    if data[:4] == b"\x72\xb5\x4a\x86":
        hdr = [int.from_bytes(data[4 * i:4 * i + 4], "little") for i in range(8)]
        offset, count, size, h, w = hdr[2], hdr[4], hdr[5], hdr[6], hdr[7]
        if w > 8:
            raise DumpError("only 8-pixel-wide fonts fit a text-mode cell")
        body = data[offset:offset + count * size]
        return [list(body[i * size:i * size + h]) for i in range(count)], h
    height = height or 16
    if len(data) % 32 or not data:
        raise DumpError("a raw font is a whole number of 32-byte glyph slots")
    return [list(data[i:i + height]) for i in range(0, len(data), 32)], height


def read_vcsa(data):
    if len(data) < 4:
        raise DumpError("a vcsa dump starts with 4 header bytes")
    rows, cols, x, y = data[0], data[1], data[2], data[3]
    cells = data[4:4 + 2 * rows * cols]
    if len(cells) != 2 * rows * cols:
        raise DumpError("truncated vcsa dump")
    return rows, cols, (x, y), [(cells[2 * i], cells[2 * i + 1]) for i in range(rows * cols)]


def od_to_bytes(text):
    """The bytes `od -An -tx1 -v` printed (address column optional)."""
    out = bytearray()
    for line in text.splitlines():
        words = line.split()
        if words and re.fullmatch(r"[0-7]{7,}", words[0]) and len(words) > 1:
            words = words[1:]
        for w in words:
            if re.fullmatch(r"[0-9a-fA-F]{2}", w):
                out.append(int(w, 16))
    return bytes(out)


def cell_pixels(rows, cx, cy, height):
    """The 8 x height glyph pixels of cell (cx, cy)."""
    return [rows[cy * height + r][cx * CELL_W:cx * CELL_W + 8] for r in range(height)]


def glyph_mask(glyph):
    return [[bool(byte & (0x80 >> b)) for b in range(8)] for byte in glyph]


def geometry(width, height, font_height):
    if width % CELL_W or height % font_height:
        raise DumpError(f"{width}x{height} is not a grid of {CELL_W}x{font_height} cells")
    return width // CELL_W, height // font_height


def screen_text(ppm, font, font_height):
    """The screen's text: per cell the lowest glyph whose shape matches
    (printable ASCII preferred), '?' when none does."""
    width, height, rows = ppm
    cols, lines = geometry(width, height, font_height)
    shapes = {}
    for order in (range(0x20, 0x7f), range(len(font))):
        for g in order:
            key = tuple(tuple(m) for m in glyph_mask(font[g]))
            inv = tuple(tuple(not v for v in m) for m in key)
            shapes.setdefault(key, g)
            shapes.setdefault(inv, g)
    out = []
    for cy in range(lines):
        line = ""
        for cx in range(cols):
            px = cell_pixels(rows, cx, cy, font_height)
            bg = px[0][0]
            key = tuple(tuple(p != bg for p in r) for r in px)
            g = shapes.get(key)
            line += "?" if g is None else (chr(g) if 0x20 <= g < 0x7f else ".")
        out.append(line.rstrip())
    return out


def compare(ppm, font, font_height, vcsa, hi_font_mask=False):
    """The list of disagreements between the dump and the vcsa cells."""
    width, height, rows = ppm
    cols, lines = geometry(width, height, font_height)
    vrows, vcols, cursor, cells = vcsa
    if (vcols, vrows) != (cols, lines):
        return [f"geometry: screen {cols}x{lines}, vcsa {vcols}x{vrows}"]
    problems = []
    colour_of = {}   # attribute colour number -> pixel colour
    number_of = {}   # pixel colour -> attribute colour number

    def agree(number, rgb, where):
        have = colour_of.setdefault(number, rgb)
        if have != rgb:
            problems.append(f"{where}: colour {number} shows as {rgb}, elsewhere as {have}")
            return
        other = number_of.setdefault(rgb, number)
        if other != number:
            problems.append(f"{where}: colours {other} and {number} both show as {rgb}")

    for cy in range(lines):
        for cx in range(cols):
            if (cx, cy) == cursor:
                continue
            ch, attr = cells[cy * cols + cx]
            glyph = ch
            if hi_font_mask and attr & 0x08:
                glyph |= 0x100
            where = f"cell {cx},{cy} ({ch:#04x}/{attr:#04x})"
            if glyph >= len(font):
                problems.append(f"{where}: glyph {glyph} not in the font")
                continue
            mask = glyph_mask(font[glyph])
            px = cell_pixels(rows, cx, cy, font_height)
            fg_px = {px[r][b] for r in range(font_height) for b in range(8) if mask[r][b]}
            bg_px = {px[r][b] for r in range(font_height) for b in range(8) if not mask[r][b]}
            fg_n = attr & (0x07 if hi_font_mask else 0x0f)
            bg_n = (attr >> 4) & 0x07
            blink = bool(attr & 0x80)
            if len(bg_px) > 1:
                problems.append(f"{where}: shape differs from the glyph")
                continue
            if bg_px:
                agree(bg_n, next(iter(bg_px)), where)
            if len(fg_px) > 1:
                problems.append(f"{where}: shape differs from the glyph")
                continue
            if fg_px:
                fg = next(iter(fg_px))
                if blink and bg_px and fg == next(iter(bg_px)):
                    continue   # the blink phase hides the foreground
                if fg_n == bg_n:
                    agree(fg_n, fg, where)
                elif bg_px and fg == next(iter(bg_px)):
                    problems.append(f"{where}: shape differs from the glyph")
                else:
                    agree(fg_n, fg, where)
    return problems


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("text", "compare"):
        p = sub.add_parser(name)
        p.add_argument("--font", required=True)
        p.add_argument("--height", type=int, help="glyph height of a raw font (default 16)")
        p.add_argument("--ppm", required=True)
        if name == "compare":
            p.add_argument("--vcsa", required=True)
            p.add_argument("--hi-font", action="store_true",
                           help="a 512-glyph font: attribute bit 3 selects glyphs 256-511")
    sub.add_parser("od2bin")
    args = ap.parse_args(argv)
    try:
        if args.cmd == "od2bin":
            sys.stdout.buffer.write(od_to_bytes(sys.stdin.read()))
            return 0
        with open(args.font, "rb") as f:
            font, font_height = read_font(f.read(), args.height)
        with open(args.ppm, "rb") as f:
            ppm = read_ppm(f.read())
        if args.cmd == "text":
            print("\n".join(screen_text(ppm, font, font_height)))
            return 0
        with open(args.vcsa, "rb") as f:
            vcsa = read_vcsa(f.read())
        problems = compare(ppm, font, font_height, vcsa, args.hi_font)
        for p in problems[:20]:
            print(p)
        if problems:
            print(f"vga-screendump: {len(problems)} disagreements")
            return 1
        print("vga-screendump: the screen and the vcsa dump agree")
        return 0
    except (DumpError, OSError, ValueError) as e:
        print(f"vga-screendump: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
