#include "programs/vanefield/unit.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "FlashStorageHAL.h"
#include "GlobalDefine.h"
#include "Init.h"
#include "platform/host/machine.h"
#include "platform/host/sync.h"
#include "programs/host/banner.h"
#include "programs/host/data_dir.h"
#include "programs/solvane/boot_loader.h"
#include "programs/solvane/clock.h"
#include "programs/solvane/report.h"
#include "sim/orrery.h"
#include "sim/sky.h"
#include "sim/solvane_board.h"
#include "sim/spi_nor_flash.h"

namespace field {

namespace {

// The unit process's own: set once after the fork, inherited by every board process.
UnitPlan g_plan;
Exchange* g_ex = nullptr;
sim::SolvaneFit g_fit;
volatile std::sig_atomic_t g_signalled = 0;

BoardSlot& slot() {
    return g_ex->slot(g_plan.board);
}

// What outlives a board process of this unit: the power's state and how far its script is.
struct UnitPower {
    uint64_t off_until_us;  // the power is cut until then
};
struct UnitScript {
    uint32_t next;  // the next action to run
};

bool stopping() {
    return g_signalled != 0;
}

void on_signal(int) {
    g_signalled = 1;
    host::request_stop_async();
}

// The frames the module takes from the board go to the outbox; the medium reads it at the next
// horizon.
void to_air(void*, const uint8_t* data, uint32_t n) {
    BoardSlot& s = slot();
    if (s.out_count >= kMaxOut || n > kMaxFrame) {
        ++s.out_dropped;
        return;
    }
    AirFrame& f = s.out[s.out_count];
    f.at_us = host::now_us();
    f.n = n;
    std::memcpy(f.bytes, data, n);
    ++s.out_count;
}

void hear(void* ctx) {
    const AirFrame* f = static_cast<const AirFrame*>(ctx);
    sim::solvane_world().radio.from_air(f->bytes, f->n);
}

// The inbox's frames from now on: the window's deliveries, or what is left of them after a
// restart in the middle of a window.
void schedule_inbox() {
    BoardSlot& s = slot();
    const uint64_t now = host::now_us();
    for (uint32_t i = 0; i < s.in_count; ++i)
        if (s.in[i].at_us >= now) host::schedule_event(s.in[i].at_us, hear, &s.in[i]);
}

uint32_t fault_word(const WarningAndFaultDef& w, int i) {
    uint32_t words[2];
    static_assert(sizeof(WarningAndFaultDef) == sizeof words);
    std::memcpy(words, &w, sizeof words);
    return words[i];
}

// The module's parameters and the board's state, as the medium is to see them at the horizon.
void publish(bool off) {
    BoardSlot& s = slot();
    const sim::RadioModuleState& r = sim::radio_module_state();
    s.module[0] = r.family;
    s.module[1] = r.configured;
    std::memcpy(s.module + 2, r.ybt, sizeof r.ybt);
    std::memcpy(s.module + 2 + sizeof r.ybt, r.jxyl, sizeof r.jxyl);
    // With the power off nothing is sent until the board has started again, at the earliest.
    s.earliest_frame_us = off ? host::now_us() + sim::RADIO_FRAME_GAP_US
                              : sim::solvane_world().radio.earliest_frame_us();
    const auto& g = GlobalVariable;
    BoardState& b = s.state;
    b.off = off ? 1 : 0;
    b.running = !off && g.Time.Year != 0;
    b.mode = static_cast<uint8_t>(g.WorkMode.WorkMode);
    b.system_status = static_cast<uint8_t>(g.WorkMode.SystemStatus);
    b.warnings0 = fault_word(g.WarningAndFaultUpdate, 0);
    b.warnings1 = fault_word(g.WarningAndFaultUpdate, 1);
    b.target0 = g.WorkMode.Target;
    b.target1 = g.WorkMode.Target2;
    b.angle0 = g.Motor[0].ActualAngle;
    b.angle1 = g.Motor[1].ActualAngle;
    b.boots = host::boot_count();
}

uint64_t on_horizon(uint64_t horizon, void*) {
    publish(false);
    const uint64_t next = g_ex->board_reached(g_plan.board, horizon, stopping);
    if (next == 0) {
        host::request_stop_async();
        return horizon;
    }
    schedule_inbox();
    return next;
}

void run_action(void*) {
    UnitScript& st = host::persistent<UnitScript>("field-script");
    const UnitAction a = g_plan.actions[st.next++];
    if (st.next < g_plan.actions.size())
        host::schedule_event(g_plan.actions[st.next].at_us, run_action, nullptr);
    if (a.kind == UnitAction::kWorld) {
        sim::apply_world_action(sim::solvane_world(), a.world);
        return;
    }
    // The power goes: the board stops where it stands and comes back as from a power cut.
    host::persistent<UnitPower>("field-power").off_until_us = host::now_us() + a.off_us;
    host::reset_board(RESET_FLAG_POR | RESET_FLAG_BOR | RESET_FLAG_PIN);
}

// The world hook of every boot: a board whose power is cut waits for it in step with the
// field, then starts when it comes back.
void unit_world(void* fit) {
    UnitPower& p = host::persistent<UnitPower>("field-power");
    if (p.off_until_us > host::now_us()) {
        for (;;) {
            const uint64_t horizon = g_ex->granted();
            if (p.off_until_us < horizon) break;
            publish(true);
            if (g_ex->board_reached(g_plan.board, horizon, stopping) == 0)
                host::stop_board(host::BOARD_EXIT_STOP);
            if (g_plan.until_us != 0 && g_ex->granted() > g_plan.until_us)
                host::stop_board(host::BOARD_EXIT_STOP);
        }
        host::start_boot_at(p.off_until_us);
    }
    sim::attach_solvane(fit);
}

void on_boot(void*) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (g_ex->header().stop.load()) host::request_stop_async();
    host::report_board_restart(g_plan.program.c_str());
    std::string message;
    if (host::boot_loader_run(host::data_dir(), &message) != host::BootResult::kNothing &&
        !message.empty())
        std::fprintf(stderr, "%s: %s\n", g_plan.program.c_str(), message.c_str());
    host::report_attach(g_plan.report);
    host::set_time_horizon(g_ex->granted(), on_horizon, nullptr);
    schedule_inbox();
    // The world as the script's actions so far left it; then the next one.
    const UnitScript& st = host::persistent<UnitScript>("field-script");
    for (uint32_t i = 0; i < st.next && i < g_plan.actions.size(); ++i)
        if (g_plan.actions[i].kind == UnitAction::kWorld)
            sim::apply_world_action(sim::solvane_world(), g_plan.actions[i].world);
    if (st.next < g_plan.actions.size())
        host::schedule_event(g_plan.actions[st.next].at_us, run_action, nullptr);
}

[[noreturn]] void unit_main() {
    const std::string& name = g_plan.program;
    auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), why.c_str());
        slot().gone.store(1);
        std::fflush(nullptr);
        _exit(2);
    };
    std::string error;
    bool had_calendar = false;
    if (!host::data_dir_open(g_plan.data_dir, &error,
                             {sim::EXTERNAL_FLASH_FILE, sim::ORRERY_LOG_FILE}))
        fail(error);
    ConfigParaDef stored{};
    const bool fresh =
        ReadConfigParaFromFlash(reinterpret_cast<uint16_t*>(&stored), CONFIG_PARA_HALFWORDS) != 0;
    if (fresh) {
        if (!install_configuration(*g_plan.row, *g_plan.layout, &error)) fail(error);
        // The installation took the machine's time; the board starts from none.
        host::power_off();
    } else if (stored.ComID != g_plan.row->address) {
        std::fprintf(stderr,
                     "%s: its stored configuration has address %u, not the layout's %u (a master "
                     "changed it): it answers to %u\n",
                     name.c_str(), stored.ComID, g_plan.row->address, stored.ComID);
    }
    if (!host::backup_domain_open(g_plan.data_dir, &had_calendar, &error)) fail(error);
    host::set_initial_clock(g_plan.clock, had_calendar, name.c_str());
    if (!host::report_open(g_plan.report, name.c_str())) fail("cannot write its traces");
    sim::WorldSite site;
    site.latitude = g_plan.row->latitude.value_or(g_plan.layout->latitude);
    site.longitude = g_plan.row->longitude.value_or(g_plan.layout->longitude);
    site.time_zone_h = g_plan.row->time_zone.value_or(g_plan.layout->time_zone);
    sim::set_world_site(site);
    g_fit.field = g_plan.row->module.family == static_cast<uint8_t>(sim::RadioFamily::kJxyl)
                      ? sim::FieldLink::kJxyl
                      : sim::FieldLink::kYbt;
    sim::solvane_world().radio.set_air_frames(to_air, nullptr);
    host::MachineOptions mo;
    mo.until_us = g_plan.until_us;
    mo.speed = 0;  // the medium paces the field
    mo.trap_faults = true;
    mo.world = unit_world;
    mo.world_ctx = &g_fit;
    slot().ready.store(1);
    const int code = host::run_board(FIRMWARE_MAIN, mo, on_boot, nullptr);
    slot().gone.store(1);
    host::backup_domain_save_copy(g_plan.data_dir);
    host::report_close();
    std::fflush(nullptr);
    _exit(code == host::BOARD_EXIT_STOP ? 0 : code);
}

}  // namespace

