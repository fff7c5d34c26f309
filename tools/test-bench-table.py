#!/usr/bin/env python3
"""Host test of tools/bench-table.py: the console lines it reads, the
budget it judges by (absolute, or a multiple of the floor), and a path
without a figure failing the run; and that the profiler knows every path
the table does."""
import contextlib
import importlib.util
import io
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name, file):
    spec = importlib.util.spec_from_file_location(name, os.path.join(HERE, file))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


table = load("bench_table", "bench-table.py")
profile = load("profile_bench", "profile-bench.py")


def verdicts(figures):
    return {what: verdict for what, _, _, _, _, verdict in table.rows(figures)}


def what(key):
    return next(w for k, w, _ in table.PATHS if k == key)


class Parse(unittest.TestCase):
    def test_lines(self):
        cases = [
            ("bench-data: kmalloc64 166 4", {"kmalloc64": (166, 4)}),
            ("[    3.141592] bench-data: irq_root 1063 4\r\n", {"irq_root": (1063, 4)}),
            # The line for people, and a key with no digits after it.
            ("bench: kmalloc(64)+kfree 166 per op, floor 4", {}),
            ("bench-data: signal 3838", {}),
            # A median below the loop's turn may come out negative.
            ("bench-data: irq_head -3 4", {"irq_head": (-3, 4)}),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(table.parse([line]), want)

    def test_later_line_wins(self):
        self.assertEqual(table.parse(["bench-data: fault 7000 2", "bench-data: fault 6100 2"]),
                         {"fault": (6100, 2)})


class Budgets(unittest.TestCase):
    def all_inside(self):
        return {k: (0, 1) for k, _, _ in table.PATHS}

    def test_absolute_and_floor_multiples(self):
        cases = [
            # key, figure, floor, verdict
            ("kmalloc64", 100, 4, "yes"),  # at the budget is inside
            ("kmalloc64", 101, 4, "NO"),
            ("pipe_throughput", 2500, 1000, "yes"),
            ("pipe_throughput", 2501, 1000, "NO"),
            ("pipe_throughput", 2501, 1001, "yes"),  # the limit moves with the floor
            ("irq_root_stalled", 10**6, 4, "-"),  # watched, not judged
        ]
        for key, figure, floor, want in cases:
            with self.subTest(key=key, figure=figure, floor=floor):
                figures = self.all_inside()
                figures[key] = (figure, floor)
                self.assertEqual(verdicts(figures)[what(key)], want)

    def test_multiple_of_another_path(self):
        # key's figure against 1.25 times another path's figure of the run.
        cases = [
            # grouped trip, root trip, verdict
            (6250, 5000, "yes"),
            (6251, 5000, "NO"),
            (6251, 5001, "yes"),
            (6250, None, "-"),  # no root figure: nothing to judge by
        ]
        for grouped, root, want in cases:
            with self.subTest(grouped=grouped, root=root):
                figures = self.all_inside()
                figures["pipe_pingpong_cgroup"] = (grouped, 100)
                if root is None:
                    del figures["pipe_pingpong"]
                else:
                    figures["pipe_pingpong"] = (root, 100)
                self.assertEqual(verdicts(figures)[what("pipe_pingpong_cgroup")], want)

    def test_held_to_another_boots_figure(self):
        # A path under SETovix against the same path of the boot without a
        # module: that figure is the row's floor, the ratio its multiple.
        cases = [
            # figure, its own line's floor, the plain boot's figure, verdict, floor shown
            (3600, 66, 3000, "yes", 3000),  # 1.2 x 3000 is inside
            (3601, 66, 3000, "NO", 3000),
            (3601, 9999, 3001, "yes", 3001),  # the line's own floor plays no part
            (3601, 66, None, "-", None),  # without the plain figure, nothing to judge by
        ]
        for figure, own_floor, plain, want, floor in cases:
            with self.subTest(figure=figure, plain=plain):
                figures = self.all_inside()
                figures["stx_tmpfs_stat"] = (figure, own_floor)
                if plain is None:
                    del figures["tmpfs_stat"]
                else:
                    figures["tmpfs_stat"] = (plain, 66)
                row = next(r for r in table.rows(figures) if r[0] == what("stx_tmpfs_stat"))
                self.assertEqual((row[5], row[2]), (want, floor))
                if floor:
                    self.assertAlmostEqual(row[3], figure / floor)

    def run_main(self, lines, *flags):
        with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False) as f:
            f.write("\n".join(lines) + "\n")
        out = io.StringIO()
        argv = sys.argv
        try:
            sys.argv = ["bench-table.py", *flags, f.name]
            with contextlib.redirect_stdout(out), self.assertRaises(SystemExit) as end:
                table.main()
        finally:
            sys.argv = argv
            os.unlink(f.name)
        return end.exception.code, out.getvalue()

    def test_exit_status(self):
        full = [f"bench-data: {k} 0 1" for k, _, _ in table.PATHS]
        over = full + ["bench-data: signal 99999 77"]
        without = [l for l in full if " signal " not in l]
        self.assertEqual(self.run_main(full)[0], 0)
        self.assertEqual(self.run_main(over)[0], 0)
        self.assertEqual(self.run_main(over, "--strict")[0], 1)
        status, out = self.run_main(without)
        self.assertEqual(status, 1)
        self.assertIn("no figure for: " + what("signal"), out)


