// The sun tube sensor poller of the tube-sensor build: its frames, the move answers, and the
// poller against the tube sensor model on the Orrery data line.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "GlobalDefine.h"
#include "ModbusFrame.h"
#include "ModbusFrameHAL.h"
#include "bsp_Uart.h"
#include "crc16.h"
#include "delay.h"
#include "platform/host/machine.h"
#include "sim/solvane_board.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the CRC16 of the bytes low byte first, then high byte; with that order the CRC over a
// whole frame, its CRC included, comes out zero, as the frame test checks.
Bytes with_crc(Bytes b) {
    const uint16_t crc = CRC16_Byte(b.data(), static_cast<uint16_t>(b.size()));
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

// Builds a move answer: address 0x01, function 0x03 and byte count 8, then four big-endian
// registers: status 0x0001, the command in the low byte, then v1 and v2. Byte 4 is the status low
// byte and byte 6 is the command.
Bytes move_reply(uint8_t cmd, uint16_t v1, uint16_t v2) {
    return with_crc({0x01, 0x03, 0x08, 0x00, 0x01, 0x00, cmd, static_cast<uint8_t>(v1 >> 8),
                     static_cast<uint8_t>(v1), static_cast<uint8_t>(v2 >> 8),
                     static_cast<uint8_t>(v2)});
}

// Zeroes the firmware's shared globals and sensor frames, so that no test inherits angles, targets
// or port state from an earlier one.
void reset_firmware_state() {
    std::memset(&GlobalVariable, 0, sizeof GlobalVariable);
    std::memset(ComPara, 0, sizeof ComPara);
    std::memset(PortList, 0, sizeof PortList);
    SensorFramesReset();
}

class TubeFrames : public ::testing::Test {
  protected:
    void SetUp() override { reset_firmware_state(); }
};

TEST_F(TubeFrames, AngleAndTimeWriteCarriesTheAxesInTenthsAndTheClock) {
    // 45.04 gives 450 tenths (0x01C2), and 180.05 gives 1801 (0x0709).
    GlobalVariable.Motor[0].ActualAngle = 45.04f;
    GlobalVariable.Motor[1].ActualAngle = 180.05f;  // half a tenth rounds away from zero
    GlobalVariable.Time = {2026, 12, 16, 13, 58, 7, 0};
    uint8_t f[25];
    // The frame has 7 header bytes, 16 data bytes (eight registers: elevation, azimuth, year,
    // month, day, hour, minute, second) and 2 CRC bytes, 25 in all; the last field of Time is not
    // sent.
    ASSERT_EQ(build_angle_time_frame(f), 25);
    const uint8_t expected[23] = {0x01, 0x10, 0x00, 0x01, 0x00, 0x08, 0x10, 0x01,
                                  0xC2, 0x07, 0x09, 0x07, 0xEA, 0x00, 0x0C, 0x00,
                                  0x10, 0x00, 0x0D, 0x00, 0x3A, 0x00, 0x07};
    EXPECT_EQ(0, std::memcmp(f, expected, sizeof expected));
    EXPECT_EQ(CRC16_Byte(f, 25), 0);
}

// Each move answer writes one tube target from the actual angles. For example, up 100 takes
// elevation 40.7 + 14 = 54.7 and truncates it to 54, and right 50 gives 200.3 - 7 = 193.3, so 193.
// Rotate takes v1 as azimuth and v2 as elevation in tenths, and stop copies both actual angles.
TEST_F(TubeFrames, MoveAnswersSetTheTubeTargets) {
    struct Case {
        Bytes reply;
        float el, az;
        uint8_t accepted;
    } cases[] = {
        {move_reply(TUBE_CMD_MOVE_UP, 100, 0), 54.0f, -1.0f, 1},  // 40.7 + 14, truncated
        {move_reply(TUBE_CMD_MOVE_DOWN, 100, 0), 26.0f, -1.0f, 1},
        {move_reply(TUBE_CMD_MOVE_LEFT, 50, 0), -1.0f, 207.0f, 1},  // 200.3 + 7
        {move_reply(TUBE_CMD_MOVE_RIGHT, 50, 0), -1.0f, 193.0f, 1},
        {move_reply(TUBE_CMD_ROTATE_BY_ANGLE, 1800, 450), 45.0f, 180.0f, 1},
        {move_reply(TUBE_CMD_STOP, 0, 0), 40.7f, 200.3f, 1},
        {move_reply(9, 100, 100), -1.0f, -1.0f, 1},  // unknown command: accepted, no change
    };
    for (const Case& c : cases) {
        // The targets start at -1 each round, so a target still at -1 afterwards shows that axis
        // was left alone.
        GlobalVariable.Motor[0].ActualAngle = 40.7f;
        GlobalVariable.Motor[1].ActualAngle = 200.3f;
        GlobalVariable.FixSunTubePara.tubeElevationAngle = -1.0f;
        GlobalVariable.FixSunTubePara.tubeAzimuthAngle = -1.0f;
        EXPECT_EQ(replyMoveMethod(c.reply.data(), static_cast<uint16_t>(c.reply.size())),
                  c.accepted);
        EXPECT_EQ(GlobalVariable.FixSunTubePara.tubeElevationAngle, c.el) << int(c.reply[6]);
        EXPECT_EQ(GlobalVariable.FixSunTubePara.tubeAzimuthAngle, c.az) << int(c.reply[6]);
    }
    // Rejected: wrong status, wrong CRC, too short to hold the registers.
    Bytes bad_status = move_reply(TUBE_CMD_ROTATE_BY_ANGLE, 1800, 450);
    // The status is set to 2 and the CRC is recomputed over the body, so only the status is wrong.
    bad_status[4] = 0x02;
    bad_status = with_crc(Bytes(bad_status.begin(), bad_status.end() - 2));
    Bytes bad_crc = move_reply(TUBE_CMD_ROTATE_BY_ANGLE, 1800, 450);
    bad_crc.back() ^= 0x40;
    // The byte count claims 8, but only 4 data bytes follow, so the frame is too short for the
    // command and values.
    const Bytes truncated = with_crc({0x01, 0x03, 0x08, 0x00, 0x01, 0x00, 5});
    for (const Bytes* b : std::initializer_list<const Bytes*>{&bad_status, &bad_crc, &truncated}) {
        GlobalVariable.FixSunTubePara.tubeElevationAngle = -1.0f;
        EXPECT_EQ(replyMoveMethod(b->data(), static_cast<uint16_t>(b->size())), 0);
        EXPECT_EQ(GlobalVariable.FixSunTubePara.tubeElevationAngle, -1.0f);
    }
}

// ---------------------------------------------------------------------------------------------

sim::SolvaneFit g_fit;
// One record per task step: simulated time, and how many requests the tube model has counted so
// far.
struct Seen {
    uint64_t us;
    uint32_t requests;
};
std::vector<Seen> g_seen;

// The machine calls this hook to attach the simulated board parts chosen in g_fit, here the tube
// alone.
void world(void*) {
    sim::attach_solvane(&g_fit);
}

OS_STK g_stk[1024];
// Steps every 300 ticks, 0.3 s each, so step 60 falls at 18 s. After SystemStatus becomes 2,
// query_fixSunTube must send nothing, because the final check needs the count to stay flat.
void astronomy_like_task(void*) {
    for (int step = 0;; ++step) {
        if (step == 60) GlobalVariable.WorkMode.SystemStatus = 2;  // an update starts at 18 s
        query_fixSunTube();
        g_seen.push_back({host::now_us(), sim::solvane_world().tube.requests()});
        OSTimeDly(300);
    }
}

int tube_main() {
    delay_init(168);
    OSInit();
    UART3_ORRCOM_RS485_Init();
    ModbusPortInit(LORA_PORT);
    ModbusPortInit(ORRERY_DATA_PORT);
    // Priority 34 and the top of the stack array, since the task's stack grows down from
    // &g_stk[1023].
    OSTaskCreate(astronomy_like_task, nullptr, &g_stk[1023], 34);
    OSStart();
}

TEST(TubeSensorPoller, TellsTheAnglesAsksAtTheIntervalAndTakesTheMove) {
    host::power_off();
    reset_firmware_state();
    g_seen.clear();
    g_fit = sim::SolvaneFit::bare();
    g_fit.tube = true;
    sim::TubeSensor& tube = sim::solvane_world().tube;
    // The forced answer ignores the sky and asks for a rotation, so its targets of 180 and 45 must
    // appear in the globals after the run.
    const sim::TubeMove forced{TUBE_CMD_ROTATE_BY_ANGLE, 1800, 450};
    tube.force_move(&forced);
    const uint32_t before = tube.requests();
    const uint32_t writes_before = tube.writes();
    GlobalVariable.ConfigPara.QueryActionIntervalSecs = 3;  // every 15 steps
    // In tenths these are 123 and 2000, which are the values the last write to the tube must
    // carry.
    GlobalVariable.Motor[0].ActualAngle = 12.34f;
    GlobalVariable.Motor[1].ActualAngle = 200.0f;
    host::MachineOptions o;
    o.world = world;
    o.until_us = 24000000;
    host::run_board_in_process(tube_main, o);

    EXPECT_EQ(GlobalVariable.FixSunTubePara.tubeElevationAngle, 45.0f);
    EXPECT_EQ(GlobalVariable.FixSunTubePara.tubeAzimuthAngle, 180.0f);
    ASSERT_GT(tube.writes(), writes_before);
    EXPECT_EQ(tube.last_write()[0], 123);
    EXPECT_EQ(tube.last_write()[1], 2000);
    // The first move query after 3 s + 1.5 s of asking steps (seen at the step after it); then
    // the answer taken, the angle write, its answer, and the next 16 asking steps: query and
    // write again at 12.3 s and 13.8 s; nothing while the update runs.
    uint64_t first_us = 0;
    uint32_t at_update = 0;
    for (const Seen& s : g_seen) {
        if (!first_us && s.requests > before) first_us = s.us;
        // The count at the last step no later than 18 s, when the update starts.
        if (s.us <= 18000000) at_update = s.requests;
    }
    EXPECT_NEAR(double(first_us), 4800000.0, 350000.0);
    const uint32_t in_18s = at_update - before;
    EXPECT_EQ(in_18s, 4u);
    EXPECT_EQ(g_seen.back().requests, at_update);
}

}  // namespace
