// The axis loop and the protection task against the brushless motor model: a run to a target, a
// seized gearbox, a slipping coupling, a rotor labouring under load, and a motor with two leads
// exchanged. The angle comes straight from the model's axis; the sampling and angle steps are
// stood in for as those tasks make them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "ADCSensor.h"
#include "GlobalDefine.h"
#include "MotDriver.h"
#include "MotorAngleControl.h"
#include "MotorControl.h"
#include "MotorProtection.h"
#include "app_tasks.h"
#include "delay.h"
#include "platform/host/machine.h"
#include "sim/solvane_board.h"
#include "timer.h"
#include "tests/motion_support.h"

namespace {

auto& G = GlobalVariable;

sim::SolvaneFit g_fit = {sim::FieldLink::kNone, false, false, false, true};
void (*g_script)();

// First instant (ms) each fault bit of the two words was seen set; 0 never.
struct Seen {
    uint32_t over_current, reversed, no_change, no_change2, driver, driver2;
    uint32_t save;  // configuration save requested
    float reversed_angle;
    float peak_amps;
    double sum_amps;  // motor 0's current over the passes after 12.3 s until a fault stops it
    int n_amps;
} g_seen;

sim::BldcMotor& elevation() {
    return sim::solvane_world().elevation;
}
sim::BldcMotor& azimuth() {
    return sim::solvane_world().azimuth;
}

void world(void*) {
    sim::attach_solvane(&g_fit);
}

OS_STK g_stacks[6][512];

// As the sampling task: the converter started, averages and motor currents every 50 ms.
void sampling_task(void*) {
    Adc2_Init();
    for (;;) {
        Get_ADC2_Value();
        GetM0_Current(&G.Motor[0].Motorcurrent);
        GetM1_Current(&G.Motor[1].Motorcurrent);
        OSTimeDly(50);
    }
}

// As the angle task: both axis angles every 20 ms, then the soft-limit brake.
void angle_task(void*) {
    for (;;) {
        G.Motor[0].ActualAngle = static_cast<float>(elevation().axis_degrees());
        G.Motor[1].ActualAngle = static_cast<float>(azimuth().axis_degrees());
        DetectMotorSoftLimitBrake();
        OSTimeDly(20);
    }
}

// As the save task after a configuration save: the reversal is over once the flipped mounting
// sense is stored.
void save_task(void*) {
    for (;;) {
        if (G.WriteFlag.ConfigParaWrite) {
            G.WriteFlag.ConfigParaWrite = 0;
            OSTimeDly(300);
            G.WarningAndFault.T0Reversed = 0;
        }
        OSTimeDly(30);
    }
}

void watch_task(void*) {
    for (;;) {
        const uint32_t now = OSTimeGet();
        auto first = [now](uint32_t& at, bool set) {
            if (set && at == 0) at = now;
        };
        first(g_seen.over_current, G.WarningAndFault.T0OverCurrent);
        if (G.WarningAndFault.T0Reversed && g_seen.reversed == 0)
            g_seen.reversed_angle = G.Motor[0].ActualAngle;
        first(g_seen.reversed, G.WarningAndFault.T0Reversed);
        first(g_seen.no_change, G.WarningAndFault.T0AngleNoChange);
        first(g_seen.no_change2, G.WarningAndFault2.T0AngleNoChange);
        first(g_seen.driver, G.WarningAndFault.T0Driver);
        first(g_seen.driver2, G.WarningAndFault2.T0Driver);
        first(g_seen.save, G.WriteFlag.ConfigParaWrite);
        const float amps = G.Motor[0].Motorcurrent;
        if (amps > g_seen.peak_amps) g_seen.peak_amps = amps;
        if (now >= 12300 && !G.WarningAndFault.T0OverCurrent && G.Motor[0].Motorcurrent > 0)
            g_seen.sum_amps += amps, ++g_seen.n_amps;
        OSTimeDly(10);
    }
}

void script_task(void*) {
    if (g_script) g_script();
    for (;;) OSTimeDly(1000);
}

int motion_main() {
    delay_init(168);
    TIM2_Init();
    OSInit();
    OSTaskCreate(watch_task, nullptr, &g_stacks[0][511], 21);
    OSTaskCreate(script_task, nullptr, &g_stacks[1][511], 22);
    OSTaskCreate(angle_task, nullptr, &g_stacks[2][511], ANGLE_MANAGEMENT_PRIO);
    OSTaskCreate(sampling_task, nullptr, &g_stacks[3][511], SAMPLING_PRIO);
    OSTaskCreate(MotorProtectionTask, nullptr, &g_stacks[4][511], MOTOR_PROTECTION_PRIO);
    OSTaskCreate(MotorAngleControlTask, nullptr, &g_stacks[5][511], MOTOR_ANGLE_CONTROL_PRIO);
    static OS_STK motor_stk[256], save_stk[256];
    OSTaskCreate(save_task, nullptr, &save_stk[255], PARAMETER_SAVE_PRIO);
    OSTaskCreate(motor_task, nullptr, &motor_stk[255], MOTOR_PRIO);
    OSStart();
}

class Motion : public ::testing::Test {
  protected:
    void SetUp() override {
        host::power_off();
        std::memset(&G, 0, sizeof G);
        std::memset(_motor_list, 0, sizeof _motor_list);
        BEMF_Reset();
        MotorProtection_Reset();
        MotorAngleControl_Reset();
        g_seen = {};
        g_script = nullptr;
        for (sim::BldcMotor* m : {&elevation(), &azimuth()}) {
            m->params() = sim::BldcParams{};
            m->set_seized(false);
            m->set_slipping(false);
        }
        motion::default_axis_settings();
    }
    // Both axes where they stand and where they are to go.
    static void Axes(double elv, float elv_target, double az, float az_target) {
        elevation().set_axis_degrees(elv);
        azimuth().set_axis_degrees(az);
        elevation().set_wind_torque(0);
        azimuth().set_wind_torque(0);
        G.Motor[0].ActualAngle = static_cast<float>(elv);
        G.Motor[1].ActualAngle = static_cast<float>(az);
        G.WorkMode.Target = elv_target;
        G.WorkMode.Target2 = az_target;
    }
    static void Run(double seconds) {
        host::MachineOptions o;
        o.world = world;
        o.until_us = static_cast<uint64_t>(seconds * 1e6);
        host::run_board_in_process(motion_main, o);
    }
};

TEST_F(Motion, BothAxesDrivenToTheirTargetsStopInsideTheDeadBand) {
    Axes(30.0, 31.0f, 100.0, 99.2f);
    Run(20);
    std::printf("elevation %.3f deg (target 31), azimuth %.3f deg (target 99.2)\n",
                elevation().axis_degrees(), azimuth().axis_degrees());
    EXPECT_GE(elevation().axis_degrees(), 31.0);
    EXPECT_LT(elevation().axis_degrees(), 31.0 + 0.2);
    EXPECT_LE(azimuth().axis_degrees(), 99.2);
    EXPECT_GT(azimuth().axis_degrees(), 99.2 - 0.2);
    EXPECT_EQ(GetMotorDirState(0), MotorDirStop);
    EXPECT_EQ(GetMotorDirState(1), MotorDirStop);
    EXPECT_EQ(elevation().speed_rpm(), 0.0);
    EXPECT_EQ(G.WarningAndFault.Word[0], 0u);
    EXPECT_EQ(G.WarningAndFault2.Word[0], 0u);
}

TEST_F(Motion, ASeizedGearboxIsFlaggedAfter45SecondsOfDriveAndStopsBothAxes) {
    Axes(30.0, 35.0f, 100.0, 110.0f);
    elevation().set_seized(true);
    Run(55);
    std::printf("seized: no movement at %.2f s; driver attempts up to %u %% duty\n",
                g_seen.no_change / 1e3, Mcp[0].pulseEnd);
    // Started 5.1 s in; the window ends on its 901st pass of drive, before the driver would
    // give up.
    EXPECT_GE(g_seen.no_change, 5100u + 45000u);
    EXPECT_LT(g_seen.no_change, 5100u + 46000u);
    EXPECT_EQ(g_seen.driver, 0u);
    EXPECT_EQ(GetMotorDirState(0), MotorDirStop);
    EXPECT_EQ(GetMotorDirState(1), MotorDirStop);
    EXPECT_FLOAT_EQ(G.WorkMode.Target, 30.0f);   // held where it stands
    EXPECT_GT(azimuth().axis_degrees(), 105.0);  // the azimuth ran until then
}

// A rotor labouring against a load that comes on at 12 s, well into the run.
double g_load_nm;  // at the shaft, against the run
void LoadAt12s() {
    OSTimeDly(12000);
    elevation().set_wind_torque(-g_load_nm * elevation().params().ratio);
}

TEST_F(Motion, ALoadedRotorTripsOverCurrentAtTheGradedTimes) {
    // Thresholds 6, 7 and 8 A for 2000, 1000 and 100 ms; the driver's average lags its current
    // by up to 111 ms and the sampling by up to 50 ms.
    struct Case {
        double load_nm;                 // at the shaft
        double trip_min_s, trip_max_s;  // after the load came on; 0: no trip
    } cases[] = {
        {0.30, 0, 0},       // about 4.7 A
        {0.43, 2.05, 2.6},  // about 6.5 A: G1
        {0.50, 1.05, 1.6},  // about 7.3 A: G2
        {0.65, 0.15, 0.5},  // about 9.5 A: G3
    };
    for (const Case& c : cases) {
        SetUp();
        Axes(30.0, 60.0f, 100.0, 100.0f);
        g_load_nm = c.load_nm;
        g_script = LoadAt12s;
        Run(20);
        const double trip = g_seen.over_current ? (g_seen.over_current - 12000) / 1e3 : 0.0;
        std::printf("load %.2f N m: %.2f A on average, over-current %.2f s after it came on\n",
                    c.load_nm, g_seen.n_amps ? g_seen.sum_amps / g_seen.n_amps : 0.0, trip);
        if (c.trip_max_s == 0) {
            EXPECT_EQ(g_seen.over_current, 0u) << c.load_nm;
            EXPECT_EQ(GetMotorDirState(0), MotorDirWest) << c.load_nm;
        } else {
            EXPECT_GE(trip, c.trip_min_s) << c.load_nm;
            EXPECT_LE(trip, c.trip_max_s) << c.load_nm;
            EXPECT_EQ(GetMotorDirState(0), MotorDirStop) << c.load_nm;
            EXPECT_EQ(GetMotorDirState(1), MotorDirStop) << c.load_nm;
        }
        EXPECT_EQ(g_seen.driver, 0u);
    }
}

TEST_F(Motion, AMotorWithTwoLeadsExchangedIsFoundReversedAndThenReachesItsTarget) {
    Axes(30.0, 31.0f, 100.0, 100.0f);
    elevation().params().leads_swapped = true;
    Run(70);
    std::printf("reversed at %.2f s at %.3f deg; final angle %.3f\n", g_seen.reversed / 1e3,
                g_seen.reversed_angle, elevation().axis_degrees());
    EXPECT_LT(g_seen.reversed_angle, 30.0f - 0.5f);  // it had gone the wrong way
    // 20 s of drive after the 5.1 s start delay.
    EXPECT_GE(g_seen.reversed, 5100u + 20000u);
    EXPECT_LT(g_seen.reversed, 5100u + 21000u);
    EXPECT_GE(g_seen.save, g_seen.reversed);
    EXPECT_EQ(G.ConfigPara.MotorOrientation, 1);
    EXPECT_EQ(G.WarningAndFault.Word[0], 0u);  // cleared by the save; nothing else raised
    EXPECT_EQ(GetMotorDirState(0), MotorDirStop);
    EXPECT_GE(elevation().axis_degrees(), 31.0);
    EXPECT_LT(elevation().axis_degrees(), 31.2);
}

TEST_F(Motion, ASlippingCouplingIsFlaggedAfter45SecondsOfDriveAndStopsBothAxes) {
    Axes(30.0, 35.0f, 100.0, 110.0f);
    elevation().set_slipping(true);
    Run(60);
    std::printf("no movement at %.2f s; azimuth at %.3f\n", g_seen.no_change / 1e3,
                azimuth().axis_degrees());
    // Started 5.1 s in; the window ends on its 901st pass of drive.
    EXPECT_GE(g_seen.no_change, 5100u + 45000u);
    EXPECT_LT(g_seen.no_change, 5100u + 46000u);
    EXPECT_EQ(GetMotorDirState(0), MotorDirStop);
    EXPECT_EQ(GetMotorDirState(1), MotorDirStop);
    EXPECT_NEAR(elevation().axis_degrees(), 30.0, 1e-9);
    EXPECT_GT(azimuth().axis_degrees(), 105.0);  // it was moving until then
    EXPECT_EQ(g_seen.driver, 0u);
}

}  // namespace
