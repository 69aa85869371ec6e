#!/usr/bin/env python3
"""Tracking error of a solvane run, per axis and per day, from its two traces.

    track_stats.py TRACE.csv WORLD.csv [--mode N] [--jump DEG] [--settle DEG] [--json]

TRACE is the program's --trace (the firmware's view: target0/1, angle0/1), WORLD its
--world-trace written at the same instants (axis0_true/axis1_true). Rows are joined on sim_s.
For each axis and date it reports, over the absolute values:

  target - measured   how far the loop lets the axis lag the target
  measured - true     how far the encoder reading is from the physical axis

as maximum, RMS and 99th percentile (nearest rank), twice: over every row in the work mode
(--mode, default 32: automatic tracking; -1 for every row), and over the rows left once the
slews are taken out. A slew starts where the target jumps by more than --jump degrees between
two rows (default 1: the sun moves a few hundredths of a degree per ten seconds) and ends at
the first row whose target - measured is within --settle degrees (default 0.4); the rows in
between are the axis travelling, not tracking. --json prints the same figures as one JSON
object. Standard library only, so that other reports can import `summarise` and `load`.
"""

import argparse
import csv
import json
import math
import sys


def load(trace_path, world_path):
    """Rows of the trace joined with the world trace's row at the same instant."""
    world = {}
    with open(world_path, newline="") as f:
        for row in csv.DictReader(f):
            world[row["sim_s"]] = row
    rows = []
    with open(trace_path, newline="") as f:
        for row in csv.DictReader(f):
            w = world.get(row["sim_s"])
            if w is None:
                continue
            merged = dict(row)
            merged["axis0_true"] = w["axis0_true"]
            merged["axis1_true"] = w["axis1_true"]
            rows.append(merged)
    return rows


def number(text):
    try:
        v = float(text)
    except (TypeError, ValueError):
        return None
    return v if math.isfinite(v) else None


def figures(values):
    """max, RMS and p99 (nearest rank) of the absolute values; None when empty."""
    a = sorted(abs(v) for v in values)
    if not a:
        return None
    rank = max(1, math.ceil(0.99 * len(a)))
    return {
        "n": len(a),
        "max": a[-1],
        "rms": math.sqrt(sum(v * v for v in a) / len(a)),
        "p99": a[rank - 1],
    }


def slewing(rows, axis, jump, settle):
    """For each row, whether the axis is on a slew that a target jump started."""
    out = []
    on = False
    last_target = None
    for r in rows:
        target = number(r["target%d" % axis])
        measured = number(r["angle%d" % axis])
        if target is not None and last_target is not None and abs(target - last_target) > jump:
            on = True
        if on and target is not None and measured is not None and abs(target - measured) <= settle:
            on = False
        out.append(on)
        if target is not None:
            last_target = target
    return out


def summarise(rows, mode=32, jump=1.0, settle=0.4):
    """{date: {axis: {'all'|'tracking': {'target-measured'|'measured-true': figures}}}}"""
    result = {}
    for axis in (0, 1):
        slew = slewing(rows, axis, jump, settle)
        groups = {}
        for r, s in zip(rows, slew):
            if mode >= 0 and number(r["work_mode"]) != mode:
                continue
            target = number(r["target%d" % axis])
            measured = number(r["angle%d" % axis])
            true = number(r["axis%d_true" % axis])
            g = groups.setdefault(r["date"], {"all": ([], []), "tracking": ([], [])})
            for part in ("all",) if s else ("all", "tracking"):
                if target is not None and measured is not None:
                    g[part][0].append(target - measured)
                if measured is not None and true is not None:
                    g[part][1].append(measured - true)
        for date, g in groups.items():
            day = result.setdefault(date, {})
            day[axis] = {
                part: {"target-measured": figures(g[part][0]), "measured-true": figures(g[part][1])}
                for part in ("all", "tracking")
            }
    return result


def table(summary):
    lines = [
        "| date | axis | rows | error | n | max ° | RMS ° | p99 ° |",
        "| --- | --- | --- | --- | ---: | ---: | ---: | ---: |",
    ]
    for date in sorted(summary):
        for axis in sorted(summary[date]):
            for part in ("all", "tracking"):
                for name in ("target-measured", "measured-true"):
                    f = summary[date][axis][part][name]
                    if f is None:
                        continue
                    lines.append(
                        "| %s | %d | %s | %s | %d | %.3f | %.3f | %.3f |"
                        % (date, axis, part, name, f["n"], f["max"], f["rms"], f["p99"])
                    )
    return "\n".join(lines)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("trace")
    p.add_argument("world_trace")
    p.add_argument("--mode", type=int, default=32, help="work mode to keep (-1: every row)")
    p.add_argument("--jump", type=float, default=1.0, help="target step that starts a slew, degrees")
    p.add_argument("--settle", type=float, default=0.4, help="error that ends a slew, degrees")
    p.add_argument("--json", action="store_true")
    a = p.parse_args(argv)
    rows = load(a.trace, a.world_trace)
    if not rows:
        print("track_stats: no rows common to both traces", file=sys.stderr)
        return 1
    s = summarise(rows, a.mode, a.jump, a.settle)
    if a.json:
        print(json.dumps(s, indent=1, sort_keys=True))
    else:
        print(table(s))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
