// The link task's housekeeping: silent-link detection by day and by night, the radio reset,
// the repeated radio parameter write, and the module parameter reads.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "LoraModule.h"
#include "sim/ble_module.h"
#include "sim/radio_module.h"
#include "tests/link_support.h"

namespace {

using linktest::LinkTask;
using ports::Bytes;

void nothing(void*, uint8_t) {}

// ---- silent field link ----------------------------------------------------------------------

TEST_F(LinkTask, SilenceByDayRaisesNocomAfterFifteenMinutesAndAFrameEndsIt) {
    GlobalVariable.VarFlag.work = 1;
    GlobalVariable.Motor[0].ActualAngle = 45.7f;
    GlobalVariable.Time.TodayTime = 10.0f;
    cycles(1);  // the silence starts here
    GlobalVariable.Time.TodayTime = 10.0f + 14.0f / 60.0f;
    cycles(5);
    EXPECT_EQ(GlobalVariable.VarFlag.nocom, 0);
    GlobalVariable.Time.TodayTime = 10.25f;
    cycles(5);
    EXPECT_EQ(GlobalVariable.VarFlag.nocom, 1);
    auto r = records(LOG_EVT_NOCOMM);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].p1, 45);
    EXPECT_EQ(r[0].p2, 2);
    // A frame between the master and another controller proves the link alive too; it is
    // not answered.
    master_sends(UART_1, {0x05, 0x03, 0x00, 0x00, 0x00, 0x01});
    cycles(12);
    EXPECT_EQ(GlobalVariable.VarFlag.nocom, 0);
    r = records(LOG_EVT_NOCOMM);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].p2, 1);
    EXPECT_TRUE(wires[UART_1].seen.empty());
}

TEST_F(LinkTask, NightFlagsWaitTheProtectTimeAcrossMidnight) {
    GlobalVariable.VarFlag.work = 0;
    GlobalVariable.ConfigPara.NoCommRunProtectWaitTime = 30;
    GlobalVariable.Time.TodayTime = 23.0f + 50.0f / 60.0f;
    cycles(1);
    GlobalVariable.Time.TodayTime = 19.0f / 60.0f;  // 00:19
    cycles(3);
    EXPECT_EQ(GlobalVariable.VarFlag.OtherModeNoCommWaitExceeded, 0);
    EXPECT_EQ(GlobalVariable.VarFlag.AutoModeNightNoCommWaitExceeded, 0);
    GlobalVariable.Time.TodayTime = 20.0f / 60.0f;  // 00:20
    cycles(3);
    EXPECT_EQ(GlobalVariable.VarFlag.OtherModeNoCommWaitExceeded, 1);
    EXPECT_EQ(GlobalVariable.VarFlag.AutoModeNightNoCommWaitExceeded, 1);
    EXPECT_EQ(GlobalVariable.VarFlag.nocom, 0);  // not touched by night
    EXPECT_EQ(records(LOG_EVT_OTHER_MODE_NOCOMM).size(), 1u);
    EXPECT_EQ(records(LOG_EVT_AUTO_MODE_NIGHT_NOCOMM).size(), 1u);
    EXPECT_NEAR(GlobalVariable.Time.TodayTime, 20.0f / 60.0f, 1e-6f);  // clock untouched
}

// A silence followed through the clock's readings: each step sets the time of day and the day
// flag, runs a few cycles and says what the flags must be then.
struct SilenceStep {
    float hour;  // time of day, hours
    uint8_t work;
    uint8_t nocom, other, night;
};
struct SilenceCase {
    const char* what;
    std::vector<SilenceStep> steps;
};
void PrintTo(const SilenceCase& c, std::ostream* os) {
    *os << c.what;
}

class SilenceClock : public LinkTask, public testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceClock, TheSilenceIsTheTimeTheClockHasMovedOn) {
    GlobalVariable.ConfigPara.NoCommRunProtectWaitTime = 30;
    for (const SilenceStep& s : GetParam().steps) {
        SCOPED_TRACE(testing::Message() << s.hour << " h, work " << int(s.work));
        GlobalVariable.Time.TodayTime = s.hour;
        GlobalVariable.VarFlag.work = s.work;
        cycles(3);
        EXPECT_EQ(GlobalVariable.VarFlag.nocom, s.nocom);
        EXPECT_EQ(GlobalVariable.VarFlag.OtherModeNoCommWaitExceeded, s.other);
        EXPECT_EQ(GlobalVariable.VarFlag.AutoModeNightNoCommWaitExceeded, s.night);
    }
    EXPECT_EQ(GlobalVariable.Time.TodayTime, GetParam().steps.back().hour);  // clock untouched
}

