#!/usr/bin/env python3
"""Checks a graphics-mode screen dump as QEMU's monitor writes it
(`screendump`: a binary PPM, 1024x768 for the frame-buffer console) against
what the console should have drawn: the guest's own view of the screen, a
/dev/vcsaN dump (4 header bytes: rows, columns, cursor column, cursor row;
then a glyph byte and an attribute byte per cell), rendered here with a
font given as bytes.

The frame-buffer console draws every cell as an 8 x H block of the font's
glyph: foreground where a glyph bit is set, background elsewhere.  The
colours are the console's 16-colour palette (the attribute's low nibble is
the foreground, the high nibble the background, in the VGA order of the
screen buffer), shown exactly on a true-colour screen.  Behind a palette
DAC of fewer than 8 bits (an 8-bpp VESA mode: 6 bits) only the DAC's bits
of each component reach the screen, so a pixel agrees when its top bits
equal the top bits of the palette's 16-bit value.  Rotation 1 turns the
console 90 degrees clockwise, 2 upside down, 3 counter-clockwise; the
pixels beyond the last whole row and column (margins) are background 0.
The cursor cell is left out (the cursor blinks over it).

  fb-screendump.py compare --ppm P --vcsa V --font F [--height H] [--rotate R] [--dac-bits N]
  fb-screendump.py render --vcsa V --font F --size WxH [--height H] [--rotate R] --out P
  fb-screendump.py text --ppm P --font F [--height H] [--rotate R]
  fb-screendump.py gradient --ppm P      the drawing program's picture, exactly
  fb-screendump.py od2bin < od-output > file
"""
import argparse
import re
import sys

GLYPH_W = 8

# The console's default palette in the order the escape-sequence colours
# use, and the table that turns those colour numbers into the VGA order of
# the screen buffer's attribute bytes.
DEFAULT_RED = [0, 170, 0, 170, 0, 170, 0, 170, 85, 255, 85, 255, 85, 255, 85, 255]
DEFAULT_GRN = [0, 0, 170, 85, 0, 0, 170, 170, 85, 85, 255, 255, 85, 85, 255, 255]
DEFAULT_BLU = [0, 0, 0, 0, 170, 170, 170, 170, 85, 85, 85, 85, 255, 255, 255, 255]
COLOR_TABLE = [0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15]


def vt_palette():
    """RGB of attribute colours 0-15 (VGA order): 7 is (170, 170, 170)."""
    pal = [None] * 16
    for i, n in enumerate(COLOR_TABLE):
        pal[n] = (DEFAULT_RED[i], DEFAULT_GRN[i], DEFAULT_BLU[i])
    return pal


class DumpError(Exception):
    pass


def read_ppm(data):
    """(width, height, RGB bytes) of binary PPM bytes."""
    tokens = []
    pos = 0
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
    pixels = bytes(data[pos:pos + 3 * width * height])
    if len(pixels) != 3 * width * height:
        raise DumpError("truncated PPM pixels")
    return width, height, pixels


def write_ppm(width, height, pixels):
    return b"P6\n%d %d\n255\n" % (width, height) + bytes(pixels)


def read_font(data, height=None):
    """(glyphs, height): each glyph a list of `height` row bytes.  PSF1 and
    PSF2 files carry their height; a raw CON_FONT_OP dump (32-byte slots)
    takes `height` (default 16)."""
    if data[:2] == b"\x36\x04":
        mode, size = data[2], data[3]
        count = 512 if mode & 1 else 256
        body = data[4:4 + count * size]
        if len(body) != count * size:
            raise DumpError("truncated PSF1 font")
        return [list(body[i * size:(i + 1) * size]) for i in range(count)], size
    if data[:4] == b"\x72\xb5\x4a\x86":
        hdr = [int.from_bytes(data[4 * i:4 * i + 4], "little") for i in range(8)]
        offset, count, size, h, w = hdr[2], hdr[4], hdr[5], hdr[6], hdr[7]
        if w > GLYPH_W:
            raise DumpError("only fonts 8 pixels wide are rendered")
        body = data[offset:offset + count * size]
        if len(body) != count * size:
            raise DumpError("truncated PSF2 font")
        return [list(body[i * size:i * size + h]) for i in range(count)], h
    height = height or 16
    if len(data) % 32 or not data:
        raise DumpError("a raw font is a whole number of 32-byte glyph slots")
    if not 0 < height <= 32:
        raise DumpError(f"glyph height {height} does not fit a 32-byte slot")
    return [list(data[i:i + height]) for i in range(0, len(data), 32)], height


def read_vcsa(data):
    """(rows, columns, (cursor column, cursor row), [(glyph, attribute)])."""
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


