// The communication board's line test against the newer board's wiring: a byte that reaches a
// test line is sent back on it in every cycle, and a loop-back plug keeps the line carrying its
// own byte; a line with nothing on it hears nothing back.
#include <gtest/gtest.h>

#include <vector>

#include "bsp_TestLines.h"
#include "platform/host/machine.h"
#include "platform/host/uart.h"
#include "platform.h"
#include "sim/portvane_board.h"

namespace {

struct Seen {
    uint64_t at_us;
    host::TapDirection dir;
    uint8_t byte;
};
std::vector<Seen> g_uart5, g_uart4;

void tap(void* ctx, host::TapDirection dir, uint8_t byte) {
    static_cast<std::vector<Seen>*>(ctx)->push_back({host::now_us(), dir, byte});
}

constexpr uint64_t kProbeUs = 1000000;

void probe(void*) {
    const uint8_t b = 0x5A;
    host::uart_peer_send(UART_5, &b, 1, 115200);
}

sim::PortvaneFit g_fit;

void attach(void* fit) {
    sim::attach_portvane(fit);
    host::uart_tap(UART_5, tap, &g_uart5);
    host::uart_tap(UART_4, tap, &g_uart4);
    host::schedule_event(kProbeUs, probe, nullptr);
}

TEST(PortvaneLines, APluggedLineCarriesItsOwnByteAndAnOpenLineHearsNothing) {
    g_fit.field = sim::FieldLink::kNone;
    g_fit.service = false;
    g_fit.lines[2] = sim::LineDevice::kLoopback;  // uart5
    g_fit.lines[1] = sim::LineDevice::kNone;      // uart4
    host::MachineOptions o;
    o.world = attach;
    o.world_ctx = &g_fit;
    o.until_us = 3000000;
    host::run_board_in_process(FIRMWARE_MAIN, o);

    size_t sent = 0, back = 0;
    for (const Seen& s : g_uart5) {
        if (s.dir == host::TapDirection::kFromBoard) {
            ++sent;
            // Zero until the probe's byte arrives, then the probe's byte for ever.
            EXPECT_EQ(s.byte, s.at_us < kProbeUs ? 0x00 : 0x5A) << s.at_us;
        } else {
            ++back;
            if (s.at_us > kProbeUs + 1000) {
                EXPECT_EQ(s.byte, 0x5A) << s.at_us;
            }
        }
    }
    // One byte a cycle of at least 51 ms; the plug returns each one (the probe's byte too).
    EXPECT_GT(sent, 50u);
    EXPECT_GE(back, sent);
    EXPECT_LE(back, sent + 1);
    EXPECT_EQ(sim::portvane_world().plugs[2].looped(), sent);
    EXPECT_EQ(test_uart5, 0x5A);

    size_t open_sent = 0;
    for (const Seen& s : g_uart4) {
        EXPECT_EQ(s.dir, host::TapDirection::kFromBoard);
        EXPECT_EQ(s.byte, 0x00);
        ++open_sent;
    }
    EXPECT_EQ(open_sent, sent);
}

}  // namespace
