/*
 * Adds the field line's parts to a board's wiring table according to the link: a radio module row
 * on USART1 with its power pin, or the bus transceiver plus a line-end row, or nothing. The
 * caller's arrays must have room for whatever is added.
 */
#include "sim/field_line.h"

namespace sim {

namespace {

// The radio module's power switch, and the driver switch of the transceiver a wired bus needs.
constexpr Pin kRadioPower = pin(GPIO_E, 3);
constexpr Transceiver kFieldTransceiver{UART_1, pin(GPIO_A, 11)};

}  // namespace

void fit_field_line(FieldLink link, RadioModule& radio, LineEnd& bus, Transceiver* lines,
                    size_t* line_count, Connection* connections, size_t* connection_count) {
    switch (link) {
        case FieldLink::kYbt:
        case FieldLink::kJxyl:
            // The family is set before the row is added because the module's attach records it
            // into its persistent state at each boot.
            radio.set_family(link == FieldLink::kJxyl ? RadioFamily::kJxyl : RadioFamily::kYbt);
            connections[(*connection_count)++] = {"radio module", &radio,
                                                  RadioModule::wiring(UART_1, kRadioPower)};
            break;
        case FieldLink::kWired:
            lines[(*line_count)++] = kFieldTransceiver;
            connections[(*connection_count)++] = {"field bus", &bus, LineEnd::wiring(UART_1)};
            break;
        case FieldLink::kNone:
            break;
    }
}

}  // namespace sim