bool install_configuration(const UnitRow& row, const Layout& layout, std::string* error) {
    // The defaults are filled in the firmware's own record, which the board processes forked
    // later inherit: it goes back to the zeroed RAM they must start with.
    ConfigParaInit();
    ConfigParaDef c = GlobalVariable.ConfigPara;
    std::memset(&GlobalVariable.ConfigPara, 0, sizeof c);
    c.ComID = row.address;
    c.Latitude = static_cast<float>(row.latitude.value_or(layout.latitude));
    c.Longitude = static_cast<float>(row.longitude.value_or(layout.longitude));
    c.TimeZone = static_cast<float>(row.time_zone.value_or(layout.time_zone));
    if (row.nocom) c.NoComEnable = static_cast<uint16_t>(*row.nocom);
    if (row.nocom_wait_min) c.NoCommRunProtectWaitTime = static_cast<uint16_t>(*row.nocom_wait_min);
    // What the firmware writes to its module, should it write it, is what the module has.
    const ModuleParams& m = row.module;
    c.Lora_manufactor = m.family;
    c.Lora_deviceIDH = static_cast<uint16_t>(m.address >> 8);
    c.Lora_deviceIDL = static_cast<uint16_t>(m.address & 0xFF);
    c.Lora_deviceNetID = m.net;
    if (m.family == static_cast<uint8_t>(sim::RadioFamily::kJxyl)) {
        c.Lora_jxyl_fq1 = static_cast<uint16_t>(m.channel >> 32 & 0xFF);
        c.Lora_jxyl_fq2 = static_cast<uint16_t>(m.channel >> 24 & 0xFF);
        c.Lora_jxyl_fq3 = static_cast<uint16_t>(m.channel >> 16 & 0xFF);
        c.Lora_jxyl_factor = static_cast<uint16_t>(m.channel >> 8 & 0xFF);
        c.Lora_jxyl_bw = static_cast<uint16_t>(m.channel & 0xFF);
    } else {
        c.Lora_ybt_channel = static_cast<uint16_t>(m.channel & 0xFF);
    }
    if (WriteConfigParaToFlash(reinterpret_cast<const uint16_t*>(&c), CONFIG_PARA_HALFWORDS) != 0) {
        *error = "cannot write its configuration into its internal flash";
        return false;
    }
    return true;
}

pid_t start_unit(const UnitPlan& plan, Exchange* exchange, std::string* error) {
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        *error = "cannot start unit " + plan.row->name + ": " + std::strerror(errno);
        return -1;
    }
    if (pid > 0) return pid;
    // The unit dies with the field, however the field ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    const std::string title = "unit " + plan.row->name;
    prctl(PR_SET_NAME, title.c_str());
    g_plan = plan;
    g_ex = exchange;
    unit_main();
}

}  // namespace field
