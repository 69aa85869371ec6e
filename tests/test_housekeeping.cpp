// Clock, save, LED and power tasks: the day/night and radio-reset windows, clock setting and
// reading, configuration and work-mode saves with their read-back, the log flush.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <vector>

#include "GlobalDefine.h"
#include "HAL/FlashStorageHAL.h"
#include "RESOURCES/LOG/log.h"
#include "RESOURCES/LOG/log_new.h"
#include "User/app_tasks.h"
#include "User/housekeeping_tasks.h"
#include "delay.h"
#include "platform/host/board.h"
#include "platform/host/flash_model.h"
#include "platform/host/machine.h"
#include "platform/platform_flash.h"
#include "tests/module_reset.h"
#include "tests/support.h"

namespace {

// ---- a small board: the kernel, the two mutexes and the tasks a case needs ---------------------

struct TaskSpec {
    // Entry point handed to OSTaskCreate with a null argument; prio is its priority in the kernel,
    // where a lower number runs first.
    void (*fn)(void*);
    INT8U prio;
};

// Filled by run_tasks just before the board starts, then read by tasks_firmware. Each entry's
// position picks its stack in g_stacks, so a case can start at most eight tasks.
std::vector<TaskSpec> g_tasks;

// What the cases observe while their tasks run.
int g_link_resets = 0;
// Pairs of the clock task's TodayTime and the work flag, one per note_work event, in the order the
// events fired.
std::vector<std::pair<float, uint8_t>> g_work_seen;
TimeDef g_time_after;
// 0xFF stands for "not yet sampled"; the write-back case expects the event at 1.3 s to overwrite
// it with 0.
uint8_t g_time_write_after = 0xFF;
// Sampled at 900 ms, after the failed save and before the later save request at 1 s.
uint32_t g_error_between = 0;
// Virtual time in microseconds of every change seen on pin G6; the LED case checks the gaps
// between them.
std::vector<uint64_t> g_led_edges;

// Each case starts with nothing observed yet.
class TaskRun : public testing::Test {
  protected:
    // The observed values and the log live at namespace scope and outlast a case, so each one is
    // cleared here before the board runs.
    void SetUp() override {
        module_reset::log();
        g_tasks.clear();
        g_link_resets = 0;
        g_work_seen.clear();
        g_time_after = TimeDef{};
        g_time_write_after = 0xFF;
        g_error_between = 0;
        g_led_edges.clear();
    }
};
class ClockTask : public TaskRun {};
class SaveTask : public TaskRun {};
class LedTask : public TaskRun {};
// Eight stacks of 512 entries. Task i is given &g_stacks[i][511], the last entry, as its top of
// stack.
OS_STK g_stacks[8][512];

// Runs as the firmware inside the in-process board. Fresh log locks and LogInit come before any
// task is created, so a task that logs on its first pass finds the log ready. OSStart then hands
// control to the kernel.
int tasks_firmware() {
    module_reset::fresh_log_locks();
    LogInit();
    for (size_t i = 0; i < g_tasks.size(); ++i)
        OSTaskCreate(g_tasks[i].fn, nullptr, &g_stacks[i][511], g_tasks[i].prio);
    // The tick reload is one less than the cycles per tick. For example, a 1,000,000 Hz core with
    // 1000 ticks per second gives 999, and the counter then spans 1000 cycles.
    OS_CPU_TickInit(CORE_CLOCK_HZ / OS_TICKS_PER_SEC - 1, CORE_CLOCK_HZ);
    OSStart();
}

// Any at() events must be scheduled before this call. until_us ends the run at that virtual time,
// so 2000000 stops it after two simulated seconds.
void run_tasks(std::vector<TaskSpec> tasks, uint64_t until_us) {
    g_tasks = std::move(tasks);
    host::MachineOptions o = support::board();
    support::fit_board(o, false);
    o.until_us = until_us;
    host::run_board_in_process(tasks_firmware, o);
}

// At a virtual instant, from the world's side.
void at(uint64_t t_us, void (*fn)()) {
    // The plain function travels as the void* context and is cast back inside a lambda that
    // captures nothing. This is also why every lambda passed to at() has no captures: only then
    // does it convert to void (*)().
    host::schedule_event(
        t_us, [](void* f) { reinterpret_cast<void (*)()>(f)(); }, reinterpret_cast<void*>(fn));
}

// The date is always 2024-06-21; only the time of day changes between cases.
void set_rtc(int h, int m, int s) {
    host::rtc_set_seconds(host::civil_to_seconds(2024, 6, 21, h, m, s));
}

// ---- clock windows ---------------------------------------------------------------------------

struct WindowCase {
    // Hour of day as a fraction, e.g. 3.95 is 03:57 and 20.05 is 20:03.
    float T;
    uint8_t work;
    bool requests_reset;
};

// GoogleTest finds this overload and names each failing parameter by its hour instead of by its
// raw bytes.
void PrintTo(const WindowCase& c, std::ostream* os) {
    *os << c.T << " h";
}

class ClockWindows : public testing::TestWithParam<WindowCase> {};

TEST_P(ClockWindows, WorkAndRadioResetAtThisHour) {
    const WindowCase c = GetParam();
    // The latch is new for every case, so the first call acts as the first read in that window.
    bool latch = false;
    // 7 is neither expected value, so the check proves ClockWindowsStep wrote the flag itself.
    GlobalVariable.VarFlag.work = 7;
    ClockWindowsStep(c.T, 6.0f, 18.0f, &latch);
    EXPECT_EQ(GlobalVariable.VarFlag.work, c.work);
    EXPECT_EQ(GlobalVariable.VarFlag.Lora_Reset, c.requests_reset ? 1 : 0);
    // Within the same window a second pass does not ask again.
    GlobalVariable.VarFlag.Lora_Reset = 0;
    // The same latch is passed again; a second request would show up as Lora_Reset set back to 1.
    ClockWindowsStep(c.T, 6.0f, 18.0f, &latch);
    EXPECT_EQ(GlobalVariable.VarFlag.Lora_Reset, 0);
}

// Work is 1 only strictly between 6 and 18, so 6.0 and 18.0 give 0. A reset is asked at 3.95 and
// 20.05 but not at 3.85, 4.0, 20.0 or 20.1.
INSTANTIATE_TEST_SUITE_P(SunriseSixSunsetEighteen, ClockWindows,
                         testing::Values(WindowCase{0.5f, 0, false}, WindowCase{3.85f, 0, false},
                                         WindowCase{3.95f, 0, true}, WindowCase{4.0f, 0, false},
                                         WindowCase{5.0f, 0, false}, WindowCase{6.0f, 0, false},
                                         WindowCase{6.5f, 1, false}, WindowCase{12.25f, 1, false},
                                         WindowCase{17.99f, 1, false}, WindowCase{18.0f, 0, false},
                                         WindowCase{18.5f, 0, false}, WindowCase{20.0f, 0, false},
                                         WindowCase{20.05f, 0, true}, WindowCase{20.1f, 0, false},
                                         WindowCase{23.9f, 0, false}));

// Where the sun neither rises nor sets (polar day or night) the sunrise and sunset are not
// numbers: the day flag follows the sun's elevation, and no radio-reset window opens.
TEST(ClockWindowsDay, WithoutSunriseAndSunsetTheElevationDecides) {
    struct Case {
        float elevation;
        uint8_t work;
    } cases[] = {{3.4f, 1}, {45.0f, 1}, {0.05f, 1}, {0.0f, 0}, {-0.3f, 0}, {-12.0f, 0}};
    // Per these cases the day begins somewhere between 0.0 degrees (night) and 0.05 degrees (day).
    for (const Case& c : cases) {
        GlobalVariable.AstronomyPara.ElevationAngle = c.elevation;
        bool latch = false;
        // The latch is kept across these hours, and 3.95 and 20.05 would open reset windows if a
        // sunrise and a sunset were known.
        for (float T : {0.0f, 3.95f, 12.25f, 20.05f, 23.9f}) {
            GlobalVariable.VarFlag.work = 7;
            GlobalVariable.VarFlag.Lora_Reset = 0;
            ClockWindowsStep(T, NAN, NAN, &latch);
            EXPECT_EQ(GlobalVariable.VarFlag.work, c.work) << c.elevation << " at " << T;
            EXPECT_EQ(GlobalVariable.VarFlag.Lora_Reset, 0);
        }
    }
    // With a sunrise and a sunset the elevation does not enter.
    GlobalVariable.AstronomyPara.ElevationAngle = 30.0f;
    bool latch = false;
    ClockWindowsStep(5.0f, 6.0f, 18.0f, &latch);
    EXPECT_EQ(GlobalVariable.VarFlag.work, 0);
    // Put back to 0 because the global outlives this test and other cases read it.
    GlobalVariable.AstronomyPara.ElevationAngle = 0.0f;
}

TEST(ClockWindowsDay, TwoResetsAndOneNoonMarkPerDay) {
    // One latch for both days: a window that fired on day one must still fire again on day two.
    bool latch = false;
    int resets = 0, noon_marks = 0;
    std::vector<float> reset_at;
    for (int day = 0; day < 2; ++day) {
        for (int minute = 0; minute < 24 * 60; ++minute) {
            // Integer division gives the hour. For minute 1203 that is 20 + 3/60 = 20.05; minute
            // 237 gives 3.95.
            const float T =
                static_cast<float>(minute / 60) + static_cast<float>(minute % 60) / 60.0f;
            for (int pass = 0; pass < 4; ++pass) {  // several clock reads per minute
                ClockWindowsStep(T, 6.0f, 18.0f, &latch);
                if (GlobalVariable.VarFlag.Lora_Reset == 1) {
                    ++resets;
                    reset_at.push_back(T);
                    // Clearing the request here means a second request in the same window would be
                    // counted again.
                    GlobalVariable.VarFlag.Lora_Reset = 0;  // the link task takes it
                }
                if (GlobalVariable.VarFlag.Lora_Reset_noon == 1) {
                    ++noon_marks;
                    GlobalVariable.VarFlag.Lora_Reset_noon = 0;
                }
                EXPECT_EQ(GlobalVariable.VarFlag.work, (T > 6.0f && T < 18.0f) ? 1 : 0) << T;
            }
        }
    }
    // Four resets over two days is one per window per day, even with four reads a minute. Two noon
    // marks is one per day.
    EXPECT_EQ(resets, 4);
    EXPECT_EQ(noon_marks, 2);
    ASSERT_EQ(reset_at.size(), 4u);
    // Indices 0 and 1 are the first day's morning and evening resets.
    EXPECT_GT(reset_at[0], 3.9f);
    EXPECT_LT(reset_at[0], 4.0f);
    EXPECT_GT(reset_at[1], 20.0f);
    EXPECT_LT(reset_at[1], 20.1f);
}

// ---- the clock task ------------------------------------------------------------------------

// Stands in for the link task: takes the radio-reset requests.
void link_standin(void*) {
    // Checks the request flag every 30 ticks, counts it and clears it, as the link task would.
    for (;;) {
        if (GlobalVariable.VarFlag.Lora_Reset == 1) {
            ++g_link_resets;
            GlobalVariable.VarFlag.Lora_Reset = 0;
        }
        OSTimeDly(30);
    }
}

// Without this, the clock task is expected to open no windows (see NoWindowsBeforeTheSunIsKnown).
void sun_known() {
    GlobalVariable.AstronomyPara.SunRiseTime = 6.0f;
    GlobalVariable.AstronomyPara.SunSetTime = 18.0f;
    GlobalVariable.VarFlag.Task_Astronomy_done = 1;
}

// Runs as a scheduled event, so it samples what the clock task last stored.
void note_work() {
    g_work_seen.emplace_back(GlobalVariable.Time.TodayTime, GlobalVariable.VarFlag.work);
}

TEST_F(ClockTask, RadioResetOnceInEachWindowAndWorkFollowsTheSun) {
    sun_known();
    // Fifteen virtual minutes from 03:50 take the clock to 04:05, past the morning window. The
    // final jump to 19:58 plus twelve minutes crosses the evening one, so two resets are expected.
    set_rtc(3, 50, 0);
    // 03:50 to 04:05, then jumps to 05:00, 06:30, 18:30, then 19:58 to 20:10.
    constexpr uint64_t S = 1000000;
    at(15 * 60 * S, [] { set_rtc(5, 0, 0); });
    at(15 * 60 * S + 1 * S, note_work);
    at(15 * 60 * S + 2 * S, [] { set_rtc(6, 30, 0); });
    at(15 * 60 * S + 3 * S, note_work);
    at(15 * 60 * S + 4 * S, [] { set_rtc(18, 30, 0); });
    at(15 * 60 * S + 5 * S, note_work);
    at(15 * 60 * S + 6 * S, [] { set_rtc(19, 58, 0); });
    // The run ends 12 minutes after the last jump, with the RTC near 20:10.
    run_tasks({{link_standin, 28}, {RTCTime, 29}}, 15 * 60 * S + 6 * S + 12 * 60 * S);
    EXPECT_EQ(g_link_resets, 2);
    ASSERT_EQ(g_work_seen.size(), 3u);
    EXPECT_EQ(g_work_seen[0].second, 0);  // 05:00
    EXPECT_EQ(g_work_seen[1].second, 1);  // 06:30
    EXPECT_EQ(g_work_seen[2].second, 0);  // 18:30
    // The clock task keeps reading the RTC up to the end, within one minute of 20:10.
    EXPECT_NEAR(GlobalVariable.Time.TodayTime, 20.0f + 10.0f / 60.0f, 1.0f / 60.0f);
}

TEST_F(ClockTask, NoWindowsBeforeTheSunIsKnown) {
    set_rtc(3, 56, 0);
    GlobalVariable.VarFlag.work = 0;
    // Two seconds from 03:56:00 give T of about 3.934. The hour is still read, so the clock task
    // runs even though no window opens.
    run_tasks({{link_standin, 28}, {RTCTime, 29}}, 2000000);
    EXPECT_EQ(g_link_resets, 0);
    EXPECT_EQ(GlobalVariable.Time.Hour, 3);
}

void request_time() {
    // The time the test hands to the clock task to set: 2025-03-01 12:00:00.
    GlobalVariable.TimeBuffer = TimeDef{2025, 3, 1, 12, 0, 0, 0.0f};
    GlobalVariable.WriteFlag.TimeWrite = 2;
}

TEST_F(ClockTask, TimeWriteSetsTheClockAndIsReadBackWithin250ms) {
    set_rtc(8, 0, 0);
    at(1000000, request_time);
    // Sampled 300 ms after the request; the case expects the new time already read back and
    // TimeWrite back at 0.
    at(1000000 + 300000, [] {
        g_time_after = GlobalVariable.Time;
        g_time_write_after = GlobalVariable.WriteFlag.TimeWrite;
    });
    run_tasks({{RTCTime, 29}}, 1400000);
    EXPECT_EQ(g_time_write_after, 0);
    EXPECT_EQ(g_time_after.Year, 2025);
    EXPECT_EQ(g_time_after.Month, 3);
    EXPECT_EQ(g_time_after.Day, 1);
    EXPECT_EQ(g_time_after.Hour, 12);
    EXPECT_EQ(g_time_after.Minute, 0);
    EXPECT_FLOAT_EQ(g_time_after.TodayTime, 12.0f);
    EXPECT_EQ(host::rtc().backup[0], 0x32F2u);
}

TEST_F(ClockTask, TimeLostIsClearedWithARecoveryRecord) {
    set_rtc(8, 0, 0);
    GlobalVariable.WarningAndFault.TimeLost = 1;
    // 400 ms is enough for at least one clock pass to clear the flag and log once.
    run_tasks({{RTCTime, 29}}, 400000);
    EXPECT_EQ(GlobalVariable.WarningAndFault.TimeLost, 0u);
    // A single record in the RAM buffer, whose bytes 3 to 5 hold the alarm kind, the time-lost
    // code and the recovery code.
    ASSERT_EQ(LogInfo.DataBufferUsed, 1);
    EXPECT_EQ(LogInfo.DataBuffer[3], CTL_LOG_ALARM);
    EXPECT_EQ(LogInfo.DataBuffer[4], LOG_ERR_TIME_LOST);
    EXPECT_EQ(LogInfo.DataBuffer[5], LOG_ERR_RECOVER);
}

// ---- the save task: configuration ---------------------------------------------------------

ConfigParaDef stored_config(int* result) {
    ConfigParaDef c{};
    *result = ReadConfigParaFromFlash(reinterpret_cast<uint16_t*>(&c), CONFIG_PARA_HALFWORDS);
    return c;
}

// Writes the record straight to flash, without the save task, so a case starts with a known stored
// ComID.
void store_config_now(uint16_t com_id) {
    ConfigParaDef c{};
    c.ComID = com_id;
    c.TimeZone = 8.0f;
    WriteConfigParaToFlash(reinterpret_cast<uint16_t*>(&c), CONFIG_PARA_HALFWORDS);
}

// Acts as the master: change the value, then raise the write flag the save task polls.
void master_writes_com_id(uint16_t id) {
    GlobalVariable.ConfigPara.ComID = id;
    GlobalVariable.WriteFlag.ConfigParaWrite = 1;
}

TEST_F(SaveTask, WriteDuringThePauseIsKeptAndSavedNext) {
    store_config_now(3);
    GlobalVariable.ConfigPara.ComID = 3;
    GlobalVariable.ConfigPara.TimeZone = 8.0f;
    at(400000, [] { master_writes_com_id(5); });  // picked up by the pass at 420 ms
    at(500000, [] { master_writes_com_id(9); });  // arrives during the 300-tick pause
    run_tasks({{ParameterSave, 33}}, 2000000);
    EXPECT_EQ(GlobalVariable.ConfigPara.ComID, 9) << "the read-back must not undo the write";
    int result = 0;
    EXPECT_EQ(stored_config(&result).ComID, 9);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(GlobalVariable.WarningAndFault.ConfigParaSectorError, 0u);
    EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, 0u);
}

