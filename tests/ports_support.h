// Helpers for the serial-port tests: the lines brought up as main does, the ports bound as
// the link task does, frames with their CRC, and recorders of what leaves each line.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "LoraModule.h"
#include "ModbusFrameHAL.h"
#include "bsp_Debug485.h"
#include "bsp_Uart.h"
#include "bsp_Uart2Init.h"
#include "crc16.h"
#include "platform/host/machine.h"
#include "platform/host/uart.h"
#include "platform/platform.h"
#include "sim/solvane_board.h"

namespace ports {

// Fits the solvane board's transceivers and the parts of `fit` on the lines, as a board's
// boot would.
inline void attach_fit(const sim::SolvaneFit& fit) {
    std::string error;
    if (!sim::world_attach(sim::solvane_board(fit), &error)) std::abort();
}
// The radio module on the field line; what it sends over the air goes nowhere.
inline void attach_radio(sim::RadioFamily family) {
    sim::solvane_world().radio.set_air(nullptr, nullptr);
    attach_fit({family == sim::RadioFamily::kJxyl ? sim::FieldLink::kJxyl : sim::FieldLink::kYbt,
                false, false, false, false, false, false, false});
}
// The Bluetooth module on USART2, bridging to `phone`.
inline void attach_ble(host::LineSink phone) {
    sim::solvane_world().ble.set_phone(phone, nullptr);
    attach_fit({sim::FieldLink::kNone, true, false, false, false, false, false, false});
}

using Bytes = std::vector<uint8_t>;

inline void bring_up_lines() {
    attach_fit(sim::SolvaneFit::bare());
    USART1_LoRA_Config();
    USART2_Init();
    UART3_ORRCOM_RS485_Init();
    UART4_ORRDEBUG_RS485_Init();
    UART5_Init();
    UART6_Init();
    UART7_DEBUG_Config();
    UART8_RS485_Init();
}

inline void bind_ports() {
    for (uint8_t p = 0; p <= 8; ++p) ModbusPortInit(p);
}

inline Bytes with_crc(Bytes b) {
    uint16_t crc = CRC16_Byte(b.data(), static_cast<uint16_t>(b.size()));
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

inline void wait_us(uint64_t us) {
    platform_busy_wait_us(static_cast<uint32_t>(us));
}

// Everything one line puts on the wire, with the instant each stop bit left.
struct Wire {
    std::vector<std::pair<uint64_t, uint8_t>> seen;
    Bytes bytes() const {
        Bytes b;
        for (auto& s : seen) b.push_back(s.second);
        return b;
    }
    void clear() { seen.clear(); }
    static void sink(void* ctx, uint8_t byte) {
        static_cast<Wire*>(ctx)->seen.emplace_back(host::now_us(), byte);
    }
    void attach(PlatformUart u) { host::uart_connect(u, sink, this); }
};

// Delivers bytes to a port's receive handler as its interrupt would.
inline void feed(void (*rcv)(uint8_t), const Bytes& b) {
    for (uint8_t x : b) rcv(x);
}

}  // namespace ports
