// The radio module. It buffers what the board sends until the line has been quiet for a few
// character times; a buffer that is one of its command frames is acted on and answered,
// anything else is sent over the air as it is. The module runs only while its power pin
// is high, and is deaf for a second after a reset command.
#include "sim/radio_module.h"

#include <cstring>

#include "platform/host/machine.h"

namespace sim {

namespace {

// Six fixed bytes that every JXYL frame starts with, both ways.
constexpr uint8_t kJxylHead[6] = {0xAF, 0xAF, 0x00, 0x00, 0xAF, 0x80};

// Frame layout: head, command, body length, body, an 8-bit sum of all earlier bytes, then CR LF,
// so body_len + 11 bytes; a 12-byte body gives 23, within command's 32-byte buffer.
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

// Checks the same layout: 11 bytes is a frame with an empty body, the length byte must match n,
// and the sum covers everything before the last three bytes.
bool jxyl_valid(const uint8_t* b, uint32_t n) {
    if (n < 11 || std::memcmp(b, kJxylHead, 6) != 0) return false;
    if (b[7] + 11u != n || b[n - 2] != 0x0D || b[n - 1] != 0x0A) return false;
    uint8_t sum = 0;
    for (uint32_t i = 0; i < n - 3; ++i) sum = static_cast<uint8_t>(sum + b[i]);
    return sum == b[n - 3];
}

}  // namespace

// A pin left as an input counts as off even if it reads high.
bool RadioModule::powered() const {
    return platform_gpio_is_output(power_.port, power_.pin) &&
           platform_gpio_read(power_.port, power_.pin);
}

void RadioModule::send_answer(void* ctx) {
    auto* self = static_cast<RadioModule*>(ctx);
    // Power dropped between the command and this event loses the answer.
    if (!self->powered()) return;
    host::uart_peer_send(self->uart_, self->answer_, self->answer_len_, RADIO_BAUD);
}

// The bytes are copied because command's buffer is local and gone by the time send_answer runs.
void RadioModule::answer_later(const uint8_t* data, uint32_t n) {
    std::memcpy(answer_, data, n);
    answer_len_ = n;
    host::schedule_event(host::now_us() + RADIO_ANSWER_DELAY_US, send_answer, this);
}

// True when the buffer was a command of the fitted family.
bool RadioModule::command(const uint8_t* b, uint32_t n) {
    RadioModuleState& s = radio_module_state();
    uint8_t out[32];
    // YBT: a 12-byte write stores nine configuration bytes and a 3-byte read stores nothing; both
    // are answered with the stored nine bytes behind the same three-byte header.
    if (family_ == RadioFamily::kYbt) {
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
        // Write and read both answer with the stored 12 bytes, so the board sees the configuration
        // as the module now holds it.
        answer_later(out, jxyl_frame(out, 0x01, s.jxyl, 12));
    } else if (cmd == 0x02 && b[7] == 12) {
        ++s.reads;
        answer_later(out, jxyl_frame(out, 0x02, s.jxyl, 12));
    } else if (cmd == 0x20) {
        ++s.resets;
        // The acknowledgement's status byte makes its sum 0x2F.
        const uint8_t ok[2] = {0x80, 0x00};
        answer_later(out, jxyl_frame(out, 0x20, ok, 2));
        // The module stays deaf until its acknowledgement has gone out and the reset's busy time
        // has passed after it.
        deaf_until_us_ = host::now_us() + RADIO_ANSWER_DELAY_US + RADIO_RESET_BUSY_US;
    } else {
        return false;
    }
    return true;
}

void RadioModule::flush(void* ctx) {
    auto* self = static_cast<RadioModule*>(ctx);
    // Only one flush is pending at a time; bytes that arrived since it was scheduled push it to
    // one gap after the last of them.
    uint64_t due = self->last_byte_us_ + RADIO_FRAME_GAP_US;
    if (host::now_us() < due) {
        host::schedule_event(due, flush, self);
        return;
    }
    self->flush_pending_ = false;
    uint32_t n = self->len_;
    self->len_ = 0;
    // The buffer is emptied before the checks, so bytes heard before a power loss never reach a
    // later frame.
    if (n == 0 || !self->powered()) return;
    if (self->command(self->buf_, n)) return;
    ++radio_module_state().frames_to_air;
    // A whole-frame handler takes precedence over the byte handler; with neither set the frame is
    // counted and dropped.
    if (self->frames_to_air_)
        self->frames_to_air_(self->frames_ctx_, self->buf_, n);
    else if (self->to_air_)
        for (uint32_t i = 0; i < n; ++i) self->to_air_(self->air_ctx_, self->buf_[i]);
}

void RadioModule::from_board(void* ctx, uint8_t byte) {
    auto* self = static_cast<RadioModule*>(ctx);
    if (!self->powered() || host::now_us() < self->deaf_until_us_) return;
    // Bytes past the buffer's size are dropped but still extend the quiet period.
    if (self->len_ < sizeof self->buf_) self->buf_[self->len_++] = byte;
    self->last_byte_us_ = host::now_us();
    if (!self->flush_pending_) {
        self->flush_pending_ = true;
        host::schedule_event(self->last_byte_us_ + RADIO_FRAME_GAP_US, flush, self);
    }
}

RadioModuleState& radio_module_state() {
    return host::persistent<RadioModuleState>("radio-module");
}

void RadioModule::attach(const Wiring& wiring) {
    attached_ = true;
    uart_ = static_cast<PlatformUart>(wiring.uart);
    power_ = wiring.pins[0];
    len_ = 0;
    last_byte_us_ = 0;
    flush_pending_ = false;
    deaf_until_us_ = 0;
    answer_len_ = 0;
    // Records the fitted family at each boot, so the persistent state reflects the current table.
    radio_module_state().family = static_cast<uint8_t>(family_);
    host::uart_connect(uart_, from_board, this);
}

uint64_t RadioModule::earliest_frame_us() const {
    const uint64_t now = host::now_us();
    // With nothing buffered, a frame that starts now cannot be flushed before one full gap.
    if (len_ == 0) return now + RADIO_FRAME_GAP_US;
    const uint64_t due = last_byte_us_ + RADIO_FRAME_GAP_US;
    // Never earlier than now, even when the last byte's gap has already passed.
    return due > now ? due : now;
}

void RadioModule::from_air(const uint8_t* data, uint32_t n) {
    // attached_ guards uart_ and power_, which are set only by attach.
    if (!attached_ || !powered() || host::now_us() < deaf_until_us_) return;
    // The count is in persistent state and so survives resets of the board.
    ++radio_module_state().frames_from_air;
    host::uart_peer_send(uart_, data, n, RADIO_BAUD);
}

}  // namespace sim
