#!/usr/bin/env python3
"""Writes cmake/test_costs.cmake from a finished run's cost data.

CTest starts the tests it knows to be long first, so that the last minutes
of `make check` are not one long boot running alone, but a fresh clone has
no cost data of its own and would run them in declaration order.  This
gives it the figures of a run here: the tests that took longer than
--over seconds (whole seconds; only the order they give matters).

    tools/test-costs.py [build/Testing/Temporary/CTestCostData.txt]
"""
import argparse
import pathlib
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


def render(costs, over):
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
    return "".join(out)


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("costs", nargs="?", default=root / "build/Testing/Temporary/CTestCostData.txt",
                    type=pathlib.Path)
    ap.add_argument("--over", type=float, default=30.0, help="seconds (default 30)")
    ap.add_argument("-o", "--output", type=pathlib.Path, default=root / "cmake/test_costs.cmake")
    args = ap.parse_args()
    costs = read_costs(args.costs)
    if not costs:
        sys.exit(f"test-costs: no cost data in {args.costs}")
    args.output.write_text(render(costs, args.over))


if __name__ == "__main__":
    main()
