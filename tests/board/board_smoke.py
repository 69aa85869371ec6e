#!/usr/bin/env python3
"""The main-configuration image booted in the emulator (qemu-system-arm, netduinoplus2).

Runs the image with instruction counting, watches the firmware's own counters through the
emulator's monitor, talks to the firmware on USART1 and UART7, and checks:
  - the kernel starts and the twelve tasks run at their periods;
  - the tick (1 kHz) and timer-2 (10 kHz) rates, in emulated time (TIM5, a clock of its own);
  - a register read on USART1 (the radio line) and on UART7 (the service line) is answered
    (transmit by interrupts in the emulator's build);
  - every UART's baud-rate register against the bus clock the clock controller says runs;
  - the sun task's position equals the host build's for the calendar written through the
    service line's time registers and the site;
  - every task stack's high-water mark against its size;
  - the flash controller's unlock-erase-program-lock order in the log of unmodelled devices.
Prints the figures; exit code 0 when every check passed.
"""

import argparse
import datetime
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time

# name of the stack array -> (task, priority, period in ticks)
TASKS = {
    "ANGLE_MANAGEMENT_TASK_STK": ("AngleMangement", 25, 20),
    "SAMPLING_TASK_STK": ("Sampling", 26, 50),
    "POWER_MANAGEMENT_TASK_STK": ("PowerManagement", 27, 100),
    "MODBUS_OVER_LORA_TASK_STK": ("ModbusOverLoRaTask", 28, 30),
    "RTC_TIME_TASK_STK": ("RTCTime", 29, 50),
    "MOTOR_PROTECTION_TASK_STK": ("MotorProtectionTask", 30, 50),
    "WORKMODE_CONTROL_TASK_STK": ("WorkmodeControlTask", 31, 10),
    "MOTOR_ANGLE_CONTROL_TASK_STK": ("MotorAngleControlTask", 32, 50),
    "PARAMETER_SAVE_TASK_STK": ("ParameterSave", 33, 30),
    "ASTRONOMY_TASK_STK": ("Astronomy", 34, 300),
    "WDG_TASK_STK": ("SysLedHardwareWatchDogTask", 35, 50),
    "MOTOR_TASK_STK": ("motor_task", 36, 5000),
    "START_TASK_STK": ("start_task", 37, None),
}
STACK_FILL = 0xC5C5C5C5
TIM5_CNT = 0x40000C24
# Sectors 8..11 start erased (0xFF); the configuration sector 7 holds no valid slot and is not
# erased, so that the first configuration save erases it.
ERASED_FROM = 0x08080000
FLASH_END = 0x08100000


# The UARTs the firmware sets up: name -> (base, on APB2, baud). UART8 is absent in the emulator.
UARTS = {
    "USART1": (0x40011000, True, 9600),
    "USART2": (0x40004400, False, 115200),
    "USART3": (0x40004800, False, 19200),
    "UART4": (0x40004C00, False, 19200),
    "UART5": (0x40005000, False, 115200),
    "USART6": (0x40011400, True, 115200),
    "UART7": (0x40007800, False, 115200),
}
USART_BRR = 0x08
RCC_PLLCFGR, RCC_CFGR = 0x40023804, 0x40023808
HSI_HZ, HSE_HZ = 16_000_000, 8_000_000


def running_clocks(cfgr, pllcfgr):
    """The APB1 and APB2 clocks the clock controller's registers give (reference manual: the
    switch's status SWS, the PLL's M, N, P and source, the AHB and APB dividers)."""
    sws = (cfgr >> 2) & 3
    if sws == 1:
        sysclk = HSE_HZ
    elif sws == 2:
        m, n = pllcfgr & 0x3F, (pllcfgr >> 6) & 0x1FF
        p = 2 * (((pllcfgr >> 16) & 3) + 1)
        source = HSE_HZ if pllcfgr & (1 << 22) else HSI_HZ
        sysclk = source // m * n // p if m else 0
    else:
        sysclk = HSI_HZ
    hpre = (cfgr >> 4) & 0xF
    hclk = sysclk // ([2, 4, 8, 16, 64, 128, 256, 512][hpre & 7] if hpre & 8 else 1)

    def apb(ppre):
        return hclk // (2 << (ppre & 3) if ppre & 4 else 1)

    return apb((cfgr >> 10) & 7), apb((cfgr >> 13) & 7)


