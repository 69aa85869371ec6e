#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (fuzz/corpus/<target>/): small, well-formed inputs in
each target's own input format, one file per case. Run from anywhere; rewrites the seeds."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(body):
    c = crc16(body)
    return bytes(body) + bytes([c & 0xFF, c >> 8])


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


# fuzz_protocol: scene byte, then frames each behind a two-byte header (bit 15: the harness
# fixes the CRC; the low bits: the frame length).
def frame(body):
    f = with_crc(body)
    return struct.pack(">H", 0x8000 | len(f)) + f


def packet(fc, number, size):
    return [1, fc, number >> 8, number & 0xFF] + [(number + i) & 0xFF for i in range(size)]


PROTOCOL = {
    "read_status": (0, [[1, 0x03, 0, 0, 0, 19]]),
    "read_window_and_log": (0, [[1, 0x03, 0, 0, 0, 125], [1, 0x06, 0x27, 0x19, 0, 1],
                                [1, 0x03, 0x27, 0x74, 0, 80]]),
    "write_one": (0, [[1, 0x06, 0, 0x62, 0, 1]]),
    "write_many": (0, [[1, 0x10, 0, 0x33, 0, 2, 4, 0x3E, 0x4C, 0xCC, 0xCD]]),
    "privileged_write": (0, [[1, 0xA0, 0, 0x2A, 0x08, 0xD4]]),
    "scattered_read": (0, [list(with_crc([1, 0xA3, 0, 3, 0, 5, 0, 13, 0, 14]))]),
    "broadcast_time": (0, [[0, 0x10, 0, 0x0F, 0, 3, 6, 0x18, 0x06, 0x15, 0x0B, 0x1E, 0x00]]),
    "relay_list": (0, [[1, 0x70, 0, 0, 0, 19, 3, 7, 9, 12]]),
    "relay_send_on": (0, [[1, 0x70, 0xFF, 0xFF, 8, 5, 0x06, 0, 0x62, 0, 1]]),
    "relay_answer": (8, [[2, 0x03, 4, 0, 25, 0, 1]]),
    "update_start": (0, [[1, 0x64, 0, 28, 0, 0]]),
    "update_packets": (2, [packet(0x65, 0, 256), [1, 0x67, 0, 2], packet(0x65, 1, 256),
                           [1, 0x66, 0, 2]]),
    "update_halves": (3, [packet(0x6A, 1, 128), [1, 0x67, 0, 2], [1, 0x66, 0, 2]]),
    "update_finishing": (4, [[1, 0x67, 0, 1], [1, 0x66, 0, 1], [1, 0x64, 0, 28, 0, 0]]),
    "update_peer": (5, [packet(0x65, 0, 256), [1, 0x66, 0, 1]]),
    "update_packet_waiting": (18, [packet(0x65, 1, 256), [1, 0x67, 0, 2]]),
}
for name, (scene, frames) in PROTOCOL.items():
    data = bytes([scene])
    for body in frames:
        data += frame(body)
    if name == "update_packet_waiting":
        data += b"\x3f\xff" + frame(packet(0x65, 1, 256))
    write("fuzz_protocol", name, data)


# fuzz_ports: scene byte, then actions [op][count]: op bits 0-1 the port (0, 1, 8; 3 = run
# count + 1 link cycles), bit 2 the harness fixes the CRC; for a port, count bytes of frame.
PORT = {0: 0, 1: 1, 8: 2}


def on_port(port, body, crc=True):
    f = list(with_crc(body)) if crc else list(body)
    return bytes([PORT[port], len(f)]) + bytes(f)


def cycles(n):
    return bytes([3, n - 1])