constexpr float kMin = 1.0f / 60.0f;

INSTANTIATE_TEST_SUITE_P(
    Table, SilenceClock,
    testing::Values(SilenceCase{"lost in the evening, noticed at sunrise",
                                {{20.0f, 0, 0, 0, 0},
                                 {20.0f + 29 * kMin, 0, 0, 0, 0},
                                 {20.5f, 0, 0, 1, 1},
                                 {23.0f + 59 * kMin, 0, 0, 1, 1},
                                 {0.0f, 0, 0, 1, 1},
                                 {4.0f + 52 * kMin, 1, 1, 1, 1}}},
                    SilenceCase{
                        "lost in the afternoon, day flags kept through the night into the morning",
                        {{17.0f, 1, 0, 0, 0},
                         {17.25f, 1, 1, 0, 0},
                         {17.5f, 1, 1, 1, 0},
                         {20.0f, 0, 1, 1, 1},
                         {1.0f, 0, 1, 1, 1},
                         {6.0f, 1, 1, 1, 1}}},
                    SilenceCase{"clock set back by day: the step back does not count",
                                {{10.0f, 1, 0, 0, 0},
                                 {10.0f + 10 * kMin, 1, 0, 0, 0},
                                 {9.0f, 1, 0, 0, 0},
                                 {9.0f + 4 * kMin, 1, 0, 0, 0},
                                 {9.0f + 5 * kMin, 1, 1, 0, 0}}},
                    SilenceCase{"clock set back across midnight: not a day of silence",
                                {{0.0f + 5 * kMin, 0, 0, 0, 0},
                                 {23.0f + 58 * kMin, 0, 0, 0, 0},
                                 {0.0f + 20 * kMin, 0, 0, 0, 0},
                                 {0.0f + 31 * kMin, 0, 0, 1, 1}}},
                    SilenceCase{"clock set forward: its step counts",
                                {{10.0f, 1, 0, 0, 0}, {10.0f + 20 * kMin, 1, 1, 0, 0}}}));

TEST_F(LinkTask, WithoutNoComEnableNothingIsFlaggedOrRecorded) {
    GlobalVariable.ConfigPara.NoComEnable = 0;
    GlobalVariable.VarFlag.work = 1;
    GlobalVariable.Time.TodayTime = 8.0f;
    cycles(1);
    GlobalVariable.Time.TodayTime = 12.0f;
    cycles(3);
    GlobalVariable.VarFlag.work = 0;
    cycles(3);
    EXPECT_EQ(GlobalVariable.VarFlag.nocom, 0);
    EXPECT_EQ(GlobalVariable.VarFlag.OtherModeNoCommWaitExceeded, 0);
    EXPECT_EQ(GlobalVariable.VarFlag.AutoModeNightNoCommWaitExceeded, 0);
    EXPECT_EQ(pending_records(), 0);
}

TEST_F(LinkTask, RequestsOnTheServicePortsAreAnsweredThereAndDoNotEndASilence) {
    GlobalVariable.VarFlag.work = 1;
    GlobalVariable.Time.TodayTime = 9.0f;
    cycles(1);
    GlobalVariable.Time.TodayTime = 9.5f;
    cycles(1);
    ASSERT_EQ(GlobalVariable.VarFlag.nocom, 1);
    const Bytes req = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    master_sends(UART_7, req);
    cycles(10);
    ASSERT_FALSE(wires[UART_7].seen.empty());
    EXPECT_EQ(wires[UART_7].bytes()[0], 0x01);
    EXPECT_EQ(wires[UART_7].bytes()[1], 0x03);
    EXPECT_EQ(GlobalVariable.VarFlag.nocom, 1);
    ports::attach_ble(nothing);  // no module: the line goes straight to port 1
    host::uart_connect(UART_2, ports::Wire::sink, &wires[UART_2]);
    master_sends(UART_2, req);
    cycles(10);
    ASSERT_FALSE(wires[UART_2].seen.empty());
    EXPECT_EQ(wires[UART_2].bytes()[1], 0x03);
    EXPECT_EQ(GlobalVariable.VarFlag.nocom, 1);
}

