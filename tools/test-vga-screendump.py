#!/usr/bin/env python3
"""Host test of vga-screendump.py: screens drawn here the way the adapter
draws text mode (9x16 cells, the glyph in the first 8 columns, the 9th as
the line-drawing rule says) are read back and compared with the vcsa cells
they were drawn from."""
import importlib.util
import os
import random
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "vga-screendump.py")
spec = importlib.util.spec_from_file_location("vga_screendump", TOOL)
vs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(vs)

# A palette unlike the default one: the tool must not assume colours.
PALETTE = [(i * 13 % 256, i * 71 % 256, 255 - i * 9) for i in range(16)]


def make_font(seed=1, count=256, height=16):
    """Raw CON_FONT_OP layout: 32-byte slots.  Glyph 0 and 0x20 blank,
    every other glyph a distinct pattern."""
    rnd = random.Random(seed)
    font = bytearray(32 * count)
    for g in range(count):
        if g in (0, 0x20):
            continue
        rows = [rnd.randrange(256) for _ in range(height)]
        rows[0] = g & 0xff        # distinct shapes even if the rest collides
        rows[1] = 0x80 | (g >> 8)
        font[32 * g:32 * g + height] = bytes(rows)
    return bytes(font)


def draw(font, cells, cols=80, rows=25, height=16, blink_on=True, palette=PALETTE):
    """The P6 bytes of a screen of (glyph, attribute) cells."""
    width, lines = cols * 9, rows * height
    pix = bytearray(3 * width * lines)
    for i, (ch, attr) in enumerate(cells):
        cx, cy = i % cols, i // cols
        fg, bg = palette[attr & 0x0f], palette[(attr >> 4) & 0x07]
        if attr & 0x80 and not blink_on:
            fg = bg
        for r in range(height):
            byte = font[32 * ch + r]
            bits = [bool(byte & (0x80 >> b)) for b in range(8)]
            bits.append(bits[7] if 0xc0 <= ch <= 0xdf else False)
            for b, on in enumerate(bits):
                o = 3 * ((cy * height + r) * width + cx * 9 + b)
                pix[o:o + 3] = bytes(fg if on else bg)
    return b"P6\n# drawn by the test\n%d %d\n255\n" % (width, lines) + bytes(pix)


def vcsa(cells, cols=80, rows=25, cursor=(0, 0)):
    out = bytearray([rows, cols, cursor[0], cursor[1]])
    for ch, attr in cells:
        out += bytes([ch, attr])
    return bytes(out)


def text_cells(lines, attr=0x07):
    cells = []
    for y in range(25):
        s = lines[y] if y < len(lines) else ""
        cells += [(ord(c), attr) for c in s.ljust(80)[:80]]
    return cells


