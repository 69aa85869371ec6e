// The link task's housekeeping: silent-link detection by day and by night, the radio reset,
// the repeated radio parameter write, and the module parameter reads.
#include <cmath>
#include <cstring>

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