def parse_size(text):
    m = re.fullmatch(r"(\d+)x(\d+)", text)
    if not m:
        raise DumpError(f"a size is WIDTHxHEIGHT, not {text!r}")
    return int(m.group(1)), int(m.group(2))


def turned_size(width, height, rotate):
    """The console's own (upright) size on a screen of width x height."""
    return (height, width) if rotate in (1, 3) else (width, height)


def screen_point(vx, vy, width, height, rotate):
    """Where the console's pixel (vx, vy) lands on the screen."""
    if rotate == 1:
        return width - 1 - vy, vx
    if rotate == 2:
        return width - 1 - vx, height - 1 - vy
    if rotate == 3:
        return vy, height - 1 - vx
    return vx, vy


class Rendering:
    """The screen the console should show: per pixel the colour number it
    should have (None inside the cursor cell) and the cell it belongs to
    (None in the margins)."""

    def __init__(self, vcsa, font, font_height, width, height, rotate=0):
        if rotate not in (0, 1, 2, 3):
            raise DumpError(f"rotation {rotate} is not 0 to 3")
        rows, cols, cursor, cells = vcsa
        vw, vh = turned_size(width, height, rotate)
        if cols * GLYPH_W > vw or rows * font_height > vh:
            raise DumpError(f"{cols}x{rows} cells of {GLYPH_W}x{font_height} do not fit "
                            f"a {width}x{height} screen at rotation {rotate}")
        self.width, self.height, self.rotate = width, height, rotate
        self.cols, self.rows, self.font_height = cols, rows, font_height
        self.colour = [0] * (width * height)     # margins: background 0
        self.cell = [None] * (width * height)
        self.cells = cells
        self.cursor = cursor
        for cy in range(rows):
            for cx in range(cols):
                ch, attr = cells[cy * cols + cx]
                if ch >= len(font):
                    raise DumpError(f"cell {cx},{cy}: glyph {ch} not in the font")
                fg, bg = attr & 0x0f, attr >> 4
                hidden = (cx, cy) == cursor
                glyph = font[ch]
                for r in range(font_height):
                    byte = glyph[r]
                    vy = cy * font_height + r
                    for b in range(GLYPH_W):
                        x, y = screen_point(cx * GLYPH_W + b, vy, width, height, rotate)
                        at = y * width + x
                        self.colour[at] = None if hidden else (fg if byte & (0x80 >> b) else bg)
                        self.cell[at] = (cx, cy)

    def pixels(self, palette):
        """RGB bytes of the rendering (the cursor cell in background 0)."""
        out = bytearray(3 * self.width * self.height)
        for i, n in enumerate(self.colour):
            out[3 * i:3 * i + 3] = bytes(palette[n or 0])
        return out


def shows(rgb, want, dac_bits):
    """Whether a screen pixel shows palette colour `want` through a DAC
    of `dac_bits` bits per component (8: exactly)."""
    if dac_bits >= 8:
        return rgb == want
    drop = 8 - dac_bits
    return all((got >> drop) == ((c * 0x101) >> (16 - dac_bits)) for got, c in zip(rgb, want))


