// The Bluetooth module. Bytes from the board are gathered until the line is quiet; in command
// mode each burst is one AT command, in transparent mode a burst is bridged unless it is one of
// the two commands the module always listens for.
#include "sim/ble_module.h"

#include <cstdio>
#include <cstring>

#include "platform/host/board.h"
#include "platform/host/machine.h"

namespace sim {

namespace {

// Matches only when the burst is exactly the command, with the same length and no line ending or
// trailing bytes, so "AT+EXIT\r\n" is not "AT+EXIT".
bool is(const uint8_t* b, uint32_t n, const char* cmd) {
    return n == std::strlen(cmd) && std::memcmp(b, cmd, n) == 0;
}

}  // namespace

// Fires BLE_ANSWER_DELAY_US after the command and sends whatever answer_ holds then; if the reset
// pin went low in the meantime, the answer is dropped.
void BleModule::send_answer(void* ctx) {
    auto* self = static_cast<BleModule*>(ctx);
    if (!self->in_reset_)
        host::uart_peer_send(self->uart_, self->answer_, self->answer_len_, BLE_BAUD);
}

// The longest answer is "+OK=" plus six address bytes, ten bytes in all, well inside answer_.
void BleModule::answer(const char* text, const uint8_t* extra, uint32_t extra_len) {
    uint32_t n = static_cast<uint32_t>(std::strlen(text));
    std::memcpy(answer_, text, n);
    if (extra) std::memcpy(answer_ + n, extra, extra_len);
    answer_len_ = n + extra_len;
    host::schedule_event(host::now_us() + BLE_ANSWER_DELAY_US, send_answer, this);
}

void BleModule::at_command(const uint8_t* b, uint32_t n) {
    BleModuleState& s = ble_module_state();
    ++s.commands;
    // Keeps at most 15 bytes plus the terminator in the 16-byte field; the precision means b needs
    // no terminator of its own.
    std::snprintf(s.last_command, sizeof s.last_command, "%.*s", static_cast<int>(n < 15 ? n : 15),
                  reinterpret_cast<const char*>(b));
    // These two are tested before the transparent check, so they are answered in either mode.
    if (is(b, n, "AT+MAC?")) {
        answer("+OK=", s.address, 6);
    } else if (is(b, n, "+++")) {
        s.transparent = 0;
        answer("OK");
    } else if (s.transparent) {
        // Undoing the count leaves commands unchanged, which is how flush decides to bridge the
        // burst to the phone.
        --s.commands;  // not a command after all: bridged below
    } else if (is(b, n, "AT+RESET")) {
        answer("OK");
    } else if (is(b, n, "AT+TRANMD?")) {
        answer(s.tranmd ? "+TRANMD=1" : "+TRANMD=0");
    } else if (is(b, n, "AT+ROLE=0")) {
        s.role = 0;
        answer("OK");
    } else if (is(b, n, "AT+ADV=1")) {
        s.advertising = 1;
        answer("OK");
    } else if (is(b, n, "AT+TRANMD=1")) {
        s.tranmd = 1;
        answer("OK");
    } else if (is(b, n, "AT+EXIT")) {
        // Always answers OK, but enters transparent mode only if TRANMD=1, ROLE=0 and ADV=1 have
        // all been taken since the last reset.
        s.transparent = s.tranmd && s.role == 0 && s.advertising ? 1 : 0;
        answer("OK");
    } else {
        answer("ERROR");
    }
}

void BleModule::flush(void* ctx) {
    auto* self = static_cast<BleModule*>(ctx);
    // The flush waits for BLE_FRAME_GAP_US of quiet after the last byte. With bytes at 0 and 1500
    // us, the event at 2000 reschedules itself to 3500.
    uint64_t due = self->last_byte_us_ + BLE_FRAME_GAP_US;
    if (host::now_us() < due) {
        host::schedule_event(due, flush, self);
        return;
    }
    self->flush_pending_ = false;
    uint32_t n = self->len_;
    self->len_ = 0;
    // The buffer is emptied before this check, so a burst gathered before a reset is discarded.
    if (n == 0 || self->in_reset_) return;
    BleModuleState& s = ble_module_state();
    bool transparent = s.transparent;
    uint32_t before = s.commands;
    if (!transparent || is(self->buf_, n, "AT+MAC?") || is(self->buf_, n, "+++"))
        self->at_command(self->buf_, n);
    // Uses the mode from before the command. A "+++" in transparent mode counts as a command and
    // is not bridged.
    if (transparent && s.commands == before && self->to_phone_)
        for (uint32_t i = 0; i < n; ++i) self->to_phone_(self->phone_ctx_, self->buf_[i]);
}

void BleModule::from_board(void* ctx, uint8_t byte) {
    auto* self = static_cast<BleModule*>(ctx);
    if (self->in_reset_) return;
    // Bytes past the 512-byte buffer are dropped, but they still push the end of the burst further
    // out.
    if (self->len_ < sizeof self->buf_) self->buf_[self->len_++] = byte;
    self->last_byte_us_ = host::now_us();
    // Only one flush event is outstanding at a time; later bytes only move last_byte_us_.
    if (!self->flush_pending_) {
        self->flush_pending_ = true;
        host::schedule_event(self->last_byte_us_ + BLE_FRAME_GAP_US, flush, self);
    }
}

void BleModule::on_reset_pin(void* ctx, bool high) {
    auto* self = static_cast<BleModule*>(ctx);
    BleModuleState& s = ble_module_state();
    // While low, the module ignores input and discards its buffer. The rising edge restores the
    // command-mode defaults; the address, counters and last_command are kept.
    if (!high) {
        self->in_reset_ = true;
        self->len_ = 0;
        return;
    }
    self->in_reset_ = false;
    ++s.resets;
    s.transparent = 0;
    s.role = 1;
    s.advertising = 0;
    s.tranmd = 0;
}

BleModuleState& ble_module_state() {
    BleModuleState& s = host::persistent<BleModuleState>("ble-module");
    bool blank = true;
    // An address that is all zero bytes is replaced by the default before it is returned.
    for (uint8_t b : s.address) blank = blank && b == 0;
    if (blank) std::memcpy(s.address, BLE_DEFAULT_ADDRESS, 6);
    return s;
}

void BleModule::attach(const Wiring& wiring) {
    attached_ = true;
    in_reset_ = false;
    uart_ = static_cast<PlatformUart>(wiring.uart);
    len_ = 0;
    last_byte_us_ = 0;
    flush_pending_ = false;
    answer_len_ = 0;
    // Called so that the persistent state exists, with its address filled in, before any traffic.
    ble_module_state();
    host::uart_connect(uart_, from_board, this);
    host::observe_pin(wiring.pins[0].port, wiring.pins[0].pin, on_reset_pin, this);
}

void BleModule::from_phone(const uint8_t* data, uint32_t n) {
    // Phone data is dropped unless the module is attached, out of reset and transparent.
    if (!attached_ || in_reset_ || !ble_module_state().transparent) return;
    host::uart_peer_send(uart_, data, n, BLE_BAUD);
}

}  // namespace sim
