// The axis encoders: reply decoding, the axis angle with its corrections, and the angle and
// sampling tasks against the encoder and supply models through the board's lines and ADC.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ADCSensor.h"
#include "AxisTravel.h"
#include "GlobalDefine.h"
#include "ModbusFrame.h"
#include "ModbusFrameHAL.h"
#include "app_tasks.h"
#include "bsp_Uart.h"
#include "crc16.h"
#include "delay.h"
#include "platform/host/machine.h"
#include "platform/host/uart.h"
#include "sim/angle_sensors.h"
#include "sim/solvane_board.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes with_crc(Bytes b) {
    const uint16_t crc = CRC16_Byte(b.data(), static_cast<uint16_t>(b.size()));
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

// A full answer of the encoder: position (17 bits) and the raw 32-bit turn count.
Bytes answer(uint32_t position, uint32_t turns, uint16_t alarm = 0, uint8_t status = 0) {
    Bytes b(21, 0);
    b[0] = 0x01;
    b[1] = 0x03;
    b[2] = 18;
    b[4] = status;
    b[5] = static_cast<uint8_t>(position >> 8);
    b[6] = static_cast<uint8_t>(position);
    b[7] = 0xEE;  // not part of the position
    b[8] = static_cast<uint8_t>(position >> 16);
    b[11] = static_cast<uint8_t>(turns >> 8);
    b[12] = static_cast<uint8_t>(turns);
    b[13] = static_cast<uint8_t>(turns >> 24);
    b[14] = static_cast<uint8_t>(turns >> 16);
    b[15] = static_cast<uint8_t>(alarm >> 8);
    b[16] = static_cast<uint8_t>(alarm);
    return with_crc(b);
}

void reset_firmware_state() {
    std::memset(&GlobalVariable, 0, sizeof GlobalVariable);
    std::memset(ComPara, 0, sizeof ComPara);
    std::memset(PortList, 0, sizeof PortList);
    AngleCorrection = {};
    SensorFramesReset();
    AxisTravel_Reset();
}

constexpr float kDenom = 1198.0f * 54.0f;

class EncoderDecoding : public ::testing::Test {
  protected:
    void SetUp() override { reset_firmware_state(); }
    // Puts a raw axis angle into encoder `n` through its turn angle.
    static void raw_axis(int n, float degrees) {
        encoder[n].absolute_angle = 0.0f;
        encoder[n].circle_angle = -degrees * kDenom;
    }
    static void read(float* pitch, float* heading) { compass_read_angle(nullptr, pitch, heading); }
};

TEST_F(EncoderDecoding, RepliesDecodeIntoShaftAndTurnAngles) {
    struct Case {
        uint32_t position, turns;
        float absolute, circle;
        int32_t circles;
    } cases[] = {
        {0, 0, 0.0f, 0.0f, 0},
        {0x10000, 0, 180.0f, 0.0f, 0},
        {0x1FFFF, 0, 359.99725f, 0.0f, 0},
        {0, 1, 0.0f, 360.0f, 1},
        {0, 0x3FFFF, 0.0f, -360.0f, 0x3FFFF},                   // -1 turn, 18-bit
        {0, 0x20001, 0.0f, -131071.0f * 360.0f, 0x20001},       // the most negative but one
        {0, 0x20000, 0.0f, 0.0f, 0x20000},                      // the sign bit alone
        {0x8000, 0x1FFFF, 90.0f, 131071.0f * 360.0f, 0x1FFFF},  // the highest positive count
    };
    for (const Case& c : cases) {
        encoder_t e{};
        const Bytes b = answer(c.position, c.turns, 0x1234, 0x56);
        ASSERT_EQ(encoder_reply(b.data(), static_cast<uint16_t>(b.size()), 1, &e), 0);
        EXPECT_NEAR(e.absolute_angle, c.absolute, 1e-4) << c.position << " " << c.turns;
        EXPECT_EQ(e.circles, c.circles);
        EXPECT_EQ(e.circle_angle, c.circle) << c.turns;
        EXPECT_EQ(e.alarm, 0x1234);
        EXPECT_EQ(e.running_state, 0x56);
    }
}