// ---- radio reset ----------------------------------------------------------------------------

Bytes jxyl_reset() {
    return {0xAF, 0xAF, 0x00, 0x00, 0xAF, 0x80, 0x20, 0x02, 0x00, 0x00, 0xAF, 0x0D, 0x0A};
}

// Start times of the reset commands seen on the radio line.
std::vector<uint64_t> reset_commands(const ports::Wire& w) {
    std::vector<uint64_t> at;
    Bytes b = w.bytes();
    Bytes r = jxyl_reset();
    for (size_t i = 0; i + r.size() <= b.size(); ++i)
        if (std::equal(r.begin(), r.end(), b.begin() + static_cast<long>(i)))
            at.push_back(w.seen[i].first);
    return at;
}

TEST_F(LinkTask, ThirtyThousandSilentDayCyclesRequestAResetOfAnUnansweringJxylModule) {
    GlobalVariable.ConfigPara.Lora_manufactor = LORA_MANUFACTOR_JXYL;
    GlobalVariable.VarFlag.work = 1;
    GlobalVariable.Time.TodayTime = 9.0f;
    cycles(30000);
    EXPECT_EQ(GlobalVariable.VarFlag.Lora_Reset, 0);
    cycles(1);
    EXPECT_EQ(GlobalVariable.VarFlag.Lora_Reset, 1);
    // Seven commands about 30 s apart, then the attempt counts as done. The cycle that asked
    // for the reset already counted one towards the first command.
    int n = cycles_until([] { return GlobalVariable.VarFlag.Lora_Reset == 0; }, 8000);
    EXPECT_EQ(n, 1000 + 6 * 1001);
    auto at = reset_commands(wires[UART_1]);
    ASSERT_EQ(at.size(), 7u);
    for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], 1001u * 30000u);
    EXPECT_EQ(LoraRxTxFlag, 1u);
    auto r = records(LOG_EVT_LORA_NOCOMM);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].p1, 1);
}

TEST_F(LinkTask, AJxylModuleThatAcknowledgesEndsTheResetAtOnce) {
    ports::attach_radio(sim::RadioFamily::kJxyl);
    GlobalVariable.ConfigPara.Lora_manufactor = LORA_MANUFACTOR_JXYL;
    GlobalVariable.VarFlag.Lora_Reset = 1;
    int n = cycles_until([] { return GlobalVariable.VarFlag.Lora_Reset == 0; }, 3000);
    // 1001 cycles to the command, then the acknowledgement frame completes 7 polls later.
    EXPECT_GT(n, 1001);
    EXPECT_LT(n, 1001 + 12);
    EXPECT_EQ(sim::radio_module_state().resets, 1u);
    EXPECT_EQ(LoraRxTxFlag, 1u);
}

TEST_F(LinkTask, CompletedResetsAreRecordedForTheFirstSixThenEveryThird) {
    GlobalVariable.ConfigPara.Lora_manufactor = LORA_MANUFACTOR_YBT;  // done without a command
    std::vector<int32_t> recorded;
    for (int i = 0; i < 16; ++i) {
        GlobalVariable.VarFlag.Lora_Reset = 1;
        cycles(1);
        ASSERT_EQ(GlobalVariable.VarFlag.Lora_Reset, 0);
    }
    for (const auto& r : records(LOG_EVT_LORA_NOCOMM)) recorded.push_back(r.p1);
    EXPECT_EQ(recorded, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 9, 12, 15}));
    EXPECT_TRUE(wires[UART_1].seen.empty());
}

TEST_F(LinkTask, AWiredFieldBusGetsNoResetAndNoParameterWrites) {
    GlobalVariable.ConfigPara.RS485Enable = 1;
    GlobalVariable.ConfigPara.Lora_manufactor = LORA_MANUFACTOR_JXYL;
    GlobalVariable.VarFlag.work = 1;
    GlobalVariable.Time.TodayTime = 9.0f;
    GlobalVariable.WriteFlag.LoraParaWrite = 1;
    cycles(30002);
    EXPECT_EQ(GlobalVariable.VarFlag.Lora_Reset, 0);
    GlobalVariable.VarFlag.Lora_Reset = 1;  // asked for by the clock task
    cycles(1100);
    EXPECT_EQ(GlobalVariable.VarFlag.Lora_Reset, 1);
    EXPECT_TRUE(wires[UART_1].seen.empty());
    EXPECT_EQ(LoraRxTxFlag, 0u);
}