TEST_F(SaveTask, FailedStoreBringsBackTheStoredRecord) {
    store_config_now(3);
    GlobalVariable.ConfigPara.ComID = 3;
    GlobalVariable.ConfigPara.TimeZone = 8.0f;
    at(400000, [] {
        master_writes_com_id(5);
        GlobalVariable.ConfigPara.TimeZone = 9.0f;
        // Only the first flash operation after this point fails. The expected outcome is that both
        // ComID and TimeZone return to the stored 3 and 8.0.
        host::internal_flash_fail_operation_at(1, PLATFORM_FLASH_ERROR_OPERATION);
    });
    run_tasks({{ParameterSave, 33}}, 1200000);
    EXPECT_EQ(GlobalVariable.ConfigPara.ComID, 3);
    EXPECT_EQ(GlobalVariable.ConfigPara.TimeZone, 8.0f);
    EXPECT_EQ(GlobalVariable.WarningAndFault.ConfigParaSectorError, 0u);
}

TEST_F(SaveTask, FailedStoreKeepsAWriteThatArrivedMeanwhileAndRetries) {
    store_config_now(3);
    GlobalVariable.ConfigPara.ComID = 3;
    at(400000, [] {
        master_writes_com_id(5);
        host::internal_flash_fail_operation_at(1, PLATFORM_FLASH_ERROR_OPERATION);
    });
    // This write arrives after the failed store; the case expects it to survive the restore and be
    // stored by the retry.
    at(500000, [] { master_writes_com_id(9); });
    run_tasks({{ParameterSave, 33}}, 2000000);
    EXPECT_EQ(GlobalVariable.ConfigPara.ComID, 9);
    int result = 0;
    EXPECT_EQ(stored_config(&result).ComID, 9) << "the retry stored it";
}