TEST_F(EncoderDecoding, RejectedRepliesChangeNoReading) {
    const Bytes good = answer(0x10000, 5);
    Bytes short_one(good.begin(), good.begin() + 20);  // 22 bytes, byte count 18
    short_one = with_crc(short_one);
    Bytes other_address = good;
    other_address[0] = 2;
    other_address = with_crc(Bytes(other_address.begin(), other_address.end() - 2));
    Bytes other_function = good;
    other_function[1] = 4;
    other_function = with_crc(Bytes(other_function.begin(), other_function.end() - 2));
    Bytes bad_crc = good;
    bad_crc[22] ^= 1;
    // Byte count and length agree, but the frame is too short to hold the registers.
    const Bytes truncated = with_crc({0x01, 0x03, 0x04, 0, 0, 0x10, 0x00});
    for (const Bytes* b : std::initializer_list<const Bytes*>{
             &short_one, &other_address, &other_function, &bad_crc, &truncated}) {
        encoder_t e{};
        e.absolute_angle = 7.0f;
        e.circles = 3;
        EXPECT_NE(encoder_reply(b->data(), static_cast<uint16_t>(b->size()), 1, &e), 0);
        EXPECT_EQ(e.absolute_angle, 7.0f);
        EXPECT_EQ(e.circles, 3);
    }
}

TEST_F(EncoderDecoding, AxisAngleWrapsIntoOneTurnWithTheBandAroundZeroSnapped) {
    struct Case {
        float raw, expected;
    } cases[] = {
        {0.0f, 0.0f},     {-0.04f, 0.0f}, {0.04f, 0.0f},    {-0.06f, 359.94f}, {360.02f, 0.0f},
        {360.07f, 0.07f}, {725.5f, 5.5f}, {-90.0f, 270.0f}, {45.25f, 45.25f},
    };
    for (const Case& c : cases) {
        raw_axis(0, c.raw);
        raw_axis(1, c.raw);
        float pitch = -1, heading = -1;
        read(&pitch, &heading);
        EXPECT_NEAR(pitch, c.expected, 2e-3) << c.raw;
        EXPECT_NEAR(heading, c.expected, 2e-3) << c.raw;
    }
    // The shaft angle through the gears: one axis turn is 64692 shaft turns.
    encoder[0].absolute_angle = 180.0f;
    encoder[0].circle_angle = -64692.0f * 360.0f / 4.0f - 360.0f;
    float pitch = 0;
    read(&pitch, nullptr);
    EXPECT_NEAR(pitch, 90.0f + 180.0f / kDenom, 1e-4);
}