// ---- radio parameter write ------------------------------------------------------------------

TEST_F(LinkTask, APendingParameterWriteRepeatsEveryHundredIdleCyclesUntilAcknowledged) {
    GlobalVariable.ConfigPara.Lora_manufactor = LORA_MANUFACTOR_YBT;
    GlobalVariable.ConfigPara.Lora_ybt_channel = 0x17;
    GlobalVariable.WriteFlag.LoraParaWrite = 1;
    cycles(1000);
    // Both service ports idle: two idle polls per cycle, a command every 201 polls.
    std::vector<uint64_t> at;
    const auto& seen = wires[UART_1].seen;
    for (size_t i = 0; i < seen.size(); ++i)
        if (seen[i].second == 0xC0 && i % 12 == 0) at.push_back(seen[i].first);
    ASSERT_EQ(seen.size() % 12, 0u);
    ASSERT_GE(at.size(), 9u);
    for (size_t i = 1; i < at.size(); ++i) EXPECT_NEAR(double(at[i] - at[i - 1]), 3.0e6, 0.04e6);
    // Now with a module that answers: one more command and the write is done.
    ports::attach_radio(sim::RadioFamily::kYbt);
    int n = cycles_until([] { return GlobalVariable.WriteFlag.LoraParaWrite == 0; }, 200);
    EXPECT_GT(n, 0);
    cycles(400);
    EXPECT_EQ(GlobalVariable.WriteFlag.LoraParaWrite, 0u);
    EXPECT_EQ(sim::radio_module_state().writes, 1u);
}

TEST_F(LinkTask, TheModuleAcknowledgesTheWriteWithItsParameters) {
    ports::attach_radio(sim::RadioFamily::kYbt);
    GlobalVariable.ConfigPara.Lora_manufactor = LORA_MANUFACTOR_YBT;
    GlobalVariable.ConfigPara.Lora_ybt_channel = 0x17;
    GlobalVariable.ConfigPara.Lora_deviceNetID = 0x42;
    GlobalVariable.WriteFlag.LoraParaWrite = 1;
    int n = cycles_until([] { return GlobalVariable.WriteFlag.LoraParaWrite == 0; }, 300);
    EXPECT_GT(n, 100);
    EXPECT_EQ(sim::radio_module_state().writes, 1u);
    EXPECT_EQ(sim::radio_module_state().ybt[5], 0x17);
    EXPECT_EQ(sim::radio_module_state().ybt[2], 0x42);
}

// ---- long replies and module commands on one line -------------------------------------------

// A master reads 127 registers over and over (a 259-byte reply, about 270 ms at 9600 bit/s, far
// longer than a cycle), each request a while after the previous reply, while a radio parameter
// write is pending. The write falls due every 3 s and so again and again while a reply is on
// its way out; it must wait for its turn instead of cutting the reply short, and still arrive.
struct SharedLine {
    const char* name;
    bool radio;  // through the radio module model; else a wired RS-485 bus with no module
    // The master's pause after the line fell quiet behind a reply. Behind the module it is
    // longer: the module answers a command, and that answer must have been taken as a frame
    // of its own (seven silent polls) before the next request arrives.
    uint64_t pause_us;
};
void PrintTo(const SharedLine& s, std::ostream* os) {
    *os << s.name;
}