TEST_F(SaveTask, NoStoredRecordLeftRaisesTheSectorError) {
    // Nothing is stored beforehand, so after the first save fails there is no record to bring
    // back.
    GlobalVariable.ConfigPara.ComID = 4;
    at(400000, [] {
        GlobalVariable.WriteFlag.ConfigParaWrite = 1;
        host::internal_flash_fail_operation_at(1, PLATFORM_FLASH_ERROR_OPERATION);
    });
    // A second save request, made after the error was sampled, which is expected to succeed and
    // clear it.
    at(1000000, [] { GlobalVariable.WriteFlag.ConfigParaWrite = 1; });
    at(900000, [] { g_error_between = GlobalVariable.WarningAndFault.ConfigParaSectorError; });
    run_tasks({{ParameterSave, 33}}, 1600000);
    EXPECT_EQ(g_error_between, 1u);
    EXPECT_EQ(GlobalVariable.ConfigPara.ComID, 4) << "nothing to restore from";
    // The second save succeeded and cleared it.
    EXPECT_EQ(GlobalVariable.WarningAndFault.ConfigParaSectorError, 0u);
}

// The elevation's reversal is over once the flipped sense is stored; the azimuth's is not: the
// stored sense is the elevation's finding, and the azimuth would run the wrong way again.
TEST_F(SaveTask, ConfigurationSaveClearsTheElevationsReversalOnly) {
    GlobalVariable.WarningAndFault.T0Reversed = 1;
    GlobalVariable.WarningAndFault2.T0Reversed = 1;
    GlobalVariable.WriteFlag.ConfigParaWrite = 1;
    run_tasks({{ParameterSave, 33}}, 1000000);
    EXPECT_EQ(GlobalVariable.WarningAndFault.T0Reversed, 0u);
    EXPECT_EQ(GlobalVariable.WarningAndFault2.T0Reversed, 1u);
    // One record, for axis 0 only, and it reached flash with the pass's flush.
    EXPECT_EQ(LogInfo.LogTotal, 1);
    // Reads the first log entry in flash. Each pair of bytes combines low byte first into a 16-bit
    // field at byte offsets 6, 8 and 10.
    const volatile uint8_t* e = platform_flash_address(0x080A0010);
    EXPECT_EQ(e[6] | e[7] << 8, CTL_LOG_ALARM);
    EXPECT_EQ(e[8] | e[9] << 8, LOG_ERR_T0_REVERSE);
    EXPECT_EQ(e[10] | e[11] << 8, LOG_ERR_RECOVER);
}