def check_uart_rates(mon):
    """Each UART's divider against the bus clock that runs: the rate it gives within 1 %."""
    cfgr, pllcfgr = mon.word(RCC_CFGR), mon.word(RCC_PLLCFGR)
    pclk1, pclk2 = running_clocks(cfgr, pllcfgr)
    problems = []
    rates = []
    for name, (base, apb2, baud) in UARTS.items():
        pclk = pclk2 if apb2 else pclk1
        brr = mon.word(base + USART_BRR)
        actual = pclk / brr if brr else 0.0
        rates.append(f"{name} {brr} ({actual:.0f} Bd)")
        if abs(actual - baud) > baud * 0.01:
            problems.append(f"{name}: BRR {brr} gives {actual:.0f} Bd from {pclk / 1e6:g} MHz, "
                            f"not {baud}")
    summary = (f"UART dividers from APB1 {pclk1 / 1e6:g} MHz, APB2 {pclk2 / 1e6:g} MHz "
               f"(RCC_CFGR {cfgr:#x}): " + ", ".join(rates))
    return problems, summary


class Failure(Exception):
    pass


def symbols(nm, elf):
    out = subprocess.run([nm, "-S", "-C", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4:
            addr, size, _, name = parts
            table[name.split("::")[-1]] = (int(addr, 16), int(size, 16))
        elif len(parts) == 3:
            addr, _, name = parts
            table.setdefault(name.split("::")[-1], (int(addr, 16), 0))
    return table


class Monitor:
    """The emulator's human monitor on a Unix socket."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        for _ in range(200):
            try:
                self.sock.connect(path)
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise Failure("the emulator's monitor did not open")
        self._read()

    def _read(self):
        buf = b""
        self.sock.settimeout(10)
        while not buf.endswith(b"(qemu) "):
            data = self.sock.recv(65536)
            if not data:
                raise Failure("the emulator ended")
            buf += data
        return buf.decode(errors="replace")

    def cmd(self, line):
        self.sock.sendall((line + "\n").encode())
        return self._read()

    def words(self, addr, count):
        out = self.cmd(f"xp /{count}wx {addr:#x}")
        values = []
        for m in re.finditer(r"^[0-9a-f]+: ((?:0x[0-9a-f]+\s*)+)$", out, re.M):
            values += [int(v, 16) for v in m.group(1).split()]
        if len(values) != count:
            raise Failure(f"monitor read of {count} words at {addr:#x} gave {len(values)}")
        return values

    def word(self, addr):
        return self.words(addr, 1)[0]

    def bytes_(self, addr, count):
        out = self.cmd(f"xp /{count}bx {addr:#x}")
        values = []
        for m in re.finditer(r"^[0-9a-f]+: ((?:0x[0-9a-f]+\s*)+)$", out, re.M):
            values += [int(v, 16) for v in m.group(1).split()]
        return bytes(values[:count])


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes([crc & 0xFF, crc >> 8])


FLASH_REGS = {0x04: "KEYR", 0x0C: "SR", 0x10: "CR"}
KEY1, KEY2 = 0x45670123, 0xCDEF89AB
CR_PG, CR_SER, CR_STRT, CR_LOCK = 1 << 0, 1 << 1, 1 << 16, 1 << 31


def check_flash_sequences(log):
    """The flash controller's register writes, in order, from the log of unmodelled devices:
    every program or erase lies between the two keys and the lock that follows them, an
    erase names its sector before it starts, and the controller is locked at the end."""
    writes = []
    for m in re.finditer(r"Flash Int: unimplemented device write \(size 4, offset (0x[0-9a-f]+), "
                         r"value (0x[0-9a-f]+)\)", log):
        writes.append((int(m.group(1), 16), int(m.group(2), 16)))
    problems = []
    unlocked = False
    keys = []
    erased = []
    programs = 0
    sector_chosen = None
    for off, value in writes:
        if off == 0x04:
            keys.append(value)
            if keys[-2:] == [KEY1, KEY2]:
                unlocked = True
            continue
        if off != 0x10:
            continue
        if value & CR_LOCK:
            unlocked = False
            keys = []
            sector_chosen = None
            continue
        if value & (CR_PG | CR_SER | CR_STRT) and not unlocked:
            problems.append(f"CR {value:#x} written while the controller is locked")
        if value & CR_PG:
            programs += 1
        if value & CR_SER and not value & CR_STRT:
            sector_chosen = (value >> 3) & 0x1F
        if value & CR_STRT:
            if sector_chosen is None:
                problems.append("an erase started without its sector")
            else:
                erased.append(sector_chosen)
    if unlocked:
        problems.append("the flash controller is left unlocked")
    if not erased:
        problems.append("no sector erase in the log")
    if programs == 0:
        problems.append("no programming in the log")
    summary = (f"flash controller: {len(writes)} register writes; sectors erased {erased}, "
               f"{programs} program operations, each between unlock and lock")
    return problems, summary


def run_kernel_cases(qemu, elf, shift, deadline):
    """The kernel's cases on the board's port: their report on USART1, one line a case."""
    cmd = [qemu, "-M", "netduinoplus2", "-display", "none", "-monitor", "none",
           "-serial", "stdio", "-kernel", elf, "-icount", f"shift={shift},sleep=off"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    end = time.monotonic() + deadline
    try:
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith("kernel cases:") or time.monotonic() > end:
                break
    finally:
        proc.kill()
        proc.wait()
    for line in lines:
        print("  " + line)
    cases = [l for l in lines if l.startswith(("ok ", "FAILED "))]
    if not lines or lines[-1] != "kernel cases: all passed" or any(
            l.startswith("FAILED") for l in cases):
        return ["the kernel's cases on the board's port did not all pass"], len(cases)
    return [], len(cases)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--elf", required=True)
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--sun-reference", required=True, help="host program: the sun for a reading")
    ap.add_argument("--kernel-cases", help="image of the kernel's cases for the board's port")
    ap.add_argument("--shift", type=int, default=6, help="icount shift: 2^N ns per instruction")
    ap.add_argument("--window", type=float, default=3.0, help="emulated seconds measured")
    ap.add_argument("--sleep", default="off", help="icount sleep: off warps idle time")
    ap.add_argument("--deadline", type=float, default=50.0, help="wall seconds at most")
    args = ap.parse_args()

    syms = symbols(args.nm, args.elf)
    need = ["board_stats", "os_task_stat", "OSRunning", "GlobalVariable", "smoke_probe"]
    for n in need:
        if n not in syms:
            raise Failure(f"{n} is not in {args.elf}")
    stats = syms["board_stats"][0]
    ST_CLOCK_SOURCE, ST_TIMEOUTS, ST_SYSTICK, ST_TIM2 = (stats + 4 * i for i in range(4))
    ST_RX, ST_TX, ST_FIRST_TX, ST_LAST_TX, ST_LAST_TX_US = (stats + 16 + 32 * i for i in range(5))
    task_stat = syms["os_task_stat"][0]

    failures = []
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as tmp:
        erased = os.path.join(tmp, "erased.bin")
        with open(erased, "wb") as f:
            f.write(b"\xff" * (FLASH_END - ERASED_FROM))
        mon_path = os.path.join(tmp, "monitor")
        ser_path = os.path.join(tmp, "usart1")
        ser7_path = os.path.join(tmp, "uart7")
        log_path = os.path.join(tmp, "unimp.log")
        cmd = [args.qemu, "-M", "netduinoplus2", "-nographic", "-no-reboot",
               "-kernel", args.elf,
               "-device", f"loader,file={erased},addr={ERASED_FROM:#x},force-raw=on",
               "-icount", f"shift={args.shift},sleep={args.sleep}",
               "-monitor", f"unix:{mon_path},server=on,wait=off",
               "-serial", f"unix:{ser_path},server=on,wait=off",
               # USART2-6 unconnected; the seventh is the machine's UART at UART7's address.
               "-serial", "null", "-serial", "null", "-serial", "null", "-serial", "null",
               "-serial", "null", "-serial", f"unix:{ser7_path},server=on,wait=off",
               "-d", "unimp", "-D", log_path]
        qemu = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            mon = Monitor(mon_path)
            ser = socket.socket(socket.AF_UNIX)
            ser.connect(ser_path)
            ser.setblocking(False)
            ser7 = socket.socket(socket.AF_UNIX)
            ser7.connect(ser7_path)
            ser7.setblocking(False)

            def emu_us():
                return mon.word(TIM5_CNT)

            def wall():
                return time.monotonic() - started

            def check_deadline(what):
                if wall() > args.deadline:
                    raise Failure(f"no {what} within {args.deadline:.0f} s of wall time")

            # The kernel starts.
            while mon.bytes_(syms["OSRunning"][0], 1)[0] != 1:
                check_deadline("kernel start")
                time.sleep(0.2)
            t_kernel = emu_us()
            print(f"kernel started at {t_kernel / 1e6:.3f} s emulated "
                  f"({wall():.1f} s wall); clock source {mon.word(ST_CLOCK_SOURCE)} "
                  f"(emulator: no clock controller), {mon.word(ST_TIMEOUTS)} ready flags timed out")

            def exchange(sock, request, expect, what):
                """Sends the request with the emulator stopped, so that its start is known in
                emulated time, until the reply comes; returns when the request was sent and
                when the reply's last byte went out, in emulated microseconds."""
                while True:
                    check_deadline(what)
                    mon.cmd("stop")
                    sent_at = emu_us()
                    received = b""
                    sock.sendall(request)
                    mon.cmd("cont")
                    end = time.monotonic() + 0.3
                    while time.monotonic() < end:
                        try:
                            received += sock.recv(4096)
                        except BlockingIOError:
                            time.sleep(0.02)
                        if expect in received:
                            return sent_at, mon.word(ST_LAST_TX_US + 4 * uart_index[sock])

            uart_index = {ser: 0, ser7: 6}

            # A register read on USART1 and on UART7: the device type (register 5).
            request = bytes([0x01, 0x03, 0x00, 0x05, 0x00, 0x01])
            request += crc16(request)
            expect = bytes([0x01, 0x03, 0x02, 0x00, 0x1C])
            expect += crc16(expect)
            for sock, name in ((ser, "USART1"), (ser7, "UART7")):
                sent_at, answer_at = exchange(sock, request, expect, f"answer on {name}")
                print(f"{name} read of register 5 answered {expect.hex(' ')} at "
                      f"{answer_at / 1e6:.3f} s emulated after reset (request sent at "
                      f"{sent_at / 1e6:.3f} s: {(answer_at - sent_at) / 1e3:.1f} ms), "
                      f"{wall():.1f} s wall")

            # The calendar, written on the service line as a master sets it (registers 23 to
            # 28: year, month, day, hour, minute, second).
            calendar = (2025, 6, 21, 10, 30, 0)
            values = b"".join(struct.pack(">H", v) for v in calendar)
            write_time = bytes([0x01, 0x10, 0x00, 23, 0x00, 6, len(values)]) + values
            write_time += crc16(write_time)
            echo = write_time[:6] + crc16(write_time[:6])
            exchange(ser7, write_time, echo, "answer to the time write")

            problems, summary = check_uart_rates(mon)
            print(summary)
            failures.extend(problems)

            # Rates and task periods over a window of emulated time.
            def sample():
                mon.cmd("stop")
                s = {"us": emu_us(), "systick": mon.word(ST_SYSTICK), "tim2": mon.word(ST_TIM2),
                     "tasks": mon.words(task_stat, 64 * 3)}
                mon.cmd("cont")
                return s

            a = sample()
            while True:
                check_deadline("measuring window")
                time.sleep(0.3)
                if emu_us() - a["us"] >= args.window * 1e6:
                    break
            b = sample()
            span = (b["us"] - a["us"]) / 1e6
            tick_rate = (b["systick"] - a["systick"]) / span
            tim2_rate = (b["tim2"] - a["tim2"]) / span
            print(f"over {span:.3f} s emulated: tick {tick_rate:.1f} Hz, timer 2 {tim2_rate:.1f} Hz")
            if abs(tick_rate - 1000) > 5:
                failures.append(f"tick rate {tick_rate:.1f} Hz, not 1000")
            if abs(tim2_rate - 10000) > 50:
                failures.append(f"timer-2 rate {tim2_rate:.1f} Hz, not 10000")

            # A configuration write (register 98), whose save erases the configuration sector;
            # the stacks are read after it, the save's depth included.
            write = bytes([0x01, 0x06, 0x00, 0x62, 0x00, 0x01])
            write += crc16(write)
            received = b""
            ser.sendall(write)
            end = time.monotonic() + 2.0
            while write not in received and time.monotonic() < end:
                try:
                    received += ser.recv(4096)
                except BlockingIOError:
                    time.sleep(0.02)
            if write not in received:
                failures.append("the write of register 98 was not answered")

            time.sleep(1.0)
            print("task                       prio  delay  passes  expected  stack used/size (bytes)")
            stacks = {}
            for name, (addr, size) in syms.items():
                if name in TASKS and size:
                    words = mon.words(addr, size // 4)
                    untouched = 0
                    while untouched < len(words) and words[untouched] == STACK_FILL:
                        untouched += 1
                    stacks[name] = (size - 4 * untouched, size)
            for stk, (task, prio, period) in sorted(TASKS.items(), key=lambda t: t[1][1]):
                used, size = stacks.get(stk, (None, None))
                if used is None:
                    failures.append(f"no stack {stk} in the image")
                    continue
                if period is None:
                    print(f"{task:26s} {prio:4d}      -       -         -  {used:5d}/{size}")
                    continue
                i = prio * 3
                passes = b["tasks"][i] - a["tasks"][i]
                last_delay = b["tasks"][i + 1]
                expected = span * 1000 / period
                print(f"{task:26s} {prio:4d} {last_delay:6d} {passes:7d} {expected:9.1f}  "
                      f"{used:5d}/{size}")
                if last_delay != period:
                    failures.append(f"{task}: delay {last_delay} ticks, not {period}")
                if not (0.8 * expected - 1 <= passes <= expected + 1):
                    failures.append(f"{task}: {passes} passes in {span:.3f} s, not about "
                                    f"{expected:.1f}")
                if used >= size - 64:
                    failures.append(f"{task}: stack {used} of {size} bytes used")

            # The sun task's result against the host build's for the calendar written above and
            # the site. The sun task reads the calendar up to 0.3 s before its result is seen,
            # and the clock task up to 0.25 s before that: the result is the host's for the
            # calendar read or the second before it.
            probe = mon.words(syms["smoke_probe"][0], 15)
            if probe[0] != 0x50524F42:
                raise Failure("the probe table is not where the symbol says")
            gv = syms["GlobalVariable"][0]
            names = ["sunrise", "sunset", "elevation", "azimuth"]
            as_float = lambda v: struct.unpack("<f", struct.pack("<I", v))[0]

            def reference(when, site):
                argv = [str(when.year), str(when.month), str(when.day), str(when.hour),
                        str(when.minute), str(when.second)] + [f"{v:08x}" for v in site]
                out = subprocess.run([args.sun_reference] + argv, check=True,
                                     capture_output=True, text=True).stdout.split()
                return [int(v, 16) for v in out]

            matched = None
            for _ in range(10):
                check_deadline("sun position for the written calendar")
                mon.cmd("stop")
                year = struct.unpack("<H", mon.bytes_(gv + probe[1], 2))[0]
                reading = (year,) + tuple(mon.bytes_(gv + probe[k], 1)[0] for k in range(2, 7))
                site = [mon.word(gv + probe[k]) for k in range(7, 10)]
                sun = [mon.word(gv + probe[k]) for k in range(10, 14)]
                done = mon.bytes_(gv + probe[14], 1)[0]
                mon.cmd("cont")
                if reading[:3] == calendar[:3] and done == 1:
                    now = datetime.datetime(*reading)
                    for when in (now, now - datetime.timedelta(seconds=1)):
                        ref = reference(when, site)
                        if sun == ref:
                            matched = when
                            break
                    if matched:
                        break
                time.sleep(0.2)
            print(f"sun at lon {as_float(site[0]):.5f} lat {as_float(site[1]):.5f} tz "
                  f"{as_float(site[2]):g}, calendar read {reading[0]:04d}-{reading[1]:02d}-"
                  f"{reading[2]:02d} {reading[3]:02d}:{reading[4]:02d}:{reading[5]:02d} "
                  f"(written {calendar[0]:04d}-{calendar[1]:02d}-{calendar[2]:02d} "
                  f"{calendar[3]:02d}:{calendar[4]:02d}:{calendar[5]:02d})")
            if matched is None:
                failures.append("the sun position differs from the host build's for the "
                                "written calendar")
                ref = reference(datetime.datetime(*calendar), site)
            else:
                print(f"  computed for {matched.time()}")
                ref = sun
            for n, e, h in zip(names, sun, ref):
                print(f"  {n:10s} emulator {e:08x} ({as_float(e):.6g})  host {h:08x} "
                      f"({as_float(h):.6g})")

            # The flash controller's sequences in the log of unmodelled devices.
            mon.sock.sendall(b"quit\n")
        finally:
            try:
                qemu.wait(timeout=5)
            except subprocess.TimeoutExpired:
                qemu.kill()
                qemu.wait()
        with open(log_path) as f:
            problems, summary = check_flash_sequences(f.read())
        print(summary)
        failures += problems
    if args.kernel_cases:
        t0 = time.monotonic()
        print("kernel cases on the board's port, in the emulator:")
        problems, count = run_kernel_cases(args.qemu, args.kernel_cases, args.shift, 30)
        print(f"  {count} cases, {time.monotonic() - t0:.1f} s wall")
        failures += problems
    print(f"wall time {time.monotonic() - started:.1f} s")
    if failures:
        for f in failures:
            print("FAILED: " + f)
        return 1
    print("board smoke: passed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as e:
        print(f"FAILED: {e}")
        sys.exit(1)