class LongReplies : public LinkTask, public testing::WithParamInterface<SharedLine> {
  protected:
    void SetUp() override {
        LinkTask::SetUp();
        // Whatever an earlier test left on the line (a module's late answer) is gone, and the
        // transmission-complete interrupt is off as after a reset: the line set-up reports an
        // idle transmitter, which would otherwise end a transmission that never started.
        ports::wait_us(1000000);
        platform_uart_tc_irq_enable(UART_1, false);
        ComPara[LORA_PORT].TimerEn = COM_IDLE;
        ComPara[LORA_PORT].RxDataCnt = 0;
        GlobalVariable.ConfigPara.RS485Enable = 0;
        GlobalVariable.ConfigPara.Lora_manufactor = LORA_MANUFACTOR_YBT;
        ConfigParaDef& c = GlobalVariable.ConfigPara;
        for (uint16_t* f :
             {&c.Lora_deviceIDH, &c.Lora_deviceIDL, &c.Lora_deviceNetID, &c.Lora_ybt_add3,
              &c.Lora_ybt_add4, &c.Lora_ybt_add6, &c.Lora_ybt_keyH, &c.Lora_ybt_keyL})
            *f = 0;
        c.Lora_ybt_channel = 0x17;
        GlobalVariable.WriteFlag.LoraParaWrite = 1;
        GlobalVariable.VarFlag.Lora_Reset = 0;
        GlobalVariable.SpecialCheck.ReadYBTLoraParaEnable = 0;
        Debug485_dalay_count = 0;
        relay_requested = 0;
        retried_relay2send_times = 0;
        if (GetParam().radio) {
            ports::attach_radio(sim::RadioFamily::kYbt);
            sim::solvane_world().radio.set_air(ports::Wire::sink, &master_);
            writes_before_ = sim::radio_module_state().writes;
            module_writes_ = writes_before_;
        } else {
            // The wired bus: the field line's transceiver, the master at its far end.
            sim::SolvaneFit fit = sim::SolvaneFit::bare();
            fit.field = sim::FieldLink::kWired;
            ports::attach_fit(fit);
            host::uart_connect(UART_1, ports::Wire::sink, &wires[UART_1]);
        }
    }
    void TearDown() override {
        host::uart_clear_rs485(UART_1);
        sim::solvane_world().radio.set_air(nullptr, nullptr);
    }

    // What the master hears: the air behind the module, or the wire itself.
    const ports::Wire& heard() const { return GetParam().radio ? master_ : wires[UART_1]; }
    void request() {
        const Bytes f = ports::with_crc({0x01, 0x03, 0x00, 0x00, 0x00, 0x7F});
        if (GetParam().radio)
            sim::solvane_world().radio.from_air(f.data(), static_cast<uint32_t>(f.size()));
        else
            host::uart_peer_send(UART_1, f.data(), static_cast<uint32_t>(f.size()), 9600);
        ++requests_;
        mark_ = heard().seen.size();
        asked_ = host::now_us();
    }
    // Runs the master for `n` cycles: the next request once a reply has come and the line has
    // been quiet for the pause (a command may follow the reply).
    void poll_for(int n) {
        if (requests_ == 0) request();
        for (int i = 0; i < n; ++i) {
            // The master acts half-way between two cycles: a request and a command started at
            // the very same instant would collide on any half-duplex line.
            ModbusOverLoRaCycle();
            ports::wait_us(15000);
            const uint64_t now = host::now_us();
            const auto& seen = heard().seen;
            bool replied = false;
            for (size_t k = mark_; k + 1 < seen.size(); ++k)
                replied |= seen[k].second == 0x01 && seen[k + 1].second == 0x03;
            uint64_t quiet_since = seen.empty() ? 0 : seen.back().first;
            // Behind the module the master also keeps clear of the module's own exchange with
            // the board, which it could not hear on a real link: the module's answer and a
            // request arriving together would reach the board as one frame, and both be lost.
            const uint32_t writes = sim::radio_module_state().writes;
            if (writes != module_writes_) module_busy_at_ = now;
            module_writes_ = writes;
            if (GetParam().radio) quiet_since = std::max(quiet_since, module_busy_at_);
            if ((replied && now - quiet_since >= GetParam().pause_us) || now - asked_ > 2000000)
                request();
            ports::wait_us(15000);
        }
    }
    ports::Wire master_;
    uint32_t writes_before_ = 0;
    int requests_ = 0;
    size_t mark_ = 0;  // what the line carried before the last request
    uint64_t asked_ = 0;
    uint32_t module_writes_ = 0;
    uint64_t module_busy_at_ = 0;
};

// Frames on a line, split where it fell silent for two character times.
std::vector<Bytes> frames_of(const ports::Wire& w) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < w.seen.size(); ++i) {
        if (i == 0 || w.seen[i].first - w.seen[i - 1].first > 2100) out.emplace_back();
        out.back().push_back(w.seen[i].second);
    }
    return out;
}

