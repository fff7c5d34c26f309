#!/usr/bin/env python3
"""Host test of the runner's keyboard, mouse and screen helpers: the
monitor commands they send, against a fake monitor."""
import importlib.util
import os
import tempfile
import unittest

_spec = importlib.util.spec_from_file_location(
    "run_qemu", os.path.join(os.path.dirname(os.path.abspath(__file__)), "run-qemu.py"))
rq = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(rq)


class FakeMonitor:
    def __init__(self, answers=None):
        self.sent = []
        self.answers = answers or {}

    def __call__(self, command):
        self.sent.append(command)
        for prefix, answer in self.answers.items():
            if command.startswith(prefix):
                return answer
        return "(qemu) "


class Keys(unittest.TestCase):
    def test_names(self):
        cases = [
            ("root\n", ["r", "o", "o", "t", "ret"]),
            ("echo a > /dev/ttyS0", ["e", "c", "h", "o", "spc", "a", "spc", "shift-dot", "spc", "slash",
                                     "d", "e", "v", "slash", "t", "t", "y", "shift-s", "0"]),
            ("-_=+|\\\"'", ["minus", "shift-minus", "equal", "shift-equal", "shift-backslash", "backslash",
                            "shift-apostrophe", "apostrophe"]),
            ("~`:;?,\t", ["shift-grave_accent", "grave_accent", "shift-semicolon", "semicolon", "shift-slash",
                          "comma", "tab"]),
        ]
        for text, names in cases:
            with self.subTest(text):
                self.assertEqual(rq.sendkey_names(text), names)
        for bad in ("é", "\x1b"):
            with self.subTest(bad):
                self.assertRaises(ValueError, rq.sendkey_names, bad)

    def test_commands(self):
        mon = FakeMonitor()
        w = rq.Waker("/nonexistent", None, ask=mon)
        w.type_keys("Id\n")
        w.sendkey("alt-f2")
        w.sendkey("alt-sysrq-t", hold_ms=200)
        w.mouse_move(5, -3)
        w.mouse_move(0, 0, 1)
        w.mouse_button(1)
        self.assertEqual(mon.sent, ["sendkey shift-i", "sendkey d", "sendkey ret", "sendkey alt-f2",
                                    "sendkey alt-sysrq-t 200", "mouse_move 5 -3", "mouse_move 0 0 1",
                                    "mouse_button 1"])

    def test_refusals(self):
        w = rq.Waker("/nonexistent", None, ask=FakeMonitor({"sendkey": "unknown key: 'x'\n(qemu) "}))
        self.assertRaises(ValueError, w.type_keys, "x")
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "screen.ppm")
            w = rq.Waker("/nonexistent", None, ask=FakeMonitor())
            self.assertRaises(RuntimeError, w.screendump, path)

            def writes(command):
                open(command.split()[1], "wb").close()
                return "(qemu) "
            w = rq.Waker("/nonexistent", None, ask=writes)
            self.assertEqual(w.screendump(path), path)


if __name__ == "__main__":
    unittest.main()
