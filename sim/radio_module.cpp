// The radio module. It buffers what the board sends until the line has been quiet for a few
// character times; a buffer that is one of its command frames is acted on and answered,
// anything else is sent over the air as it is. The module runs only while its power pin (PE3)
// is high, and is deaf for a second after a reset command.
#include "sim/radio_module.h"

#include <cstring>

#include "platform/host/machine.h"

namespace host {

namespace {

constexpr uint8_t kJxylHead[6] = {0xAF, 0xAF, 0x00, 0x00, 0xAF, 0x80};

struct Radio {
    bool attached = false;
    RadioFamily family = RadioFamily::kYbt;
    LineSink to_air = nullptr;
    void* ctx = nullptr;
    uint8_t buf[512] = {};
    uint32_t len = 0;
    uint64_t last_byte_us = 0;
    bool flush_pending = false;
    uint64_t deaf_until_us = 0;
    uint8_t answer[32] = {};
    uint32_t answer_len = 0;
};
Radio g_radio;

bool powered() {
    return platform_gpio_is_output(GPIO_E, 3) && platform_gpio_read(GPIO_E, 3);
}

void send_answer(void*) {
    if (!powered()) return;
    uart_peer_send(UART_1, g_radio.answer, g_radio.answer_len, RADIO_BAUD);
}

void answer_later(const uint8_t* data, uint32_t n) {
    std::memcpy(g_radio.answer, data, n);
    g_radio.answer_len = n;
    schedule_event(now_us() + RADIO_ANSWER_DELAY_US, send_answer, nullptr);
}

uint32_t jxyl_frame(uint8_t* out, uint8_t cmd, const uint8_t* body, uint8_t body_len) {
    std::memcpy(out, kJxylHead, 6);
    out[6] = cmd;
    out[7] = body_len;
    std::memcpy(out + 8, body, body_len);
    uint32_t n = 8u + body_len;
    uint8_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + out[i]);
    out[n++] = sum;
    out[n++] = 0x0D;
    out[n++] = 0x0A;
    return n;
}

bool jxyl_valid(const uint8_t* b, uint32_t n) {
    if (n < 11 || std::memcmp(b, kJxylHead, 6) != 0) return false;
    if (b[7] + 11u != n || b[n - 2] != 0x0D || b[n - 1] != 0x0A) return false;
    uint8_t sum = 0;
    for (uint32_t i = 0; i < n - 3; ++i) sum = static_cast<uint8_t>(sum + b[i]);
    return sum == b[n - 3];
}

// True when the buffer was a command of the fitted family.
bool command(const uint8_t* b, uint32_t n) {
    RadioModuleState& s = radio_module_state();
    uint8_t out[32];
    if (g_radio.family == RadioFamily::kYbt) {
        if (n == 12 && b[0] == 0xC0 && b[1] == 0x00 && b[2] == 0x09) {
            std::memcpy(s.ybt, b + 3, 9);
            s.configured = 1;
            ++s.writes;
        } else if (n == 3 && b[0] == 0xC1 && b[1] == 0x00 && b[2] == 0x09) {
            ++s.reads;
        } else {
            return false;
        }
        out[0] = 0xC1;
        out[1] = 0x00;
        out[2] = 0x09;
        std::memcpy(out + 3, s.ybt, 9);
        answer_later(out, 12);
        return true;
    }
    if (!jxyl_valid(b, n)) return false;
    const uint8_t cmd = b[6];
    if (cmd == 0x01 && b[7] == 12) {
        std::memcpy(s.jxyl, b + 8, 12);
        s.configured = 1;
        ++s.writes;
        answer_later(out, jxyl_frame(out, 0x01, s.jxyl, 12));
    } else if (cmd == 0x02 && b[7] == 12) {
        ++s.reads;
        answer_later(out, jxyl_frame(out, 0x02, s.jxyl, 12));
    } else if (cmd == 0x20) {
        ++s.resets;
        // The acknowledgement's status byte makes its sum 0x2F.
        const uint8_t ok[2] = {0x80, 0x00};
        answer_later(out, jxyl_frame(out, 0x20, ok, 2));
        g_radio.deaf_until_us = now_us() + RADIO_ANSWER_DELAY_US + RADIO_RESET_BUSY_US;
    } else {
        return false;
    }
    return true;
}

void flush(void*) {
    Radio& r = g_radio;
    uint64_t due = r.last_byte_us + RADIO_FRAME_GAP_US;
    if (now_us() < due) {
        schedule_event(due, flush, nullptr);
        return;
    }
    r.flush_pending = false;
    uint32_t n = r.len;
    r.len = 0;
    if (n == 0 || !powered()) return;
    if (command(r.buf, n)) return;
    ++radio_module_state().frames_to_air;
    if (r.to_air)
        for (uint32_t i = 0; i < n; ++i) r.to_air(r.ctx, r.buf[i]);
}

void from_board(void*, uint8_t byte) {
    Radio& r = g_radio;
    if (!powered() || now_us() < r.deaf_until_us) return;
    if (r.len < sizeof r.buf) r.buf[r.len++] = byte;
    r.last_byte_us = now_us();
    if (!r.flush_pending) {
        r.flush_pending = true;
        schedule_event(r.last_byte_us + RADIO_FRAME_GAP_US, flush, nullptr);
    }
}

}  // namespace

RadioModuleState& radio_module_state() {
    return persistent<RadioModuleState>("radio-module");
}

void radio_module_attach(RadioFamily family, LineSink to_air, void* ctx) {
    g_radio = Radio{};
    g_radio.attached = true;
    g_radio.family = family;
    g_radio.to_air = to_air;
    g_radio.ctx = ctx;
    radio_module_state().family = static_cast<uint8_t>(family);
    uart_clear_rs485(UART_1);
    uart_connect(UART_1, from_board, nullptr);
}

void radio_module_from_air(const uint8_t* data, uint32_t n) {
    if (!g_radio.attached || !powered() || now_us() < g_radio.deaf_until_us) return;
    ++radio_module_state().frames_from_air;
    uart_peer_send(UART_1, data, n, RADIO_BAUD);
}

}  // namespace host
