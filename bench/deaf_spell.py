#!/usr/bin/env python3
"""How long each build is deaf after a write that saves, by kind of save.

A save holds interrupts off while it writes the internal flash (and erases a sector when its
ring is full, or every time in the reflection build's single image): bytes that reach the
controller's UART meanwhile are lost, and a request among them goes unanswered. This measures,
on the whole program in simulated time, the stretch of instants at which a read request sent
after a saving write gets no answer: a saving write at 20 s, then one read of register 5 at
20 s + d, for d in 1 ms steps (found by bisection at both ends of the stretch).

usage: bench/deaf_spell.py [BUILD_DIR]      (default build/default; needs solvane,
                                             solvane-reflection and solvane-tube built)
Prints one line per build and kind: where the save's deaf spell begins after the reply to the
write has ended, and how long it lasts. (A request sent while the reply is still to come, or on
the line, collides with it: the controller drives the line for 5 ms before each reply. That
stretch is left out.)
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/default"
WRITE_AT = 20.0
# A configuration register that records and saves, and a work-mode write.
CONFIG_WRITE = "01 06 00 6F 00 64"   # back angle 100
MODE_WRITE = "01 06 00 02 00 10"     # manual
PROBE = "01 03 00 05 00 01"           # device type
# The write is taken after 7 polls of 30 ms of silence and echoed about 0.205 s after it was
# sent; a probe sent before that would run into the write's frame. The probes start here.
AFTER_ECHO = 0.21


def run(program, data, script, until):
    work = os.path.dirname(data)
    with open(os.path.join(work, "s.txt"), "w") as f:
        f.write(script)
    log = os.path.join(work, "log.txt")
    subprocess.run([program, "--data", data, "--speed", "max", "--until", str(until),
                    "--clock", "2024-06-21T10:00:00",
                    "--script", os.path.join(work, "s.txt"), "--script-log", log],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return open(log).read()


def fill(path, base, slot, count, marker, image):
    """Writes `count` slots of `slot` bytes from `base`: the marker, then the image."""
    with open(path, "r+b") as f:
        for i in range(count):
            f.seek(base + i * slot)
            f.write(struct.pack("<H", marker) + image)


def prepare(program, kind, work):
    """A data directory whose next save of `kind` is the one to measure."""
    data = os.path.join(work, "prepared")
    run(program, data, "", 12)
    flash = os.path.join(data, "internal-flash.bin")
    with open(flash, "rb") as f:
        image = f.read()
    reflection = program.endswith("reflection")
    if kind == "config ring erase" and not reflection:
        slot0 = image[0x60000 + 2:0x60000 + 318]
        if image[0x60000:0x60002] != b"\xa4\xa4":
            slot0 = None
        if slot0 is None:  # no stored configuration yet: make one with a first save
            run(program, data, "@12 service " + CONFIG_WRITE + "\n", 14)
            with open(flash, "rb") as f:
                image = f.read()
            slot0 = image[0x60000 + 2:0x60000 + 318]
        fill(flash, 0x60000, 318, 412, 0xA4A4, slot0)
    if kind == "work-mode ring erase":
        if reflection:
            fill(flash, 0xA0000, 8, 16384, 0xAAAA, b"\xff\xff" + struct.pack("<I", 0))
        else:
            # The ring filled with copies of the newest stored work mode (stop), so that the
            # write of another mode is a change to store.
            run(program, data, "@12 service " + MODE_WRITE + "\n@13 service 01 06 00 02 00 00\n",
                14)
            with open(flash, "rb") as f:
                image = f.read()
            newest = max(i for i in range(3120)
                         if image[0x80000 + 42 * i:0x80000 + 42 * i + 2] == b"\xa3\xa3")
            fill(flash, 0x80000, 42, 3120, 0xA3A3,
                 image[0x80000 + 42 * newest + 2:0x80000 + 42 * newest + 42])
    return data


def answered(program, prepared, work, write, d):
    data = os.path.join(work, "d")
    shutil.rmtree(data, ignore_errors=True)
    subprocess.run(["cp", "-r", "--sparse=always", prepared, data], check=True)
    at = WRITE_AT + d
    log = run(program, data, "@%.4f service %s\n@%.4f service %s\n" % (WRITE_AT, write, at, PROBE),
              int(at) + 4)
    return any(" service < 01 03 02" in line for line in log.splitlines())


def reply_end(program, prepared, work, write):
    """When the reply to the write has left the line, s after the write: its first byte's time
    from the script's log, and its eight bytes at 115200 bit/s."""
    data = os.path.join(work, "d")
    shutil.rmtree(data, ignore_errors=True)
    subprocess.run(["cp", "-r", "--sparse=always", prepared, data], check=True)
    log = run(program, data, "@%.4f service %s\n" % (WRITE_AT, write), int(WRITE_AT) + 3)
    for line in log.splitlines():
        f = line.split()
        if len(f) > 3 and f[1] == "service" and f[2] == "<" and f[4] == "06":
            return float(f[0][1:]) - WRITE_AT + 8 * 10 / 115200
    raise RuntimeError("the write was not answered")


def stretches(program, prepared, work, write):
    """The stretches of probe instants (s after the write) that get no answer, after the
    write's echo: a fine scan where the save task takes the write up, a coarse one after it,
    each edge then found by bisection to 0.1 ms."""
    grid = [AFTER_ECHO + 0.0005 * k for k in range(int((0.32 - AFTER_ECHO) / 0.0005))]
    grid += [0.32 + 0.01 * k for k in range(int((3.0 - 0.32) / 0.01))]
    lost = [not answered(program, prepared, work, write, d) for d in grid]
    out = []
    k = 0
    while k < len(grid):
        if not lost[k]:
            k += 1
            continue
        start = k
        while k + 1 < len(grid) and lost[k + 1]:
            k += 1

        def edge(a, b, lost_at_a):
            while b - a > 0.0001:
                mid = (a + b) / 2
                if answered(program, prepared, work, write, mid) == lost_at_a:
                    b = mid
                else:
                    a = mid
            return a if lost_at_a else b

        first = grid[start] if start == 0 else edge(grid[start - 1], grid[start], False)
        last = grid[k] if k + 1 == len(grid) else edge(grid[k], grid[k + 1], True)
        out.append((first, last))
        k += 1
    return out


def main():
    builds = [("solvane", "main"), ("solvane-tube", "tube"), ("solvane-reflection", "reflection")]
    kinds = [("config slot write", CONFIG_WRITE), ("config ring erase", CONFIG_WRITE),
             ("work-mode slot write", MODE_WRITE), ("work-mode ring erase", MODE_WRITE)]
    print("%-11s %-22s %s" % ("build", "save", "requests that reach the controller in this "
                                               "stretch get no answer"))
    for binary, name in builds:
        program = os.path.join(BUILD, binary)
        for kind, write in kinds:
            if name == "reflection" and kind == "config ring erase":
                continue  # its every save erases: the slot write is that case
            with tempfile.TemporaryDirectory() as work:
                prepared = prepare(program, kind, work)
                end = reply_end(program, prepared, work, write)
                # The stretch that ends with the reply is the reply's own.
                found = [(a, b) for a, b in stretches(program, prepared, work, write)
                         if b > end + 0.0005]
            label = "config save (erase)" if name == "reflection" and kind.startswith("config") \
                else kind
            if not found:
                print("%-11s %-22s none found (under the 0.5 ms of the scan)" % (name, label))
            for a, b in found:
                print("%-11s %-22s from %5.1f ms after the reply, %7.1f ms long" %
                      (name, label, 1000 * (a - end), 1000 * (b - a)))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