def compare(ppm, rendering, palette=None, dac_bits=8, limit=8):
    """The cells whose pixels differ, each with its first differing pixel;
    the first `limit` of them as text, and how many there are."""
    palette = palette or vt_palette()
    width, height, pixels = ppm
    if (width, height) != (rendering.width, rendering.height):
        return [f"geometry: screen {width}x{height}, rendering {rendering.width}x{rendering.height}"], 1
    bad = {}
    for i, n in enumerate(rendering.colour):
        if n is None:
            continue
        rgb = tuple(pixels[3 * i:3 * i + 3])
        if not shows(rgb, palette[n], dac_bits):
            key = rendering.cell[i]
            if key not in bad:
                bad[key] = (i % width, i // width, rgb, palette[n], n)
    out = []
    for key in sorted(bad, key=lambda k: (k is not None, k and (k[1], k[0])))[:limit]:
        x, y, rgb, want, n = bad[key]
        if key is None:
            where = "margin"
        else:
            ch, attr = rendering.cells[key[1] * rendering.cols + key[0]]
            where = f"cell {key[0]},{key[1]} ({ch:#04x}/{attr:#04x})"
        out.append(f"{where}: pixel {x},{y} shows {rgb}, wanted colour {n} {want}")
    return out, len(bad)


def screen_text(ppm, font, font_height, rows, cols, rotate=0):
    """The text the screen shows, read with the font: per cell the lowest
    glyph whose shape matches in either polarity (printable ASCII
    preferred), '?' when none does."""
    width, height, pixels = ppm
    shapes = {}
    for order in (range(0x20, 0x7f), range(len(font))):
        for g in order:
            key = tuple(bool(font[g][r] & (0x80 >> b)) for r in range(font_height) for b in range(GLYPH_W))
            shapes.setdefault(key, g)
            shapes.setdefault(tuple(not v for v in key), g)
    lines = []
    for cy in range(rows):
        line = ""
        for cx in range(cols):
            px = []
            for r in range(font_height):
                for b in range(GLYPH_W):
                    x, y = screen_point(cx * GLYPH_W + b, cy * font_height + r, width, height, rotate)
                    px.append(pixels[3 * (y * width + x):3 * (y * width + x) + 3])
            key = tuple(p != px[0] for p in px)
            g = shapes.get(key)
            line += "?" if g is None else (chr(g) if 0x20 <= g < 0x7f else ".")
        lines.append(line.rstrip())
    return lines


# The drawing program's picture (tests/user/fb/sess/fbgrad.cpp draws the
# same): a gradient over the whole screen, red growing to the right, green
# downwards, blue along the diagonal, and four marked corners of MARK x MARK
# pixels: red top left, green top right, blue bottom left, white bottom right.
MARK = 16


def gradient_pixel(x, y, width, height):
    if x < MARK and y < MARK:
        return (255, 0, 0)
    if x >= width - MARK and y < MARK:
        return (0, 255, 0)
    if x < MARK and y >= height - MARK:
        return (0, 0, 255)
    if x >= width - MARK and y >= height - MARK:
        return (255, 255, 255)
    return (x * 255 // (width - 1), y * 255 // (height - 1), (x + y) * 255 // (width + height - 2))


def gradient_check(ppm, limit=8):
    width, height, pixels = ppm
    problems = []
    count = 0
    for y in range(height):
        for x in range(width):
            want = gradient_pixel(x, y, width, height)
            got = tuple(pixels[3 * (y * width + x):3 * (y * width + x) + 3])
            if got != want:
                count += 1
                if len(problems) < limit:
                    problems.append(f"pixel {x},{y} shows {got}, wanted {want}")
    return problems, count


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("compare", "render", "text"):
        p = sub.add_parser(name)
        p.add_argument("--font", required=True)
        p.add_argument("--height", type=int, help="glyph height of a raw font (default 16)")
        p.add_argument("--rotate", type=int, default=0, choices=range(4))
        if name in ("compare", "text"):
            p.add_argument("--ppm", required=True)
        if name in ("compare", "render"):
            p.add_argument("--vcsa", required=True)
        if name == "compare":
            p.add_argument("--dac-bits", type=int, default=8, choices=range(1, 9))
        if name == "render":
            p.add_argument("--size", required=True)
            p.add_argument("--out", required=True)
        if name == "text":
            p.add_argument("--cells", required=True, help="COLUMNSxROWS of the console")
    sub.add_parser("gradient").add_argument("--ppm", required=True)
    sub.add_parser("od2bin")
    args = ap.parse_args(argv)
    try:
        if args.cmd == "od2bin":
            sys.stdout.buffer.write(od_to_bytes(sys.stdin.read()))
            return 0
        if args.cmd == "gradient":
            with open(args.ppm, "rb") as f:
                problems, count = gradient_check(read_ppm(f.read()))
            for p in problems:
                print(p)
            if count:
                print(f"fb-screendump: {count} pixels differ from the gradient")
                return 1
            print("fb-screendump: the screen shows the gradient exactly")
            return 0
        with open(args.font, "rb") as f:
            font, height = read_font(f.read(), args.height)
        if args.cmd == "text":
            with open(args.ppm, "rb") as f:
                ppm = read_ppm(f.read())
            cols, rows = parse_size(args.cells)
            print("\n".join(screen_text(ppm, font, height, rows, cols, args.rotate)))
            return 0
        with open(args.vcsa, "rb") as f:
            vcsa = read_vcsa(f.read())
        if args.cmd == "render":
            width, sh = parse_size(args.size)
            r = Rendering(vcsa, font, height, width, sh, args.rotate)
            with open(args.out, "wb") as f:
                f.write(write_ppm(width, sh, r.pixels(vt_palette())))
            return 0
        with open(args.ppm, "rb") as f:
            ppm = read_ppm(f.read())
        r = Rendering(vcsa, font, height, ppm[0], ppm[1], args.rotate)
        problems, count = compare(ppm, r, dac_bits=args.dac_bits)
        for p in problems:
            print(p)
        if count:
            print(f"fb-screendump: {count} cells differ")
            return 1
        print("fb-screendump: the screen equals the rendering")
        return 0
    except (DumpError, OSError, ValueError) as e:
        print(f"fb-screendump: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
