// Start-up of the whole firmware on the virtual-time machine: task set, priorities, periods,
// mutexes, the start blink and the state of a fresh unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "GlobalDefine.h"
#include "platform/host/board.h"
#include "platform/host/machine.h"
#include "platform/platform.h"
#include "tests/module_reset.h"
#include "tests/support.h"

namespace {

std::map<int, std::vector<uint64_t>> g_switch_in;  // base priority -> virtual instants

void record_switch(int prio) {
    if (prio >= 0) g_switch_in[prio].push_back(host::now_us());
}

std::vector<uint64_t> g_wd_edges;

// Every case boots the whole firmware from a reset, with nothing recorded yet.
class Startup : public testing::Test {
  protected:
    void SetUp() override {
        module_reset::all();
        g_switch_in.clear();
        g_wd_edges.clear();
    }
};

host::MachineOptions run_for(uint64_t seconds) {
    host::MachineOptions o = support::board();
    o.until_us = seconds * 1000000;
    return o;
}

TEST_F(Startup, TwelveTasksRunWithTheirPeriods) {
    host::set_switch_observer(record_switch);
    // Long enough for the link task's cycles to outnumber the 8.2 s of Bluetooth set-up it
    // starts with, and for three runs of the 5 s task.
    EXPECT_EQ(host::run_board_in_process(FIRMWARE_MAIN, run_for(13)), host::BOARD_EXIT_STOP);
    struct Expect {
        int prio;
        uint64_t period_ms;
        const char* task;
    };
    const Expect table[] = {
        {25, 20, "AngleMangement"},
        {26, 50, "Sampling"},
        {27, 100, "PowerManagement"},
        {28, 30, "ModbusOverLoRaTask"},
        {29, 50, "RTCTime"},
        {30, 50, "MotorProtectionTask"},
        {31, 10, "WorkmodeControlTask"},
        {32, 50, "MotorAngleControlTask"},
        {33, 30, "ParameterSave"},
        {34, 300, "Astronomy"},
        {35, 50, "SysLedHardwareWatchDogTask"},
        {36, 5000, "motor_task"},
    };
    for (const Expect& e : table) {
        SCOPED_TRACE(e.task);
        // A task's first run is start-up: one-off work of higher-priority tasks before it (the
        // charger link's self-test busy-waits on its bus) delays it by a fraction of a tick.
        // Its period shows from then on.
        ASSERT_GE(g_switch_in[e.prio].size(), 3u);
        const std::vector<uint64_t> at(g_switch_in[e.prio].begin() + 1, g_switch_in[e.prio].end());
        std::vector<uint64_t> gaps;
        for (size_t i = 1; i < at.size(); ++i)
            if (at[i] != at[i - 1]) gaps.push_back(at[i] - at[i - 1]);
        ASSERT_FALSE(gaps.empty());
        std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
        EXPECT_EQ(gaps[gaps.size() / 2], e.period_ms * 1000);
    }
    // The start task ran and is gone; nothing else was created.
    EXPECT_EQ(OSTaskCurrentPrio(37), 0xFF);
    for (int p = 0; p < 64; ++p) {
        bool is_app = p >= 25 && p <= 36;
        EXPECT_EQ(OSTaskCurrentPrio(static_cast<INT8U>(p)) != 0xFF, is_app) << "priority " << p;
    }
}

TEST_F(Startup, MutexesReserveTheirInheritancePriorities) {
    host::run_board_in_process(FIRMWARE_MAIN, run_for(3));
    OS_STK stk[16];
    // Priorities 13 and 14 belong to the two mutexes.
    EXPECT_EQ(OSTaskCreate([](void*) {}, nullptr, &stk[15], 13), OS_ERR_PRIO_EXIST);
    EXPECT_EQ(OSTaskCreate([](void*) {}, nullptr, &stk[15], 14), OS_ERR_PRIO_EXIST);
}

void on_watchdog_edge(void*, bool) {
    g_wd_edges.push_back(host::now_us());
}
void watch_pin(void*) {
    host::observe_pin(GPIO_G, 7, on_watchdog_edge, nullptr);
}

int observed_main() {
    watch_pin(nullptr);
    return FIRMWARE_MAIN();
}

TEST_F(Startup, StartBlinkFeedsTheWatchdogEvery50ms) {
    host::MachineOptions o = run_for(3);
    support::fit_board(o, false);
    host::run_board_in_process(observed_main, o);
    // During the two-second blink the line changes level every 50 ms (it starts low, so the
    // first low of the blink is no edge), and nothing else drives it.
    std::vector<uint64_t> blink;
    for (uint64_t t : g_wd_edges)
        if (t < 2000000) blink.push_back(t);
    ASSERT_EQ(blink.size(), 39u);
    EXPECT_EQ(blink.front(), 50000u);
    for (size_t i = 1; i < blink.size(); ++i) EXPECT_EQ(blink[i] - blink[i - 1], 50000u);
    // Then the timer interrupt's 600 us square wave takes over.
    auto after =
        std::find_if(g_wd_edges.begin(), g_wd_edges.end(), [](uint64_t t) { return t > 2500000; });
    ASSERT_NE(after, g_wd_edges.end());
    ASSERT_NE(after + 1, g_wd_edges.end());
    EXPECT_EQ(*(after + 1) - *after, 300u);
}

TEST_F(Startup, FreshUnitStartsStoppedWithDefaultsAndTheSiteOverride) {
    host::run_board_in_process(FIRMWARE_MAIN, run_for(3));
    const auto& g = GlobalVariable;
    EXPECT_EQ(g.WorkMode.WorkMode, 0u);
    EXPECT_EQ(g.WorkMode.UseFlag, 0x5A5A);
    EXPECT_EQ(g.WorkMode.RemoteWorkMode, 0u);
    EXPECT_EQ(g.ConfigPara.UseFlag, 0x5A5A);
    EXPECT_EQ(g.ConfigPara.ComID, 1);
    EXPECT_FLOAT_EQ(g.ConfigPara.TimeZone, 8.0f);
    EXPECT_FLOAT_EQ(g.ConfigPara.WSoftLimitAngle, 91.0f);
    // The main configuration's fixed site.
    uint32_t lat, lon;
    std::memcpy(&lat, &g.ConfigPara.Latitude, 4);
    std::memcpy(&lon, &g.ConfigPara.Longitude, 4);
    EXPECT_EQ(lat, 0x41F9DA89u);
    EXPECT_EQ(lon, 0x42F2F1FEu);
    EXPECT_EQ(g.FixePara.DeviceType, 28);
    EXPECT_EQ(g.FixePara.Version2, 779);
}

TEST_F(Startup, BoardComesUpInTheApplicationArea) {
    host::run_board_in_process(FIRMWARE_MAIN, run_for(3));
    EXPECT_EQ(host::vector_table(), 0x08008000u);
    // Fixed control outputs and their start levels.
    EXPECT_TRUE(platform_gpio_read(GPIO_G, 13));
    EXPECT_TRUE(platform_gpio_read(GPIO_E, 2));
    EXPECT_FALSE(platform_gpio_read(GPIO_C, 13));
    EXPECT_TRUE(platform_gpio_is_output(GPIO_E, 3));
}

}  // namespace
