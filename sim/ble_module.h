// The Bluetooth Low Energy module (115200 bit/s). After a reset (its reset pin low, then high)
// it takes AT commands; once told peripheral role, advertising and transparent mode and
// then "AT+EXIT", it bridges the board's port to the phone side. "+++" returns it to commands;
// "AT+MAC?" is answered in either mode with "+OK=" and its six address bytes.
#pragma once

#include <cstdint>

#include "platform/host/uart.h"
#include "sim/model.h"

namespace sim {

using host::LineSink;

struct BleModuleState {
    uint8_t transparent;
    uint8_t role;  // 0 peripheral
    uint8_t advertising;
    uint8_t tranmd;
    uint8_t address[6];
    uint32_t commands;      // AT commands taken
    uint32_t resets;        // hardware resets seen
    char last_command[16];  // the last AT command, for tests
};
BleModuleState& ble_module_state();

constexpr uint32_t BLE_BAUD = 115200;
constexpr uint64_t BLE_FRAME_GAP_US = 2000;
constexpr uint64_t BLE_ANSWER_DELAY_US = 10000;
// The module's address (sent most significant byte last, as the module reports it).
constexpr uint8_t BLE_DEFAULT_ADDRESS[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};

class BleModule : public Model {
  public:
    // The module's UART line and pins[0], its reset input (held in reset while low).
    static Wiring wiring(PlatformUart uart, Pin reset) {
        Wiring w;
        w.uart = uart;
        w.pins[0] = reset;
        return w;
    }
    // What the module bridges goes to `to_phone` (null: no phone). Kept across boots.
    void set_phone(LineSink to_phone, void* ctx) {
        to_phone_ = to_phone;
        phone_ctx_ = ctx;
    }
    void attach(const Wiring& wiring) override;
    // Bytes from the phone side, bridged to the board while the module is transparent.
    void from_phone(const uint8_t* data, uint32_t n);

  private:
    static void from_board(void* ctx, uint8_t byte);
    static void flush(void* ctx);
    static void send_answer(void* ctx);
    static void on_reset_pin(void* ctx, bool high);
    void answer(const char* text, const uint8_t* extra = nullptr, uint32_t extra_len = 0);
    void at_command(const uint8_t* b, uint32_t n);

    LineSink to_phone_ = nullptr;
    void* phone_ctx_ = nullptr;
    // per boot
    bool attached_ = false;
    bool in_reset_ = false;
    PlatformUart uart_ = UART_2;
    uint8_t buf_[512] = {};
    uint32_t len_ = 0;
    uint64_t last_byte_us_ = 0;
    bool flush_pending_ = false;
    uint8_t answer_[32] = {};
    uint32_t answer_len_ = 0;
};

}  // namespace sim
