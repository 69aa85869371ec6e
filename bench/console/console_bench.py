#!/usr/bin/env python3
"""The field console against a large field in real time: its polling cycle per channel, and the
time from a change in the field to the console's JSON (what the page shows a second later at
most, as it asks every second).

  console_bench.py BIN_DIR [--units N] [--per-channel M] [--cycles K]

N units (default 1000) stand on ceil(N / M) channels (default 250 a channel), one vanefield per
channel with its Modbus TCP gateway, at --speed 1; the console polls every channel through its
gateway. Every unit is set tracking by a broadcast. Once the console has done a whole cycle on
every channel, a gust front (30 m/s, crossing the whole field in a moment) sends every unit to
the wind stow at a known instant of the fields' clocks; the time from then until each unit shows
"wind" in /api/field is its change-to-page latency (minus the controller's own second of wind
before it stows). Prints the cycles and the latencies' median, 90th percentile and maximum.
"""
import argparse
import json
import math
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

p = argparse.ArgumentParser()
p.add_argument("bin")
p.add_argument("--units", type=int, default=1000)
p.add_argument("--per-channel", type=int, default=250)
p.add_argument("--base-port", type=int, default=5702)
a = p.parse_args()

here = os.path.dirname(os.path.abspath(__file__))
work = tempfile.mkdtemp(prefix="console-bench-")
channels = math.ceil(a.units / a.per_channel)
procs = []


def get(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.loads(r.read())


try:
    # The gust comes once the console has been round every channel: a cycle is about 0.6 s a
    # unit, so at (60 + 1.5 cycles) s of the fields' time.
    per = min(a.per_channel, a.units)
    gust_at = int(60 + 1.5 * per * 0.65)
    starts = []
    for c in range(channels):
        n = min(a.per_channel, a.units - c * a.per_channel)
        layout = os.path.join(work, f"{c}.layout")
        with open(layout, "w") as f:
            subprocess.run([sys.executable, os.path.join(here, "../field/make_layout.py"), str(n),
                            "--spacing", "15"], stdout=f, check=True)
        script = os.path.join(work, f"{c}.script")
        with open(script, "w") as f:
            f.write("@12 field 00 06 00 02 00 20\n")  # every unit tracking (broadcast)
            f.write(f"@{gust_at} gust 30 from 270 speed 1000 for 3600\n")
        starts.append(time.time())
        procs.append(subprocess.Popen(
            [os.path.join(a.bin, "vanefield"), "--layout", layout, "--data",
             os.path.join(work, f"d{c}"), "--field", f"mbtcp:{a.base_port + c}", "--speed", "1",
             "--clock", "2024-06-21T10:00:00", "--script", script, "--script-log", "/dev/null",
             "--air-log", "none"],
            stdout=open(os.path.join(work, f"{c}.out"), "w"), stderr=subprocess.STDOUT,
            start_new_session=True))
    time.sleep(15)
    args = [os.path.join(a.bin, "vaneconsole"), "--listen", "127.0.0.1:0", "--units",
            f"1-{per}", "--audit", os.path.join(work, "audit.log")]
    for c in range(channels):
        args += ["--port", f"mbtcp:127.0.0.1:{a.base_port + c}"]
    console = subprocess.Popen(args, stdout=subprocess.PIPE, text=True,
                               stderr=open(os.path.join(work, "console.err"), "w"))
    procs.append(console)
    url = None
    for line in console.stdout:
        m = re.search(r"(http://127\.0\.0\.1:\d+/)", line)
        if m:
            url = m.group(1)
            break
    # Wait for the gust's instant, watching the cycles go by.
    t_gust = starts[0] + gust_at + 1.0  # the controller stows after a second of wind
    seen = {}
    cycles = {}
    deadline = t_gust + 3 * per * 0.8 + 60
    while time.time() < deadline:
        f = get(url + "api/field")
        for air in f["air"]:
            cycles.setdefault(air["channel"], set()).add((air["cycles"], air["cycle_seconds"]))
        now = time.time()
        if now > t_gust:
            for u in f["units"]:
                if u["class"] == "wind" and u["id"] not in seen:
                    seen[u["id"]] = now - t_gust
            if len(seen) == len(f["units"]):
                break
        time.sleep(0.2)
    print(f"console against {a.units} units on {channels} channel(s), {per} a channel, "
          f"speed 1, through Modbus TCP gateways")
    for ch, s in sorted(cycles.items()):
        done = sorted(x[1] for x in s if x[0] > 0)
        if done:
            print(f"  channel {ch}: cycles of {', '.join(f'{x:.1f}' for x in done)} s "
                  f"({1000 * statistics.median(done) / per:.0f} ms a unit)")
    lat = sorted(seen.values())
    if lat:
        q = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))]
        print(f"  change to JSON: {len(lat)} of {a.units} units seen in the wind; median "
              f"{statistics.median(lat):.1f} s, 90 % {q(0.9):.1f} s, max {lat[-1]:.1f} s "
              f"(+ up to 1 s until the page asks)")
    else:
        print("  no unit was seen in the wind")
finally:
    # The fields run in sessions of their own (their units are their children); the console
    # is a plain child.
    for proc in reversed(procs):
        if proc.poll() is None:
            try:
                if proc.args[0].endswith("vanefield"):
                    os.killpg(proc.pid, signal.SIGTERM)
                else:
                    proc.terminate()
            except ProcessLookupError:
                pass
    for proc in procs:
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
    subprocess.run(["rm", "-rf", work])