// ---- the save task: work mode ------------------------------------------------------------------

class WorkModeSave : public testing::Test {
  protected:
    // These cases call ParameterSavePass directly with no board running, so only the log needs
    // setting up.
    void SetUp() override {
        module_reset::log();
        module_reset::fresh_log_locks();
        LogInit();
    }
    static int stored_mode(uint32_t* mode) {
        WorkModeDef w{};
        const int r = ReadWorkModeFromFlash(reinterpret_cast<uint16_t*>(&w), WORK_MODE_HALFWORDS);
        *mode = w.WorkMode;
        return r;
    }
    static uint32_t log_total() { return LogInfo.LogTotal; }
};

TEST_F(WorkModeSave, ChangedModeIsRecordedAndStoredOnce) {
    GlobalVariable.WorkMode.WorkMode = 0x21;
    // The second pass sees no change, so the expected totals stay at one record and one stored
    // slot.
    ParameterSavePass();
    ParameterSavePass();
    uint32_t mode = 0;
    EXPECT_EQ(stored_mode(&mode), 0);
    EXPECT_EQ(mode, 0x21u);
    EXPECT_EQ(GlobalVariable.WorkMode.PreWorkMode, 0x21u);
    EXPECT_EQ(log_total(), 1u);
    const volatile uint8_t* e = platform_flash_address(0x080A0010);
    EXPECT_EQ(e[6] | e[7] << 8, CTL_LOG_MODE_SET);
    EXPECT_EQ(e[12] | e[13] << 8, LOG_WORK_MODE_SW);
    // The next slot must still be erased (0xFF), showing the mode was written once.
    EXPECT_EQ(platform_flash_address(WORK_MODE_SECTOR_ADDR + 42)[0], 0xFF) << "one slot only";
}