class Keys(unittest.TestCase):
    def test_profiler_knows_every_path(self):
        # The unstall's figure is a part of irq_root_stalled, profiled with it;
        # the paths across CPUs run on four, which the profiler's boot has not;
        # the start-up's steps are boot-bench's own; the IPv4 output lookup is
        # the floor the IPv6 one is held to, profiled but not a row; so is
        # the direct read of the disk without run-time PM.
        self.assertEqual(set(profile.BENCHES) - {"ip4_route_output", "bdev_dio_read1m_norpm"},
                         {k for k, _, _ in table.PATHS} - {"irq_root_unstall", "boot"} - table.SMP_PATHS)

    def test_setovix_paths_boot_under_the_module(self):
        for key in table.SETOVIX_PATHS:
            with self.subTest(key=key):
                self.assertIn("security=setovix enforcing=1", profile.OWN_BOOTS[key][0])
        for key in table.SUMIVO_PATHS:
            with self.subTest(key=key):
                self.assertIn("security=sumivo ", profile.OWN_BOOTS[key][0])
        for key in table.OSTRAND_PATHS:
            with self.subTest(key=key):
                self.assertIn("security=ostrand ", profile.OWN_BOOTS[key][0])
        self.assertFalse({k for k in profile.OWN_BOOTS if "security=" in profile.OWN_BOOTS[k][0]}
                         - table.SETOVIX_PATHS - table.SUMIVO_PATHS - table.OSTRAND_PATHS)

    def test_smp_budgets_read(self):
        figures = {"ipi_round_trip": (5000, 1000), "lapic_timer": (640, 1), "remote_wake": (160, 100)}
        rows = {r[0]: r for r in table.rows(figures)}
        ipi = next(w for k, w, _ in table.PATHS if k == "ipi_round_trip")
        wake = next(w for k, w, _ in table.PATHS if k == "remote_wake")
        # 3 x 1000 + 640 < 5000; 1.5 x 100 < 160.
        self.assertEqual(rows[ipi][5], "NO")
        self.assertEqual(rows[wake][5], "NO")
        figures["ipi_round_trip"] = (3640, 1000)
        rows = {r[0]: r for r in table.rows(figures)}
        self.assertEqual(rows[ipi][5], "yes")
        # Without the interrupt path's figure the budget cannot be judged.
        del figures["lapic_timer"]
        rows = {r[0]: r for r in table.rows(figures)}
        self.assertEqual(rows[ipi][5], "-")


if __name__ == "__main__":
    unittest.main()