TEST_F(EncoderDecoding, CorrectionsAndReZeroing) {
    ConfigParaDef& cfg = GlobalVariable.ConfigPara;
    // Stored zero correction and fine adjustment add to the raw angle.
    raw_axis(0, 10.0f);
    raw_axis(1, 10.0f);
    cfg.ELVAngleCorrectionValue = 250;        // +2.5
    cfg.ElevationAngleFineAdjustCmd = -5;     // -0.5
    cfg.AzimuthAngleCorrectionValue = 35500;  // +355
    float pitch = 0, heading = 0;
    read(&pitch, &heading);
    EXPECT_NEAR(pitch, 12.0f, 1e-4);
    EXPECT_NEAR(heading, 5.0f, 1e-3);  // 365 wraps into the turn
    EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, 0u);

    // Re-zeroing: the register write put the wanted true angle into the correction value.
    struct Case {
        float raw;
        int16_t fine;
        uint16_t wanted, stored;
        float reading;
    } cases[] = {
        {10.0f, 0, 9000, 8000, 90.0f},
        {120.0f, 0, 9000, 0, 120.0f},    // would be negative: stores 0
        {10.0f, 10, 9000, 7900, 90.0f},  // the fine adjustment stays in force
    };
    for (const Case& c : cases) {
        raw_axis(1, c.raw);
        cfg.AzimuthAngleFineAdjustCmd = c.fine;
        cfg.AzimuthAngleCorrectionValue = c.wanted;
        AngleCorrection.Azimuth_Angle_Correction_Flag = 1;
        GlobalVariable.WriteFlag.ConfigParaWrite = 0;
        read(nullptr, &heading);
        EXPECT_EQ(cfg.AzimuthAngleCorrectionValue, c.stored) << c.raw;
        EXPECT_NEAR(heading, c.reading, 1e-3) << c.raw;
        EXPECT_EQ(AngleCorrection.Azimuth_Angle_Correction_Flag, 0);
        EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, 1u);
    }
    // The elevation the same way, leaving the azimuth alone.
    raw_axis(0, 30.0f);
    cfg.ElevationAngleFineAdjustCmd = 0;
    cfg.ELVAngleCorrectionValue = 4500;
    AngleCorrection.EVL_Angle_Correction_Flag = 1;
    read(&pitch, &heading);
    EXPECT_EQ(cfg.ELVAngleCorrectionValue, 1500);
    EXPECT_NEAR(pitch, 45.0f, 1e-3);
    EXPECT_EQ(cfg.AzimuthAngleCorrectionValue, 7900);
}

TEST_F(EncoderDecoding, CompassDigitsAndTiltCountsDecode) {
    struct Case {
        uint8_t b[3];
        float value;
    } cases[] = {
        {{0x10, 0x23, 0x45}, -23.45f},
        {{0x00, 0x35, 0x90}, 35.90f},
        {{0x09, 0x99, 0x99}, 999.99f},
        {{0x80, 0x00, 0x01}, -0.01f},  // any sign nibble but 0 is negative
    };
    for (const Case& c : cases) {
        float f = 0;
        compass_bcd_to_float(c.b, &f);
        EXPECT_EQ(f, c.value) << int(c.b[0]) << " " << int(c.b[1]) << " " << int(c.b[2]);
    }
    const Bytes tilt = with_crc({0xFE, 0x03, 0x02, 0x23, 0x28});
    EXPECT_EQ(rs485_tiltsensor_reply(tilt.data(), static_cast<uint16_t>(tilt.size()), 254), 0);
    EXPECT_NEAR(RS485_tiltsensor.pitch, 90.0f, 1e-4);
    const Bytes other = with_crc({0x01, 0x03, 0x02, 0x10, 0x00});
    EXPECT_NE(rs485_tiltsensor_reply(other.data(), static_cast<uint16_t>(other.size()), 254), 0);
    EXPECT_NEAR(RS485_tiltsensor.pitch, 90.0f, 1e-4);
    // A compass answer of another kind changes nothing.
    const uint8_t wrong[14] = {0x68, 0x0D, 0x00, 0x85, 0x00, 0x10, 0x00};
    compass.roll = 3.0f;
    compass_reply(wrong, sizeof wrong);
    EXPECT_EQ(compass.roll, 3.0f);
}

// ---------------------------------------------------------------------------------------------
// Against the models

struct Run {
    void (*script)();
    sim::SolvaneFit fit;
    double elevation_deg = 0, azimuth_deg = 0;
} g_run;

struct Sample {
    uint64_t us;
    float pitch, heading;
    bool nocom;
    double true_pitch;
};
std::vector<Sample> g_samples;
std::vector<std::pair<uint64_t, uint8_t>> g_uart5_out;

void tap5(void*, host::TapDirection dir, uint8_t byte) {
    if (dir == host::TapDirection::kFromBoard) g_uart5_out.push_back({host::now_us(), byte});
}