TEST_P(LongReplies, ComeBackWholeWhileTheParameterWriteWaitsItsTurn) {
    const bool radio = GetParam().radio;
    const Bytes write = {0xC0, 0x00, 0x09, 0, 0, 0, 0, 0, 0x17, 0, 0, 0};
    int armed = 1;
    for (int round = 0; round < 20; ++round) {
        poll_for(100);  // 3 s
        // A module that took the write acknowledges it; the master then writes again.
        if (radio && GlobalVariable.WriteFlag.LoraParaWrite == 0) {
            GlobalVariable.WriteFlag.LoraParaWrite = 1;
            ++armed;
        }
    }
    cycles(20);  // the last reply and command leave the line
    int whole = 0, cut = 0, commands = 0;
    for (const Bytes& f : frames_of(heard())) {
        if (f.size() >= 2 && f[0] == 0x01 && f[1] == 0x03) {
            const bool ok = f.size() == 259 && CRC16_Byte(f.data(), 259) == 0;
            ok ? ++whole : ++cut;
        } else if (f == write) {
            ++commands;
        } else {
            ADD_FAILURE() << "a frame of " << f.size() << " bytes, neither reply nor command";
        }
    }
    EXPECT_EQ(cut, 0) << "cut short: " << cut << " of " << whole + cut << " replies to "
                      << requests_ << " requests";
    EXPECT_EQ(whole, requests_) << "every request is answered";
    if (radio) {
        // Every write reached the module once; the master's last one may still be pending.
        const uint32_t taken = sim::radio_module_state().writes - writes_before_;
        EXPECT_EQ(taken, armed - GlobalVariable.WriteFlag.LoraParaWrite);
        EXPECT_GE(armed, 8);
    } else {
        EXPECT_GE(commands, 15) << "a command about every 3 s, none lost";
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, LongReplies,
                         testing::Values(SharedLine{"RadioModule", true, 400000},
                                         SharedLine{"WiredBus", false, 100000}),
                         [](const testing::TestParamInfo<SharedLine>& i) {
                             return std::string(i.param.name);
                         });

// ---- module parameter reads -----------------------------------------------------------------

TEST_F(LinkTask, RadioParameterReadSucceedsWithTheModulesAnswer) {
    ports::attach_radio(sim::RadioFamily::kYbt);
    auto& s = sim::radio_module_state();
    const uint8_t params[9] = {0, 7, 1, 0x66, 0, 0x21, 3, 0x12, 0x34};
    std::memcpy(s.ybt, params, 9);
    GlobalVariable.SpecialCheck.ReadYBTLoraParaEnable = FISRT_GETCMD_READ_YBTLORA_PARA_FLAG;
    cycles(1);
    EXPECT_EQ(GlobalVariable.SpecialCheck.ReadYBTLoraParaEnable,
              HAVE_GETCMD_READ_YBTLORA_PARA_FLAG);
    EXPECT_EQ(GlobalVariable.SpecialCheck.RS485ReadLoraParaCmdFlag, 1);
    int n = cycles_until(
        [] {
            return GlobalVariable.SpecialCheck.ReadYBTLoraParaEnable ==
                   SUCCESS_READ_YBTLORA_PARA_FLAG;
        },
        50);
    EXPECT_GT(n, 0);
    EXPECT_EQ(GlobalVariable.ConfigPara.Lora_deviceIDL, 7);
    EXPECT_EQ(GlobalVariable.ConfigPara.Lora_ybt_channel, 0x21);
    EXPECT_EQ(GlobalVariable.ConfigPara.Lora_ybt_keyL, 0x34);
}

TEST_F(LinkTask, RadioParameterReadFailsAfterFiveHundredIdlePolls) {
    GlobalVariable.SpecialCheck.ReadYBTLoraParaEnable = FISRT_GETCMD_READ_YBTLORA_PARA_FLAG;
    cycles(500);
    EXPECT_EQ(GlobalVariable.SpecialCheck.ReadYBTLoraParaEnable,
              HAVE_GETCMD_READ_YBTLORA_PARA_FLAG);
    cycles(1);
    EXPECT_EQ(GlobalVariable.SpecialCheck.ReadYBTLoraParaEnable, FAIL_READ_YBTLORA_PARA_FLAG);
    EXPECT_EQ(GlobalVariable.SpecialCheck.RS485ReadLoraParaCmdFlag, 0);
    EXPECT_EQ(wires[UART_1].bytes(), (Bytes{0xC1, 0x00, 0x09}));
}

// The YBT module acknowledges a parameter write with the very frame it answers a read with. A
// read asked for later must take the module's answer to that read: neither the acknowledgement
// (its values may be old by then) nor whatever field frame came after it.
class RadioReadAfterWrite : public LinkTask, public testing::WithParamInterface<bool> {};

TEST_P(RadioReadAfterWrite, TakesTheModulesAnswerToTheRead) {
    const bool other_frame = GetParam();
    ports::attach_radio(sim::RadioFamily::kYbt);
    ConfigParaDef& c = GlobalVariable.ConfigPara;
    SpecialCheckDef& sc = GlobalVariable.SpecialCheck;
    c.Lora_manufactor = LORA_MANUFACTOR_YBT;
    c.Lora_ybt_channel = 0x17;
    GlobalVariable.WriteFlag.LoraParaWrite = 1;
    ASSERT_GT(cycles_until([] { return GlobalVariable.WriteFlag.LoraParaWrite == 0; }, 300), 0);
    auto& module = sim::radio_module_state();
    ASSERT_EQ(module.ybt[5], 0x17);
    cycles(10);
    if (other_frame) {
        // The master asks another controller; the module passes it on and the board hears it.
        const Bytes f = ports::with_crc({0x05, 0x03, 0x00, 0x00, 0x00, 0x01});
        sim::solvane_world().radio.from_air(f.data(), static_cast<uint32_t>(f.size()));
        cycles(12);
    }
    // The module's channel has been changed at the module itself since.
    module.ybt[5] = 0x21;
    const uint32_t reads = module.reads;
    sc.ReadYBTLoraParaEnable = FISRT_GETCMD_READ_YBTLORA_PARA_FLAG;
    cycles(1);
    ASSERT_EQ(sc.ReadYBTLoraParaEnable, HAVE_GETCMD_READ_YBTLORA_PARA_FLAG);
    const int n = cycles_until(
        [&] { return sc.ReadYBTLoraParaEnable != HAVE_GETCMD_READ_YBTLORA_PARA_FLAG; }, 50);
    ASSERT_GT(n, 0);
    EXPECT_EQ(sc.ReadYBTLoraParaEnable, SUCCESS_READ_YBTLORA_PARA_FLAG);
    EXPECT_EQ(module.reads, reads + 1);
    EXPECT_EQ(c.Lora_ybt_channel, 0x21);
}

INSTANTIATE_TEST_SUITE_P(FieldTraffic, RadioReadAfterWrite, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "AfterAnotherFrame" : "RightAfter");
                         });

