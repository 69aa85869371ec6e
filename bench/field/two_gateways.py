#!/usr/bin/python3
"""One master on the plant network polling two fields, each a radio channel behind its own
Modbus TCP gateway (vanefield --field mbtcp:PORT): the registers 0 to 18 of every unit of each,
through the gateways, as a SCADA does.

  two_gateways.py HOST:PORT:UNITS HOST:PORT:UNITS [--rounds N]

UNITS like 1-3. Prints each unit's mode, targets and angles per round, and the time a round took.
Needs pymodbus (Debian: python3-pymodbus).
"""
import argparse
import struct
import sys
import threading
import time

from pymodbus.client import ModbusTcpClient


def units(text):
    out = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        out += list(range(int(a), int(b or a) + 1))
    return out


def f32(regs, at):
    return struct.unpack(">f", struct.pack(">HH", regs[at], regs[at + 1]))[0]


parser = argparse.ArgumentParser()
parser.add_argument("gateway", nargs="+", help="HOST:PORT:UNITS")
parser.add_argument("--rounds", type=int, default=2)
a = parser.parse_args()
args, rounds = a.gateway, a.rounds
fields = []
for gateway in args:
    host, port, us = gateway.split(":")
    client = ModbusTcpClient(host, port=int(port), timeout=3)
    if not client.connect():
        sys.exit(f"cannot reach the gateway {host}:{port}")
    fields.append((f"{host}:{port}", client, units(us)))
# Each gateway is its own radio channel: the master asks both at the same time, one thread a
# gateway, so that a round takes as long as the slowest channel, not the sum of them.
for r in range(rounds):
    t0 = time.time()
    lines = {}

    def poll(name, client, us):
        out = []
        for u in us:
            rr = client.read_holding_registers(0, 19, slave=u)
            if rr.isError():
                out.append(f"round {r + 1}  {name}  unit {u:3d}: {rr}")
                continue
            g = rr.registers
            out.append(f"round {r + 1}  {name}  unit {u:3d}: mode 0x{g[2]:02X} type {g[5]} "
                       f"target {f32(g, 11):6.2f} {f32(g, 15):6.2f} angle {f32(g, 13):6.2f} "
                       f"{f32(g, 17):6.2f}")
        lines[name] = (out, time.time() - t0)

    threads = [threading.Thread(target=poll, args=f) for f in fields]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for name, _, _ in fields:
        print("\n".join(lines[name][0]))
        print(f"round {r + 1}  {name}: {lines[name][1]:.1f} s")
    print(f"round {r + 1}: {sum(len(f[2]) for f in fields)} units on {len(fields)} channels in "
          f"{time.time() - t0:.1f} s")
for _, client, _ in fields:
    client.close()
