// The motor command layer, single driver steps taken one drive tick at a time against the
// bridge pins, and the analog conversions.
#include <gtest/gtest.h>

#include <cstring>

#include "ADCSensor.h"
#include "GlobalDefine.h"
#include "MotDriver.h"
#include "MotorControl.h"
#include "platform/host/board.h"
#include "platform/host/drive.h"

namespace {

// Tests the motor command calls, the commutation driver stepped one BEMF_Task call at a time, and
// the analog conversions, all against host pins and timers. Fresh zeroes the global tables, resets
// the driver, configures its pins and pulls all three comparator inputs low, so each test starts
// from an idle bridge. Its helpers read the bridge back: low sides from the GPIO levels and high
// sides from the TIMER_1 compare values. running() puts motor 0 straight into closed loop, and
// crossing() then flips the floating phase's comparator to stand for a zero crossing. Because the
// state is global, a loop over cases must call SetUp() again for each case.
class Fresh : public ::testing::Test {
  protected:
    void SetUp() override {
        std::memset(&GlobalVariable, 0, sizeof GlobalVariable);
        std::memset(_motor_list, 0, sizeof _motor_list);
        BEMF_Reset();
        BEMF_Pin_Config();
        // Each test starts with the three comparator inputs low, whatever an earlier test left on
        // the host pins.
        for (auto [port, pin] : kComparators) host::drive_input(port, pin, false);
    }
    static constexpr std::pair<GpioPort, uint8_t> kComparators[3] = {
        {GPIO_F, 13}, {GPIO_F, 14}, {GPIO_F, 15}};
    static constexpr std::pair<GpioPort, uint8_t> kLowSides[3] = {
        {GPIO_E, 8}, {GPIO_E, 10}, {GPIO_E, 12}};
    static void ticks(int n) {
        for (int i = 0; i < n; ++i) BEMF_Task(0);
    }
    static bool low_on(int phase) {
        return platform_gpio_read(kLowSides[phase].first, kLowSides[phase].second);
    }
    static uint32_t compare(int phase) {
        // Phase p is TIMER_1 channel p+1; a compare of 0 means that high side is off.
        return platform_pwm_get_compare(TIMER_1, static_cast<uint8_t>(phase + 1));
    }
    static bool all_floating() {
        for (int p = 0; p < 3; ++p)
            if (low_on(p) || compare(p) != 0) return false;
        return true;
    }
    // Motor 0 in closed loop at `state`, the step MOT_UW applied (V floats), just commutated.
    static void running(uint16_t run_state, uint16_t gap, uint16_t pulse, uint16_t commutations) {
        mci[0].direction = DIR0;
        mci[0].pulse = pulse;
        // The state fields below are set after the step call, so these values stand whatever that
        // call left in them.
        BEMF_OpenLoop(0, 0);
        mci[0].threadState = RUN;
        mci[0].runState = run_state;
        mci[0].gap = gap;
        mci[0].invertCnt = commutations;
        // These are the gap end HIGHSPEED and pulse end 4 that a run command sets, as the first
        // Commands test checks.
        Mcp[0] = {GAPSTART, HIGHSPEED, 1, 4};
    }
    // The floating V comparator changes level; the U and W comparators read high and low as
    // they would beside the driven phases.
    static void crossing() {
        // V is toggled from its present level, so every call is a change, however many calls came
        // before.
        const bool v = !platform_gpio_read(GPIO_F, 14);
        host::drive_input(GPIO_F, 13, true);
        host::drive_input(GPIO_F, 14, v);
        host::drive_input(GPIO_F, 15, false);
    }
};

// ---- command layer ---------------------------------------------------------------------------

using Commands = Fresh;

TEST_F(Commands, RunCommandsMapToDriverDirectionsByTheMountingSense) {
    struct Case {
        uint16_t orientation;
        uint8_t motor;
        void (*command)(uint8_t);
        uint16_t driver_dir;
    } cases[] = {
        {0, 0, MotorTurnEast, DIR0}, {0, 0, MotorTurnWest, DIR1}, {1, 0, MotorTurnEast, DIR1},
        {1, 0, MotorTurnWest, DIR0}, {7, 1, MotorTurnEast, DIR1}, {0, 1, MotorTurnWest, DIR1},
    };
    for (const Case& c : cases) {
        // The driver tables are global, so each case needs a fresh SetUp or it would start from
        // the last case's state.
        SetUp();
        GlobalVariable.ConfigPara.MotorOrientation = c.orientation;
        c.command(c.motor);
        EXPECT_EQ(mci[c.motor].threadState, START);
        EXPECT_EQ(mci[c.motor].direction, c.driver_dir) << c.orientation;
        EXPECT_EQ(Mcp[c.motor].gapEnd, HIGHSPEED);
        EXPECT_EQ(Mcp[c.motor].pulseEnd, 4);
        EXPECT_EQ(GlobalVariable.Motor[c.motor].MotorManualStop_flag, 0);
        // The other motor stays idle: a command touches only its own driver.
        EXPECT_EQ(mci[1 - c.motor].threadState, IDEL);
    }
}

TEST_F(Commands, RepeatingARunCommandLeavesTheDriverAlone) {
    MotorTurnEast(0);
    // At 100 us a tick, 3000 ticks is 300 ms, and the motor is still aligning.
    ticks(3000);  // aligning
    const uint16_t state = mci[0].threadState;
    const uint16_t pulse = mci[0].pulse;
    // A second east command must not restart the attempt, so the state and duty stay as they were.
    MotorTurnEast(0);
    EXPECT_EQ(mci[0].threadState, state);
    EXPECT_EQ(mci[0].pulse, pulse);
    EXPECT_EQ(GetMotorDirState(0), MotorDirEast);
}

TEST_F(Commands, ReversingStopsFirstAndStartsTheOtherWay) {
    MotorTurnEast(0);
    ticks(3000);
    // The alarm is set by hand to show that a command in the other direction clears it (checked
    // below).
    mci[0].alarm = ALARM_TIMEOUT;
    MotorTurnWest(0);
    EXPECT_EQ(GetMotorDirState(0), MotorDirWest);
    EXPECT_EQ(mci[0].threadState, START);
    EXPECT_EQ(mci[0].direction, DIR1);
    EXPECT_EQ(mci[0].alarm, 0);
    MotorStop(0);
    EXPECT_EQ(mci[0].threadState, STOP);
    EXPECT_EQ(GetMotorDirState(0), MotorDirStop);
    EXPECT_EQ(GlobalVariable.Motor[0].MotorManualStop_flag, 1);
}

TEST_F(Commands, AMotorIdBeyondTheTwoIsIgnored) {
    // Ids 2 and 7 are beyond the two motors; nothing changes, and both query calls return 0 for
    // them.
    MotorStop(2);
    MotorTurnEast(2);
    MotorTurnWest(7);
    EXPECT_EQ(mci[0].threadState, IDEL);
    EXPECT_EQ(mci[1].threadState, IDEL);
    EXPECT_EQ(GlobalVariable.Motor[0].MotorManualStop_flag, 0);
    EXPECT_EQ(GetMotorDirState(2), 0);
    EXPECT_EQ(GetMotorRunningState(2), 0);
}

TEST_F(Commands, TheSetUpLeavesEveryBridgeSwitchOff) {
    EXPECT_EQ(host::pwm_period(TIMER_1), 100u);
    EXPECT_EQ(host::pwm_period(TIMER_3), 100u);
    // A period of 100 counts makes the compare value equal to the duty in percent; TIMER_3 runs at
    // half TIMER_1's rate.
    EXPECT_NEAR(host::pwm_frequency_hz(TIMER_1), 31111, 1);
    EXPECT_NEAR(host::pwm_frequency_hz(TIMER_3), 15556, 1);
    EXPECT_TRUE(all_floating());
    EXPECT_FALSE(platform_gpio_is_output(GPIO_G, 0));
    EXPECT_TRUE(platform_gpio_is_output(GPIO_B, 15));
}

// ---- driver steps --------------------------------------------------------------------------

using Driver = Fresh;

TEST_F(Driver, ACrossingWithin200usOfACommutationIsIgnored) {
    running(SPEEDHOLD, HIGHSPEED, 50, 700);
    ticks(1);
    crossing();
    ticks(1);  // 200 us after the commutation
    EXPECT_EQ(mci[0].pulse, 50);
    EXPECT_EQ(mci[0].invertCnt, 700);
    // The timer counts microseconds since the commutation: two ticks give 200. A crossing inside
    // that window is ignored, so invertCnt stays at 700.
    EXPECT_EQ(mci[0].timer, 200u);
    ticks(14);
    crossing();
    ticks(1);  // 1700 us: on time, commutates
    EXPECT_EQ(mci[0].timer, 0u);
    EXPECT_EQ(mci[0].invertCnt, 701);
    EXPECT_EQ(mci[0].pulse, 50);
}

TEST_F(Driver, TheDutyNeverExceedsThePeriod) {
    running(SPEEDUP, GAPSTART, 99, 100);
    ticks(59);
    crossing();
    ticks(1);  // 6000 us against a 5000 us target: two more percent asked
    // 99 plus the two percent asked would be 101, so the duty is clamped at DUTYMAX, and no
    // compare goes past the 100-count period.
    EXPECT_EQ(mci[0].pulse, DUTYMAX);
    for (int p = 0; p < 3; ++p) EXPECT_LE(compare(p), 100u);
}

TEST_F(Driver, AStallAfterLockStopsWithATimeOutAndNoBrake) {
    running(SPEEDHOLD, HIGHSPEED, 50, 100);
    // 499 ticks is 49.9 ms without a crossing, so the driver still runs; the 500th tick reaches 50
    // ms.
    ticks(499);
    EXPECT_EQ(mci[0].threadState, RUN);
    ticks(1);  // 50 ms without a crossing
    EXPECT_EQ(mci[0].threadState, STOP);
    EXPECT_EQ(mci[0].alarm, ALARM_TIMEOUT);
    EXPECT_TRUE(all_floating());
    ticks(1);
    // The tick after the timeout goes to IDEL with the bridge still floating; 1000 more ticks (100
    // ms) show that no brake follows.
    EXPECT_EQ(mci[0].threadState, IDEL);
    ticks(1000);
    EXPECT_TRUE(all_floating());
}

TEST_F(Driver, AStopAtSpeedCoastsThenBrakes) {
    running(SPEEDHOLD, HIGHSPEED, 50, 700);
    EXPECT_EQ(GetMotorRunningState(0), 1);
    ticks(5);
    MotorStop(0);
    EXPECT_EQ(GetMotorRunningState(0), 0);
    ticks(1);
    EXPECT_TRUE(all_floating());
    // 1 + 5 + 593 = 599 ticks since the commutation, so the bridge still floats; the 600th tick
    // (60 ms) goes to IDEL with every low side on.
    ticks(593);  // 59.9 ms after the last commutation
    EXPECT_EQ(mci[0].threadState, STOP);
    EXPECT_TRUE(all_floating());
    ticks(1);
    EXPECT_EQ(mci[0].threadState, IDEL);
    for (int p = 0; p < 3; ++p) {
        EXPECT_TRUE(low_on(p));
        EXPECT_EQ(compare(p), 0u);
    }
}

TEST_F(Driver, TheCurrentIsTheMeanOf101SamplesAboveTheZeroPoint) {
    // The samples alternate between 110 and 112 against a zero point of 100, i.e. 10 and 12 above
    // it. The average stays 0 until the 101st sample, and 90 adds nothing: 1100 * 45 / 101 = 490.
    for (int i = 0; i < 100; ++i) get_current1(static_cast<uint16_t>(110 + (i % 2) * 2), 100);
    EXPECT_EQ(mci[0].current, 0);
    get_current1(90, 100);  // below the zero point counts as nothing
    // (50 * 10 + 50 * 12) * 45 / 101
    EXPECT_EQ(mci[0].current, (50 * 10 + 50 * 12) * 45 / 101);
}

// ---- analog conversions -----------------------------------------------------------------------

class Analog : public ::testing::Test {
  protected:
    void SetUp() override { BEMF_Reset(); }
    // Every scan of the buffer reads `counts` on channel index `ch`.
    static void channel(int ch, uint16_t counts) {
        // Channel ch of scan j sits at ch + ADC2_CHANNELS * j in the buffer.
        for (int j = 0; j < ADC2_SCANS; ++j) ADC2ConvertedValue[ch + ADC2_CHANNELS * j] = counts;
        Get_ADC2_Value();
    }
};

TEST_F(Analog, AveragesAreIntegerMeansOfTheScans) {
    // With n = 50, the result is 1 rather than 150 / 50, so only the first n scans (all 1) are
    // summed; n = 0 gives 0.
    for (int j = 0; j < ADC2_SCANS; ++j) ADC2ConvertedValue[3 + ADC2_CHANNELS * j] = j < 50 ? 1 : 2;
    EXPECT_EQ(Get_Adc2_Average(3, 100), 1);  // 150 / 100
    EXPECT_EQ(Get_Adc2_Average(3, 0), 0);
    EXPECT_EQ(Get_Adc2_Average(3, 50), 1);
}

TEST_F(Analog, SupplyVoltages) {
    float v = -1;
    channel(0, 4095);
    GetBat_Voltage(&v);
    // 4095 counts is full scale, 36.3 V; larger readings are clamped to it and 0 counts reads 0 V.
    EXPECT_NEAR(v, 36.3f, 1e-4);
    channel(0, 5000);  // beyond full scale reads as full scale
    GetBat_Voltage(&v);
    EXPECT_NEAR(v, 36.3f, 1e-4);
    channel(0, 0);
    GetBat_Voltage(&v);
    EXPECT_EQ(v, 0.0f);
    channel(6, 2048);
    GetAC24V_Voltage(&v);
    EXPECT_NEAR(v, 2048 / 4095.0 * 36.3, 1e-4);
    channel(8, 1241);
    GetDC12Valtage(&v);
    EXPECT_NEAR(v, 1241 / 4095.0 * 36.3, 1e-4);
    channel(7, 2048);
    // With a null pointer, both drivers' voltage fields are still set.
    GetMotorValtage(nullptr);
    EXPECT_EQ(mci[0].voltage, 19800);
    EXPECT_EQ(mci[1].voltage, 19800);
    GetMotorValtage(&v);
    EXPECT_NEAR(v, 2048 / 4095.0 * 36.3, 1e-4);
}

TEST_F(Analog, BoardTemperatureFromTheTable) {
    struct Case {
        uint16_t counts;
        int16_t degrees;
    } cases[] = {{2048, 25},  {3135, 0},   {3097, 1},  {3150, 0},  {3171, 0}, {3172, -1},
                 {3877, -30}, {4095, -30}, {259, 100}, {258, 100}, {0, 100},  {2070, 24}};
    for (const Case& c : cases) {
        channel(5, c.counts);
        int16_t t = 99;
        GetBoardTemp(&t);
        EXPECT_EQ(t, c.degrees) << c.counts;
    }
}

TEST_F(Analog, BatteryTemperatureAlongTheNtcCurve) {
    float t = 0;
    channel(1, 2048);  // 10 kOhm
    GetBAT_Temperature(&t);
    EXPECT_NEAR(t, 23.859f, 1e-3);
    struct Case {
        float r;
        float degrees;
    } cases[] = {{4.8f, 90.173f - 9.7509f * 4.8f},   {12.0f, 45.304f - 2.0663f * 12.0f},
                 {14.3f, 45.304f - 2.0663f * 14.3f}, {20.0f, 33.619f - 1.2697f * 20.0f},
                 {28.5f, 25.169f - 0.884f * 28.5f},  {40950.0f, 7.3795f - 0.3557f * 40950.0f}};
    // Each row is a straight line in the resistance (kOhm) for its range; 40950 falls in the last
    // range and lands far below zero.
    for (const Case& c : cases) {
        GetTempFromRntc(&t, c.r);
        EXPECT_NEAR(t, c.degrees, 1e-2) << c.r;
    }
    channel(1, 4095);  // open sensor: the cold end, no fault
    GetBAT_Temperature(&t);
    EXPECT_LT(t, -10000.0f);
}

TEST_F(Analog, StartUpTakesTheCurrentZeroPoints) {
    for (int j = 0; j < ADC2_SCANS; ++j) {
        ADC2ConvertedValue[2 + ADC2_CHANNELS * j] = 61;
        ADC2ConvertedValue[3 + ADC2_CHANNELS * j] = 63;
    }
    // The DMA starts from the ADC's present readings.
    host::adc_set(4, 61);
    // The zero points come from the readings present at Adc2_Init: 61 and 63 on buffer channels 2
    // and 3.
    host::adc_set(6, 63);
    Adc2_Init();
    EXPECT_EQ(mci[0].offSet, 61);
    EXPECT_EQ(mci[1].offSet, 63);
    // The readings are set back to 0 so that later tests start from zero.
    host::adc_set(4, 0);
    host::adc_set(6, 0);
}

}  // namespace