TEST_F(LinkTask, BluetoothAddressReadCompletesWithTheModulesAnswer) {
    ports::attach_ble(nothing);
    sim::ble_module_state().transparent = 1;
    GlobalVariable.SpecialCheck.ReadYBTBlueoothParaEnable = FISRT_GETCMD_READ_BLUETOOTH_PARA_FLAG;
    cycles(1);
    EXPECT_EQ(GlobalVariable.SpecialCheck.ReadYBTBlueoothParaEnable,
              HAVE_GETCMD_READ_BLUETOOTH_PARA_FLAG);
    int n = cycles_until(
        [] {
            return GlobalVariable.SpecialCheck.ReadYBTBlueoothParaEnable ==
                   SUCCESS_READ_BLUETOOTH_PARA_FLAG;
        },
        50);
    EXPECT_GT(n, 0);
    const ConfigParaDef& c = GlobalVariable.ConfigPara;
    // The module reports 66 55 44 33 22 11; the first reported byte is stored last.
    EXPECT_EQ(c.Bluetooth_YBT_add6, 0x66);
    EXPECT_EQ(c.Bluetooth_YBT_add1, 0x11);
}

TEST_F(LinkTask, BluetoothAddressReadFailsWithoutAModule) {
    GlobalVariable.SpecialCheck.ReadYBTBlueoothParaEnable = FISRT_GETCMD_READ_BLUETOOTH_PARA_FLAG;
    cycles(501);
    EXPECT_EQ(GlobalVariable.SpecialCheck.ReadYBTBlueoothParaEnable, FAIL_READ_BLUETOOTH_PARA_FLAG);
}

}  // namespace
