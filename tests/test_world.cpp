// The world around the chip: the wiring table's refusal of a resource wired twice, the
// timer-2 hooks that step only active models, and a tap that watches a line without taking
// it over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/machine.h"
#include "platform/host/uart.h"
#include "platform/platform.h"
#include "platform/platform_uart.h"
#include "sim/line_end.h"
#include "sim/solvane_board.h"
#include "tests/support.h"

namespace {

// Counts its attach calls, so a test can tell whether world_attach ever reached it.
class Dummy : public sim::Model {
  public:
    void attach(const sim::Wiring&) override { ++attached; }
    int attached = 0;
};

// Two wirings that claim the same resource, plus the resource name the error must contain.
struct DoubleWiring {
    const char* what;
    sim::Wiring first, second;
    const char* resource;  // named in the message
};
// Without this, gtest would print the parameter as raw bytes. With it, a failure names the case.
void PrintTo(const DoubleWiring& d, std::ostream* os) {
    *os << d.what;
}

// Each helper sets just one resource, leaving the rest of the Wiring at its defaults; adc uses
// slot 1.
sim::Wiring pins(sim::Pin a) {
    sim::Wiring w;
    w.pins[0] = a;
    return w;
}
sim::Wiring line(PlatformUart u) {
    sim::Wiring w;
    w.uart = u;
    return w;
}
sim::Wiring adc(int ch) {
    sim::Wiring w;
    w.adc[1] = ch;
    return w;
}

class WorldRefusesDoubleWiring : public testing::TestWithParam<DoubleWiring> {};

// The clash must be found before any model is attached: the call fails, the error names the
// resource and both parts, and neither Dummy is attached.
TEST_P(WorldRefusesDoubleWiring, NamesBothUsersAndAttachesNothing) {
    Dummy a, b;
    const sim::Connection table[] = {{"part A", &a, GetParam().first},
                                     {"part B", &b, GetParam().second}};
    const sim::Board board{"test board", nullptr, 0, table, 2};
    std::string error;
    EXPECT_FALSE(sim::world_attach(board, &error));
    EXPECT_NE(error.find(GetParam().resource), std::string::npos) << error;
    EXPECT_NE(error.find("part A"), std::string::npos) << error;
    EXPECT_NE(error.find("part B"), std::string::npos) << error;
    EXPECT_EQ(a.attached + b.attached, 0);
}

INSTANTIATE_TEST_SUITE_P(Resources, WorldRefusesDoubleWiring,
                         testing::Values(DoubleWiring{"pin", pins(sim::pin(GPIO_E, 3)),
                                                      pins(sim::pin(GPIO_E, 3)), "PE3"},
                                         DoubleWiring{"uart", line(UART_5), line(UART_5), "UART 5"},
                                         DoubleWiring{"adc", adc(4), adc(4), "ADC channel 4"}));

// The UART 3 transceiver's pin PD10 counts as used, so a part wired to it is refused by that pin's
// name.
TEST(World, TransceiverPinIsAResourceToo) {
    Dummy a;
    const sim::Transceiver lines[] = {{UART_3, sim::pin(GPIO_D, 10)}};
    const sim::Connection table[] = {{"stray part", &a, pins(sim::pin(GPIO_D, 10))}};
    std::string error;
    EXPECT_FALSE(sim::world_attach({"test board", lines, 1, table, 1}, &error));
    EXPECT_NE(error.find("PD10"), std::string::npos) << error;
}

// Every field link choice on the fully fitted board must pass world_check without an error.
TEST(World, EverySolvaneFitChecksOut) {
    for (sim::FieldLink f : {sim::FieldLink::kYbt, sim::FieldLink::kJxyl, sim::FieldLink::kWired,
                             sim::FieldLink::kNone}) {
        std::string error;
        sim::SolvaneFit fit;  // everything fitted
        fit.field = f;
        EXPECT_TRUE(sim::world_check(sim::solvane_board(fit), &error)) << error;
    }
}

// When no resource is shared, attaching succeeds and each model is attached once.
TEST(World, DistinctResourcesAttachInTableOrder) {
    Dummy a, b;
    const sim::Connection table[] = {{"A", &a, pins(sim::pin(GPIO_A, 1))},
                                     {"B", &b, pins(sim::pin(GPIO_A, 2))}};
    std::string error;
    EXPECT_TRUE(sim::world_attach({"test board", nullptr, 0, table, 2}, &error)) << error;
    EXPECT_EQ(a.attached, 1);
    EXPECT_EQ(b.attached, 1);
}

// ---- timer-2 hooks ----------------------------------------------------------------------------

int g_hook_a = 0, g_hook_b = 0;
// Records which hook ran, in call order, across both hooks.
std::vector<char> g_order;
int g_id_b = -1;

// Counts its own calls and adds an 'a' to g_order.
void hook_a(void*) {
    ++g_hook_a;
    g_order.push_back('a');
}
// Counts its own calls and adds a 'b' to g_order.
void hook_b(void*) {
    ++g_hook_b;
    g_order.push_back('b');
    if (g_hook_b == 5) host::set_tim2_hook_active(g_id_b, false);  // at rest again
}
// Empty timer handler; only the hooks do work.
void tim2_isr() {}

// Both hooks are added inactive, so the first millisecond runs neither. b is activated before a,
// yet a runs first because it was added first. a then gets exactly ten ticks.
int hooks_main() {
    const int a = host::add_tim2_hook(hook_a, nullptr);
    g_id_b = host::add_tim2_hook(hook_b, nullptr);
    platform_tim2_config(840, 10, APB1_TIMER_CLOCK_HZ, tim2_isr);
    platform_busy_wait_us(1000);  // ten ticks with no hook active
    host::set_tim2_hook_active(g_id_b, true);
    host::set_tim2_hook_active(a, true);
    platform_busy_wait_us(1000);
    return 0;
}

// Hook state is reset here because the counters are globals shared across runs.
TEST(Tim2Hooks, OnlyActiveHooksRunInTheOrderAdded) {
    g_hook_a = g_hook_b = 0;
    g_order.clear();
    host::MachineOptions o = support::board(false);
    o.until_us = 10'000;
    host::run_board_in_process(hooks_main, o);
    EXPECT_EQ(g_hook_a, 10);
    EXPECT_EQ(g_hook_b, 5);  // it stopped itself
    ASSERT_GE(g_order.size(), 2u);
    EXPECT_EQ(g_order[0], 'a');
    EXPECT_EQ(g_order[1], 'b');
}

// ---- line taps
// ------------------------------------------------------------------------------------

struct Seen {
    // Bytes the tap saw, one list per direction.
    std::vector<uint8_t> from_board, to_board;
};
// Sorts each byte into the list for its direction.
void on_tap(void* ctx, host::TapDirection dir, uint8_t byte) {
    auto* s = static_cast<Seen*>(ctx);
    (dir == host::TapDirection::kFromBoard ? s->from_board : s->to_board).push_back(byte);
}
// What the service peer received, collected through its sink.
std::vector<uint8_t> g_peer_got;
// Sink for the service peer; it appends each byte the peer receives.
void peer_sink(void*, uint8_t b) {
    g_peer_got.push_back(b);
}
// Passed to the tap as its context.
Seen g_seen;
// Reads each received byte so the receive side is drained.
void uart_irq() {
    if (platform_uart_rx_ready(UART_7)) platform_uart_read(UART_7);
}

// The peer sends "hi" to the board. Driver pin PF8 must be switched on before 0x55 is written, so
// the byte actually goes out on the line. The tap is removed before returning.
int tap_main() {
    platform_uart_init(UART_7, 115200, 0, 0, uart_irq);
    platform_uart_rx_irq_enable(UART_7, true);
    host::uart_tap(UART_7, on_tap, &g_seen);
    sim::solvane_world().service.send(reinterpret_cast<const uint8_t*>("hi"), 2);
    platform_busy_wait_us(1000);
    platform_gpio_config_output(GPIO_F, 8);
    platform_gpio_write(GPIO_F, 8, true);  // the service line's driver on
    platform_uart_write(UART_7, 0x55);
    platform_busy_wait_us(1000);
    host::uart_untap(UART_7, on_tap, &g_seen);
    return 0;
}

// The tap sees "hi" coming in and 0x55 going out, while the peer's own sink still receives 0x55.
// fit is static so world_ctx stays valid while the run lasts. The sink is cleared afterwards so
// later tests do not feed g_peer_got.
TEST(LineTap, SeesBothWaysWhileThePeerKeepsTheLine) {
    g_seen = Seen{};
    g_peer_got.clear();
    static sim::SolvaneFit fit = [] {
        sim::SolvaneFit f = sim::SolvaneFit::bare();
        f.service = true;
        return f;
    }();
    sim::solvane_world().service.set_sink(peer_sink, nullptr);
    host::MachineOptions o;
    o.world = sim::attach_solvane;
    o.world_ctx = &fit;
    o.until_us = 10'000;
    host::run_board_in_process(tap_main, o);
    EXPECT_EQ(g_seen.to_board, (std::vector<uint8_t>{'h', 'i'}));
    EXPECT_EQ(g_seen.from_board, (std::vector<uint8_t>{0x55}));
    EXPECT_EQ(g_peer_got, (std::vector<uint8_t>{0x55}));  // the peer still got it
    sim::solvane_world().service.set_sink(nullptr, nullptr);
}

}  // namespace