YBT_ANSWER = [0xC1, 0x00, 0x09, 0, 1, 0x66, 0, 0, 3, 0, 0x12, 0x34]
JXYL_RESET_ANSWER = [0xAF, 0xAF, 0, 0, 0xAF, 0x80, 0x20, 0x02, 0, 0, 0x2F, 0x0D, 0x0A]
PORTS = {
    "field_read": (0, on_port(0, [1, 0x03, 0, 0, 0, 19]) + cycles(10)),
    "service_write": (0, on_port(8, [1, 0x06, 0, 0x62, 0, 1]) + cycles(10)),
    "ble_read": (0, on_port(1, [1, 0x03, 0, 5, 0, 1]) + cycles(10)),
    "field_frame_in_two_parts": (0, on_port(0, [1, 0x03, 0, 0], False) +
                                 on_port(0, list(with_crc([1, 0x03, 0, 0, 0, 19]))[4:], False) +
                                 cycles(10)),
    "ybt_answer": (1, cycles(2) + on_port(0, YBT_ANSWER, False) + cycles(10)),
    "jxyl_reset_answer": (9, on_port(0, JXYL_RESET_ANSWER, False) + cycles(10)),
    "ble_address": (2, cycles(2) + on_port(1, list(b"+OK=\x11\x22\x33\x44\x55\x66"), False) +
                    cycles(10)),
    "relay_round": (0, on_port(0, [1, 0x70, 0, 0, 0, 19, 2, 7, 9]) + cycles(12) +
                    on_port(0, [7, 0x03, 4, 0, 25, 0, 1]) + cycles(12)),
    "wired_bus_read": (4, on_port(0, [1, 0x03, 0, 0, 0, 10]) + cycles(10)),
}
for name, (scene, body) in PORTS.items():
    write("fuzz_ports", name, bytes([scene]) + body)


# fuzz_sensors: device byte, flags byte (bit 0: fix the CRC), the reply.
def encoder_reply(position, turns):
    data = [0] * 18
    data[1] = 0x01  # running
    data[2], data[3] = (position >> 8) & 0xFF, position & 0xFF
    data[5] = (position >> 16) & 0xFF
    data[8], data[9] = (turns >> 8) & 0xFF, turns & 0xFF
    data[10], data[11] = (turns >> 24) & 0xFF, (turns >> 16) & 0xFF
    return with_crc([1, 0x03, 18] + data)


