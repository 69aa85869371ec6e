// Attaching a board's world: the double-wiring check and the attach order.
#include <cstdio>
#include <vector>

#include "platform/host/uart.h"
#include "sim/model.h"

namespace sim {

namespace {

// One claimed resource and the first user that claimed it, kept so that a second claim can name
// both users in the message.
struct Use {
    std::string resource;
    const char* user;
};

std::string pin_name(Pin p) {
    char b[8];
    // Port 0 prints as 'A', so port 1, pin 5 gives "PB5".
    std::snprintf(b, sizeof b, "P%c%u", 'A' + p.port, unsigned(p.pin));
    return b;
}

}  // namespace

// Claims resources in this order: each transceiver's direction pin, then each connection's
// connected pins, UART, ADC channels and PWM timer. Claims are compared as text, so a pin used as
// a direction line and by a model also clashes. The first double claim fills `error` and returns
// false.
bool world_check(const Board& board, std::string* error) {
    std::vector<Use> uses;
    auto use = [&](const std::string& resource, const char* user) {
        for (const Use& u : uses) {
            if (u.resource == resource) {
                *error = std::string(board.name) + ": " + resource + " is wired to both " + u.user +
                         " and " + user;
                return false;
            }
        }
        uses.push_back({resource, user});
        return true;
    };
    for (size_t i = 0; i < board.transceiver_count; ++i) {
        const Transceiver& t = board.transceivers[i];
        if (!use(pin_name(t.direction), "an RS-485 transceiver")) return false;
    }
    for (size_t i = 0; i < board.connection_count; ++i) {
        const Connection& c = board.connections[i];
        const Wiring& w = c.wiring;
        for (const Pin& p : w.pins)
            if (p.connected() && !use(pin_name(p), c.name)) return false;
        // UART indices are shown counting from one: uart 0 is named "UART 1".
        if (w.uart != kNoLine && !use("UART " + std::to_string(w.uart + 1), c.name)) return false;
        for (int ch : w.adc)
            if (ch != kNoLine && !use("ADC channel " + std::to_string(ch), c.name)) return false;
        if (w.timer != kNoLine && !use("PWM timer #" + std::to_string(w.timer), c.name))
            return false;
    }
    return true;
}

bool world_attach(const Board& board, std::string* error) {
    // The check runs first, so a doubly wired board gets no RS-485 setting and no attached model.
    if (!world_check(board, error)) return false;
    for (size_t i = 0; i < board.transceiver_count; ++i) {
        const Transceiver& t = board.transceivers[i];
        host::uart_set_rs485(t.uart, t.direction.port, t.direction.pin);
    }
    // Models attach only after every transceiver's RS-485 direction pin is set.
    for (size_t i = 0; i < board.connection_count; ++i)
        board.connections[i].model->attach(board.connections[i].wiring);
    return true;
}

}  // namespace sim
