// The Bluetooth module. Bytes from the board are gathered until the line is quiet; in command
// mode each burst is one AT command, in transparent mode a burst is bridged unless it is one of
// the two commands the module always listens for.
#include "sim/ble_module.h"

#include <cstdio>
#include <cstring>

#include "platform/host/board.h"
#include "platform/host/machine.h"

namespace host {

namespace {

struct Ble {
    bool attached = false;
    bool in_reset = false;
    LineSink to_phone = nullptr;
    void* ctx = nullptr;
    uint8_t buf[512] = {};
    uint32_t len = 0;
    uint64_t last_byte_us = 0;
    bool flush_pending = false;
    uint8_t answer[32] = {};
    uint32_t answer_len = 0;
};
Ble g_ble;

void send_answer(void*) {
    if (!g_ble.in_reset) uart_peer_send(UART_2, g_ble.answer, g_ble.answer_len, BLE_BAUD);
}

void answer(const char* text, const uint8_t* extra = nullptr, uint32_t extra_len = 0) {
    uint32_t n = static_cast<uint32_t>(std::strlen(text));
    std::memcpy(g_ble.answer, text, n);
    if (extra) std::memcpy(g_ble.answer + n, extra, extra_len);
    g_ble.answer_len = n + extra_len;
    schedule_event(now_us() + BLE_ANSWER_DELAY_US, send_answer, nullptr);
}

bool is(const uint8_t* b, uint32_t n, const char* cmd) {
    return n == std::strlen(cmd) && std::memcmp(b, cmd, n) == 0;
}

void at_command(const uint8_t* b, uint32_t n) {
    BleModuleState& s = ble_module_state();
    ++s.commands;
    std::snprintf(s.last_command, sizeof s.last_command, "%.*s", static_cast<int>(n < 15 ? n : 15),
                  reinterpret_cast<const char*>(b));
    if (is(b, n, "AT+MAC?")) {
        answer("+OK=", s.address, 6);
    } else if (is(b, n, "+++")) {
        s.transparent = 0;
        answer("OK");
    } else if (s.transparent) {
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
        s.transparent = s.tranmd && s.role == 0 && s.advertising ? 1 : 0;
        answer("OK");
    } else {
        answer("ERROR");
    }
}

void flush(void*) {
    Ble& m = g_ble;
    uint64_t due = m.last_byte_us + BLE_FRAME_GAP_US;
    if (now_us() < due) {
        schedule_event(due, flush, nullptr);
        return;
    }
    m.flush_pending = false;
    uint32_t n = m.len;
    m.len = 0;
    if (n == 0 || m.in_reset) return;
    BleModuleState& s = ble_module_state();
    bool transparent = s.transparent;
    uint32_t before = s.commands;
    if (!transparent || is(m.buf, n, "AT+MAC?") || is(m.buf, n, "+++")) at_command(m.buf, n);
    if (transparent && s.commands == before && m.to_phone)
        for (uint32_t i = 0; i < n; ++i) m.to_phone(m.ctx, m.buf[i]);
}

void from_board(void*, uint8_t byte) {
    Ble& m = g_ble;
    if (m.in_reset) return;
    if (m.len < sizeof m.buf) m.buf[m.len++] = byte;
    m.last_byte_us = now_us();
    if (!m.flush_pending) {
        m.flush_pending = true;
        schedule_event(m.last_byte_us + BLE_FRAME_GAP_US, flush, nullptr);
    }
}

void on_reset_pin(void*, bool high) {
    BleModuleState& s = ble_module_state();
    if (!high) {
        g_ble.in_reset = true;
        g_ble.len = 0;
        return;
    }
    g_ble.in_reset = false;
    ++s.resets;
    s.transparent = 0;
    s.role = 1;
    s.advertising = 0;
    s.tranmd = 0;
}

}  // namespace

BleModuleState& ble_module_state() {
    BleModuleState& s = persistent<BleModuleState>("ble-module");
    bool blank = true;
    for (uint8_t b : s.address) blank = blank && b == 0;
    if (blank) std::memcpy(s.address, BLE_DEFAULT_ADDRESS, 6);
    return s;
}

void ble_module_attach(LineSink to_phone, void* ctx) {
    g_ble = Ble{};
    g_ble.attached = true;
    g_ble.to_phone = to_phone;
    g_ble.ctx = ctx;
    ble_module_state();
    uart_connect(UART_2, from_board, nullptr);
    observe_pin(GPIO_G, 12, on_reset_pin, nullptr);
}

void ble_module_from_phone(const uint8_t* data, uint32_t n) {
    if (!g_ble.attached || g_ble.in_reset || !ble_module_state().transparent) return;
    uart_peer_send(UART_2, data, n, BLE_BAUD);
}

}  // namespace host
