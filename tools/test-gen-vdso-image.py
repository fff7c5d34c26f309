#!/usr/bin/env python3
"""Host test of tools/gen-vdso-image.py: the image as built passes, and each
fault the tool exists to catch, written into a copy of that image, fails it.

    test-gen-vdso-image.py LINKED.so STRIPPED.so
"""
import importlib.util
import os
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("gen_vdso_image", os.path.join(HERE, "gen-vdso-image.py"))
gen = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gen)

IMAGE = None
STRIPPED = None


def phdrs(data):
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    return [(phoff + i * phentsize, struct.unpack_from("<8I", data, phoff + i * phentsize)) for i in range(phnum)]


def dynamic_entries(data):
    for off, p in phdrs(data):
        if p[0] == gen.PT_DYNAMIC:
            for e in range(p[1], p[1] + p[4], 8):
                yield e, struct.unpack_from("<iI", data, e)


class GenVdsoImageTest(unittest.TestCase):
    def run_tool(self, data):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "image.so")
            with open(path, "wb") as f:
                f.write(data)
            return gen.record("test", path, STRIPPED)

    def fails(self, data, what):
        with self.assertRaises(gen.ImageError) as cm:
            self.run_tool(bytes(data))
        self.assertIn(what, str(cm.exception))

    def test_built_image_passes_with_its_offsets(self):
        text = self.run_tool(IMAGE)
        self.assertIn(".size = 4096,", text)
        self.assertIn(".sym_vvar_page = 0x1000,", text)
        self.assertIn(".sym_end_mapping = 0x3000,", text)
        self.assertIn("alignas(4096)", text)

    def test_faults_are_caught(self):
        data = bytearray(IMAGE)
        exec_type = bytearray(data)
        struct.pack_into("<H", exec_type, 16, 2)
        self.fails(exec_type, "ET_DYN")

        for off, p in phdrs(data):
            if p[0] == gen.PT_LOAD:
                writable = bytearray(data)
                struct.pack_into("<I", writable, off + 24, 7)
                self.fails(writable, "read-execute")
                moved = bytearray(data)
                struct.pack_into("<I", moved, off + 8, 0x1000)
                self.fails(moved, "linked at 0")
                tail = bytearray(data)
                struct.pack_into("<I", tail, off + 20, p[5] + 16)
                self.fails(tail, "zero-filled")
            if p[0] == gen.PT_NOTE:
                no_note = bytearray(data)
                struct.pack_into("<I", no_note, off, 0x70000000)
                self.fails(no_note, "NOTE")

        # A text relocation asked for by the dynamic section.
        for e, (tag, _) in dynamic_entries(data):
            if tag == 16 or tag == 30:  # DT_SYMBOLIC, DT_FLAGS
                textrel = bytearray(data)
                struct.pack_into("<i", textrel, e, 22)
                self.fails(textrel, "relocations")
                break
        else:
            self.fail("no DT_SYMBOLIC or DT_FLAGS entry to rewrite")

        # An entry the C library looks for, no longer exported.
        i = data.find(b"__kernel_vsyscall\0")
        self.assertGreater(i, 0)
        renamed = bytearray(data)
        while i >= 0:
            renamed[i + 16] = ord("X")
            i = data.find(b"__kernel_vsyscall\0", i + 1)
        self.fails(renamed, "__kernel_vsyscall")


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        IMAGE = f.read()
    STRIPPED = sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=1)
