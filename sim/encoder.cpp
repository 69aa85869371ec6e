// The encoder model. It keeps the last eight bytes it heard; when they form one of its two
// request frames (with a good CRC) it answers a moment later.
#include "sim/encoder.h"

#include <cmath>
#include <cstring>
#include <string>

#include "platform/host/machine.h"
#include "programs/master/crc16.h"

namespace sim {

namespace {

using master::crc16;

// Appends the CRC of the first n bytes, low byte first, at b[n] and b[n + 1]; the buffer needs n +
// 2 bytes.
void put_crc(uint8_t* b, uint32_t n) {
    const uint16_t crc = crc16(b, n);
    b[n] = static_cast<uint8_t>(crc & 0xFF);
    b[n + 1] = static_cast<uint8_t>(crc >> 8);
}

// The first six bytes of the two request frames the encoder acts on; their last two bytes, the
// CRC, are checked separately in from_board.
constexpr uint8_t kQuery[6] = {0x01, 0x03, 0x00, 0x40, 0x00, 0x09};
constexpr uint8_t kSetZero[6] = {0x01, 0x06, 0x00, 0x22, 0x00, 0x01};

}  // namespace

// Keyed by name, so each encoder keeps its own zero and counters across resets.
EncoderState& Encoder::state() const {
    return host::persistent<EncoderState>((std::string("encoder:") + name_).c_str());
}

void Encoder::reading(int32_t* turns, uint32_t* position) const {
    const double shaft = axis_ ? axis_->motor_turns() : 0.0;
    // Negated because the encoder counts forward turns downwards; floor keeps negative readings
    // consistent: 0.25 shaft turns past zero gives counts -32768, t = -1, position 98304.
    const double counts = std::floor(-(shaft - state().zero_turns) * ENCODER_COUNTS_PER_TURN);
    const double t = std::floor(counts / ENCODER_COUNTS_PER_TURN);
    *turns = static_cast<int32_t>(t);
    *position = static_cast<uint32_t>(counts - t * ENCODER_COUNTS_PER_TURN);
}

void Encoder::answer(void* ctx) {
    auto* self = static_cast<Encoder*>(ctx);
    const uint8_t what = self->pending_;
    self->pending_ = 0;
    // pending_ is cleared first, so a cable pulled between request and answer drops the answer.
    if (!self->connected_ || what == 0) return;
    EncoderState& s = self->state();
    if (what == 2) {
        // The present shaft position becomes zero, and the request frame itself is echoed as the
        // acknowledgement.
        s.zero_turns = self->axis_ ? self->axis_->motor_turns() : 0.0;
        ++s.set_zero;
        host::uart_peer_send(self->uart_, self->echo_, 8, ENCODER_BAUD);
        return;
    }
    int32_t turns = 0;
    uint32_t pos = 0;
    self->reading(&turns, &pos);
    // 18-bit two's complement: turns -1 becomes 0x3FFFF.
    const uint32_t t18 = static_cast<uint32_t>(turns) & 0x3FFFF;
    uint8_t f[23] = {0x01, 0x03, 18};
    // 0x40 status, 0x41/0x42 position, 0x43 none, 0x44/0x45 turns, 0x46 alarm, 0x47/0x48 none.
    f[5] = static_cast<uint8_t>(pos >> 8);
    f[6] = static_cast<uint8_t>(pos);
    f[8] = static_cast<uint8_t>(pos >> 16);
    f[11] = static_cast<uint8_t>(t18 >> 8);
    f[12] = static_cast<uint8_t>(t18);
    f[13] = static_cast<uint8_t>(t18 >> 24);
    f[14] = static_cast<uint8_t>(t18 >> 16);
    put_crc(f, 21);
    ++s.queries;
    host::uart_peer_send(self->uart_, f, sizeof f, ENCODER_BAUD);
}

void Encoder::from_board(void* ctx, uint8_t byte) {
    auto* self = static_cast<Encoder*>(ctx);
    if (!self->connected_) return;
    std::memmove(self->window_, self->window_ + 1, 7);
    self->window_[7] = byte;
    // A good Modbus frame's CRC over all eight bytes, its own CRC included, is zero; seen_ demands
    // eight fresh bytes after a match, and requests arriving while an answer is pending are
    // ignored.
    if (++self->seen_ < 8 || crc16(self->window_, 8) != 0 || self->pending_) return;
    if (std::memcmp(self->window_, kQuery, 6) == 0)
        self->pending_ = 1;
    else if (std::memcmp(self->window_, kSetZero, 6) == 0)
        self->pending_ = 2;
    else
        return;
    // The echo is kept for the set-zero answer; resetting seen_ stops the same window from
    // matching again.
    std::memcpy(self->echo_, self->window_, 8);
    self->seen_ = 0;
    host::schedule_event(host::now_us() + ENCODER_ANSWER_DELAY_US, answer, self);
}

// The window, count and pending answer start empty at each boot.
void Encoder::attach(const Wiring& wiring) {
    uart_ = static_cast<PlatformUart>(wiring.uart);
    std::memset(window_, 0, sizeof window_);
    seen_ = 0;
    pending_ = 0;
    host::uart_connect(uart_, from_board, this);
}

}  // namespace sim