struct UnstoredCase {
    const char* name;
    uint32_t mode;
};

void PrintTo(const UnstoredCase& c, std::ostream* os) {
    *os << c.name;
}

// Takes SetUp and the helpers from WorkModeSave and GetParam from the parameter interface.
class UnstoredMode : public WorkModeSave, public testing::WithParamInterface<UnstoredCase> {};

TEST_P(UnstoredMode, NeitherStoredNorRecorded) {
    GlobalVariable.WorkMode.WorkMode = 0x21;
    // Stores 0x21 first, so a later unstored mode can be told apart from the one on flash.
    ParameterSavePass();
    GlobalVariable.WorkMode.WorkMode = GetParam().mode;
    for (int i = 0; i < 5; ++i) ParameterSavePass();
    uint32_t mode = 0;
    EXPECT_EQ(stored_mode(&mode), 0);
    EXPECT_EQ(mode, 0x21u) << "a restart comes back in the mode before";
    EXPECT_EQ(GlobalVariable.WorkMode.PreWorkMode, 0x21u);
    EXPECT_EQ(log_total(), 1u);
}

// The lambda gives each instance its case name as the test name, e.g.
// Modes/UnstoredMode.NeitherStoredNorRecorded/wind.
INSTANTIATE_TEST_SUITE_P(Modes, UnstoredMode,
                         testing::Values(UnstoredCase{"wind", 0x24},
                                         UnstoredCase{"reset_request", 0xFF}),
                         [](const testing::TestParamInfo<UnstoredCase>& i) {
                             return i.param.name;
                         });

