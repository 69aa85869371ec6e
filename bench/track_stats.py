#!/usr/bin/env python3
"""Tracking error of a solvane run, per axis and per day, from its two traces.

    track_stats.py TRACE.csv WORLD.csv [--config main|reflection|tube] [--mode N]
                   [--jump DEG] [--settle DEG] [--json]

TRACE is the program's --trace (the firmware's view: target0/1, angle0/1), WORLD its
--world-trace written at the same instants (axis0_true/axis1_true, and the world's true sun
sun_elevation_true/sun_azimuth_true and cloud). Rows are joined on sim_s.

--config main (the default) reports, for each axis and date, over the absolute values:

  target - measured   how far the loop lets the axis lag the target
  measured - true     how far the encoder reading is from the physical axis

as maximum, RMS and 99th percentile (nearest rank), twice: over every row in the work mode
(--mode, default 32: automatic tracking; -1 for every row), and over the rows left once the
slews are taken out. A slew starts where the target jumps by more than --jump degrees between
two rows (default 1: the sun moves a few hundredths of a degree per ten seconds) and ends at
the first row whose target - measured is within --settle degrees (default 0.4); the rows in
between are the axis travelling, not tracking.

--config reflection reports what the plant sees of a biaxial-reflection mirror: the miss of the
sun's reflected ray at the receiver, in milliradians and in metres at the receiver's distance,
from the world's true axis angles (elevation axis = the normal's elevation + 90) and true sun,
for the tower geometry given (--tower-distance, --tower-height, --tower-bearing: the
controller's defaults). Over the rows in the work mode with the true sun above the horizon, the
controller's own sun high enough for its day targets (0.1 degrees) and no axis slewing (the
rows before both axes first settle count as a slew), it gives the miss itself and its two
shares: the mirror standing exactly at
its targets (the target computation: the firmware's sun and geometry), and the axes standing
off their targets (the loop's dead band, its lead and the encoders), whose bound is the ray
turned by twice a normal off by the dead band (--dead-band, default 0.2) on both axes.

--config tube reports a sun tube sensor's mirror: the angle between the true axis direction
(elevation, azimuth) and the true sun. The hours of sun (above the horizon), of sun inside the
build's azimuth window (140 to 255) under a clear sky, and of tracking (those of them with the
sun within --lock degrees of the axis, default 5, the sensor's field of view: it steers by the
image); the error over the tracking rows, and over every clear row in the window (the slews
that acquire the sun included).

--json prints the same figures as one JSON object. Standard library only, so that other
reports can import `summarise` and `load`.
"""

import argparse
import csv
import json
import math
import sys


WORLD_COLUMNS = ("axis0_true", "axis1_true", "sun_elevation_true", "sun_azimuth_true", "cloud")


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
            for column in WORLD_COLUMNS:
                if column in w:
                    merged[column] = w[column]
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


def slewing(rows, axis, jump, settle, initially=False):
    """For each row, whether the axis is on a slew that a target jump started (or, with
    `initially`, that was under way when the trace began)."""
    out = []
    on = initially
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


def direction(elevation, azimuth):
    """Unit vector (east, north, up) at an elevation and azimuth (clockwise from north), degrees."""
    e, a = math.radians(elevation), math.radians(azimuth)
    return (math.cos(e) * math.sin(a), math.cos(e) * math.cos(a), math.sin(e))


def dot(u, v):
    return sum(x * y for x, y in zip(u, v))


def angle_between(u, v):
    """Angle between two unit vectors, radians (accurate for small angles too)."""
    cross = (u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0])
    return math.atan2(math.sqrt(dot(cross, cross)), dot(u, v))


def reflected(elevation_axis, azimuth_axis, sun):
    """The sun's ray reflected by a mirror whose axes stand at the reflection build's angles."""
    n = direction(elevation_axis - 90.0, azimuth_axis)
    k = 2.0 * dot(n, sun)
    return tuple(k * a - b for a, b in zip(n, sun))


def receiver(distance, height, bearing):
    """Unit vector from the mirror to the receiver, and the slant distance (m). The bearing
    places the mirror as seen from the tower foot: 0 due east of it, 90 due north."""
    b = math.radians(bearing)
    t = (-distance * math.cos(b), -distance * math.sin(b), height)
    length = math.sqrt(dot(t, t))
    return tuple(x / length for x in t), length


