#!/usr/bin/env python3
"""Host test of fb-screendump.py: screens drawn here the way the console's
back ends draw them (the font turned glyph by glyph, each text image placed
at its cell's origin on the turned screen) are compared with the vcsa cells
they were drawn from, and screens with a fault must be told apart, the
faulty cell named first."""
import importlib.util
import os
import random
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "fb-screendump.py")
spec = importlib.util.spec_from_file_location("fb_screendump", TOOL)
fs = importlib.util.module_from_spec(spec)
spec.loader.exec_module(fs)

# The console's default colours, written out here on their own (VGA order).
PALETTE = [(0, 0, 0), (0, 0, 170), (0, 170, 0), (0, 170, 170), (170, 0, 0), (170, 0, 170),
           (170, 85, 0), (170, 170, 170), (85, 85, 85), (85, 85, 255), (85, 255, 85),
           (85, 255, 255), (255, 85, 85), (255, 85, 255), (255, 255, 85), (255, 255, 255)]


def make_font(seed=1, height=16):
    """Raw CON_FONT_OP layout (32-byte slots), every glyph distinct, 0 and
    0x20 blank."""
    rnd = random.Random(seed)
    font = bytearray(32 * 256)
    for g in range(256):
        if g in (0, 0x20):
            continue
        rows = [rnd.randrange(256) for _ in range(height)]
        rows[0] = g
        font[32 * g:32 * g + height] = bytes(rows)
    return bytes(font)


def rotated_glyph(rows, h, rotate):
    """The glyph as a set of (x, y) pixels in its turned cell (w = 8)."""
    out = set()
    for y in range(h):
        for x in range(8):
            if rows[y] & (0x80 >> x):
                out.add({0: (x, y), 1: (h - 1 - y, x), 2: (7 - x, h - 1 - y), 3: (y, 7 - x)}[rotate])
    return out


def draw(font, cells, cols, rows, width, height, h=16, rotate=0, cursor=None, colour=None):
    """P6 bytes of the screen the console draws; the cursor cell gets a
    block of colour 15 over it (as if blinked on)."""
    colour = colour or (lambda n: PALETTE[n])
    pix = bytearray(3 * width * height)
    for i, (ch, attr) in enumerate(cells):
        cx, cy = i % cols, i // cols
        fg, bg = colour(attr & 0x0f), colour(attr >> 4)
        shape = rotated_glyph(font[32 * ch:32 * ch + h], h, rotate)
        if (cx, cy) == cursor:
            fg = bg = PALETTE[15]
        # The cell's origin on the screen and its turned size.
        ox, oy, cw, chh = {0: (cx * 8, cy * h, 8, h),
                           1: (width - (cy + 1) * h, cx * 8, h, 8),
                           2: (width - (cx + 1) * 8, height - (cy + 1) * h, 8, h),
                           3: (cy * h, height - (cx + 1) * 8, h, 8)}[rotate]
        for y in range(chh):
            for x in range(cw):
                o = 3 * ((oy + y) * width + ox + x)
                pix[o:o + 3] = bytes(fg if (x, y) in shape else bg)
    return b"P6\n# drawn by the test\n%d %d\n255\n" % (width, height) + bytes(pix)


def vcsa(cells, cols, rows, cursor=(0, 0)):
    out = bytearray([rows, cols, cursor[0], cursor[1]])
    for ch, attr in cells:
        out += bytes([ch, attr])
    return bytes(out)


def random_cells(n, seed=2):
    rnd = random.Random(seed)
    return [(rnd.randrange(256), rnd.randrange(256)) for _ in range(n)]


def check(ppm_bytes, vcsa_bytes, font_bytes, rotate=0, dac_bits=8, height=None):
    glyphs, h = fs.read_font(font_bytes, height)
    ppm = fs.read_ppm(ppm_bytes)
    r = fs.Rendering(fs.read_vcsa(vcsa_bytes), glyphs, h, ppm[0], ppm[1], rotate)
    return fs.compare(ppm, r, dac_bits=dac_bits)


def poke(ppm_bytes, x, y, rgb):
    ppm = fs.read_ppm(ppm_bytes)
    pix = bytearray(ppm[2])
    pix[3 * (y * ppm[0] + x):3 * (y * ppm[0] + x) + 3] = bytes(rgb)
    return fs.write_ppm(ppm[0], ppm[1], pix)