void world(void*) {
    sim::attach_solvane(&g_run.fit);
    sim::solvane_world().elevation.set_axis_degrees(g_run.elevation_deg);
    sim::solvane_world().azimuth.set_axis_degrees(g_run.azimuth_deg);
    host::uart_untap(UART_5, tap5, nullptr);  // taps outlive a run in this process
    host::uart_tap(UART_5, tap5, nullptr);
}

// Samples what the angle task publishes every 50 ms for `ms`.
void sample_for(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 50) {
        g_samples.push_back({host::now_us(), GlobalVariable.Motor[0].ActualAngle,
                             GlobalVariable.Motor[1].ActualAngle,
                             GlobalVariable.WarningAndFault.T0AngleSensorNoCom != 0,
                             sim::solvane_world().elevation.axis_degrees()});
        OSTimeDly(50);
    }
}

OS_STK g_angle_stk[512], g_sampling_stk[512], g_script_stk[1024];
void script_task(void*) {
    g_run.script();
    for (;;) OSTimeDly(1000);
}

// The encoder lines and ports brought up as main and the link task do, and the two tasks.
int sensors_main() {
    delay_init(168);
    OSInit();
    UART5_Init();
    UART6_Init();
    ModbusPortInit(LORA_PORT);  // the send locks
    ModbusPortInit(ENCODER0_PORT);
    ModbusPortInit(ENCODER1_PORT);
    OSTaskCreate(AngleMangement, nullptr, &g_angle_stk[511], ANGLE_MANAGEMENT_PRIO);
    OSTaskCreate(Sampling, nullptr, &g_sampling_stk[511], ANGLE_MANAGEMENT_PRIO + 1);
    OSTaskCreate(script_task, nullptr, &g_script_stk[1023], ANGLE_MANAGEMENT_PRIO + 10);
    OSStart();
}

class AngleTasks : public ::testing::Test {
  protected:
    void SetUp() override {
        host::power_off();
        reset_firmware_state();
        g_samples.clear();
        g_uart5_out.clear();
        sim::SolvaneWorld& w = sim::solvane_world();
        w.elevation_encoder.set_connected(true);
        w.azimuth_encoder.set_connected(true);
        w.supply.set(sim::SupplyLevels{});
        g_run = {};
        g_run.fit = sim::SolvaneFit::bare();
        g_run.fit.motors = true;
        g_run.fit.encoders = true;
        g_run.fit.supply = true;
    }
    void TearDown() override { host::power_off(); }
    static void run(double seconds, void (*script)()) {
        g_run.script = script;
        host::MachineOptions o;
        o.world = world;
        o.until_us = static_cast<uint64_t>(seconds * 1e6);
        host::run_board_in_process(sensors_main, o);
    }
    static uint64_t first_us(bool nocom, uint64_t after_us) {
        for (const Sample& s : g_samples)
            if (s.us >= after_us && s.nocom == nocom) return s.us;
        return 0;
    }
};

TEST_F(AngleTasks, AxisAnglesFollowTheDrivesThroughTheEncoders) {
    g_run.elevation_deg = 37.5;
    g_run.azimuth_deg = -20.0;
    run(3.0, [] {
        sample_for(1000);
        // The world moves the axis (as a drive would); the reading follows within a poll.
        sim::solvane_world().elevation.set_axis_degrees(63.125);
        sample_for(1000);
    });
    ASSERT_GE(g_samples.size(), 30u);
    const Sample& before = g_samples[15];
    EXPECT_NEAR(before.pitch, 37.5, 1e-3);
    EXPECT_NEAR(before.heading, 340.0, 1e-3);  // -20 wraps into the turn
    EXPECT_FALSE(before.nocom);
    const Sample& after = g_samples.back();
    EXPECT_NEAR(after.pitch, after.true_pitch, 1e-3);
    EXPECT_NEAR(after.pitch, 63.125, 1e-3);
    // A query every 300 ms, its answer taken 200 to 250 ms later: the new angle shows within
    // about 550 ms.
    uint64_t moved_us = 0;
    for (const Sample& s : g_samples)
        if (s.us > 1000000 && std::fabs(s.pitch - 63.125f) < 1e-3) {
            moved_us = s.us;
            break;
        }
    ASSERT_NE(moved_us, 0u);
    EXPECT_LE(moved_us - g_samples[20].us, 600000u);
    const sim::EncoderState& st = sim::solvane_world().elevation_encoder.state();
    EXPECT_GT(st.queries, 5u);
}

