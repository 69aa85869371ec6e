// The other angle sources on the board's RS-485 buses and the sun tube sensor of the
// tube-sensor build, as simple devices that answer their request frames.
//
// - Compass: answers 68 04 addr 04 sum with roll, pitch and heading in sign-and-BCD form
//   (sign nibble, three digits, two decimals), 14 bytes with its own sum.
// - Tilt sensor: Modbus device 254, register 1 = pitch in hundredths of a degree (unsigned).
// - Tube sensor: Modbus device 1 on the Orrery data line, fixed to the mirror frame and looking
//   along the mirror's normal. It takes the angle-and-time write (eight registers from 1) and
//   answers the move query (four registers from 0x0A: status, command, V1, V2) from where the
//   sun's image falls in its tube (see TubeSensor).
#pragma once

#include <cstdint>

#include "platform/host/uart.h"
#include "sim/axis.h"
#include "sim/model.h"

namespace sim {

constexpr uint32_t COMPASS_BAUD = 115200;
constexpr uint32_t TUBE_BAUD = 19200;
constexpr uint64_t SENSOR_ANSWER_DELAY_US = 1000;

// What a sensor on a line hears: it keeps the last bytes and answers a whole request.
class LineSensor : public Model {
  public:
    static Wiring wiring(PlatformUart uart) {
        Wiring w;
        w.uart = uart;
        return w;
    }
    void attach(const Wiring& wiring) override;
    void set_connected(bool connected) { connected_ = connected; }
    uint32_t requests() const { return requests_; }

  protected:
    explicit LineSensor(uint32_t baud) : baud_(baud) {}
    // Called after every byte with the last `n` bytes heard (oldest first); returns the
    // answer's length (0: not a request of this device).
    virtual uint32_t request(const uint8_t* window, uint32_t n, uint8_t* out) = 0;
    static uint16_t crc16(const uint8_t* b, uint32_t n);

  private:
    static void from_board(void* ctx, uint8_t byte);
    static void answer(void* ctx);
    uint32_t baud_;
    bool connected_ = true;
    uint32_t requests_ = 0;
    PlatformUart uart_ = UART_5;
    uint8_t window_[32] = {};
    uint32_t len_ = 0;
    uint8_t out_[32] = {};
    uint32_t out_len_ = 0;
};

class Compass : public LineSensor {
  public:
    explicit Compass(uint8_t address) : LineSensor(COMPASS_BAUD), address_(address) {}
    void set_reading(double roll, double pitch, double heading) {
        roll_ = roll;
        pitch_ = pitch;
        heading_ = heading;
    }

  protected:
    uint32_t request(const uint8_t* window, uint32_t n, uint8_t* out) override;

  private:
    uint8_t address_;
    double roll_ = 0, pitch_ = 0, heading_ = 0;
};

class TiltSensor : public LineSensor {
  public:
    TiltSensor() : LineSensor(COMPASS_BAUD) {}
    void set_pitch(double degrees) { pitch_ = degrees; }

  protected:
    uint32_t request(const uint8_t* window, uint32_t n, uint8_t* out) override;

  private:
    double pitch_ = 0;
};

struct TubeMove {
    uint8_t command = 0;  // 0 stop, 1 up, 2 down, 3 left, 4 right, 5 rotate to V2/V1 tenths
    uint16_t v1 = 0, v2 = 0;
    uint16_t status = 1;  // 1: the sun is seen and the command stands; 0: nothing to act on
};

// What the tube sees, as parameters of the instrument.
struct TubeOptics {
    // Half-angle of the cone around the tube's axis inside which the sun's image falls on the
    // quadrant cell; outside it the sensor sees daylight but no image.
    double field_of_view_deg = 5.0;
    // Image offset, on each of the cell's two axes, within which the mirror counts as on the
    // sun and the answer is stop.
    double dead_band_deg = 0.5;
};

// The controller turns a move's duration V1 into V1 x 0.143 degrees, taken in whole degrees.
constexpr double TUBE_DEGREES_PER_UNIT = 0.143;
// The shortest move the sensor asks for: one whole degree's worth. A shorter one would come out
// as a step of nothing on a target cut down to the whole degree below the axis, which is a
// move the wrong way.
constexpr uint16_t TUBE_MIN_MOVE_UNITS = 7;

// The sun tube sensor. On every move query it looks at the sky as the world has it now: the
// true sun, the mirror frame's true axis angles (its tube points along elevation axis 0 and
// azimuth axis 1, the convention of the tube-sensor build) and the cloud. It answers
//   - status 0 (nothing to act on) when the sun is below the horizon or clouded, or when the sun
//     is outside its field of view and it has not yet been told the time;
//   - stop when the image lies within the dead band on both of the cell's axes;
//   - a move up/down (elevation) or left/right (left adds to the azimuth) along the cell axis
//     with the larger offset, the duration worth the axis turn that centres the image (the
//     sideways offset turned into an azimuth turn through the reported elevation), at least
//     one whole degree's worth;
//   - a rotate to the sun's elevation and azimuth (V2 and V1, tenths of a degree) when the sun is
//     outside its field of view: the sun's place from its own almanac, for the time and the
//     axis angles the controller last wrote and the site it is installed at.
class TubeSensor : public LineSensor {
  public:
    TubeSensor() : LineSensor(TUBE_BAUD) {}
    // The axes it rides on; set before the first boot.
    void mount(const AxisPosition* elevation, const AxisPosition* azimuth) {
        elevation_ = elevation;
        azimuth_ = azimuth;
    }
    TubeOptics& optics() { return optics_; }
    // Protocol tests: answer every move query with `move` instead of looking (nullptr: look).
    void force_move(const TubeMove* move) {
        forced_ = move != nullptr;
        if (move) move_ = *move;
    }
    // The answer it would give now.
    TubeMove look() const;
    // What the controller's angle-and-time write told it: elevation and azimuth in tenths,
    // year, month, day, hour, minute, second (local time at its site).
    void told(const int16_t values[8]);
    // The last angle-and-time write: elevation and azimuth in tenths, then the time.
    const int16_t* last_write() const { return written_; }
    uint32_t writes() const { return writes_; }

  protected:
    uint32_t request(const uint8_t* window, uint32_t n, uint8_t* out) override;

  private:
    const AxisPosition* elevation_ = nullptr;
    const AxisPosition* azimuth_ = nullptr;
    TubeOptics optics_;
    bool forced_ = false;
    TubeMove move_;
    int16_t written_[8] = {};
    uint32_t writes_ = 0;
    uint64_t written_at_us_ = 0;
};

}  // namespace sim
