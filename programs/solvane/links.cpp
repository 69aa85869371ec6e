// The solvane board's three links: the field link (radio air side or the wired bus), the
// service line and the Bluetooth module's phone side.
#include "programs/solvane/links.h"

#include <vector>

#include "GlobalDefine.h"
#include "programs/host/links.h"
#include "sim/solvane_board.h"
#include "sim/world_actions.h"

namespace host {

namespace {

// These indices must match the order of the endpoint list given to serial_links_open (field,
// service, ble), because the contexts passed to the world's sinks are built from them.
enum Link : size_t { kField, kService, kBle };

// Set from the options in links_open before any endpoint opens, so bytes from the field endpoint
// go to the model the board was fitted with.
sim::FieldLink g_field_link = sim::FieldLink::kYbt;

// Only one of the two field models is in use for a run: the wired bus when --radio is none,
// otherwise the radio module's air side.
void field_to_board(const uint8_t* b, uint32_t n) {
    sim::SolvaneWorld& w = sim::solvane_world();
    if (g_field_link == sim::FieldLink::kWired)
        w.field.send(b, n);
    else
        w.radio.from_air(b, n);
}
void service_to_board(const uint8_t* b, uint32_t n) {
    sim::solvane_world().service.send(b, n);
}
void ble_to_board(const uint8_t* b, uint32_t n) {
    sim::solvane_world().ble.from_phone(b, n);
}

// The script's world actions, kept in order of parsing.
std::vector<sim::WorldAction> g_world_actions;

// The id handed back is the action's index in g_world_actions; a parse that fails appends nothing,
// and indices stay valid as the vector only grows.
bool parse_world(const std::string& words, uint32_t* id, std::string* error) {
    sim::WorldAction a;
    if (!sim::parse_world_action(words, &a, error)) return false;
    *id = static_cast<uint32_t>(g_world_actions.size());
    g_world_actions.push_back(a);
    return true;
}

void apply_world(uint32_t id) {
    sim::apply_world_action(sim::solvane_world(), g_world_actions[id]);
}

const ScriptWorld kWorld{parse_world, apply_world, sim::world_action_usage()};

}  // namespace

sim::SolvaneFit links_fit(const ProgramOptions& opts) {
    sim::SolvaneFit fit;
    // Anything other than none or jxyl, including an empty option, selects the Ybt radio.
    fit.field = opts.radio == "none"   ? sim::FieldLink::kWired
                : opts.radio == "jxyl" ? sim::FieldLink::kJxyl
                                       : sim::FieldLink::kYbt;
#if ALGORITHMS == TUBE_SENSOR
    // The data line carries the sun tube sensor instead of the Orrery.
    fit.tube = true;
#endif
    return fit;
}

bool links_open(const ProgramOptions& opts, std::string* error) {
    g_field_link = links_fit(opts).field;
    sim::SolvaneWorld& w = sim::solvane_world();
    // The radio's air side and the wired bus both report to the field endpoint; only the one
    // matching the fit ever carries traffic.
    w.radio.set_air(serial_link_sink, serial_link_ctx(kField));
    w.field.set_sink(serial_link_sink, serial_link_ctx(kField));
    w.service.set_sink(serial_link_sink, serial_link_ctx(kService));
    w.ble.set_phone(serial_link_sink, serial_link_ctx(kBle));
    // Without --service the service line becomes a pseudo-terminal in the data directory: data dir
    // run gives pty:run/service.
    const std::string service =
        opts.service.empty() ? "pty:" + opts.data_dir + "/service" : opts.service;
    return serial_links_open({{"field", "--field", opts.field, field_to_board},
                              {"service", "--service", service, service_to_board},
                              {"ble", "--ble", opts.ble, ble_to_board}},
                             opts.script_path, opts.script_log_path, error, &kWorld);
}

void links_attach() {
    serial_links_attach();
}

void links_close() {
    serial_links_close();
}

}  // namespace host
