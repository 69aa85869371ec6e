// The newer controller board of the communication firmware and what is wired to it: the radio
// module or a wired bus on the field line, the service line, the external watchdog on the LED
// task's pins, and on each of its five RS-485 test lines a loop-back plug, a line end towards
// the outside, or nothing. One instance of each model per program.
#pragma once

#include <cstddef>
#include <string>

#include "sim/field_line.h"
#include "sim/line_end.h"
#include "sim/loopback.h"
#include "sim/model.h"
#include "sim/radio_module.h"
#include "sim/watchdog.h"

namespace sim {

// What a test line's connector carries.
enum class LineDevice : uint8_t { kNone, kEndpoint, kLoopback };

constexpr size_t kTestLineCount = 5;

struct TestLinePort {
    const char* name;  // as the board's silk screen names the UART: usart3, uart4, ...
    PlatformUart uart;
    Pin direction;  // the transceiver's driver switch
};
// The test lines in the order of the board's connectors.
extern const TestLinePort kTestLinePorts[kTestLineCount];
// Index of a test line by name, or -1.
int test_line_index(const std::string& name);

struct PortvaneFit {
    FieldLink field = FieldLink::kYbt;
    bool service = true;   // something at the other end of the service line (UART7)
    bool watchdog = true;  // the external watchdog chip on PG7
    LineDevice lines[kTestLineCount] = {};
};

struct PortvaneWorld {
    ExternalWatchdog watchdog;
    RadioModule radio;
    LineEnd field{9600};
    LineEnd service{115200};
    LineEnd line_ends[kTestLineCount] = {LineEnd{115200}, LineEnd{115200}, LineEnd{115200},
                                         LineEnd{115200}, LineEnd{115200}};
    LoopbackPlug plugs[kTestLineCount];
};
PortvaneWorld& portvane_world();

// The board's wiring table for a fit (valid until the next call).
Board portvane_board(const PortvaneFit& fit);

// A machine boot hook: attaches portvane_board(*static_cast<const PortvaneFit*>(fit)).
void attach_portvane(void* fit);

}  // namespace sim
