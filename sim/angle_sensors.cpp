/*
 * Simulates the serial sensors on the board's lines. LineSensor adds each byte from its UART to a
 * 32-byte sliding window and asks the subclass's request whether the window now ends in a whole
 * request; a match is answered one SENSOR_ANSWER_DELAY_US later, and no new request is matched
 * until that answer is sent. Compass checks its own byte-sum frame, while TiltSensor and
 * TubeSensor match Modbus frames by their fixed body and CRC. TubeSensor's look turns the true sun
 * and the mirror's axes, or its almanac for the last time written, into a move command.
 */
#include "sim/angle_sensors.h"

#include <cmath>
#include <cstring>

#include "platform/host/board.h"
#include "platform/host/machine.h"
#include "programs/master/crc16.h"
#include "sim/sky.h"

namespace sim {

uint16_t LineSensor::crc16(const uint8_t* b, uint32_t n) {
    return master::crc16(b, n);
}

// Clearing out_len_ after the send is what lets from_board match the next request.
void LineSensor::answer(void* ctx) {
    auto* self = static_cast<LineSensor*>(ctx);
    if (!self->connected_ || self->out_len_ == 0) return;
    host::uart_peer_send(self->uart_, self->out_, self->out_len_, self->baud_);
    self->out_len_ = 0;
}

void LineSensor::from_board(void* ctx, uint8_t byte) {
    auto* self = static_cast<LineSensor*>(ctx);
    if (!self->connected_) return;
    // When the window is full the oldest byte is shifted out, so it always holds the last 32 bytes
    // heard.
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
    // The window is emptied after a match, so the same request cannot match again as further bytes
    // arrive.
    self->len_ = 0;
    host::schedule_event(host::now_us() + SENSOR_ANSWER_DELAY_US, answer, self);
}

// A new attach drops any half-heard request and any pending answer, so each boot starts from a
// quiet line.
void LineSensor::attach(const Wiring& wiring) {
    uart_ = static_cast<PlatformUart>(wiring.uart);
    len_ = 0;
    out_len_ = 0;
    host::uart_connect(uart_, from_board, this);
}

namespace {

// Sign nibble, three digits, two decimals.
void bcd(double v, uint8_t* out) {
    // Worked example: v = -12.34 gives h = 1234 and digits 0,1,2,3,4, so the bytes are 0x10, 0x12,
    // 0x34. Magnitudes of 1000 or more wrap through the modulo.
    const long h = std::lround(std::fabs(v) * 100.0) % 100000;
    const int d[5] = {int(h / 10000), int(h / 1000 % 10), int(h / 100 % 10), int(h / 10 % 10),
                      int(h % 10)};
    out[0] = static_cast<uint8_t>((v < 0 ? 0x10 : 0x00) | d[0]);
    out[1] = static_cast<uint8_t>(d[1] << 4 | d[2]);
    out[2] = static_cast<uint8_t>(d[3] << 4 | d[4]);
}

bool ends_with_modbus(const uint8_t* w, uint32_t n, const uint8_t* body, uint32_t body_len,
                      uint16_t (*crc)(const uint8_t*, uint32_t)) {
    // A frame passes only if its body matches and the CRC over the body plus its two trailing CRC
    // bytes comes out zero.
    if (n < body_len + 2) return false;
    const uint8_t* f = w + n - body_len - 2;
    return std::memcmp(f, body, body_len) == 0 && crc(f, body_len + 2) == 0;
}

}  // namespace

uint32_t Compass::request(const uint8_t* w, uint32_t n, uint8_t* out) {
    // The request is the last five bytes heard, and its check byte is the byte sum of bytes 1 to
    // 3. With address 1 that sum is 0x09.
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
    // The answer's check byte sums bytes 1 to 12, leaving out the 0x68 start byte.
    for (int i = 1; i < 13; ++i) s = static_cast<uint8_t>(s + out[i]);
    out[13] = s;
    return 14;
}

uint32_t TiltSensor::request(const uint8_t* w, uint32_t n, uint8_t* out) {
    const uint8_t q[6] = {254, 0x03, 0x00, 0x01, 0x00, 0x01};
    if (!ends_with_modbus(w, n, q, 6, crc16)) return 0;
    // The register is unsigned, so a negative pitch reads 0. For example, 3.21 degrees gives 321,
    // sent as 0x01 0x41.
    const long v = std::lround(pitch_ * 100.0);
    const uint16_t u = static_cast<uint16_t>(v < 0 ? 0 : v);
    const uint8_t body[5] = {254, 0x03, 0x02, static_cast<uint8_t>(u >> 8),
                             static_cast<uint8_t>(u)};
    std::memcpy(out, body, 5);
    const uint16_t c = crc16(out, 5);
    // The CRC is appended low byte first.
    out[5] = static_cast<uint8_t>(c & 0xFF);
    out[6] = static_cast<uint8_t>(c >> 8);
    return 7;
}

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;

struct Vec {
    double x, y, z;  // east, north, up
};
double dot(const Vec& a, const Vec& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
// The unit vector at an elevation and an azimuth (clockwise from north), degrees.
Vec direction(double elevation, double azimuth) {
    const double e = elevation * kRad, a = azimuth * kRad;
    return Vec{std::cos(e) * std::sin(a), std::cos(e) * std::cos(a), std::sin(e)};
}

// Tenths are clamped to 0..65535; for example, 181.3 degrees gives 1813.
uint16_t tenths(double degrees) {
    const long v = std::lround(degrees * 10.0);
    return static_cast<uint16_t>(v < 0 ? 0 : (v > 0xFFFF ? 0xFFFF : v));
}

}  // namespace

TubeMove TubeSensor::look() const {
    // A forced move skips the sky entirely.
    if (forced_) return move_;
    TubeMove none;
    none.status = 0;
    const SunDirection sun = true_sun_now();
    // The negated comparison also returns nothing when the elevation is NaN.
    if (!(sun.elevation > 0.0) || sun_clouded()) return none;

    // The tube's frame: its axis b, "up" u (growing elevation), and "left" r (growing azimuth).
    const double e = elevation_ ? elevation_->axis_degrees() : 0.0;
    const double a = azimuth_ ? azimuth_->axis_degrees() : 0.0;
    const Vec b = direction(e, a);
    const Vec u = direction(e + 90.0, a);
    // r is horizontal: at azimuth 0 (north) it points east, the direction in which azimuth grows.
    const Vec r{std::cos(a * kRad), -std::sin(a * kRad), 0.0};
    const Vec s = direction(sun.elevation, sun.azimuth);
    const double along = dot(s, b);

    TubeMove m;
    // along is the cosine of the angle between the sun and the axis, so a smaller value puts the
    // sun outside the cone.
    if (along < std::cos(optics_.field_of_view_deg * kRad)) {
        // Daylight but no image: its almanac, for the time the controller last told it and for
        // as long as it has counted since.
        if (writes_ == 0) return none;
        const int16_t* w = written_;
        // A write with an implausible calendar field leaves the almanac unusable.
        if (w[2] < 2000 || w[2] > 2099 || w[3] < 1 || w[3] > 12 || w[4] < 1 || w[4] > 31 ||
            w[5] < 0 || w[5] > 23 || w[6] < 0 || w[6] > 59 || w[7] < 0 || w[7] > 59)
            return none;
        // Seconds since 2000 at local time, plus the time elapsed since the write. The zone then
        // shifts this to UTC, and 946684800 turns it into Unix time for true_sun.
        const double local =
            static_cast<double>(host::civil_to_seconds(w[2], w[3], w[4], w[5], w[6], w[7])) +
            static_cast<double>(host::now_us() - written_at_us_) / 1e6;
        const double unix_at_2000 = 946684800.0;
        const SunDirection guess =
            true_sun(local - world_site().time_zone_h * 3600.0 + unix_at_2000);
        if (!(guess.elevation > 0.0)) return none;
        m.command = 5;
        m.v1 = tenths(guess.azimuth);
        m.v2 = tenths(guess.elevation);
        return m;
    }
    // Where the image falls on the cell, as angles off the tube's axis.
    const double up = std::atan2(dot(s, u), along) / kRad;
    const double left = std::atan2(dot(s, r), along) / kRad;
    const double dead = optics_.dead_band_deg;
    if (std::fabs(up) <= dead && std::fabs(left) <= dead) {
        m.command = 0;
        return m;
    }
    double turn;
    // The larger offset decides the move, and a tie goes to elevation.
    if (std::fabs(up) >= std::fabs(left)) {
        m.command = up > 0 ? 1 : 2;
        turn = std::fabs(up);
    } else {
        // A sideways offset takes a larger azimuth turn the higher the tube looks; the sensor
        // knows its tilt from the elevation the controller reported.
        const double tilt = writes_ != 0 ? written_[0] / 10.0 : e;
        const double c = std::fmax(std::cos(tilt * kRad), 0.1);
        m.command = left > 0 ? 3 : 4;
        turn = std::fabs(left) / c;
    }
    // For example, a 2.0 degree turn gives 13.99, rounded to 14 units, while a 0.6 degree turn
    // gives 4, which is raised to the minimum of 7.
    const double units = std::round(turn / TUBE_DEGREES_PER_UNIT);
    m.v1 = units < TUBE_MIN_MOVE_UNITS ? TUBE_MIN_MOVE_UNITS
                                       : static_cast<uint16_t>(std::fmin(units, 0xFFFF));
    return m;
}

void TubeSensor::told(const int16_t values[8]) {
    std::memcpy(written_, values, sizeof written_);
    ++writes_;
    written_at_us_ = host::now_us();
}

uint32_t TubeSensor::request(const uint8_t* w, uint32_t n, uint8_t* out) {
    const uint8_t query[6] = {0x01, 0x03, 0x00, 0x0A, 0x00, 0x04};
    if (ends_with_modbus(w, n, query, 6, crc16)) {
        const TubeMove m = look();
        const uint8_t body[11] = {0x01,
                                  0x03,
                                  0x08,
                                  static_cast<uint8_t>(m.status >> 8),
                                  static_cast<uint8_t>(m.status),
                                  0x00,
                                  m.command,
                                  static_cast<uint8_t>(m.v1 >> 8),
                                  static_cast<uint8_t>(m.v1),
                                  static_cast<uint8_t>(m.v2 >> 8),
                                  static_cast<uint8_t>(m.v2)};
        std::memcpy(out, body, 11);
        const uint16_t c = crc16(out, 11);
        out[11] = static_cast<uint8_t>(c & 0xFF);
        out[12] = static_cast<uint8_t>(c >> 8);
        return 13;
    }
    // A write of eight registers is 25 bytes: a 7-byte head, 16 data bytes and a 2-byte CRC.
    if (n >= 25) {
        const uint8_t* f = w + n - 25;
        const uint8_t head[7] = {0x01, 0x10, 0x00, 0x01, 0x00, 0x08, 0x10};
        if (std::memcmp(f, head, 7) == 0 && crc16(f, 25) == 0) {
            int16_t values[8];
            for (int i = 0; i < 8; ++i)
                values[i] = static_cast<int16_t>(f[7 + 2 * i] << 8 | f[8 + 2 * i]);
            told(values);
            // The reply echoes the write's address, function, start and count, with a new CRC.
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