class ScreenDump(unittest.TestCase):
    def setUp(self):
        self.font = make_font()
        self.cells = text_cells(["root@tovix:~# echo typed-on-tty1", "typed-on-tty1"])
        # Colours, line drawing, a blinking cell and a glyph above 0x7f.
        self.cells[160:164] = [(0xc4, 0x1e), (0xb3, 0x4f), (ord("X"), 0x87 | 0x10), (0xfe, 0x70)]

    def check(self, ppm, vcsa_bytes, font=None, **kw):
        font = font or self.font
        f, h = vs.read_font(font)
        return vs.compare(vs.read_ppm(ppm), f, h, vs.read_vcsa(vcsa_bytes), **kw)

    def test_agree(self):
        cases = [("plain", {}), ("blink phase off", {"blink_on": False})]
        for name, kw in cases:
            with self.subTest(name):
                ppm = draw(self.font, self.cells, **kw)
                self.assertEqual(self.check(ppm, vcsa(self.cells, cursor=(13, 1))), [])

    def test_disagreements(self):
        # (what changed on the screen, the cell it changed, what is reported)
        cases = [
            ("other glyph", 5, (ord("Q"), 0x07), "shape differs"),
            ("other foreground", 6, (ord("o"), 0x02), "colour"),
            ("other background", 7, (ord("v"), 0x47), "colour"),
        ]
        for name, at, cell, word in cases:
            with self.subTest(name):
                shown = list(self.cells)
                shown[at] = cell
                problems = self.check(draw(self.font, shown), vcsa(self.cells, cursor=(40, 20)))
                self.assertTrue(problems, name)
                self.assertIn(f"cell {at},0", problems[0])
                self.assertIn(word, " ".join(problems))

    def test_cursor_cell_left_out(self):
        shown = list(self.cells)
        shown[81] = (0xdb, 0x07)   # a block cursor over "y"
        self.assertEqual(self.check(draw(self.font, shown), vcsa(self.cells, cursor=(1, 1))), [])
        self.assertTrue(self.check(draw(self.font, shown), vcsa(self.cells, cursor=(2, 1))))

    def test_other_font_is_noticed(self):
        ppm = draw(make_font(seed=2), self.cells)
        self.assertTrue(self.check(ppm, vcsa(self.cells)))

    def test_512_glyphs(self):
        font = make_font(count=512)
        cells = list(self.cells)
        cells[10] = (ord("A"), 0x0a)       # bit 3: glyph 0x141
        drawn = [(ch | (0x100 if a & 0x08 else 0), a & 0xf7) for ch, a in cells]
        width = 80 * 9
        pix = bytearray(draw(font[:32 * 256], [(0x20, a) for _, a in drawn]).split(b"255\n", 1)[1])
        # Draw with the full table by hand for glyphs above 255.
        for i, (g, a) in enumerate(drawn):
            cx, cy = i % 80, i // 80
            fg, bg = PALETTE[a & 0x07], PALETTE[(a >> 4) & 0x07]
            for r in range(16):
                byte = font[32 * g + r]
                for b in range(8):
                    o = 3 * ((cy * 16 + r) * width + cx * 9 + b)
                    pix[o:o + 3] = bytes(fg if byte & (0x80 >> b) else bg)
        ppm = b"P6\n720 400\n255\n" + bytes(pix)
        self.assertEqual(self.check(ppm, vcsa(cells), font=font, hi_font_mask=True), [])
        self.assertTrue(self.check(ppm, vcsa(cells), font=font, hi_font_mask=False))

    def test_text(self):
        f, h = vs.read_font(self.font)
        lines = vs.screen_text(vs.read_ppm(draw(self.font, self.cells)), f, h)
        self.assertEqual(lines[0], "root@tovix:~# echo typed-on-tty1")
        self.assertEqual(lines[1], "typed-on-tty1")

    def test_psf_fonts(self):
        raw = self.font
        psf1 = b"\x36\x04\x00\x10" + b"".join(raw[32 * g:32 * g + 16] for g in range(256))
        hdr = [0x864ab572, 0, 32, 0, 256, 16, 16, 8]
        psf2 = b"".join(v.to_bytes(4, "little") for v in hdr) + b"".join(raw[32 * g:32 * g + 16] for g in range(256))
        ppm = draw(self.font, self.cells)
        for name, data in (("psf1", psf1), ("psf2", psf2)):
            with self.subTest(name):
                self.assertEqual(self.check(ppm, vcsa(self.cells), font=data), [])

    def test_bad_input(self):
        cases = [
            ("not P6", lambda: vs.read_ppm(b"P3\n1 1\n255\n0 0 0\n")),
            ("short pixels", lambda: vs.read_ppm(b"P6\n720 400\n255\n" + b"\0" * 10)),
            ("short vcsa", lambda: vs.read_vcsa(b"\x19\x50")),
            ("ragged font", lambda: vs.read_font(b"\0" * 33)),
            ("cells do not tile", lambda: vs.geometry(721, 400, 16)),
        ]
        for name, fn in cases:
            with self.subTest(name):
                self.assertRaises(vs.DumpError, fn)
        f, h = vs.read_font(self.font)
        small = vcsa(text_cells([])[:40 * 25], cols=40)
        self.assertIn("geometry", vs.compare(vs.read_ppm(draw(self.font, self.cells)), f, h, vs.read_vcsa(small))[0])

    def test_od_and_command_line(self):
        data = bytes(range(40))
        od = subprocess.run(["od", "-An", "-tx1", "-v"], input=data, capture_output=True, check=True).stdout
        self.assertEqual(vs.od_to_bytes(od.decode()), data)
        self.assertEqual(vs.od_to_bytes("0000000 41 42\n0000002 43\n"), b"ABC")
        with tempfile.TemporaryDirectory() as d:
            paths = {n: os.path.join(d, n) for n in ("font", "ppm", "vcsa", "bad")}
            with open(paths["font"], "wb") as f:
                f.write(self.font)
            with open(paths["ppm"], "wb") as f:
                f.write(draw(self.font, self.cells))
            with open(paths["vcsa"], "wb") as f:
                f.write(vcsa(self.cells))
            shown = list(self.cells)
            shown[3] = (ord("Z"), 0x07)
            with open(paths["bad"], "wb") as f:
                f.write(draw(self.font, shown))
            base = [sys.executable, TOOL, "compare", "--font", paths["font"], "--vcsa", paths["vcsa"], "--ppm"]
            self.assertEqual(subprocess.run(base + [paths["ppm"]], capture_output=True).returncode, 0)
            self.assertEqual(subprocess.run(base + [paths["bad"]], capture_output=True).returncode, 1)
            self.assertEqual(subprocess.run(base + [paths["font"]], capture_output=True).returncode, 2)


if __name__ == "__main__":
    unittest.main()
