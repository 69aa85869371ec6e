// The hosted communication-board program: the portvane firmware on the virtual-time machine,
// wired to the newer board's world: the radio module or a wired bus on the field link, the
// service line, and on each RS-485 test line a line end, a loop-back plug or nothing.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/machine.h"
#include "programs/host/banner.h"
#include "programs/host/data_dir.h"
#include "programs/host/links.h"
#include "programs/host/options.h"
#include "sim/portvane_board.h"

namespace {

// The program name used in every message and in the banner.
constexpr const char* kProgram = "portvane";

// A printf format with one %s for the program's name, handed to the option parser through
// kPortvaneProgram.
const char* const kHelp =
    "Usage: %s [options]\n"
    "Runs the communication board's firmware on a virtual-time machine with a simulated\n"
    "board around it. Its configuration takes the defaults at every start.\n"
    "\n"
    "  --data DIR            data directory (default ./portvane-data, created with its\n"
    "                        parents if missing; one running board per directory)\n"
    "  --speed N|max         virtual seconds per wall-clock second (default 1); max runs\n"
    "                        as fast as the host allows\n"
    "  --until SECONDS       simulated run length; without it the program runs until\n"
    "                        SIGINT or SIGTERM and then exits cleanly\n"
    "  --field ENDPOINT      the master's end of the field link (radio air side, or the\n"
    "                        wired bus with --radio none): pty:PATH, tcp:[HOST:]PORT (raw\n"
    "                        RTU frames, one master), mbtcp:[HOST:]PORT (a Modbus TCP\n"
    "                        gateway, several clients) or none (default none)\n"
    "  --service ENDPOINT    the wired RS-485 service line on UART7, as above (default\n"
    "                        pty:DATA/service)\n"
    "  --radio ybt|jxyl|none radio module family on the field link, or none for a wired\n"
    "                        RS-485 field bus (default ybt)\n"
    "  --line NAME=DEVICE    what a test line (usart3, uart4, uart5, usart6, uart8) is wired\n"
    "                        to: pty:PATH, tcp:HOST:PORT or tcp:PORT (a line end), loop (a\n"
    "                        loop-back plug) or none (default none); repeatable\n"
    "  --script FILE         scripted master in simulated time, one action per line:\n"
    "                        @SECONDS field|service|LINE HEX... [nocrc] [expect PATTERN]\n"
    "                        (the CRC is appended unless nocrc; expect as for solvane);\n"
    "                        '#' starts a comment. Sends (>) and replies (<) are printed\n"
    "                        with their simulated times\n"
    "  --script-log FILE     write the script's sends and replies to FILE, not stdout\n"
    "  --help                show this text\n";

// Splits at the first '=', so "uart4=tcp:host:5000" keeps its colons in the device. Without '='
// the name is the whole value, and the call fails on the missing '='. The name must be one that
// sim::test_line_index gives a non-negative index for.
bool split_line(const std::string& value, int* index, std::string* device, std::string* why) {
    const auto eq = value.find('=');
    const std::string name = value.substr(0, eq);
    *index = sim::test_line_index(name);
    if (eq == std::string::npos || *index < 0) {
        *why = "takes NAME=DEVICE with NAME one of usart3, uart4, uart5, usart6, uart8, not '" +
               value + "'";
        return false;
    }
    *device = value.substr(eq + 1);
    return true;
}

// The option parser calls this for each --line. Only the device's prefix is checked here.
bool line_ok(const std::string& value, std::string* why) {
    int index = 0;
    std::string device;
    if (!split_line(value, &index, &device, why)) return false;
    if (device == "loop" || device == "none") return true;
    if (device.rfind("pty:", 0) == 0 || device.rfind("tcp:", 0) == 0) return true;
    *why = "a line takes pty:PATH, tcp:HOST:PORT, tcp:PORT, loop or none, not '" + device + "'";
    return false;
}

// Replaces the solvane defaults with this board's help text, data directory and line check.
const host::ProgramKind kPortvaneProgram{kHelp, "./portvane-data", line_ok};

// These are globals because the link callbacks are plain function pointers with no context. The
// machine also receives &g_fit as world_ctx, so open_links must fill it before run_board.
host::ProgramOptions g_opts;
sim::PortvaneFit g_fit;

// Exits with 2, the same code main returns for bad options.
[[noreturn]] void fail(const std::string& msg) {
    std::fprintf(stderr, "%s: %s\n", kProgram, msg.c_str());
    std::exit(2);
}

// Bytes from the master's field endpoint go straight onto the wired bus, or into the radio
// module's air side, depending on the link type open_links chose.
void field_to_board(const uint8_t* b, uint32_t n) {
    sim::PortvaneWorld& w = sim::portvane_world();
    if (g_fit.field == sim::FieldLink::kWired)
        w.field.send(b, n);
    else
        w.radio.from_air(b, n);
}
void service_to_board(const uint8_t* b, uint32_t n) {
    sim::portvane_world().service.send(b, n);
}
// One instance per test line, so that each can be a plain function pointer; kLineToBoard indexes
// them by line number.
template <size_t I>
void line_to_board(const uint8_t* b, uint32_t n) {
    sim::portvane_world().line_ends[I].send(b, n);
}
void (*const kLineToBoard[sim::kTestLineCount])(const uint8_t*, uint32_t) = {
    line_to_board<0>, line_to_board<1>, line_to_board<2>, line_to_board<3>, line_to_board<4>};

// The links in script order: field, service, then every test line wired to an endpoint.
bool open_links(std::string* error) {
    // Any --radio value other than none or jxyl selects ybt.
    g_fit.field = g_opts.radio == "none"   ? sim::FieldLink::kWired
                  : g_opts.radio == "jxyl" ? sim::FieldLink::kJxyl
                                           : sim::FieldLink::kYbt;
    std::string line_endpoint[sim::kTestLineCount];
    // Each value already passed line_ok during parsing, so split_line's result is not checked
    // again. Values are applied in order, so a later --line for the same name overrides an earlier
    // one.
    for (const std::string& value : g_opts.lines) {
        int i = 0;
        std::string device, why;
        split_line(value, &i, &device, &why);
        line_endpoint[i] = device;
        g_fit.lines[i] = device == "loop"   ? sim::LineDevice::kLoopback
                         : device == "none" ? sim::LineDevice::kNone
                                            : sim::LineDevice::kEndpoint;
    }
    sim::PortvaneWorld& w = sim::portvane_world();
    std::vector<host::SerialLink> links;
    // The sink context is the index the link gets at the next push_back, so it is read before the
    // push. The radio air side and the wired bus both feed link 0, and only one of them is in use.
    w.radio.set_air(host::serial_link_sink, host::serial_link_ctx(links.size()));
    w.field.set_sink(host::serial_link_sink, host::serial_link_ctx(links.size()));
    links.push_back({"field", "--field", g_opts.field, field_to_board});
    w.service.set_sink(host::serial_link_sink, host::serial_link_ctx(links.size()));
    // Without --service, the endpoint is a pty in the data directory, for example
    // pty:./portvane-data/service.
    const std::string service =
        g_opts.service.empty() ? "pty:" + g_opts.data_dir + "/service" : g_opts.service;
    links.push_back({"service", "--service", service, service_to_board});
    // Only lines wired to an endpoint get a host link, in line order after field and service;
    // loop-back and none lines have no host side.
    for (size_t i = 0; i < sim::kTestLineCount; ++i) {
        if (g_fit.lines[i] != sim::LineDevice::kEndpoint) continue;
        w.line_ends[i].set_sink(host::serial_link_sink, host::serial_link_ctx(links.size()));
        const std::string name = sim::kTestLinePorts[i].name;
        links.push_back({name, "--line " + name, line_endpoint[i], kLineToBoard[i]});
    }
    return host::serial_links_open(links, g_opts.script_path, g_opts.script_log_path, error);
}

// Runs at each board boot: it reports the restart, then attaches the serial links.
void on_board_boot(void*) {
    host::report_board_restart(kProgram);
    host::serial_links_attach();
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    if (!host::parse_program_options(argc, argv, kProgram, &g_opts, &error, kPortvaneProgram)) {
        if (error.empty()) return 0;  // --help
        std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, error.c_str());
        return 2;
    }
    // Options shared with solvane that this board cannot use are refused rather than silently
    // ignored.
    if (g_opts.ble != "none" || g_opts.status_every_us != 0 || !g_opts.trace_path.empty() ||
        g_opts.clock.kind != host::ClockChoice::kNone)
        fail("this board has no Bluetooth module, status line, trace or clock (see --help)");
    bool had_calendar = false;
    // The data directory must be open before its backup domain.
    if (!host::data_dir_open(g_opts.data_dir, &error) ||
        !host::backup_domain_open(g_opts.data_dir, &had_calendar, &error))
        fail(error);
    if (!open_links(&error)) fail(error);
    std::vector<host::BannerItem> items{{"data", g_opts.data_dir}};
    // The banner lists the links only after open_links has set them up.
    for (const auto& [name, what] : host::serial_link_descriptions()) items.push_back({name, what});
    items.push_back({"pace", host::describe_pace(g_opts.speed, g_opts.until_us)});
    host::print_banner(kProgram, "communication board (configuration from the defaults)", items);

    host::MachineOptions mo;
    mo.until_us = g_opts.until_us;
    mo.speed = g_opts.speed;
    // The machine builds the board's world with sim::attach_portvane over g_fit, and calls
    // on_board_boot at every boot.
    mo.trap_faults = true;
    mo.world = sim::attach_portvane;
    mo.world_ctx = &g_fit;
    int code = host::run_board(FIRMWARE_MAIN, mo, on_board_boot, nullptr);
    // A script's outcome may replace the exit code. The backup copy is saved and the links are
    // closed only after the run ends.
    code = host::script_outcome(kProgram, code);
    host::backup_domain_save_copy(g_opts.data_dir);
    host::serial_links_close();
    return code;
}
