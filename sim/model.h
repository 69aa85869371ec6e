// A world model: one part outside the microcontroller (a radio module, a watchdog chip, a
// motor with its encoder...). A model never names a pin or a line itself: the board's wiring
// table tells it what it is connected to, as a schematic would, and `attach` connects it at
// every boot of the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform.h"
#include "platform_drive.h"
#include "platform_uart.h"

namespace sim {

struct Pin {
    GpioPort port = GPIO_A;
    uint8_t pin = kNone;
    static constexpr uint8_t kNone = 0xFF;
    constexpr bool connected() const { return pin != kNone; }
};
constexpr Pin pin(GpioPort port, uint8_t number) {
    return Pin{port, number};
}
constexpr int kNoLine = -1;

// What one model is connected to. Each model says what its pins, channels and timer channels
// mean, in order; its own `wiring(...)` helper builds the record so that a table reads like a
// schematic.
struct Wiring {
    static constexpr int kMaxPins = 12;
    static constexpr int kMaxChannels = 6;
    Pin pins[kMaxPins] = {};
    int uart = kNoLine;  // PlatformUart
    int adc[kMaxChannels] = {kNoLine, kNoLine, kNoLine, kNoLine, kNoLine, kNoLine};
    int spi = kNoLine;    // PlatformSpi; the chip select is one of the pins
    int timer = kNoLine;  // PlatformTimer whose channels 1..3 the model takes
};

class Model {
  public:
    virtual ~Model() = default;
    // Connects the model for this boot: pins observed, lines connected, events scheduled.
    // Runs in the board process before the firmware's main, so per-boot state starts afresh
    // here; what survives a reset of the board lives in host::persistent blocks.
    virtual void attach(const Wiring& wiring) = 0;
};

// One row of a board's wiring table.
struct Connection {
    const char* name;  // the part as the schematic names it, for messages
    Model* model;
    Wiring wiring;
};

// An RS-485 transceiver of the board: the UART's line and the pin that enables its driver.
struct Transceiver {
    PlatformUart uart;
    Pin direction;
};

struct Board {
    const char* name;
    const Transceiver* transceivers;
    size_t transceiver_count;
    const Connection* connections;
    size_t connection_count;
};

// Checks the board (no pin, line, ADC channel, SPI chip select or timer wired twice) and, when
// it is sound, fits the transceivers and attaches every model in table order. False with a
// one-line message naming both users of the resource otherwise; nothing is attached then.
bool world_check(const Board& board, std::string* error);
bool world_attach(const Board& board, std::string* error);

}  // namespace sim