TEST_F(WorkModeSave, BatteryLowModeIsRecordedOncePerEntry) {
    GlobalVariable.WorkMode.WorkMode = 0x21;
    ParameterSavePass();
    GlobalVariable.WorkMode.WorkMode = 0x25;
    // Fifty passes in the same mode: only the entry into it is logged.
    for (int i = 0; i < 50; ++i) ParameterSavePass();
    EXPECT_EQ(log_total(), 2u) << "one record for entering the mode, not one per pass";
    // The committed mode follows the stored remote mode (0 here), and was stored once.
    EXPECT_EQ(GlobalVariable.WorkMode.PreWorkMode, 0u);
    uint32_t mode = 0;
    EXPECT_EQ(stored_mode(&mode), 0);
    EXPECT_EQ(mode, 0x25u);
    // Leaving and entering again records again.
    GlobalVariable.WorkMode.WorkMode = 0x21;
    ParameterSavePass();
    GlobalVariable.WorkMode.WorkMode = 0x25;
    for (int i = 0; i < 10; ++i) ParameterSavePass();
    // Leaving for 0x21 and entering 0x25 again adds one record each, giving four.
    EXPECT_EQ(log_total(), 4u);
}

TEST_F(WorkModeSave, TransitionBookkeepingSkipsTheResetRequest) {
    WorkModeDef& wm = GlobalVariable.WorkMode;
    wm.WorkMode = 0x21;
    ParameterSavePass();
    EXPECT_EQ(wm.PreWorkModeTransition, 0x21u);
    EXPECT_EQ(wm.PreWorkModeForLog, 0u);
    // The 0xFF request passes through without moving PreWorkModeTransition; the move to 0x24 does.
    wm.WorkMode = 0xFF;
    ParameterSavePass();
    EXPECT_EQ(wm.PreWorkModeTransition, 0x21u);
    wm.WorkMode = 0x24;
    ParameterSavePass();
    EXPECT_EQ(wm.PreWorkModeTransition, 0x24u);
    EXPECT_EQ(wm.PreWorkModeForLog, 0x21u);
}

// ---- LED and power tasks -------------------------------------------------------------------

TEST_F(LedTask, BlinkFollowsTheUpdateState) {
    // Pin G6 is observed here; the expected 150 ms between consecutive edges is checked on at
    // least four edges within one second.
    GlobalVariable.WorkMode.SystemStatus = 2;
    host::observe_pin(
        GPIO_G, 6, [](void*, bool) { g_led_edges.push_back(host::now_us()); }, nullptr);
    run_tasks({{SysLedHardwareWatchDogTask, 35}, {PowerManagement, 27}}, 1000000);
    ASSERT_GE(g_led_edges.size(), 4u);
    for (size_t i = 1; i < g_led_edges.size(); ++i)
        EXPECT_EQ(g_led_edges[i] - g_led_edges[i - 1], 150000u);
}

}  // namespace