// The soft-limit brake behind the angle task, fed by the encoder frames: an axis a hair below a
// lower limit of 0 reads 359.x, and that must count as below 0. Each case places the elevation
// shaft, sets the direction the loop wants, and lets the two tasks run for a second.
TEST_F(AngleTasks, TheSoftLimitBrakeReadsTheAngleWithinTheTravel) {
    struct Case {
        double true_deg;
        uint8_t dir;  // the loop's wanted direction: 1 east (down), 2 west (up)
        bool brake;
        float travel;  // the angle as the loop and the protection read it
    } cases[] = {
        {-0.5, 1, true, -0.5f},    // reads 359.5: below 0, driven further down
        {-0.5, 2, false, -0.5f},   // driven back up: let it
        {-0.03, 1, false, 0.0f},   // the band around 0 reads 0, which is not below it
        {0.5, 1, false, 0.5f},     // inside the travel
        {-30.0, 1, true, -30.0f},  // far below
        {91.5, 2, true, 91.5f},    // past the upper limit of 91, driven further up
        {91.5, 1, false, 91.5f},
        {200.0, 2, true, 200.0f},  // the far side of the circle still counts as above
    };
    static Case c;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.true_deg);
        SetUp();
        c = k;
        g_run.elevation_deg = k.true_deg;
        run(1.5, [] {
            GlobalVariable.ConfigPara.ESoftLimitAngle = 0.0f;
            GlobalVariable.ConfigPara.WSoftLimitAngle = 91.0f;
            GlobalVariable.ConfigPara.StartAzimuthSoftLimitAngle = 5;
            GlobalVariable.ConfigPara.EndAzimuthSoftLimitAngle = 355;
            GlobalVariable.Motor[0].MotorControlDir = c.dir;
            sample_for(1000);
        });
        EXPECT_EQ(GlobalVariable.Motor[0].MotorNeedBrakeAtSoftLimit != 0, k.brake);
        EXPECT_NEAR(AxisTravelAngle(0), k.travel, 1e-3);
    }
}

TEST_F(AngleTasks, APulledCableRaisesTheWarningAfterFiveMissedQueriesAndABackOneClearsIt) {
    g_run.elevation_deg = 12.0;
    run(12.0, [] {
        sample_for(2000);
        sim::solvane_world().elevation_encoder.set_connected(false);
        sim::solvane_world().elevation.set_axis_degrees(20.0);  // unseen while unplugged
        sample_for(6000);
        sim::solvane_world().elevation_encoder.set_connected(true);
        sample_for(3000);
    });
    const uint64_t pulled = g_samples[40].us;
    const uint64_t raised = first_us(true, pulled);
    ASSERT_NE(raised, 0u);
    EXPECT_EQ(first_us(true, 0), raised);  // never before the cable came out
    // Five unanswered queries of twelve 50 ms steps each, from the first one unanswered.
    EXPECT_GE(raised - pulled, 2700000u);
    EXPECT_LE(raised - pulled, 3400000u);
    // Frozen at the last reading meanwhile.
    for (const Sample& s : g_samples)
        if (s.us > pulled + 500000 && s.us < pulled + 6000000) {
            EXPECT_NEAR(s.pitch, 12.0, 1e-3);
        }
    const uint64_t plugged = pulled + 6000000;
    const uint64_t cleared = first_us(false, plugged);
    ASSERT_NE(cleared, 0u);
    EXPECT_LE(cleared - plugged, 1000000u);
    EXPECT_NEAR(g_samples.back().pitch, 20.0, 1e-3);
    EXPECT_FALSE(g_samples.back().nocom);
}

