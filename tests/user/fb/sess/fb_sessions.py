"""The frame-buffer console as a user sees it: sessions of
tools/shell-session.py on a machine whose hand-off set a graphics mode.
The screen is read with the monitor's screendump and compared, pixel for
pixel, with a rendering of /dev/vcsaN (tools/fb-screendump.py) made with
the kernel's own font compiled for the host (tools/fbfont, named by the
environment's TOVIX_FBFONT), which CON_FONT_OP get must return byte for
byte.

register(ss) takes the session runner's helpers and returns the scripts."""
import importlib.util
import os
import re
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.normpath(os.path.join(HERE, "..", "..", "..", "..", "tools"))

_spec = importlib.util.spec_from_file_location("fb_screendump", os.path.join(TOOLS, "fb-screendump.py"))
fs = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fs)

# Tries at a screen that holds still: /dev/vcsa read before and after the
# dump must agree (a kernel message may land on the console meanwhile).
STILL_TRIES = 5


def host_font(name):
    """The built-in font `name` as the host tool writes it (32-byte slots)."""
    tool = os.environ.get("TOVIX_FBFONT")
    if not tool:
        raise RuntimeError("TOVIX_FBFONT does not name the host font tool")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "font")
        subprocess.run([tool, name, out], check=True)
        with open(out, "rb") as f:
            return f.read()


