// The communication board's line test against the newer board's wiring: a byte that reaches a
// test line is sent back on it in every cycle, and a loop-back plug keeps the line carrying its
// own byte; a line with nothing on it hears nothing back.
#include <gtest/gtest.h>

#include <vector>

#include "GlobalDefine.h"
#include "ModbusOverLoRaTask.h"
#include "bsp_TestLines.h"
#include "platform/host/board.h"
#include "platform/host/machine.h"
#include "platform/host/uart.h"
#include "platform.h"
#include "sim/portvane_board.h"
#include "tests/support.h"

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

// A master's request on the service line with its CRC, sent at `at_us`.
struct Request {
    uint64_t at_us;
    std::vector<uint8_t> bytes;
};
void send_request(void* r) {
    auto* req = static_cast<Request*>(r);
    const std::vector<uint8_t> f = support::with_crc(req->bytes);
    host::uart_peer_send(UART_7, f.data(), static_cast<uint32_t>(f.size()), 115200);
}

struct ServiceWatch {
    bool driver_on = false;     // PF8, the service transceiver's driver switch
    size_t replied = 0;         // reply bytes seen leaving the board
    size_t without_driver = 0;  // of them, while the driver was off
    uint64_t reply_end = 0;     // when the last reply byte left
    std::vector<uint64_t> field_sends;
    uint64_t failed_at = 0;  // first time the parameter read reads as failed
} g_watch;

void on_driver(void*, bool high) {
    g_watch.driver_on = high;
}
void on_service(void*, host::TapDirection dir, uint8_t) {
    if (dir != host::TapDirection::kFromBoard) return;
    ++g_watch.replied;
    g_watch.reply_end = host::now_us();
    if (!g_watch.driver_on) ++g_watch.without_driver;
}
void on_field(void*, host::TapDirection dir, uint8_t) {
    if (dir == host::TapDirection::kFromBoard) g_watch.field_sends.push_back(host::now_us());
}
void sample(void*) {
    if (g_watch.failed_at == 0 &&
        GlobalVariable.SpecialCheck.ReadYBTLoraParaEnable == FAIL_READ_YBTLORA_PARA_FLAG)
        g_watch.failed_at = host::now_us();
    host::schedule_event(host::now_us() + 1000, sample, nullptr);
}

Request g_ask_read{1000000, {0x01, 0x06, 0x00, 0xC7, 0x6A, 0x6A}};

void attach_watched(void* fit) {
    sim::attach_portvane(fit);
    host::observe_pin(GPIO_F, 8, on_driver, nullptr);
    host::uart_tap(UART_7, on_service, nullptr);
    host::uart_tap(UART_1, on_field, nullptr);
    host::schedule_event(g_ask_read.at_us, send_request, &g_ask_read);
    host::schedule_event(1000, sample, nullptr);
}

// Nothing answers on the field line (a wired bus with no module): the parameter read asked on
// the service line goes out in the third cycle and is given up as failed on the sixth idle poll
// after it; the service reply holds the line's driver on for every byte.
TEST(PortvaneLines, AnUnansweredRadioReadFailsAndServiceRepliesHoldTheDriver) {
    g_watch = {};
    sim::PortvaneFit fit;
    fit.field = sim::FieldLink::kWired;
    fit.service = false;  // the test is the service line's far end
    host::MachineOptions o;
    o.world = attach_watched;
    o.world_ctx = &fit;
    o.until_us = 3000000;
    host::run_board_in_process(FIRMWARE_MAIN, o);

    EXPECT_EQ(g_watch.replied, 8u);  // the write's echo with its CRC
    EXPECT_EQ(g_watch.without_driver, 0u);
    ASSERT_FALSE(g_watch.field_sends.empty()) << "no parameter read went out";
    const uint64_t cycle = 51000;
    const uint64_t out = g_watch.field_sends.front();
    // The request ends on the line's silence, is answered, and the read waits two cycles.
    EXPECT_GT(out, g_watch.reply_end + cycle);
    EXPECT_LT(out, g_watch.reply_end + 4 * cycle);
    ASSERT_NE(g_watch.failed_at, 0u) << "the read never ended";
    EXPECT_GT(g_watch.failed_at, out + 5 * cycle);
    EXPECT_LT(g_watch.failed_at, out + 9 * cycle);
}

}  // namespace
