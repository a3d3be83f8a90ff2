#!/usr/bin/env python3
"""Runs two or more benchmark commands in turn, round after round, and prints
for each figure the median of its rounds and their spread (largest minus
smallest round, as a share of the median), side by side.

A figure is every line of a command's output with a name, a colon and a
number followed by "ms" ("  create file: 12.345 ms ..."): the name and the
first such number. Running the sides in turn, with each round starting at
another side, puts the machine's state (page cache, the store's own work,
other load) on all of them alike.

  bench/interleave.py [--rounds N] NAME=COMMAND [NAME=COMMAND ...]

A COMMAND is split at blanks; extra arguments go after "--" and are given to
every command.
"""
import re
import shlex
import statistics
import subprocess
import sys

FIGURE = re.compile(r"^\s*([^:]+?):\s*([0-9]+(?:\.[0-9]+)?)\s*ms\b")


def figures(text):
    out = {}
    for line in text.splitlines():
        m = FIGURE.match(line)
        if m and m.group(1) not in out:
            out[m.group(1)] = float(m.group(2))
    return out


def main(argv):
    rounds = 5
    sides = []
    extra = []
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--rounds":
            rounds = int(args.pop(0))
        elif a == "--":
            extra = args
            break
        elif "=" in a:
            name, command = a.split("=", 1)
            sides.append((name, shlex.split(command)))
        else:
            sys.exit(f"interleave: unknown argument {a!r}")
    if len(sides) < 2:
        sys.exit("interleave: give at least two NAME=COMMAND sides")
    seen = {name: {} for name, _ in sides}
    order = []
    for r in range(rounds):
        for k in range(len(sides)):
            name, command = sides[(r + k) % len(sides)]
            run = subprocess.run(command + extra, capture_output=True, text=True)
            if run.returncode != 0:
                sys.exit(f"interleave: {name} failed in round {r + 1}:\n{run.stderr}")
            for fig, value in figures(run.stdout).items():
                if fig not in order:
                    order.append(fig)
                seen[name].setdefault(fig, []).append(value)
    width = max(len(f) for f in order)
    header = "".join(f"  {name:>22}" for name, _ in sides)
    print(f"{rounds} interleaved rounds; median ms (spread)")
    print(f"{'':{width}}{header}")
    for fig in order:
        cells = []
        for name, _ in sides:
            v = seen[name].get(fig, [])
            if not v:
                cells.append(f"  {'-':>22}")
                continue
            med = statistics.median_low(v) if len(v) % 2 == 0 else statistics.median(v)
            spread = (max(v) - min(v)) / med * 100 if med else 0
            cells.append(f"  {med:>12.3f} ({spread:>5.1f}%)")
        print(f"{fig:{width}}" + "".join(cells))


if __name__ == "__main__":
    main(sys.argv[1:])