TEST_F(AngleTasks, SetZeroRequestGoesOutOnceOnTheElevationBusAndZeroesTheEncoder) {
    g_run.elevation_deg = 33.0;
    run(3.0, [] {
        sample_for(600);
        GlobalVariable.Encoder.Set_Encoder_Cmd = 0x2205;
        GlobalVariable.Encoder.SetFlag = 5;
        g_uart5_out.clear();
        sample_for(2000);
    });
    EXPECT_EQ(GlobalVariable.Encoder.SetFlag, 0);
    EXPECT_EQ(NeedSetCmdFlag, 0);
    const Bytes set = with_crc({0x01, 0x06, 0x00, 0x22, 0x00, 0x01});
    Bytes out;
    for (auto& [us, b] : g_uart5_out) out.push_back(b);
    int found = 0;
    for (size_t i = 0; i + set.size() <= out.size(); ++i)
        if (std::equal(set.begin(), set.end(), out.begin() + static_cast<long>(i))) ++found;
    EXPECT_EQ(found, 1) << ::testing::PrintToString(out);
    EXPECT_EQ(sim::solvane_world().elevation_encoder.state().set_zero, 1u);
    EXPECT_NEAR(g_samples.back().pitch, 0.0, 1e-3);
    EXPECT_NEAR(g_samples.back().true_pitch, 33.0, 1e-9);
}

