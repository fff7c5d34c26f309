#!/usr/bin/env python3
"""Runs the EFI early-console boot ("ktest.efi_screendump") and checks the
display's own picture: once the suite says it waits, the runner asks
QEMU's monitor for a screendump and then for an NMI (which ends the
wait); afterwards the picture, read cell by cell with the kernel's 8x16
font, must show the rows the suite drew: "Tovix 0x1F", "AB" and "cd" on
three consecutive rows.

usage: early_screendump_run.py --ppm FILE --fbfont TOOL -- RUNNER ARGS..."""
import importlib.util
import os
import subprocess
import sys
import tempfile

WAIT = "waiting for the monitor's screendump"
ROWS = ["Tovix 0x1F", "AB", "cd"]


def screendump_module():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "fb-screendump.py")
    spec = importlib.util.spec_from_file_location("fb_screendump", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def main():
    argv = sys.argv[1:]
    if len(argv) < 6 or argv[0] != "--ppm" or argv[2] != "--fbfont" or argv[4] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    ppm, fbfont, runner = argv[1], argv[3], argv[5:]
    if os.path.exists(ppm):
        os.unlink(ppm)
    rc = subprocess.call(runner + ["--monitor-after", f"{WAIT}=screendump {ppm}",
                                   "--monitor-after", f"{WAIT}=nmi"])
    if rc != 0:
        return rc
    fs = screendump_module()
    with tempfile.TemporaryDirectory() as tmp:
        font_file = os.path.join(tmp, "font")
        subprocess.check_call([fbfont, "VGA8x16", font_file])
        with open(font_file, "rb") as f:
            glyphs, height = fs.read_font(f.read(), 16)
    try:
        with open(ppm, "rb") as f:
            picture = fs.read_ppm(f.read())
    except OSError as e:
        print(f"early_screendump_run: no screendump: {e}")
        return 1
    width, pixels_high, _ = picture
    text = fs.screen_text(picture, glyphs, height, pixels_high // height, width // 8)
    for i in range(len(text) - len(ROWS) + 1):
        if text[i:i + len(ROWS)] == ROWS:
            print(f"early_screendump_run: the {width}x{pixels_high} screendump shows {ROWS} from text row {i}")
            return 0
    print("early_screendump_run: the screendump does not show the rows; it reads:")
    for line in text:
        print("  | " + line)
    return 1


if __name__ == "__main__":
    sys.exit(main())
