#include "sim/angle_sensors.h"

#include <cmath>
#include <cstring>

#include "platform/host/machine.h"

namespace sim {

uint16_t LineSensor::crc16(const uint8_t* b, uint32_t n) {
    uint16_t crc = 0xFFFF;
    for (uint32_t i = 0; i < n; ++i) {
        crc ^= b[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

void LineSensor::answer(void* ctx) {
    auto* self = static_cast<LineSensor*>(ctx);
    if (!self->connected_ || self->out_len_ == 0) return;
    host::uart_peer_send(self->uart_, self->out_, self->out_len_, self->baud_);
    self->out_len_ = 0;
}

void LineSensor::from_board(void* ctx, uint8_t byte) {
    auto* self = static_cast<LineSensor*>(ctx);
    if (!self->connected_) return;
    if (self->len_ == sizeof self->window_) {
        std::memmove(self->window_, self->window_ + 1, sizeof self->window_ - 1);
        --self->len_;
    }
    self->window_[self->len_++] = byte;
    if (self->out_len_ != 0) return;  // still answering the last request
    const uint32_t n = self->request(self->window_, self->len_, self->out_);
    if (n == 0) return;
    ++self->requests_;
    self->out_len_ = n;
    self->len_ = 0;
    host::schedule_event(host::now_us() + SENSOR_ANSWER_DELAY_US, answer, self);
}

void LineSensor::attach(const Wiring& wiring) {
    uart_ = static_cast<PlatformUart>(wiring.uart);
    len_ = 0;
    out_len_ = 0;
    host::uart_connect(uart_, from_board, this);
}

namespace {

// Sign nibble, three digits, two decimals.
void bcd(double v, uint8_t* out) {
    const long h = std::lround(std::fabs(v) * 100.0) % 100000;
    const int d[5] = {int(h / 10000), int(h / 1000 % 10), int(h / 100 % 10), int(h / 10 % 10),
                      int(h % 10)};
    out[0] = static_cast<uint8_t>((v < 0 ? 0x10 : 0x00) | d[0]);
    out[1] = static_cast<uint8_t>(d[1] << 4 | d[2]);
    out[2] = static_cast<uint8_t>(d[3] << 4 | d[4]);
}

bool ends_with_modbus(const uint8_t* w, uint32_t n, const uint8_t* body, uint32_t body_len,
                      uint16_t (*crc)(const uint8_t*, uint32_t)) {
    if (n < body_len + 2) return false;
    const uint8_t* f = w + n - body_len - 2;
    return std::memcmp(f, body, body_len) == 0 && crc(f, body_len + 2) == 0;
}

}  // namespace

uint32_t Compass::request(const uint8_t* w, uint32_t n, uint8_t* out) {
    if (n < 5) return 0;
    const uint8_t* f = w + n - 5;
    const uint8_t sum = static_cast<uint8_t>(0x04 + address_ + 0x04);
    if (f[0] != 0x68 || f[1] != 0x04 || f[2] != address_ || f[3] != 0x04 || f[4] != sum) return 0;
    out[0] = 0x68;
    out[1] = 0x0D;
    out[2] = address_;
    out[3] = 0x84;
    bcd(roll_, out + 4);
    bcd(pitch_, out + 7);
    bcd(heading_, out + 10);
    uint8_t s = 0;
    for (int i = 1; i < 13; ++i) s = static_cast<uint8_t>(s + out[i]);
    out[13] = s;
    return 14;
}

uint32_t TiltSensor::request(const uint8_t* w, uint32_t n, uint8_t* out) {
    const uint8_t q[6] = {254, 0x03, 0x00, 0x01, 0x00, 0x01};
    if (!ends_with_modbus(w, n, q, 6, crc16)) return 0;
    const long v = std::lround(pitch_ * 100.0);
    const uint16_t u = static_cast<uint16_t>(v < 0 ? 0 : v);
    const uint8_t body[5] = {254, 0x03, 0x02, static_cast<uint8_t>(u >> 8),
                             static_cast<uint8_t>(u)};
    std::memcpy(out, body, 5);
    const uint16_t c = crc16(out, 5);
    out[5] = static_cast<uint8_t>(c & 0xFF);
    out[6] = static_cast<uint8_t>(c >> 8);
    return 7;
}

uint32_t TubeSensor::request(const uint8_t* w, uint32_t n, uint8_t* out) {
    const uint8_t query[6] = {0x01, 0x03, 0x00, 0x0A, 0x00, 0x04};
    if (ends_with_modbus(w, n, query, 6, crc16)) {
        const uint8_t body[11] = {0x01,
                                  0x03,
                                  0x08,
                                  0x00,
                                  0x01,
                                  0x00,
                                  move_.command,
                                  static_cast<uint8_t>(move_.v1 >> 8),
                                  static_cast<uint8_t>(move_.v1),
                                  static_cast<uint8_t>(move_.v2 >> 8),
                                  static_cast<uint8_t>(move_.v2)};
        std::memcpy(out, body, 11);
        const uint16_t c = crc16(out, 11);
        out[11] = static_cast<uint8_t>(c & 0xFF);
        out[12] = static_cast<uint8_t>(c >> 8);
        return 13;
    }
    if (n >= 25) {
        const uint8_t* f = w + n - 25;
        const uint8_t head[7] = {0x01, 0x10, 0x00, 0x01, 0x00, 0x08, 0x10};
        if (std::memcmp(f, head, 7) == 0 && crc16(f, 25) == 0) {
            for (int i = 0; i < 8; ++i)
                written_[i] = static_cast<int16_t>(f[7 + 2 * i] << 8 | f[8 + 2 * i]);
            ++writes_;
            std::memcpy(out, f, 6);
            const uint16_t c = crc16(out, 6);
            out[6] = static_cast<uint8_t>(c & 0xFF);
            out[7] = static_cast<uint8_t>(c >> 8);
            return 8;
        }
    }
    return 0;
}

}  // namespace sim