def period(rows):
    """The trace's row interval, seconds (the median step)."""
    steps = sorted(
        float(b["sim_s"]) - float(a["sim_s"]) for a, b in zip(rows, rows[1:])
    )
    return steps[len(steps) // 2] if steps else 0.0


def reflection_summary(rows, mode=32, jump=1.0, settle=0.4, distance=235.0, height=25.7,
                       bearing=30.0, dead_band=0.2):
    """{'slant_m': metres, 'days': {date: {'miss'|'at-target'|'off-target'|'dead-band-bound':
    figures in milliradians, 'hours': of the rows counted, 'hours-slewing': of day rows left out
    as slews}}}"""
    to_receiver, slant = receiver(distance, height, bearing)
    # The mirror comes from wherever it stood: the rows before both axes first settle are a slew.
    slew = [a or b for a, b in zip(slewing(rows, 0, jump, settle, True),
                                   slewing(rows, 1, jump, settle, True))]
    groups = {}
    slewing_rows = {}
    for r, s in zip(rows, slew):
        if mode >= 0 and number(r["work_mode"]) != mode:
            continue
        values = [number(r.get(c)) for c in ("axis0_true", "axis1_true", "target0", "target1",
                                               "sun_elevation_true", "sun_azimuth_true")]
        if any(v is None for v in values):
            continue
        e_true, a_true, e_target, a_target, sun_el, sun_az = values
        # By day on both counts: the true sun up, and the controller's own sun high enough for
        # its day targets (in the minute or so around sunrise and sunset when only the true sun
        # is, the mirror stands at its night position).
        controller_sun = number(r["sun_elevation"])
        if sun_el <= 0.0 or controller_sun is None or controller_sun < 0.1:
            continue
        if s:
            slewing_rows[r["date"]] = slewing_rows.get(r["date"], 0) + 1
            continue
        sun = direction(sun_el, sun_az)
        ray = reflected(e_true, a_true, sun)
        ray_target = reflected(e_target, a_target, sun)
        # A normal off by the dead band on both axes: its azimuth turn moves it by the turn
        # times the cosine of its elevation.
        bound = 2.0 * math.radians(dead_band) * math.sqrt(
            1.0 + math.cos(math.radians(e_true - 90.0)) ** 2)
        g = groups.setdefault(r["date"], ([], [], [], []))
        g[0].append(1000.0 * angle_between(ray, to_receiver))
        g[1].append(1000.0 * angle_between(ray_target, to_receiver))
        g[2].append(1000.0 * angle_between(ray, ray_target))
        g[3].append(1000.0 * bound)
    out = {}
    for date, g in groups.items():
        out[date] = {
            "miss": figures(g[0]),
            "at-target": figures(g[1]),
            "off-target": figures(g[2]),
            "dead-band-bound": figures(g[3]),
            "hours": len(g[0]) * period(rows) / 3600.0,
            "hours-slewing": slewing_rows.get(date, 0) * period(rows) / 3600.0,
        }
    return {"slant_m": slant, "days": out}


def tube_summary(rows, mode=32, lock=5.0, window=(140.0, 255.0)):
    """{date: {'hours-sun', 'hours-window', 'hours-tracking', 'tracking': figures,
    'window': figures}} with the errors in degrees."""
    step = period(rows)
    groups = {}
    for r in rows:
        values = [number(r.get(c)) for c in ("axis0_true", "axis1_true", "sun_elevation_true",
                                               "sun_azimuth_true")]
        if any(v is None for v in values):
            continue
        e_true, a_true, sun_el, sun_az = values
        g = groups.setdefault(r["date"], {"sun": 0, "window": [], "tracking": [], "clouded": 0})
        if sun_el <= 0.0:
            continue
        g["sun"] += 1
        if mode >= 0 and number(r["work_mode"]) != mode:
            continue
        if number(r.get("cloud")) == 1:
            g["clouded"] += 1
            continue
        error = math.degrees(angle_between(direction(e_true, a_true), direction(sun_el, sun_az)))
        if window[0] < sun_az < window[1]:
            g["window"].append(error)
            if error <= lock:
                g["tracking"].append(error)
    out = {}
    for date, g in groups.items():
        out[date] = {
            "hours-sun": g["sun"] * step / 3600.0,
            "hours-clouded": g["clouded"] * step / 3600.0,
            "hours-window": len(g["window"]) * step / 3600.0,
            "hours-tracking": len(g["tracking"]) * step / 3600.0,
            "tracking": figures(g["tracking"]),
            "window": figures(g["window"]),
        }
    return out


def reflection_table(summary):
    slant = summary["slant_m"]
    lines = [
        "Receiver at %.1f m slant distance; milliradians (metres at the receiver)." % slant,
        "",
        "| date | hours (slewing) | miss | n | max | RMS | p99 |",
        "| --- | ---: | --- | ---: | ---: | ---: | ---: |",
    ]
    names = (("miss", "reflected ray at the receiver"),
             ("at-target", "a mirror exactly at its targets"),
             ("off-target", "axes off their targets"),
             ("dead-band-bound", "bound of the dead band"))
    for date in sorted(summary["days"]):
        d = summary["days"][date]
        for key, label in names:
            f = d[key]
            if f is None:
                continue
            lines.append(
                "| %s | %.2f (%.2f) | %s | %d | %.2f (%.3f m) | %.2f (%.3f m) | %.2f (%.3f m) |"
                % (date, d["hours"], d["hours-slewing"], label, f["n"], f["max"], f["max"] * slant / 1000.0,
                   f["rms"], f["rms"] * slant / 1000.0, f["p99"], f["p99"] * slant / 1000.0)
            )
    return "\n".join(lines)


def tube_table(summary):
    lines = [
        "| date | sun h | clouded h | in window h | tracking h | error | n | max ° | RMS ° | p99 ° |",
        "| --- | ---: | ---: | ---: | ---: | --- | ---: | ---: | ---: | ---: |",
    ]
    for date in sorted(summary):
        d = summary[date]
        for key in ("tracking", "window"):
            f = d[key]
            if f is None:
                continue
            lines.append(
                "| %s | %.2f | %.2f | %.2f | %.2f | %s | %d | %.3f | %.3f | %.3f |"
                % (date, d["hours-sun"], d["hours-clouded"], d["hours-window"],
                   d["hours-tracking"], "while tracking" if key == "tracking" else "window, clear",
                   f["n"], f["max"], f["rms"], f["p99"])
            )
    return "\n".join(lines)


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
    p.add_argument("--config", choices=("main", "reflection", "tube"), default="main")
    p.add_argument("--mode", type=int, default=32, help="work mode to keep (-1: every row)")
    p.add_argument("--jump", type=float, default=1.0, help="target step that starts a slew, degrees")
    p.add_argument("--settle", type=float, default=0.4, help="error that ends a slew, degrees")
    p.add_argument("--tower-distance", type=float, default=235.0,
                   help="reflection: horizontal distance to the tower foot, m")
    p.add_argument("--tower-height", type=float, default=25.7,
                   help="reflection: receiver height above the mirror, m")
    p.add_argument("--tower-bearing", type=float, default=30.0,
                   help="reflection: direction of the mirror from the tower foot, degrees")
    p.add_argument("--dead-band", type=float, default=0.2,
                   help="reflection: the axis loop's dead band, degrees")
    p.add_argument("--lock", type=float, default=5.0,
                   help="tube: error within which the mirror counts as tracking, degrees")
    p.add_argument("--json", action="store_true")
    a = p.parse_args(argv)
    rows = load(a.trace, a.world_trace)
    if not rows:
        print("track_stats: no rows common to both traces", file=sys.stderr)
        return 1
    if a.config != "main" and "sun_elevation_true" not in rows[0]:
        print("track_stats: the world trace has no true sun (sun_elevation_true)", file=sys.stderr)
        return 1
    if a.config == "reflection":
        s = reflection_summary(rows, a.mode, a.jump, a.settle, a.tower_distance, a.tower_height,
                               a.tower_bearing, a.dead_band)
        text = reflection_table
    elif a.config == "tube":
        s = tube_summary(rows, a.mode, a.lock)
        text = tube_table
    else:
        s = summarise(rows, a.mode, a.jump, a.settle)
        text = table
    if a.json:
        print(json.dumps(s, indent=1, sort_keys=True))
    else:
        print(text(s))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