def bcd(value):
    sign = 0x10 if value < 0 else 0
    v = round(abs(value) * 100)
    whole, frac = divmod(v, 100)
    return [sign | (whole // 100), ((whole // 10 % 10) << 4) | whole % 10,
            ((frac // 10) << 4) | frac % 10]


def compass_reply(roll, pitch, heading):
    body = [0x68, 0x0D, 0x00, 0x84] + bcd(roll) + bcd(pitch) + bcd(heading)
    return body + [sum(body[1:]) & 0xFF]


SENSORS = {
    "encoder0": (0, 0, encoder_reply(0x12345, 3)),
    "encoder0_negative_turns": (0, 0, encoder_reply(0x00100, 0x3FFFF)),
    "encoder1": (1, 0, encoder_reply(0x1FFFF, 1000)),
    "compass": (2, 0, compass_reply(-12.5, 3.25, 181.75)),
    "tilt": (3, 0, with_crc([0xFE, 0x03, 0x02, 0x11, 0x94])),
    "tube_move_up": (4, 0, with_crc([0x01, 0x03, 0x08, 0x00, 0x01, 0x00, 1, 0x01, 0xF4, 0, 0])),
    "tube_rotate": (4, 0, with_crc([0x01, 0x03, 0x08, 0x00, 0x01, 0x00, 5, 0x03, 0x84, 0x01, 0xC2])),
    "tube_angle_time_ack": (4, 0, with_crc([0x01, 0x10, 0x00, 0x01, 0x00, 0x08])),
}
for name, (device, flags, reply) in SENSORS.items():
    write("fuzz_sensors", name, bytes([device, flags]) + bytes(reply))


# fuzz_storage: background byte (bit 0: a controller's history), then patches
# [area][halfword offset, 2 bytes][length][bytes]. Areas: 0 configuration, 1 work mode,
# 2 log sector 9, 3 log sector 10, 4 the rescue ring (sector 11).
def patch(area, halfword, data):
    return bytes([area]) + struct.pack(">H", halfword) + bytes([len(data)]) + bytes(data)


STORAGE = {
    "erased": b"\x00",
    "history": b"\x01",
    "history_log_sector9_full": b"\x01" + patch(2, 0, [0x5A, 0x5A]),
    "both_log_sectors_full": b"\x00" + patch(2, 0, [0x5A, 0x5A]) + patch(3, 0, [0x5A, 0x5A]) +
                             patch(2, 8, [0x18, 0x06, 0x15, 0x0B, 0x1E, 0x00, 3, 0, 81, 0, 1, 0, 0, 0, 0, 0]) +
                             patch(3, 8, [0x18, 0x05, 0x15, 0x0B, 0x1E, 0x00, 3, 0, 81, 0, 1, 0, 0, 0, 0, 0]),
    "torn_log_entry": b"\x01" + patch(2, 8 * 301, [0x18, 0x06, 0x15, 0x0B, 0x1E, 0x00, 0xFF, 0xFF]),
    "config_marker_alone": b"\x00" + patch(0, 0, [0xA4, 0xA4]),
    "work_mode_slot": b"\x00" + patch(1, 0, [0xA3, 0xA3, 0x5A, 0x5A, 0, 0, 0x0C, 0, 0, 0]),
    # A stray record high up in an otherwise erased sector (slots of 159 and 21 halfwords): the
    # saves after the start must still read back.
    "stray_config_record_high_up": b"\x00" + patch(0, 5 * 159, [0xA4, 0xA4]),
    "stray_work_mode_record_high_up": b"\x00" + patch(1, 5 * 21, [0xA3, 0xA3]),
    # Rescue slots of 160 halfwords (marker, halfword count, record): a live work-mode record
    # over an empty ring, and a retired configuration record above a live one.
    "rescue_live_work_mode": b"\x00" + patch(4, 0, [0xB3, 0xB3, 20, 0, 0x5A, 0x5A, 0, 0, 0x0C, 0]),
    "rescue_retired_over_live_config": b"\x00" + patch(4, 0, [0xB4, 0xB4, 158, 0, 1, 2]) +
                                       patch(4, 160, [0x34, 0x34, 158, 0, 3, 4]),
}
for name, data in STORAGE.items():
    write("fuzz_storage", name, data)


# fuzz_images: file byte (0 boot loader, 1 rtc.state, 2 rtc.live), flags byte, content.
image = bytes((i * 7 + 3) & 0xFF for i in range(512))
IMAGES = {
    "staged_image_good": bytes([0, 3]) + bytes([0xAA, 0xBB, 0, 2, 0, 0]) + b"\0\0\0\0" + image,
    "staged_image_bad_crc": bytes([0, 1]) + bytes([0xAA, 0xBB, 0, 2, 0, 0]) + b"\1\2\3\4" + image,
    "staged_image_odd_length": bytes([0, 0]) + bytes([0xAA, 0xBB, 0x2C, 0x01, 0, 0]) +
                               b"\0\0\0\0" + image[:300],
    "no_flag": bytes([0, 0]) + bytes([0xFF] * 10),
    "rtc_state": b"\x01" + b"calendar 2024-06-21T11:01:00\nweekday 5\nbackup 0 000032f2\n"
                 b"backup 19 deadbeef\n",
    "rtc_state_leap_day": b"\x01" + b"calendar 2028-02-29T23:59:59\nweekday 2\n",
    "rtc_live": bytes([2, 1]) + struct.pack("<IIqQIIIBB2x20IQ", 0x4C54524F, 1, 772_000_000,
                                            5_000_000, 1, 127, 255, 1, 5, *([0] * 20),
                                            9_000_000),
}
for name, data in IMAGES.items():
    write("fuzz_images", name, data)