def register(ss):
    def guest_font(s, name, tty="/dev/tty1", size="8x16"):
        """The console's font as CON_FONT_OP get gives it, or None."""
        if s.check(f"{name}: CON_FONT_OP get", f"vtfont {tty} /tmp/font",
                   expect=[rf"^vtfont: {size} 256$"]) is None:
            return None
        return ss.guest_bytes(s, f"{name}: font bytes", "/tmp/font")

    def still_screen(s, name, vcsa):
        """(ppm, vcsa bytes) of a screen that held still over the dump."""
        tmp = tempfile.mkdtemp(prefix="tovix-fb-")
        try:
            before = ss.guest_bytes(s, f"{name}: {vcsa}", vcsa)
            for _ in range(STILL_TRIES):
                if before is None:
                    return None
                path = s.screendump(os.path.join(tmp, "screen.ppm"))
                with open(path, "rb") as f:
                    ppm = fs.read_ppm(f.read())
                after = ss.guest_bytes(s, f"{name}: {vcsa} again", vcsa)
                if after == before:
                    return ppm, after
                before = after
            s.note(name, False, f"the console kept changing over {STILL_TRIES} dumps")
            return None
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def screen_is_rendering(s, name, font, height=16, rotate=0, dac_bits=8, vcsa="/dev/vcsa1",
                            cells=None, expect_agree=True):
        """The screen against a rendering of `vcsa` with `font`; the
        console's size must be `cells` (COLUMNS, ROWS) when given."""
        got = still_screen(s, name, vcsa)
        if got is None:
            return False
        ppm, raw = got
        try:
            glyphs, h = fs.read_font(font, height)
            v = fs.read_vcsa(raw)
            if cells is not None and (v[1], v[0]) != cells:
                s.note(name, False, f"the console is {v[1]}x{v[0]}, wanted {cells[0]}x{cells[1]}")
                return False
            problems, count = fs.compare(ppm, fs.Rendering(v, glyphs, h, ppm[0], ppm[1], rotate),
                                         dac_bits=dac_bits)
        except fs.DumpError as e:
            s.note(name, False, str(e))
            return False
        ok = (count == 0) == expect_agree
        why = "" if ok else (f"{count} cells differ: " + "; ".join(problems[:4]) if count
                             else "the screen matched")
        s.note(name, ok, why)
        return ok

    def login_prompt(s):
        return ss.wait_in_guest(s, "getty's prompt on tty1", "grep -q 'login:' /dev/vcs1") is not None

    def font_is_the_library_font(s, name, font_name, size):
        font = guest_font(s, name, size=size)
        if font is None:
            return None
        want = host_font(font_name)
        same = font == want
        first = next((i for i in range(min(len(font), len(want))) if font[i] != want[i]), None)
        s.note(f"{name}: CON_FONT_OP get returns the library's {font_name}", same,
               "" if same else f"{len(font)} bytes against {len(want)}, first difference at byte {first}")
        return want

    def screen_text(s, name, font, height, cells):
        """The lines the screen shows, read with the font."""
        tmp = tempfile.mkdtemp(prefix="tovix-fb-")
        try:
            path = s.screendump(os.path.join(tmp, "screen.ppm"))
            with open(path, "rb") as f:
                ppm = fs.read_ppm(f.read())
            glyphs, h = fs.read_font(font, height)
            return fs.screen_text(ppm, glyphs, h, cells[1], cells[0])
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def numbered(lines):
        """{row: n} of the rows that read exactly "line-n"."""
        out = {}
        for r, line in enumerate(lines):
            m = re.fullmatch(r"line-(\d+)", line.strip())
            if m:
                out[r] = int(m.group(1))
        return out

    def scrollback(s, font):
        """200 numbered lines, then shift-pgup: the view is half a screen
        (24 rows) further back; shift-pgdn returns to the live screen."""
        name = "shift-pgup shows the lines half a screen back"
        # A kernel message on tty1 from here on would move the rows the
        # step counts: only emergencies reach the console meanwhile.
        if s.check("kernel messages off the console", "dmesg -n 1") is None:
            return
        if s.check("200 numbered lines on tty1", "i=1; while [ $i -le 200 ]; do echo line-$i; i=$((i+1)); "
                   "done > /dev/tty1") is None:
            return
        if ss.wait_in_guest(s, "line-200 on tty1", "grep -q line-200 /dev/vcs1") is None:
            return
        before = screen_text(s, name, font, 16, (128, 48))
        rows_before = numbered(before)
        if len(rows_before) < 40:
            s.note(name, False, f"only {len(rows_before)} numbered rows on the live screen: {before[-3:]}")
            return
        want = {r + 24: n for r, n in rows_before.items() if r + 24 < 48}
        top = min(rows_before)
        want.update({r: rows_before[top] - 24 + (r - top) for r in range(top, top + 24)})
        s.sendkey("shift-pgup")
        # The view is redrawn by the keyboard's work, row by row: a dump
        # may catch it half done, so the dumps go on until the view is
        # the one wanted (the bound only means it never came).
        for _ in range(100):
            rows_after = numbered(screen_text(s, name, font, 16, (128, 48)))
            wrong = {r: (rows_after.get(r), n) for r, n in want.items() if rows_after.get(r) != n}
            if not wrong:
                break
            ss.wait_in_guest(s, f"{name}: a moment", "true", tries=1)
        s.note(name, not wrong, "" if not wrong else f"rows (shown, wanted): {dict(list(wrong.items())[:6])}")
        s.sendkey("shift-pgdn")
        for _ in range(100):
            if numbered(screen_text(s, name, font, 16, (128, 48))) == rows_before:
                break
            ss.wait_in_guest(s, "shift-pgdn: a moment", "true", tries=1)
        screen_is_rendering(s, "shift-pgdn: the live screen again", font)
        s.check("kernel messages on the console again", "dmesg -n 7")

    def gradient(s, font):
        name = "the gradient program's picture"
        if s.check(name, "fbgrad draw /dev/tty1 /dev/fb0", expect=[r"^fbgrad: drawn 1024x768x32$"]) is None:
            return
        tmp = tempfile.mkdtemp(prefix="tovix-fb-")
        try:
            path = s.screendump(os.path.join(tmp, "screen.ppm"))
            with open(path, "rb") as f:
                problems, count = fs.gradient_check(fs.read_ppm(f.read()))
            s.note(f"{name}: marked corners and gradient, exactly", count == 0,
                   "" if count == 0 else f"{count} pixels differ: " + "; ".join(problems[:4]))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        s.check("text mode again", "fbgrad text /dev/tty1", expect=[r"^fbgrad: text mode$"])
        screen_is_rendering(s, "text mode redraws the console", font)

    def rotations(s, font):
        """The `rotate` file turns the foreground console: 1 and 3 give a
        96x64 console on the 1024x768 screen, drawn turned."""
        for rotate, cells in ((1, (96, 64)), (3, (96, 64)), (0, (128, 48))):
            if s.check(f"rotate {rotate}", f"echo {rotate} > /sys/class/graphics/fbcon/rotate && "
                       "cat /sys/class/graphics/fbcon/rotate", expect=[rf"^{rotate}$"]) is None:
                continue
            ss.wait_in_guest(s, f"rotate {rotate}: the console's size",
                             f"[ \"$(od -An -tu1 -N2 /dev/vcsa1 | tr -s ' ')\" = ' {cells[1]} {cells[0]}' ]")
            screen_is_rendering(s, f"rotation {rotate}: the screen equals the rendering", font,
                                rotate=rotate, cells=cells)

    def loadfont(s, font):
        """A font of the test's own with another "A": the screen shows it,
        and the first font brings the old "A" back."""
        c = s.check
        c("As on tty1", "echo AAAA > /dev/tty1")
        new_a = [0xff, 0x81, 0xbd, 0xa5, 0xa5, 0xbd, 0x81, 0xff] * 2
        psf = ss.psf1_with_glyph(font, ord("A"), new_a)
        if not ss.send_file(s, "the test's font", "/tmp/a.psf", psf):
            return
        if c("loadfont", "loadfont < /tmp/a.psf") is None:
            return
        screen_is_rendering(s, "loadfont: the screen shows the new A", psf)
        screen_is_rendering(s, "loadfont: the library font no longer fits", font, expect_agree=False)
        back = ss.psf1_with_glyph(font, ord("A"), font[32 * ord("A"):32 * ord("A") + 16])
        if ss.send_file(s, "the library font", "/tmp/old.psf", back):
            c("the library font back", "loadfont < /tmp/old.psf")
            screen_is_rendering(s, "the library's A again", font)

    def fb_script(s):
        """The frame-buffer console at 1024x768x32 with the library's
        8x16 font: boot message, screen against /dev/vcsa1, the drawing
        program, scrollback, rotation, a loaded font."""
        s.check("the frame-buffer console", "dmesg",
                expect=[r"Console: switching to colour frame buffer device 128x48"])
        font = font_is_the_library_font(s, "the console's font", "VGA8x16", "8x16")
        if font is None or not login_prompt(s):
            return
        screen_is_rendering(s, "the screen equals /dev/vcsa1 rendered with the library font", font,
                            cells=(128, 48))
        gradient(s, font)
        scrollback(s, font)
        rotations(s, font)
        loadfont(s, font)

    def fb_rotate2_script(s):
        """Booted with fbcon=rotate:2: the console drawn upside down."""
        s.check("the frame-buffer console", "dmesg",
                expect=[r"Console: switching to colour frame buffer device 128x48"])
        font = font_is_the_library_font(s, "the console's font", "VGA8x16", "8x16")
        if font is None or not login_prompt(s):
            return
        screen_is_rendering(s, "fbcon=rotate:2: the screen equals the rendering turned upside down", font,
                            rotate=2, cells=(128, 48))
        screen_is_rendering(s, "fbcon=rotate:2: the upright rendering does not fit", font,
                            expect_agree=False)

    def fb_font8_script(s):
        """Booted with fbcon=font:VGA8x8: 128x96 cells of the 8x8 font."""
        s.check("the frame-buffer console with the 8x8 font", "dmesg",
                expect=[r"Console: switching to colour frame buffer device 128x96"])
        font = font_is_the_library_font(s, "the console's font", "VGA8x8", "8x8")
        if font is None or not login_prompt(s):
            return
        screen_is_rendering(s, "fbcon=font:VGA8x8: the screen equals the rendering", font, height=8,
                            cells=(128, 96))

    def fb_8bpp_script(s):
        """The 8-bpp VESA mode: the palette goes through the 6-bit DAC."""
        s.check("the VESA frame buffer", "dmesg",
                expect=[r"fb0: VESA VGA frame buffer device", r"vesafb: scrolling: redraw",
                        r"Console: switching to colour frame buffer device 128x48"])
        font = font_is_the_library_font(s, "the console's font", "VGA8x16", "8x16")
        if font is None or not login_prompt(s):
            return
        screen_is_rendering(s, "8 bpp: the screen shows the palette through a 6-bit DAC", font,
                            dac_bits=6, cells=(128, 48))
        # 170 comes out of a 6-bit DAC as 42 of 63: not the true-colour value.
        screen_is_rendering(s, "8 bpp: not the 8-bit palette exactly", font, expect_agree=False)

    def fb_real_script(s):
        """The distribution's fbset and con2fbmap on /dev/fb0."""
        c = s.check
        c("the frame-buffer console", "dmesg",
          expect=[r"Console: switching to colour frame buffer device 128x48"])
        c("fbset -i", "fbset -i", expect=[r'^mode "1024x768', r"^\s*geometry 1024 768 1024 768 32$"])
        c("con2fbmap 2", "con2fbmap 2", expect=[r"console 2 is mapped to framebuffer 0"])

    return {"fb": fb_script, "fb-rotate2": fb_rotate2_script, "fb-font8": fb_font8_script,
            "fb-8bpp": fb_8bpp_script, "fb-real": fb_real_script}