class Agreement(unittest.TestCase):
    def test_rotations_and_sizes_agree(self):
        font = make_font()
        # (rotation, screen width, height, glyph height): the console's
        # grid is the turned screen's; 12 and 20 lines leave margins.
        for rotate, width, height, h in [(0, 64, 48, 16), (1, 48, 64, 16), (2, 64, 48, 16),
                                         (3, 48, 64, 16), (0, 64, 40, 8), (1, 40, 64, 8),
                                         (0, 68, 52, 16), (3, 52, 68, 16)]:
            with self.subTest(rotate=rotate, size=(width, height), h=h):
                vw, vh = (height, width) if rotate in (1, 3) else (width, height)
                cols, rows = vw // 8, vh // h
                cells = random_cells(cols * rows, seed=rotate + h)
                cursor = (cols - 1, rows - 1)
                screen = draw(font, cells, cols, rows, width, height, h, rotate, cursor)
                problems, count = check(screen, vcsa(cells, cols, rows, cursor), font, rotate, height=h)
                self.assertEqual(count, 0, problems)
                # The same screen read at another rotation cannot agree.
                if rotate in (0, 2):
                    _, count = check(screen, vcsa(cells, cols, rows, cursor), font, 2 - rotate, height=h)
                    self.assertGreater(count, 0)

    def test_psf_fonts_are_read_like_raw_ones(self):
        raw = make_font(seed=4)
        psf1 = b"\x36\x04\x00\x10" + b"".join(raw[32 * g:32 * g + 16] for g in range(256))
        psf2 = (b"\x72\xb5\x4a\x86" + b"".join(v.to_bytes(4, "little") for v in (0, 32, 0, 256, 16, 16, 8))
                + b"".join(raw[32 * g:32 * g + 16] for g in range(256)))
        want = fs.read_font(raw)
        self.assertEqual(fs.read_font(psf1), want)
        self.assertEqual(fs.read_font(psf2), want)


class Faults(unittest.TestCase):
    def setUp(self):
        self.font = make_font()
        self.cells = random_cells(8 * 3)
        self.cursor = (7, 2)
        self.screen = draw(self.font, self.cells, 8, 3, 64, 48, cursor=self.cursor)
        self.vcsa = vcsa(self.cells, 8, 3, self.cursor)

    def test_a_faulty_pixel_names_its_cell_first(self):
        # (pixel, the cell it lies in)
        for (x, y), cell in [((0, 0), (0, 0)), ((13, 17), (1, 1)), ((55, 47), (6, 2))]:
            with self.subTest(pixel=(x, y)):
                ppm = fs.read_ppm(self.screen)
                old = tuple(ppm[2][3 * (y * 64 + x):3 * (y * 64 + x) + 3])
                bad = poke(self.screen, x, y, (1, 2, 3) if old != (1, 2, 3) else (4, 5, 6))
                problems, count = check(bad, self.vcsa, self.font)
                self.assertEqual(count, 1)
                self.assertTrue(problems[0].startswith(f"cell {cell[0]},{cell[1]} "), problems)
                self.assertIn(f"pixel {x},{y} ", problems[0])

    def test_the_cursor_cell_is_left_out(self):
        problems, count = check(poke(self.screen, 60, 40, (9, 9, 9)), self.vcsa, self.font)
        self.assertEqual(count, 0, problems)

    def test_colours_in_another_order_differ(self):
        # Red and blue swapped (a channel layout read the wrong way), and
        # the escape-sequence order used for the attribute's numbers.
        ansi = [PALETTE[n] for n in (0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15)]
        for name, colour in [("bgr", lambda n: PALETTE[n][::-1]), ("ansi order", lambda n: ansi[n])]:
            with self.subTest(name):
                cells = [(0x41, 0x14), (0x42, 0x41), (0x43, 0x07), (0x44, 0x70)] * 6
                screen = draw(self.font, cells, 8, 3, 64, 48, colour=colour)
                _, count = check(screen, vcsa(cells, 8, 3, (7, 2)), self.font)
                self.assertGreater(count, 0)

    def test_grey_on_black_is_170(self):
        cells = [(0x41, 0x07)] * 24
        screen = draw(self.font, cells, 8, 3, 64, 48, colour=lambda n: {0: (0, 0, 0), 7: (170, 170, 170)}[n])
        self.assertEqual(check(screen, vcsa(cells, 8, 3, (7, 2)), self.font)[1], 0)
        screen = draw(self.font, cells, 8, 3, 64, 48, colour=lambda n: {0: (0, 0, 0), 7: (168, 168, 168)}[n])
        self.assertEqual(check(screen, vcsa(cells, 8, 3, (7, 2)), self.font)[1], 23)

    def test_margins_must_be_background(self):
        cells = random_cells(8 * 3)
        screen = draw(self.font, cells, 8, 3, 68, 52, cursor=(7, 2))
        problems, count = check(poke(screen, 66, 50, (170, 170, 170)), vcsa(cells, 8, 3, (7, 2)), self.font)
        self.assertEqual(count, 1)
        self.assertTrue(problems[0].startswith("margin: pixel 66,50 "), problems)

    def test_a_grid_that_does_not_fit_is_an_error(self):
        cells = random_cells(9 * 3)
        with self.assertRaises(fs.DumpError):
            check(self.screen, vcsa(cells, 9, 3), self.font)


