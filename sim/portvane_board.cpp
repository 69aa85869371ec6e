/*
 * Builds the portvane board's wiring table from a fit and keeps one world of models per process.
 * portvane_board fills two file-level arrays, which the returned Board points into.
 * attach_portvane, run as a boot hook, checks and attaches that table. It stops the process when
 * the table fails the check. A registered power-off handler rebuilds the world so the next program
 * sees fresh models.
 */
#include "sim/portvane_board.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/host/machine.h"

namespace sim {

const TestLinePort kTestLinePorts[kTestLineCount] = {
    {"usart3", UART_3, pin(GPIO_D, 10)}, {"uart4", UART_4, pin(GPIO_D, 0)},
    {"uart5", UART_5, pin(GPIO_D, 1)},   {"usart6", UART_6, pin(GPIO_G, 10)},
    {"uart8", UART_8, pin(GPIO_B, 9)},
};

namespace {

constexpr Transceiver kServiceTransceiver{UART_7, pin(GPIO_F, 8)};

// Five test-line transceivers, the service line's, and one more for a wired field bus.
Transceiver g_lines[kTestLineCount + 2];
// Five test-line rows plus the watchdog, field line and service line leave one spare.
Connection g_connections[kTestLineCount + 4];
const char* const kLineEndNames[kTestLineCount] = {
    "usart3 line end", "uart4 line end", "uart5 line end", "usart6 line end", "uart8 line end"};
const char* const kPlugNames[kTestLineCount] = {"usart3 loop-back plug", "uart4 loop-back plug",
                                                "uart5 loop-back plug", "usart6 loop-back plug",
                                                "uart8 loop-back plug"};

}  // namespace

int test_line_index(const std::string& name) {
    for (size_t i = 0; i < kTestLineCount; ++i)
        if (name == kTestLinePorts[i].name) return static_cast<int>(i);
    return -1;
}

namespace {

// A power-off in this process (tests) leaves the world as a new program finds it: every model
// as constructed.
void power_off_portvane_world() {
    // Destroying and re-constructing in place resets every model while keeping the reference
    // returned by portvane_world valid.
    PortvaneWorld& w = portvane_world();
    w.~PortvaneWorld();
    new (&w) PortvaneWorld;
}

}  // namespace

PortvaneWorld& portvane_world() {
    static PortvaneWorld w;
    // The comma expression registers the power-off handler once, on the first call, since the
    // static is initialised only then.
    static const bool registered = (host::on_power_off(power_off_portvane_world), true);
    (void)registered;
    return w;
}

Board portvane_board(const PortvaneFit& fit) {
    PortvaneWorld& w = portvane_world();
    size_t lines = 0, n = 0;
    // Every test line's transceiver is fitted whatever is plugged into its connector.
    for (const TestLinePort& t : kTestLinePorts) g_lines[lines++] = {t.uart, t.direction};
    g_lines[lines++] = kServiceTransceiver;
    // The LED task's second pin pulses the watchdog.
    if (fit.watchdog)
        g_connections[n++] = {"external watchdog", &w.watchdog,
                              ExternalWatchdog::wiring(pin(GPIO_G, 7))};
    fit_field_line(fit.field, w.radio, w.field, g_lines, &lines, g_connections, &n);
    if (fit.service) g_connections[n++] = {"service line", &w.service, LineEnd::wiring(UART_7)};
    for (size_t i = 0; i < kTestLineCount; ++i) {
        const PlatformUart uart = kTestLinePorts[i].uart;
        if (fit.lines[i] == LineDevice::kEndpoint)
            g_connections[n++] = {kLineEndNames[i], &w.line_ends[i], LineEnd::wiring(uart)};
        else if (fit.lines[i] == LineDevice::kLoopback)
            g_connections[n++] = {kPlugNames[i], &w.plugs[i], LoopbackPlug::wiring(uart)};
    }
    // The Board points into g_lines and g_connections, so the next call overwrites what this one
    // returned.
    return Board{"portvane board", g_lines, lines, g_connections, n};
}

void attach_portvane(void* fit) {
    std::string error;
    if (!world_attach(portvane_board(*static_cast<const PortvaneFit*>(fit)), &error)) {
        std::fprintf(stderr, "portvane: %s\n", error.c_str());
        // A table that fails the check cannot be booted, so the process stops instead of running
        // the firmware half wired.
        std::exit(70);
    }
}

}  // namespace sim
