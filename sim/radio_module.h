// The LoRa radio module on the field link (USART1, 9600 bit/s): transparent for register
// frames between the board and the air, and answering its own configuration frames. Two
// families: YBT (C0/C1 00 09 frames) and JXYL (AF AF 00 00 AF 80 frames with a sum and CR LF).
#pragma once

#include <cstdint>

#include "platform/host/uart.h"
#include "sim/model.h"

namespace sim {

using host::LineSink;

enum class RadioFamily : uint8_t { kYbt = 0, kJxyl = 1 };

// Survives resets of the board, like the module itself.
struct RadioModuleState {
    uint8_t family;
    uint8_t configured;  // the parameters below hold something the board wrote
    uint8_t ybt[9];      // address H/L, net ID, registers 3 and 4, channel, register 6, key H/L
    uint8_t jxyl[12];    // rate, parity, frequency (3), factor, mode, bandwidth, address H/L,
                         // net ID, power
    uint32_t writes;     // parameter writes taken
    uint32_t reads;      // parameter reads answered
    uint32_t resets;     // reset commands taken
    uint32_t frames_to_air;
    uint32_t frames_from_air;
};
RadioModuleState& radio_module_state();  // the one module of a board

constexpr uint32_t RADIO_BAUD = 9600;
// Silence on the module's UART that ends a frame, and the module's time to act on a command.
constexpr uint64_t RADIO_FRAME_GAP_US = 5000;
constexpr uint64_t RADIO_ANSWER_DELAY_US = 40000;
constexpr uint64_t RADIO_RESET_BUSY_US = 1000000;

class RadioModule : public Model {
  public:
    // The module's UART line and pins[0], its power pin (it runs while the pin is driven high).
    static Wiring wiring(PlatformUart uart, Pin power) {
        Wiring w;
        w.uart = uart;
        w.pins[0] = power;
        return w;
    }
    explicit RadioModule(RadioFamily family = RadioFamily::kYbt) : family_(family) {}
    void set_family(RadioFamily family) { family_ = family; }
    // Frames the module sends over the air go to `to_air` (null: nobody listens). Kept across
    // boots.
    void set_air(LineSink to_air, void* ctx) {
        to_air_ = to_air;
        air_ctx_ = ctx;
    }
    // The same, a whole frame at a time (a channel shared with other modules takes frames, not
    // bytes). Kept across boots; replaces the byte sink while set.
    using FrameSink = void (*)(void* ctx, const uint8_t* data, uint32_t n);
    void set_air_frames(FrameSink to_air, void* ctx) {
        frames_to_air_ = to_air;
        frames_ctx_ = ctx;
    }
    void attach(const Wiring& wiring) override;
    // The earliest instant the module can take a frame from the board from now on: a frame
    // ends with a quiet spell on the line after its last byte, and a byte not yet in takes
    // that long after it arrives.
    uint64_t earliest_frame_us() const;
    // A frame heard over the air, passed on to the board.
    void from_air(const uint8_t* data, uint32_t n);

  private:
    static void from_board(void* ctx, uint8_t byte);
    static void flush(void* ctx);
    static void send_answer(void* ctx);
    bool powered() const;
    bool command(const uint8_t* b, uint32_t n);
    void answer_later(const uint8_t* data, uint32_t n);

    RadioFamily family_;
    LineSink to_air_ = nullptr;
    void* air_ctx_ = nullptr;
    FrameSink frames_to_air_ = nullptr;
    void* frames_ctx_ = nullptr;
    // per boot
    bool attached_ = false;
    PlatformUart uart_ = UART_1;
    Pin power_{};
    uint8_t buf_[512] = {};
    uint32_t len_ = 0;
    uint64_t last_byte_us_ = 0;
    bool flush_pending_ = false;
    uint64_t deaf_until_us_ = 0;
    uint8_t answer_[32] = {};
    uint32_t answer_len_ = 0;
};

}  // namespace sim