class Dac(unittest.TestCase):
    def test_six_bit_dac(self):
        font = make_font()
        cells = random_cells(24, seed=7)

        def through_dac(n):
            # 6 bits of the 16-bit value, widened again by a shift.
            return tuple(((c * 0x101) >> 10) << 2 for c in PALETTE[n])
        screen = draw(font, cells, 8, 3, 64, 48, cursor=(7, 2), colour=through_dac)
        v = vcsa(cells, 8, 3, (7, 2))
        self.assertEqual(check(screen, v, font, dac_bits=6)[1], 0)
        # 170 shows as 168 and 85 as 84: exact colours do not hold.
        self.assertGreater(check(screen, v, font, dac_bits=8)[1], 0)
        # A change within the dropped bits is invisible, one above is not.
        ppm = fs.read_ppm(screen)
        r, g, b = ppm[2][0:3]
        self.assertEqual(check(poke(screen, 0, 0, (r ^ 1, g, b)), v, font, dac_bits=6)[1], 0)
        self.assertEqual(check(poke(screen, 0, 0, (r ^ 4, g, b)), v, font, dac_bits=6)[1], 1)


class Gradient(unittest.TestCase):
    def picture(self, width, height):
        pix = bytearray()
        for y in range(height):
            for x in range(width):
                pix += bytes(fs.gradient_pixel(x, y, width, height))
        return fs.write_ppm(width, height, pix)

    def test_marked_corners(self):
        good = self.picture(80, 60)
        self.assertEqual(fs.gradient_check(fs.read_ppm(good))[1], 0)
        for (x, y), rgb in [((0, 0), (255, 0, 0)), ((79, 0), (0, 255, 0)), ((0, 59), (0, 0, 255)),
                            ((79, 59), (255, 255, 255)), ((15, 15), (255, 0, 0))]:
            self.assertEqual(fs.gradient_pixel(x, y, 80, 60), rgb)
        self.assertNotEqual(fs.gradient_pixel(16, 16, 80, 60), (255, 0, 0))
        # A picture one pixel off, or upside down, is not the gradient.
        ppm = fs.read_ppm(good)
        shifted = fs.write_ppm(80, 60, ppm[2][3:] + b"\0\0\0")
        self.assertGreater(fs.gradient_check(fs.read_ppm(shifted))[1], 0)
        rows = [ppm[2][240 * y:240 * (y + 1)] for y in range(60)]
        self.assertGreater(fs.gradient_check(fs.read_ppm(fs.write_ppm(80, 60, b"".join(rows[::-1]))))[1], 0)
        problems, count = fs.gradient_check(fs.read_ppm(poke(good, 40, 30, (0, 0, 0))))
        self.assertEqual(count, 1)
        self.assertIn("pixel 40,30 ", problems[0])


class Text(unittest.TestCase):
    def test_text_read_back_at_each_rotation(self):
        font = make_font()
        line = [(ord(c), 0x07) for c in "fb-text1"] + [(ord(c), 0x70) for c in "line-2  "]
        for rotate, width, height in [(0, 64, 32), (1, 32, 64), (2, 64, 32), (3, 32, 64)]:
            with self.subTest(rotate=rotate):
                screen = draw(font, line, 8, 2, width, height, rotate=rotate)
                self.assertEqual(fs.screen_text(fs.read_ppm(screen), fs.read_font(font)[0], 16, 2, 8, rotate),
                                 ["fb-text1", "line-2"])


class CommandLine(unittest.TestCase):
    def test_full_screen_exit_statuses(self):
        font = make_font()
        cols, rows = 128, 48
        cells = [(ord("x"), 0x07)] * (cols * rows)
        cells[5 * cols + 9] = (ord("y"), 0x1e)
        with tempfile.TemporaryDirectory() as tmp:
            paths = {n: os.path.join(tmp, n) for n in ("font", "vcsa", "good.ppm", "bad.ppm", "out.ppm")}
            with open(paths["font"], "wb") as f:
                f.write(font)
            with open(paths["vcsa"], "wb") as f:
                f.write(vcsa(cells, cols, rows, (0, 47)))
            good = draw(font, cells, cols, rows, 1024, 768)
            with open(paths["good.ppm"], "wb") as f:
                f.write(good)
            with open(paths["bad.ppm"], "wb") as f:
                f.write(poke(good, 9 * 8 + 3, 5 * 16 + 4, (255, 0, 255)))

            def run(*args):
                return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)
            base = ["--font", paths["font"], "--vcsa", paths["vcsa"]]
            r = run("compare", "--ppm", paths["good.ppm"], *base)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            r = run("compare", "--ppm", paths["bad.ppm"], *base)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertTrue(r.stdout.startswith("cell 9,5 (0x79/0x1e): pixel 75,84 "), r.stdout)
            r = run("compare", "--ppm", paths["vcsa"], *base)
            self.assertEqual(r.returncode, 2)
            # The tool's own rendering is the picture drawn here (the
            # cursor cell in background 0).
            r = run("render", "--size", "1024x768", "--out", paths["out.ppm"], *base)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(paths["out.ppm"], "rb") as f:
                out = fs.read_ppm(f.read())
            want = fs.read_ppm(draw(font, cells[:47 * cols] + [(0x20, 0x00)] + cells[47 * cols + 1:],
                                    cols, rows, 1024, 768))
            self.assertEqual(out, want)


if __name__ == "__main__":
    unittest.main()
