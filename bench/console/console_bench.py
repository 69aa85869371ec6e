#!/usr/bin/env python3
"""The field console against a large field in real time: its polling cycle per channel, and the
time from a change in the field to the console's JSON (what the page shows a second later at
most, as it asks every second).

  console_bench.py BIN_DIR [--units N] [--per-channel M] [--sample K]

N units (default 1000) stand on ceil(N / M) channels (default 250 a channel), one vanefield per
channel with its Modbus TCP gateway, at --speed 1; the console polls every channel through its
gateway. Once it has been round every channel, a second master on the plant network (this
script, through the same gateways, which queue the two masters' requests) sets K units per
channel (default 5) to the cleaning mode, one after the other at random instants; the time from
each write's answer until /api/field shows the unit in the "service" class is its change-to-JSON
latency. Prints the cycles and the latencies' median and maximum.
"""
import argparse
import json
import math
import os
import random
import socket
import struct
import threading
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
p.add_argument("--sample", type=int, default=5)
a = p.parse_args()

here = os.path.dirname(os.path.abspath(__file__))
work = tempfile.mkdtemp(prefix="console-bench-")
channels = math.ceil(a.units / a.per_channel)
procs = []


def get(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return json.loads(r.read())


try:
    per = min(a.per_channel, a.units)
    starts = []
    for c in range(channels):
        n = min(a.per_channel, a.units - c * a.per_channel)
        layout = os.path.join(work, f"{c}.layout")
        with open(layout, "w") as f:
            subprocess.run([sys.executable, os.path.join(here, "../field/make_layout.py"), str(n),
                            "--spacing", "15"], stdout=f, check=True)
        starts.append(time.time())
        procs.append(subprocess.Popen(
            [os.path.join(a.bin, "vanefield"), "--layout", layout, "--data",
             os.path.join(work, f"d{c}"), "--field", f"mbtcp:{a.base_port + c}", "--speed", "1",
             "--clock", "2024-06-21T10:00:00", "--air-log", "none"],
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
    cycles = {}

    def watch():
        f = get(url + "api/field")
        for air in f["air"]:
            cycles.setdefault(air["channel"], set()).add((air["cycles"], air["cycle_seconds"]))
        return f

    while min((max(x[0] for x in cycles.get(c, {(0, 0)})) for c in range(channels)),
              default=0) < 1:
        watch()
        time.sleep(1)

    # A Modbus TCP write of one register (function 6) through a channel's gateway.
    def write(channel, unit, register, value):
        with socket.create_connection(("127.0.0.1", a.base_port + channel), timeout=10) as s:
            pdu = struct.pack(">BHH", 6, register, value)
            s.sendall(struct.pack(">HHHB", 1, 0, len(pdu) + 1, unit) + pdu)
            reply = s.recv(260)
            return len(reply) >= 12 and reply[7] == 6

    rng = random.Random(1)
    pending = {}  # id -> instant of the write's answer
    lat = []
    lock = threading.Lock()

    def second_master(channel):
        for unit in rng.sample(range(1, per + 1), a.sample):
            time.sleep(rng.uniform(0, 20))
            if write(channel, unit, 2, 0x60):
                uid = str(unit) if channel == 0 else f"{channel}:{unit}"
                with lock:
                    pending[uid] = time.time()

    threads = [threading.Thread(target=second_master, args=(c,)) for c in range(channels)]
    for t in threads:
        t.start()
    deadline = time.time() + 20 * a.sample + 1.5 * per * 0.7 + 30
    while time.time() < deadline:
        f = watch()
        now = time.time()
        with lock:
            for u in f["units"]:
                if u["id"] in pending and u["class"] == "service":
                    lat.append(now - pending.pop(u["id"]))
            if not pending and not any(t.is_alive() for t in threads):
                break
        time.sleep(0.2)
    print(f"console against {a.units} units on {channels} channel(s), {per} a channel, "
          f"speed 1, through Modbus TCP gateways")
    for ch, s in sorted(cycles.items()):
        done = sorted(x[1] for x in s if x[0] > 0)
        if done:
            print(f"  channel {ch}: cycles of {', '.join(f'{x:.1f}' for x in done)} s "
                  f"({1000 * statistics.median(done) / per:.0f} ms a unit)")
    lat.sort()
    if lat:
        print(f"  change to JSON: {len(lat)} units changed by a second master; median "
              f"{statistics.median(lat):.1f} s, max {lat[-1]:.1f} s (+ up to 1 s until the "
              f"page asks); {len(pending)} not seen")
    else:
        print("  no change was seen")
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
