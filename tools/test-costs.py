#!/usr/bin/env python3
"""Writes cmake/test_costs.cmake from a finished run's cost data.

CTest starts the tests it knows to be long first, so that the last minutes
of `make check` are not one long boot running alone, but a fresh clone has
no cost data of its own and would run them in declaration order.  This
gives it the figures of a run here: the tests that took longer than
--over seconds (whole seconds; only the order they give matters).

With --log (the run's LastTest.log) it also lists the boots that mostly
wait on the guest's clock: those whose emulator used the host's CPUs for
less than --waiting of their time (the runner prints both figures).  They
take one of `make check`'s slots, every other test two (see
cmake/test_limits.cmake), so that they run beside the busy ones.

    tools/test-costs.py [build/Testing/Temporary/CTestCostData.txt] [--log LastTest.log]
"""
import argparse
import pathlib
import re
import sys

HEADER = """\
# Written by tools/test-costs.py from a finished `make check`: the long
# tests' seconds, so that CTest starts them first in a fresh clone too.
# Only the order matters; run the tool again when the suites change.
"""


def read_costs(path):
    costs = {}
    for line in path.read_text().splitlines():
        if line.startswith("---"):
            break  # the failed tests' list follows
        parts = line.split()
        if len(parts) == 3:
            try:
                costs[parts[0]] = float(parts[2])
            except ValueError:
                pass
    return costs


RUNNER_TIMES = re.compile(r"^run-qemu: host time (\d+) s, CPU (\d+) s$")
TEST_START = re.compile(r"^\d+/\d+ Testing: (\S+)$")


TEST_TIME = re.compile(r"^Test time = +([0-9.]+) sec$")


def read_log(path):
    """The run's own seconds for each test (CTest's cost data averages them
    with the figures it started from), and each boot's share of one host
    CPU over its run, from the runner's line."""
    seconds, use, name = {}, {}, None
    for line in path.read_text(errors="replace").splitlines():
        m = TEST_START.match(line)
        if m:
            name = m.group(1)
            continue
        m = RUNNER_TIMES.match(line)
        if m and name:
            wall, cpu = int(m.group(1)), int(m.group(2))
            if wall > 0:
                use[name] = cpu / wall
            continue
        m = TEST_TIME.match(line)
        if m and name:
            seconds[name] = float(m.group(1))
    return seconds, use


def render(costs, over, waiting=()):
    long_ones = sorted(((c, n) for n, c in costs.items() if c > over), reverse=True)
    out = [HEADER, "foreach(cost IN ITEMS\n"]
    out += [f"        {n}={round(c)}\n" for c, n in long_ones]
    out.append("""        )
    string(REPLACE "=" ";" pair "${cost}")
    list(GET pair 0 name)
    list(GET pair 1 seconds)
    if(TEST ${name})
        set_tests_properties(${name} PROPERTIES COST ${seconds})
    endif()
endforeach()
""")
    if waiting:
        out.append("""
# The boots that spend most of their time waiting on the guest's clock
# (timers, sleeps, a protocol's own time-outs): one slot each.
set(TOVIX_WAITING_TESTS
""")
        out += [f"    {n}\n" for n in sorted(waiting)]
        out.append("    )\n")
    return "".join(out)


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("costs", nargs="?", default=root / "build/Testing/Temporary/CTestCostData.txt",
                    type=pathlib.Path)
    ap.add_argument("--over", type=float, default=30.0, help="seconds (default 30)")
    ap.add_argument("--log", type=pathlib.Path, help="the same run's LastTest.log")
    ap.add_argument("--waiting", type=float, default=0.5,
                    help="host CPU per second of a waiting boot (default 0.5)")
    ap.add_argument("--min-seconds", type=float, default=10.0,
                    help="shorter boots are not worth a slot's difference (default 10)")
    ap.add_argument("-o", "--output", type=pathlib.Path, default=root / "cmake/test_costs.cmake")
    args = ap.parse_args()
    costs = read_costs(args.costs)
    if not costs:
        sys.exit(f"test-costs: no cost data in {args.costs}")
    waiting = []
    if args.log:
        seconds, use = read_log(args.log)
        costs.update(seconds)
        waiting = [n for n, u in use.items() if u < args.waiting and costs.get(n, 0) >= args.min_seconds]
    args.output.write_text(render(costs, args.over, waiting))


if __name__ == "__main__":
    main()
