#include "sim/solvane_board.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/host/machine.h"
#include "sim/sky.h"

namespace sim {

namespace {

// The board's RS-485 lines and the pins that switch their drivers. The field line (USART1)
// has a transceiver only where a wired bus replaces the radio module (sim/field_line.cpp).
constexpr Transceiver kLines[] = {
    {UART_3, pin(GPIO_D, 10)}, {UART_4, pin(GPIO_D, 0)}, {UART_5, pin(GPIO_D, 1)},
    {UART_6, pin(GPIO_G, 10)}, {UART_7, pin(GPIO_F, 8)}, {UART_8, pin(GPIO_B, 9)},
};
Transceiver g_lines[sizeof kLines / sizeof kLines[0] + 1];
Connection g_connections[16];

}  // namespace

namespace {

// A power-off in this process (tests, benchmarks) leaves the world as a new program finds it:
// every model as constructed, the staging flash's store let go.
void power_off_solvane_world() {
    SolvaneWorld& w = solvane_world();
    w.staging_flash.power_off();
    w.~SolvaneWorld();
    new (&w) SolvaneWorld;
}

}  // namespace

SolvaneWorld& solvane_world() {
    static SolvaneWorld w;
    static const bool registered = (host::on_power_off(power_off_solvane_world), true);
    (void)registered;
    return w;
}

Board solvane_board(const SolvaneFit& fit) {
    SolvaneWorld& w = solvane_world();
    size_t lines = 0, n = 0;
    for (const Transceiver& t : kLines) g_lines[lines++] = t;
    if (fit.watchdog)
        g_connections[n++] = {"external watchdog", &w.watchdog,
                              ExternalWatchdog::wiring(pin(GPIO_G, 7))};
    fit_field_line(fit.field, w.radio, w.field, g_lines, &lines, g_connections, &n);
    if (fit.ble)
        g_connections[n++] = {"Bluetooth module", &w.ble,
                              BleModule::wiring(UART_2, pin(GPIO_G, 12))};
    if (fit.service) g_connections[n++] = {"service line", &w.service, LineEnd::wiring(UART_7)};
    if (fit.motors) {
        // High sides on the PWM timer, low sides and comparators on GPIO, the current on the
        // ADC channel of the motor's shunt amplifier.
        g_connections[n++] = {
            "elevation motor", &w.elevation,
            BldcMotor::wiring(TIMER_1, pin(GPIO_E, 8), pin(GPIO_E, 10), pin(GPIO_E, 12),
                              pin(GPIO_F, 13), pin(GPIO_F, 14), pin(GPIO_F, 15), 4)};
        g_connections[n++] = {
            "azimuth motor", &w.azimuth,
            BldcMotor::wiring(TIMER_3, pin(GPIO_A, 5), pin(GPIO_B, 14), pin(GPIO_B, 15),
                              pin(GPIO_G, 0), pin(GPIO_G, 1), pin(GPIO_E, 7), 6)};
    }
    if (fit.staging_flash)
        g_connections[n++] = {"external flash", &w.staging_flash,
                              SpiNorFlash::wiring(SPI_3, pin(GPIO_A, 15))};
    if (fit.encoders) {
        g_connections[n++] = {"elevation encoder", &w.elevation_encoder, Encoder::wiring(UART_5)};
        g_connections[n++] = {"azimuth encoder", &w.azimuth_encoder, Encoder::wiring(UART_6)};
    }
    // Battery PA0 and its NTC PA3, board NTC PB1, 24 V AC PC0, motor supply PC2, 12 V DC PC3.
    if (fit.supply)
        g_connections[n++] = {"board supply", &w.supply, BoardSupply::wiring(0, 3, 9, 10, 12, 13)};
    if (fit.charger)
        g_connections[n++] = {"battery charger", &w.charger,
                              Charger::wiring(pin(GPIO_F, 0), pin(GPIO_F, 1))};
    // The Orrery's data line carries the sun tube sensor in the tube-sensor build.
    if (fit.tube)
        g_connections[n++] = {"sun tube sensor", &w.tube, TubeSensor::wiring(UART_3)};
    else if (fit.staging_flash)
        g_connections[n++] = {"Orrery", &w.orrery, OrrerySink::wiring(UART_3)};
    return Board{"solvane board", g_lines, lines, g_connections, n};
}

void attach_solvane(void* fit) {
    // The world's clock starts from the calendar the board first comes up with.
    start_world_clock();
    std::string error;
    if (!world_attach(solvane_board(*static_cast<const SolvaneFit*>(fit)), &error)) {
        std::fprintf(stderr, "solvane: %s\n", error.c_str());
        std::exit(70);
    }
}

}  // namespace sim
