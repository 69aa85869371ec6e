// The other angle sources on the board's RS-485 buses and the sun tube sensor of the
// tube-sensor build, as simple devices that answer their request frames.
//
// - Compass: answers 68 04 addr 04 sum with roll, pitch and heading in sign-and-BCD form
//   (sign nibble, three digits, two decimals), 14 bytes with its own sum.
// - Tilt sensor: Modbus device 254, register 1 = pitch in hundredths of a degree (unsigned).
// - Tube sensor: Modbus device 1 on the Orrery data line; takes the angle-and-time write
//   (eight registers from 1) and answers the move query (four registers from 0x0A: status
//   0x0001, command, V1, V2) with the reply it is given.
#pragma once

#include <cstdint>

#include "platform/host/uart.h"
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
};

class TubeSensor : public LineSensor {
  public:
    TubeSensor() : LineSensor(TUBE_BAUD) {}
    void set_move(const TubeMove& move) { move_ = move; }
    // The last angle-and-time write: elevation and azimuth in tenths, then the time.
    const int16_t* last_write() const { return written_; }
    uint32_t writes() const { return writes_; }

  protected:
    uint32_t request(const uint8_t* window, uint32_t n, uint8_t* out) override;

  private:
    TubeMove move_;
    int16_t written_[8] = {};
    uint32_t writes_ = 0;
};

}  // namespace sim
