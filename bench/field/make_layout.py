#!/usr/bin/env python3
"""Writes a vanefield layout: N units on a square grid, the master's radio at one corner.

  make_layout.py N [--spacing M] [--range M] [--master-range M] [--far K] [--channels C]
                   [--loss P] [--latency S]

Units are numbered 1, 2, ... in rows. --far K moves the last K units beyond the master's radio:
they stand in a row past the grid's far edge, within reach of the units of the grid's last row
but not of the master (whose range is --master-range, by default just enough for the grid).
--channels C spreads the units over C radio channels (channel c gets every C-th unit); the
master is on channel 0. A channel carries at most 254 addresses: with more units than that on
one channel, the addresses start again at 1 on the next.
"""
import argparse
import math

p = argparse.ArgumentParser()
p.add_argument("n", type=int)
p.add_argument("--spacing", type=float, default=20.0)
p.add_argument("--range", type=float, default=None)
p.add_argument("--master-range", type=float, default=None)
p.add_argument("--far", type=int, default=0)
p.add_argument("--channels", type=int, default=1)
p.add_argument("--loss", type=float, default=0.0)
p.add_argument("--latency", type=float, default=None)
a = p.parse_args()

grid = a.n - a.far
side = max(1, math.ceil(math.sqrt(grid)))
rows = math.ceil(grid / side)
diagonal = math.hypot(side * a.spacing, rows * a.spacing)
master_range = a.master_range or diagonal + a.spacing
unit_range = a.range or master_range
last_row = [i for i in range(grid) if i // side == rows - 1]
relay = last_row[len(last_row) // 2] + 1 if last_row else 1
relay_x = ((relay - 1) % side + 1) * a.spacing
print(f"# {a.n} units, {a.spacing:g} m apart on a {side}-wide grid; master at the corner")
if a.far:
    print(f"# the last {a.far} stand beyond the master's radio; unit {relay} reaches them")
air = [f"loss={a.loss:g}"] + ([f"latency={a.latency:g}"] if a.latency else [])
print("air " + " ".join(air))
print(f"master 0 0 range={master_range:.0f}")
per_channel = {}
for i in range(a.n):
    if i < grid:
        x, y = (i % side + 1) * a.spacing, (i // side + 1) * a.spacing
        rng = unit_range
    else:
        # Past the far edge: beyond the master, a short hop from the last row.
        k = i - grid
        x = (k % side + 1) * a.spacing
        y = master_range + a.spacing * (1 + k // side)
        # Enough to reach the middle of the last row (the relay), not the master.
        rng = math.hypot(max(x - relay_x, 0) + a.spacing, y - rows * a.spacing) + a.spacing
    ch = i % a.channels
    per_channel[ch] = per_channel.get(ch, 0) + 1
    addr = per_channel[ch]
    if addr > 254:
        raise SystemExit("more than 254 units on one channel: use --channels")
    name = f"{addr}" if a.channels == 1 else f"c{ch}u{addr}"
    extra = f" channel={ch} name={name}" if a.channels > 1 else ""
    far_range = f" range={rng:.0f}" if i >= grid else ""
    print(f"{addr} {x:.0f} {y:.0f}{far_range}{extra}")