TEST_F(AngleTasks, SamplingConvertsTheSuppliesAndReplacesTheBatteryReadings) {
    sim::SupplyLevels l;
    l.board_c = 41.0;
    l.ac24_v = 27.5;
    l.dc12_v = 12.3;
    l.battery_v = 13.0;
    sim::solvane_world().supply.set(l);
    static std::vector<float> battery;
    battery.clear();
    run(1.0, [] {
        for (int i = 0; i < 5; ++i) {
            battery.push_back(GlobalVariable.PowerPara.BatteryVoltage);
            OSTimeDly(10);
        }
        OSTimeDly(200);
        battery.push_back(GlobalVariable.PowerPara.BatteryVoltage);
        sim::SupplyLevels changed = sim::solvane_world().supply.levels();
        changed.dc12_v = 9.0;
        changed.board_c = -5.0;
        sim::solvane_world().supply.set(changed);
        OSTimeDly(300);
    });
    ASSERT_EQ(battery.size(), 6u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(battery[i], 2500.0f) << i;  // the first 50 ms pass
    EXPECT_EQ(battery[5], 25.0f);
    EXPECT_EQ(GlobalVariable.PowerPara.BatteryTemperature, 25.0f);
    const PowerParaDef& p = GlobalVariable.PowerPara;
    EXPECT_NEAR(p.AC24VVoltage, 27.5, 0.02);
    EXPECT_EQ(p.PVBuckerVoltage, p.AC24VVoltage);
    EXPECT_NEAR(p.DC12VVoltage, 12.3, 0.02);  // measured once, at start
    EXPECT_EQ(GlobalVariable.Tmp.BoardTmp, -5);
}

// The alternative angle sources, polled directly as the sampling task would under their
// options: two compasses on the two encoder buses, or the tilt sensor taking turns with
// encoder 0 on the UART5 bus.
sim::Compass g_compass0{0}, g_compass1{1};
sim::TiltSensor g_tilt;
enum class Source { kCompasses, kTiltAndEncoder } g_source;
struct SourceSample {
    float pitch, heading, tilt_pitch;
    uint16_t tilt_nocom;
};
std::vector<SourceSample> g_source_samples;

void source_world(void*) {
    sim::attach_solvane(&g_run.fit);
    if (g_source == Source::kCompasses) {
        g_compass0.attach(sim::LineSensor::wiring(UART_5));
        g_compass1.attach(sim::LineSensor::wiring(UART_6));
    } else {
        g_tilt.attach(sim::LineSensor::wiring(UART_5));
    }
}

void poll_task(void*) {
    for (int step = 0;; ++step) {
        if (g_source == Source::kCompasses) {
            query_compass0_compass1();
            float pitch = 0, heading = 0;
            Get_Angle_Compass_Roll_Compass1_Heading(nullptr, &pitch, &heading);
            g_source_samples.push_back({pitch, heading, 0, 0});
        } else {
            if (step == 100) g_tilt.set_connected(false);
            query_rs485_tiltsensor_encoder(&encoder[0], 1);
            float pitch = 0;
            Get_Angle_rs485_tiltsensor_Roll_encoder_Heading(nullptr, &pitch, nullptr);
            g_source_samples.push_back({pitch, 0, 0, RS485_tiltsensor.nocomflag});
        }
        OSTimeDly(50);
    }
}

int sources_main() {
    delay_init(168);
    OSInit();
    UART5_Init();
    UART6_Init();
    ModbusPortInit(LORA_PORT);
    ModbusPortInit(ENCODER0_PORT);
    ModbusPortInit(ENCODER1_PORT);
    OSTaskCreate(poll_task, nullptr, &g_script_stk[1023], ANGLE_MANAGEMENT_PRIO + 1);
    OSStart();
}

class AngleSources : public AngleTasks {
  protected:
    void SetUp() override {
        AngleTasks::SetUp();
        g_source_samples.clear();
        g_run.fit.encoders = false;
        g_tilt.set_connected(true);
    }
    static void run(double seconds) {
        host::MachineOptions o;
        o.world = source_world;
        o.until_us = static_cast<uint64_t>(seconds * 1e6);
        host::run_board_in_process(sources_main, o);
    }
};

TEST_F(AngleSources, CompassesTakeTurnsAndGiveRollPlusNinetyAndTheOffsetHeading) {
    g_source = Source::kCompasses;
    g_compass0.set_reading(-23.45, 1.0, 10.0);
    g_compass1.set_reading(0.0, 0.0, 150.25);
    const uint32_t asked0 = g_compass0.requests(), asked1 = g_compass1.requests();
    run(3.0);
    ASSERT_FALSE(g_source_samples.empty());
    EXPECT_NEAR(g_source_samples.back().pitch, 66.55f, 1e-3);
    EXPECT_NEAR(g_source_samples.back().heading, 310.25f, 1e-3);  // 150.25 - 200 + 360
    // One whole transaction each in turn: 6 steps each, so about 5 queries each in 3 s.
    EXPECT_GE(g_compass0.requests() - asked0, 4u);
    EXPECT_LE(g_compass0.requests() - asked0, 6u);
    EXPECT_GE(g_compass1.requests() - asked1, 4u);
    EXPECT_LE(g_compass1.requests() - asked1, 6u);
}

TEST_F(AngleSources, TiltSensorTakesTurnsWithTheEncoderAndWarnsWhenSilent) {
    g_source = Source::kTiltAndEncoder;
    g_tilt.set_pitch(37.25);
    run(20.0);
    ASSERT_GT(g_source_samples.size(), 300u);
    EXPECT_NEAR(g_source_samples[90].pitch, 37.25f, 1e-3);
    EXPECT_EQ(g_source_samples[90].tilt_nocom, 0);
    // No encoder answers, so it fails too, but the tilt sensor is still asked in between.
    EXPECT_EQ(encoder[0].nocomflag, 1);
    // Unplugged at step 100: five unanswered tilt queries, each followed by an encoder
    // transaction that times out, raise the tilt sensor's flag; the reading stays.
    EXPECT_EQ(g_source_samples.back().tilt_nocom, 1);
    EXPECT_NEAR(g_source_samples.back().pitch, 37.25f, 1e-3);
}

}  // namespace
