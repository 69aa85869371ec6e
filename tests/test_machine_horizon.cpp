// The machine's hold at a horizon, which keeps the boards of a field in step: nothing runs at or
// past the horizon before the hook has moved it on, whatever comes next (an event, the end of a
// busy-wait, nothing at all), and what the hook schedules at the horizon runs there. A boot may
// start later than the last one ended (a board whose power was off). The timers' interrupts,
// which the machine runs in stretches while nothing else happens, keep their order among
// themselves, the device lines and the events, and stop at a horizon and at the run's end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/machine.h"
#include "platform/host/machine_internal.h"
#include "platform/host/sync.h"
#include "platform/platform.h"

namespace {

std::vector<uint64_t> g_events;   // instants events ran at
std::vector<uint64_t> g_holds;    // horizons the hook was called at
std::vector<uint64_t> g_at_hold;  // the machine's time at each call

void record(void*) {
    g_events.push_back(host::now_us());
}

// Like the field's unit: something arrives just after each horizon, then the next one is granted.
uint64_t hold(uint64_t horizon, void*) {
    g_holds.push_back(horizon);
    g_at_hold.push_back(host::now_us());
    host::schedule_event(horizon + 10, record, nullptr);
    return horizon + 1000;
}

int events_then_idle() {
    for (uint64_t t : {500u, 1500u, 2999u}) host::schedule_event(t, record, nullptr);
    host::set_time_horizon(1000, hold, nullptr);
    host::idle_loop();
}

int busy_wait_across() {
    host::set_time_horizon(1000, hold, nullptr);
    platform_busy_wait_us(2500);  // a busy-wait runs into two horizons
    g_events.push_back(host::now_us());
    host::stop_board(host::BOARD_EXIT_STOP);
}

TEST(MachineHorizon, NothingRunsPastAHorizonBeforeTheHookMovesItOn) {
    g_events.clear();
    g_holds.clear();
    g_at_hold.clear();
    host::MachineOptions o;
    o.until_us = 3000;
    EXPECT_EQ(host::run_board_in_process(events_then_idle, o), host::BOARD_EXIT_STOP);
    // Held at 1000 and 2000 by the next event, at 3000 by the run's end with nothing left.
    EXPECT_EQ(g_holds, (std::vector<uint64_t>{1000, 2000, 3000}));
    for (size_t i = 0; i < g_holds.size(); ++i) EXPECT_LT(g_at_hold[i], g_holds[i]);
    // What the hook scheduled at each horizon ran in its place among the board's own events;
    // the one after the run's end did not.
    EXPECT_EQ(g_events, (std::vector<uint64_t>{500, 1010, 1500, 2010, 2999}));
}

TEST(MachineHorizon, ABusyWaitIsHeldAtEachHorizonItCrosses) {
    g_events.clear();
    g_holds.clear();
    g_at_hold.clear();
    host::MachineOptions o;
    o.until_us = 10000;
    EXPECT_EQ(host::run_board_in_process(busy_wait_across, o), host::BOARD_EXIT_STOP);
    EXPECT_EQ(g_holds, (std::vector<uint64_t>{1000, 2000}));
    EXPECT_EQ(g_events, (std::vector<uint64_t>{1010, 2010, 2500}));
}

uint64_t g_main_started = 0;
int note_start() {
    g_main_started = host::now_us();
    host::stop_board(host::BOARD_EXIT_STOP);
}
void power_back_later(void*) {
    host::start_boot_at(5000);
}

TEST(MachineHorizon, ABootStartsWhenThePowerComesBack) {
    host::MachineOptions o;
    o.world = power_back_later;
    EXPECT_EQ(host::run_board_in_process(note_start, o), host::BOARD_EXIT_STOP);
    EXPECT_EQ(g_main_started, 5000u);
}

// Timer 2 every 100 us, the system tick every 1000 us, a device line raised by timer 2 at two of
// its instants (one shared with the tick), an event between two timer instants, a horizon.
std::vector<std::string> g_timeline;
int g_line = -1;

void note(const char* what) {
    g_timeline.push_back(std::string(what) + "@" + std::to_string(host::now_us()));
}
void on_tim2() {
    note("tim2");
    if (host::now_us() == 1000 || host::now_us() == 1200) host::raise_irq(g_line);
}
void on_tick() {
    note("tick");
}
void on_line() {
    note("line");
}
void on_event(void*) {
    note("event");
}
uint64_t timer_hold(uint64_t horizon, void*) {
    note("hold");
    return horizon + 1000;
}

int timers_then_idle() {
    host::set_tim2(100, on_tim2);
    host::set_systick(1000, on_tick);
    host::schedule_event(2350, on_event, nullptr);
    host::set_time_horizon(1500, timer_hold, nullptr);
    host::set_irq_masked(false);
    host::idle_loop();
}

TEST(MachineTimers, RunInOrderAmongLinesAndEventsUpToTheHorizonAndTheRunsEnd) {
    if (g_line < 0) g_line = host::register_irq(on_line);
    g_timeline.clear();
    host::power_off();
    host::MachineOptions o;
    o.until_us = 3050;
    EXPECT_EQ(host::run_board_in_process(timers_then_idle, o), host::BOARD_EXIT_STOP);
    host::power_off();
    // What the machine must do one instant at a time: at a shared instant timer 2 first, then
    // the lines it raised, the tick last; an event in its place; the hook before each horizon.
    std::vector<std::string> want;
    auto at = [&](const char* what, uint64_t t) {
        want.push_back(std::string(what) + "@" + std::to_string(t));
    };
    for (uint64_t t = 100; t <= 3050; t += 50) {
        if (t == 1500 || t == 2500) want.push_back("hold@" + std::to_string(t - 100));
        if (t == 2350) at("event", t);
        if (t % 100 != 0) continue;
        at("tim2", t);
        if (t == 1000 || t == 1200) at("line", t);
        if (t % 1000 == 0) at("tick", t);
    }
    EXPECT_EQ(g_timeline, want);
}

}  // namespace
