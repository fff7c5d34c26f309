#!/usr/bin/env python3
"""Checks tools/vgafont.py and the fonts it wrote into lib/fonts.

The committed files must be what the installed SeaBIOS image gives
(QEMU's own VGA BIOS: the emulator cannot run without it), and every
VGA image of that package must hold the same two glyph sets.  The search
is tried on images built around the real tables: moved to odd offsets,
next to a decoy that matches at another height, missing, and doubled.
"""
import importlib.util
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.util.spec_from_file_location("vgafont", os.path.join(HERE, "vgafont.py"))
vgafont = importlib.util.module_from_spec(_loader)
_loader.loader.exec_module(vgafont)

SEABIOS = os.path.dirname(vgafont.DEFAULT_ROM)
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def tables(image):
    return {h: image[vgafont.find_table(image, h):][:256 * h] for h in (8, 16)}


def refused(image, height, words):
    try:
        vgafont.find_table(image, height)
    except vgafont.FontError as e:
        return all(w in str(e) for w in words)
    return False


def main():
    with open(vgafont.DEFAULT_ROM, "rb") as f:
        rom = f.read()

    # The committed output, byte for byte.
    check(vgafont.main(["--check"]) == 0, "lib/fonts matches " + vgafont.DEFAULT_ROM)

    # One glyph set per height across the package's images.
    real = tables(rom)
    for name in sorted(os.listdir(SEABIOS)):
        if name.startswith("vgabios-") and name.endswith(".bin"):
            with open(os.path.join(SEABIOS, name), "rb") as f:
                check(tables(f.read()) == real, name + " holds the same glyphs")

    # What the glyphs must look like, whatever image they came from: the
    # 8x16 'A' and the 8x8 smiling face.
    a16 = ["........", "........", "...#....", "..###...", ".##.##..", "##...##.", "##...##.", "#######.",
           "##...##.", "##...##.", "##...##.", "##...##.", "........", "........", "........", "........"]
    face8 = [".######.", "#......#", "#.#..#.#", "#......#", "#.####.#", "#..##..#", "#......#", ".######."]
    def rows(height, code):
        glyph = real[height][code * height:(code + 1) * height]
        return ["".join("#" if b & (0x80 >> i) else "." for i in range(8)) for b in glyph]
    check(rows(16, 0x41) == a16, "8x16 'A'")
    check(rows(8, 0x01) == face8, "8x8 glyph 1")

    # Moved to unaligned places inside filler, and with an 8x14-shaped
    # set beside them (blank, blocks and line at 14 rows): each height
    # still finds its own.
    decoy = bytearray(256 * 14)
    for code, glyph in vgafont.signature(14).items():
        decoy[code * 14:(code + 1) * 14] = glyph
    filler = bytes(range(7, 250, 3))
    image = filler + real[16] + filler[:5] + bytes(decoy) + filler[:3] + real[8] + filler
    check(vgafont.find_table(image, 16) == len(filler), "8x16 set at an odd offset")
    check(vgafont.find_table(image, 8) == len(filler) + 4096 + 5 + len(decoy) + 3, "8x8 set after the decoy")

    # A broken shape, no set, or two sets: refused, and the tool writes nothing.
    broken = bytearray(real[16])
    broken[0xDD * 16 + 9] = 0xF8
    check(refused(bytes(broken), 16, ["no 8x16"]), "a half block one pixel off is no set")
    check(refused(filler, 8, ["no 8x8"]), "an image without fonts")
    check(refused(real[8] + filler + real[8], 8, ["0x0", "which is meant"]), "two 8x8 sets")
    with tempfile.TemporaryDirectory() as d:
        bad = os.path.join(d, "rom.bin")
        with open(bad, "wb") as f:
            f.write(real[16])
        check(vgafont.main(["--rom", bad, "--out", d]) == 2, "exit status 2 on an image without an 8x8 set")
        check(sorted(os.listdir(d)) == ["rom.bin"], "nothing written for a refused image")

    print("%d failure(s)" % len(failures) if failures else "all vgafont checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
