// Full-width register map: checked writes, split pairs, work mode, commands, the network key.
#include <cmath>
#include <csetjmp>
#include <functional>

#include "platform.h"
#include "platform/host/machine.h"

#include "protocol_support.h"

using namespace proto_test;

namespace {

// Returns the value at offset 3 of a five-byte reply; a reply of any other length fails the
// expectation and returns 0xDEAD, so the caller's comparison fails too.
uint16_t ReadOne(uint16_t reg) {
    const Bytes reply = Handle(Read(reg, 1));
    EXPECT_EQ(reply.size(), 5u) << "register " << reg;
    return reply.size() == 5 ? Get16(reply, 3) : 0xDEAD;
}

// ---------------------------------------------------------------------------------------------
// Range-checked single registers: bounds are inclusive, a refused value changes nothing, makes
// no record and asks for no save, and is still acknowledged.

struct RangeCase {
    uint16_t reg;
    uint8_t fc;  // 0xA0 for protected registers
    uint16_t value;
    // True when the value lies within the register's inclusive bounds and must be stored.
    bool stored;
    // Getter for the live field, called before and after the write.
    std::function<uint16_t()> field;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << c.reg << " := " << c.value;
}

class CheckedWrites : public Protocol, public testing::WithParamInterface<RangeCase> {};

TEST_P(CheckedWrites, StoreInRangeIgnoreOutside) {
    const RangeCase& c = GetParam();
    // Taken first, so the expected record can carry the old value.
    const uint16_t before = c.field();
    const Bytes request = WriteOne(c.reg, c.value, c.fc);
    EXPECT_EQ(Handle(request), Echo(request)) << "refusals are acknowledged too";
    if (c.stored) {
        EXPECT_EQ(c.field(), c.value);
        EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, 1u);
        // A stored value leaves exactly one record: the register, the new value, the old value.
        EXPECT_EQ(ParamRecords(), (std::vector<ParamRecord>{{c.reg, c.value, before}}));
    } else {
        EXPECT_EQ(c.field(), before);
        EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, 0u);
        EXPECT_TRUE(ParamRecords().empty());
    }
}

// Short name for the live configuration, so the capture-less lambdas in the table can reach it.
ConfigParaDef& C() {
    return GlobalVariable.ConfigPara;
}

// Pairs around each bound show that bounds are inclusive: 53 takes 1800 and 2940 but not 1799 or
// 2941, and 140 takes 1 and 60 but not 0 or 61. 81 refuses both 0 and 255, while 88 stores 0xBEEF.
INSTANTIATE_TEST_SUITE_P(
    Bounds, CheckedWrites,
    testing::Values(
        RangeCase{53, 0xA0, 1799, false, [] { return C().Battery_Low_TriggerValue; }},
        RangeCase{53, 0xA0, 1800, true, [] { return C().Battery_Low_TriggerValue; }},
        RangeCase{53, 0xA0, 2940, true, [] { return C().Battery_Low_TriggerValue; }},
        RangeCase{53, 0xA0, 2941, false, [] { return C().Battery_Low_TriggerValue; }},
        RangeCase{96, 0xA0, 2941, false, [] { return C().Battery_Empty_RecoveryValue; }},
        RangeCase{81, 0x06, 0, false, [] { return C().ComID; }},
        RangeCase{81, 0x06, 255, false, [] { return C().ComID; }},
        RangeCase{140, 0xA0, 0, false, [] { return C().QueryActionIntervalSecs; }},
        RangeCase{140, 0xA0, 1, true, [] { return C().QueryActionIntervalSecs; }},
        RangeCase{140, 0xA0, 60, true, [] { return C().QueryActionIntervalSecs; }},
        RangeCase{140, 0xA0, 61, false, [] { return C().QueryActionIntervalSecs; }},
        RangeCase{82, 0x06, 4, false, [] { return C().PowerMode; }},
        RangeCase{83, 0x06, 360, false, [] { return C().CleaningDockAzimuthAngle; }},
        RangeCase{84, 0x06, 29, false, [] { return C().CleaningDockAngle; }},
        RangeCase{85, 0x06, 2, false, [] { return C().MotorOrientation; }},
        RangeCase{111, 0x06, 120, true, [] { return C().BackAngle; }},
        RangeCase{112, 0x06, 91, false, [] { return C().EWindProtectionAngle; }},
        RangeCase{113, 0x06, 89, false, [] { return C().WWindProtectionAngle; }},
        RangeCase{117, 0x06, 150, true, [] { return C().EFacingWindAngle; }},
        RangeCase{120, 0xA0, 81, false, [] { return C().BatteryHighTempProtectTriggerValue; }},
        RangeCase{125, 0xA0, 120, true, [] { return C().BatSocLowRunBackWaitTime; }},
        RangeCase{88, 0x06, 0xBEEF, true, [] { return C().RS485Enable; }}),
    [](const testing::TestParamInfo<RangeCase>& i) {
        // Gives names such as reg53_1800; each register and value pair occurs once, so the names
        // stay unique.
        return "reg" + std::to_string(i.param.reg) + "_" + std::to_string(i.param.value);
    });

// ---------------------------------------------------------------------------------------------
// Split pairs

TEST_F(Protocol, FloatPairCommitsOnlyACheckedWholeValue) {
    cfg().MotorOverCurrentValue = 2.0f;
    // 0x4120 then 0x0000 is the IEEE 754 single 10.0, high half first; it is in range, so it
    // commits and raises the save flag.
    EXPECT_EQ(Handle(WriteMany(43, {0x4120, 0x0000})).size(), 6u);
    EXPECT_EQ(cfg().MotorOverCurrentValue, 10.0f);
    EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, 1u);

    // Clears the write flags before the refused write, so a 0 afterwards means nothing raised it.
    GlobalVariable.WriteFlag.Word = 0;
    EXPECT_EQ(Handle(WriteMany(43, {0x41A8, 0x0000})).size(), 6u);  // 21.0
    // After the refusal the value stays 10.0, and the read-back shows the committed halves, not
    // the staged ones.
    EXPECT_EQ(cfg().MotorOverCurrentValue, 10.0f);
    EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, 0u);
    EXPECT_EQ(Values(Handle(Read(43, 2))), (std::vector<uint16_t>{0x4120, 0x0000}));

    // The low half alone is checked with the high half staged last.
    EXPECT_EQ(Handle(WriteOne(44, 0x0000)).size(), 6u);
    EXPECT_EQ(cfg().MotorOverCurrentValue, 10.0f) << "21.0 is still staged and still refused";
    // 0x41400000 is 12.0; the high half is only staged until a low half follows.
    EXPECT_EQ(Handle(WriteOne(43, 0x4140)).size(), 6u);
    EXPECT_EQ(cfg().MotorOverCurrentValue, 10.0f) << "a high half alone commits nothing";
    EXPECT_EQ(Handle(WriteOne(44, 0x0000)).size(), 6u);
    EXPECT_EQ(cfg().MotorOverCurrentValue, 12.0f);
}

TEST_F(Protocol, FloatPairNeverCommitsNotANumber) {
    cfg().Longitude = 100.0f;
    // 0x7FC00000 is a quiet NaN; both it and minus infinity leave the previous longitude in place.
    Handle(WriteMany(45, {0x7FC0, 0x0000}));
    EXPECT_EQ(cfg().Longitude, 100.0f);
    Handle(WriteMany(45, {0xFF80, 0x0000}));  // minus infinity
    EXPECT_EQ(cfg().Longitude, 100.0f);
}

// The main configuration tracks at its plant's place, which every start puts back: another
// place is refused by every register that carries it (it would hold only until the next start),
// the plant's own is taken, and the time zone, the clock's offset, is the master's.
TEST_F(Protocol, TheMainBuildTakesOnlyItsPlantsPlaceAndAnyTimeZone) {
    struct Case {
        uint16_t reg;
        float ConfigParaDef::*field;
        float plant;  // what the field holds and keeps
        float other;  // a value the register's range would take
        bool taken;
    } cases[] = {
        {45, &ConfigParaDef::Longitude, 121.472641f, 8.55f, false},
        {391, &ConfigParaDef::Longitude, 121.472641f, -70.3f, false},
        {47, &ConfigParaDef::Latitude, 31.2317066f, 45.5f, false},
        {393, &ConfigParaDef::Latitude, 31.2317066f, -33.3f, false},
        {49, &ConfigParaDef::TimeZone, 8.0f, 1.0f, true},
        {395, &ConfigParaDef::TimeZone, 8.0f, -4.5f, true},
    };
    // Each case starts from the plant value with the save flag clear.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg);
        cfg().*c.field = c.plant;
        GlobalVariable.WriteFlag.ConfigParaWrite = 0;
        // The value's halves are sent most significant first.
        EXPECT_EQ(Handle(WriteMany(c.reg, {FloatHi(c.other), FloatLo(c.other)})).size(), 6u)
            << "acknowledged either way";
        EXPECT_EQ(cfg().*c.field, c.taken ? c.other : c.plant);
        EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, c.taken ? 1u : 0u);
        // The read-back always matches the field, so a refused value never shows in the registers.
        EXPECT_EQ(Values(Handle(Read(c.reg, 2))),
                  (std::vector<uint16_t>{FloatHi(cfg().*c.field), FloatLo(cfg().*c.field)}));
        // The plant's own value is taken again.
        Handle(WriteMany(c.reg, {FloatHi(c.plant), FloatLo(c.plant)}));
        EXPECT_EQ(cfg().*c.field, c.plant);
    }
}

TEST_F(Protocol, PostSpacingBelowTheModuleWidthBecomesWidthLessATenth) {
    cfg().PVModuleWidth = 2.0f;
    cfg().PostSpacing = 5.0f;
    // 1.5 is below the 2.0 module width, so it becomes 2.0 − 0.1; EXPECT_FLOAT_EQ is used because
    // float arithmetic gives 1.9 only approximately.
    Handle(WriteMany(91, {FloatHi(1.5f), FloatLo(1.5f)}));
    EXPECT_FLOAT_EQ(cfg().PostSpacing, 1.9f);
    // The staging buffer holds the same corrected value.
    EXPECT_EQ(cfg().PostSpacing, GlobalVariable.ConfigParaBuffer.PostSpacing);
    EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, 1u);
    Handle(WriteMany(91, {FloatHi(3.0f), FloatLo(3.0f)}));
    EXPECT_EQ(cfg().PostSpacing, 3.0f);
}

TEST_F(Protocol, EveningSlopeOutOfRangeTakesTheMorningSlope) {
    cfg().TerrainSlope = 12.5f;
    cfg().TerrainSlopeEvening = 3.0f;
    // Register 95 is in tenths: −460 is −46.0, out of range, so the evening slope takes the
    // morning slope of 12.5.
    Handle(WriteOne(95, static_cast<uint16_t>(-460)));
    EXPECT_EQ(cfg().TerrainSlopeEvening, 12.5f);
    // The record holds 12 as the new value and 30, the old 3.0 in tenths, as the old one.
    EXPECT_EQ(ParamRecords(), (std::vector<ParamRecord>{{95, 12, 30}}));
    // −450 is −45.0, which is taken and reads back as the same 16-bit pattern.
    Handle(WriteOne(95, static_cast<uint16_t>(-450)));
    EXPECT_EQ(cfg().TerrainSlopeEvening, -45.0f);
    EXPECT_EQ(ReadOne(95), static_cast<uint16_t>(-450));
}

TEST_F(Protocol, TowerDistanceCommitsWithinItsRange) {
    // 134 and 135 carry a 32-bit value, high word first: 7·65536 + 0xA120 = 458752 + 41248 =
    // 500000.
    Handle(WriteMany(134, {0x0007, 0xA120}));  // 500000
    EXPECT_EQ(cfg().Heliostat_Distance_To_TowerBottom_Plus100, 500000u);
    // 500001 is refused, and 500000 stays.
    Handle(WriteMany(134, {0x0007, 0xA121}));
    EXPECT_EQ(cfg().Heliostat_Distance_To_TowerBottom_Plus100, 500000u);
    Handle(WriteMany(136, {0, 0}));
    EXPECT_EQ(cfg().Tower_Height_Plus100, 0u);
    EXPECT_TRUE(ParamRecords().empty()) << "tower geometry makes no records";
}

// ---------------------------------------------------------------------------------------------
// Commands and scaled registers

TEST_F(Protocol, AxisOneSoftLimitsTravelInTenths) {
    EXPECT_EQ(Handle(WriteOne(78, 1234)).size(), 0u) << "protected";
    EXPECT_EQ(Handle(WriteOne(78, 1234, 0xA0)).size(), 6u);
    // Stored in whole units: 1234 tenths truncate to 123, which reads back as 1230.
    EXPECT_EQ(cfg().StartAzimuthSoftLimitAngle, 123);
    EXPECT_EQ(ReadOne(78), 1230);
    // 49 and 3551 are both refused, leaving 123.
    Handle(WriteOne(78, 49, 0xA0));
    Handle(WriteOne(78, 3551, 0xA0));
    EXPECT_EQ(cfg().StartAzimuthSoftLimitAngle, 123);
}

TEST_F(Protocol, FineAdjustAcceptsOnlyItsTwoCommandWords) {
    cfg().AzimuthAngleFineAdjustCmd = 4;
    // 0x2222 moves the command from 4 to 6; any other word, such as 0x1234, leaves it as it is.
    Handle(WriteOne(158, 0x2222, 0xA0));
    EXPECT_EQ(cfg().AzimuthAngleFineAdjustCmd, 6);
    Handle(WriteOne(158, 0x1234, 0xA0));
    EXPECT_EQ(cfg().AzimuthAngleFineAdjustCmd, 6);
    // 0x3333 leaves the elevation command at −2, which reads as 0xFFFE.
    Handle(WriteOne(159, 0x3333, 0xA0));
    EXPECT_EQ(cfg().ElevationAngleFineAdjustCmd, -2);
    EXPECT_EQ(ReadOne(159), 0xFFFE);
}

TEST_F(Protocol, CorrectionWritesRaiseTheirOneShotFlags) {
    // The azimuth correction raises only its own one-shot flag.
    Handle(WriteOne(155, 1234, 0xA0));
    EXPECT_EQ(cfg().AzimuthAngleCorrectionValue, 1234);
    EXPECT_EQ(AngleCorrection.Azimuth_Angle_Correction_Flag, 1);
    EXPECT_EQ(AngleCorrection.EVL_Angle_Correction_Flag, 0);
    // 154 keeps the whole word in Set_Encoder_Cmd and its low byte, 0x22, in SetFlag.
    Handle(WriteOne(154, 0x0122, 0xA0));
    EXPECT_EQ(GlobalVariable.Encoder.Set_Encoder_Cmd, 0x0122);
    EXPECT_EQ(GlobalVariable.Encoder.SetFlag, 0x22);
    EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, 0u) << "saved once applied";
}

TEST_F(Protocol, AngleRegistersCarryTheFloatMostSignificantFirst) {
    GlobalVariable.Motor[0].ActualAngle = 45.25f;
    // Registers 13 and 14 carry Motor[0].ActualAngle, with the float's bytes sent most significant
    // first.
    const Bytes reply = Handle(Read(13, 2));
    uint32_t bits;
    const float f = 45.25f;
    // memcpy takes the float's bit pattern without breaking aliasing rules.
    std::memcpy(&bits, &f, 4);
    EXPECT_EQ(reply, (Bytes{OWN, 0x03, 4, static_cast<uint8_t>(bits >> 24),
                            static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                            static_cast<uint8_t>(bits)}));
}

TEST_F(Protocol, ScaledReadsTruncateAndSaturate) {
    GlobalVariable.Motor[0].Motorcurrent = -1.27f;
    GlobalVariable.PowerPara.BatteryVoltage = 25.0f;
    GlobalVariable.PowerPara.PVBuckerVoltage = -3.0f;
    GlobalVariable.PowerPara.BatterySOC = 0.5f;
    GlobalVariable.PowerPara.BatteryTemperature = -5.7f;
    GlobalVariable.AIPara.AIRemoteAngle = NAN;
    // Scaled by 10 and truncated toward zero: −1.27 gives −12.7, then −12, sent in two's
    // complement.
    EXPECT_EQ(ReadOne(40), static_cast<uint16_t>(-12));
    // 25.0 times 10 gives 250.
    EXPECT_EQ(ReadOne(58), 250);
    EXPECT_EQ(ReadOne(55), 0) << "negative product reads 0";
    // 57 packs the SOC times 100 (0.5 gives 50) into the high byte and the temperature truncated
    // (−5.7 gives −5, 0xFB) into the low byte.
    EXPECT_EQ(ReadOne(57), (50 << 8) | 0xFB);
    // A NaN source reads as 0.
    EXPECT_EQ(ReadOne(34), 0);
}

TEST_F(Protocol, TimeRegistersFillTheClockBuffer) {
    // Registers 23, 24 and 25 hold the year, a word whose low byte 5 is the month, and the day;
    // each makes a record, and TimeWrite asks for the clock update.
    Handle(WriteMany(23, {2024, 0x0305, 17}));
    EXPECT_EQ(GlobalVariable.TimeBuffer.Year, 2024);
    EXPECT_EQ(GlobalVariable.TimeBuffer.Month, 5);
    EXPECT_EQ(GlobalVariable.TimeBuffer.Day, 17);
    EXPECT_EQ(GlobalVariable.WriteFlag.TimeWrite, 1u);
    EXPECT_EQ(ParamRecords().size(), 3u);
}

TEST_F(Protocol, RemoteTargetRaisesTheFlagTheModeWaitsFor) {
    GlobalVariable.AIPara.AIModeDelayCount = 9;
    // 34 sets the pitch target to 60, clears AIModeDelayCount and raises PitchTargetAngleFlag.
    Handle(WriteOne(34, 60));
    EXPECT_EQ(GlobalVariable.AIPara.AIRemoteAngle, 60.0f);
    EXPECT_EQ(GlobalVariable.AIPara.AIModeDelayCount, 0u);
    EXPECT_EQ(GlobalVariable.SpecialCheck.Remote.PitchTargetAngleFlag, 1);
    // 35 raises the azimuth flag and reads back 200.
    Handle(WriteOne(35, 200));
    EXPECT_EQ(GlobalVariable.SpecialCheck.Remote.AzimuthTargetAngleFlag, 1);
    EXPECT_EQ(ReadOne(35), 200);
}

// ---------------------------------------------------------------------------------------------
// Work mode

struct ModeCase {
    uint16_t value;
    uint32_t mode_after;  // from 0x20
    // Number of work-mode records expected after the write.
    int records;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << "mode " << c.value;
}

class WorkModeWrites : public Protocol, public testing::WithParamInterface<ModeCase> {};

TEST_P(WorkModeWrites, OnlyListedCodesChangeTheMode) {
    // Each case starts from mode 0x20.
    GlobalVariable.WorkMode.WorkMode = 0x20;
    const Bytes request = WriteOne(2, GetParam().value);
    EXPECT_EQ(Handle(request), Echo(request));
    EXPECT_EQ(GlobalVariable.WorkMode.WorkMode, GetParam().mode_after);
    EXPECT_EQ(WorkModeRecords(), GetParam().records);
}

// Unlisted codes such as 0x33 and 0x0120 leave the mode as it is but still make a record; writing
// the present 0x20 makes none.
INSTANTIATE_TEST_SUITE_P(Codes, WorkModeWrites,
                         testing::Values(ModeCase{0x25, 0x20, 1},  // battery-low: controller only
                                         ModeCase{0xFE, 0x20, 1},  // keep
                                         ModeCase{0x20, 0x20, 0}, ModeCase{0x10, 0x10, 1},
                                         ModeCase{0x90, 0x90, 1}, ModeCase{0x00, 0x00, 1},
                                         ModeCase{0x0120, 0x20, 1},  // whole 16 bits compared
                                         ModeCase{0x33, 0x20, 1}),
                         [](const testing::TestParamInfo<ModeCase>& i) {
                             return "code" + std::to_string(i.param.value);
                         });

// Jump target for OnBoardReset, which is registered with host::at_board_exit and longjmps out of
// the restart so the test can check state afterwards.
std::jmp_buf reset_jump;
void OnBoardReset(int) {
    std::longjmp(reset_jump, 1);
}

TEST_F(Protocol, ResetCodeRestartsTheControllerBeforeAnyReply) {
    GlobalVariable.WorkMode.WorkMode = 0x20;
    const Bytes frame = WriteOne(2, 0xFF);
    uint8_t out[PROTOCOL_BUFFER_SIZE];
    // volatile because it changes between setjmp and longjmp; a plain local would be indeterminate
    // after the jump.
    volatile int replied = 0;
    host::at_board_exit(OnBoardReset);
    // setjmp returns 0 on the first pass; a restart comes back here with 1 and skips replied = 1.
    if (setjmp(reset_jump) == 0) {
        ProtocolAnalysis(frame.data(), out, static_cast<uint16_t>(frame.size()));
        replied = 1;
    }
    EXPECT_EQ(replied, 0) << "returned a reply instead of restarting";
    // The software reset flag shows the restart was requested, and the mode is left at 0x20.
    EXPECT_NE(platform_reset_flags() & RESET_FLAG_SFT, 0u);
    EXPECT_EQ(GlobalVariable.WorkMode.WorkMode, 0x20u);
}

TEST_F(Protocol, RemoteTargetModeStartsFromThePresentAngles) {
    GlobalVariable.Motor[0].ActualAngle = 33.5f;
    GlobalVariable.Motor[1].ActualAngle = 181.25f;
    // Mode 0x28 copies both motors' present angles into AIRemoteAngle and AIRemoteAngle2.
    Handle(WriteOne(2, 0x28));
    EXPECT_EQ(GlobalVariable.WorkMode.WorkMode, 0x28u);
    EXPECT_EQ(GlobalVariable.AIPara.AIRemoteAngle, 33.5f);
    EXPECT_EQ(GlobalVariable.AIPara.AIRemoteAngle2, 181.25f);
}

TEST_F(Protocol, HighWordOfTheModeIsStagedUntilTheLowWord) {
    // The high word alone leaves the mode as it is; the low word commits both, so 0x0001 and
    // 0x0040 give 0x00010040.
    Handle(WriteOne(1, 0x0001));
    EXPECT_EQ(GlobalVariable.WorkMode.WorkMode, 0u);
    Handle(WriteOne(2, 0x0040));
    EXPECT_EQ(GlobalVariable.WorkMode.WorkMode, 0x00010040u);
    EXPECT_EQ(Values(Handle(Read(1, 2))), (std::vector<uint16_t>{1, 0x40}));
}

// ---------------------------------------------------------------------------------------------
// The network key leaves the controller only towards the radio module: it reads 0, the echo of
// its write carries 0, and no record holds it.

TEST_F(Protocol, NetworkKeyNeverAppearsInAReplyOrARecord) {
    const Bytes request = WriteOne(208, 0x5EC7);
    const Bytes reply = Handle(request);
    // The echo carries 0 in the value bytes instead of 0x5EC7, while the field holds the value and
    // both save flags rise.
    EXPECT_EQ(reply, (Bytes{OWN, 0x06, 0, 208, 0, 0}));
    EXPECT_EQ(cfg().Lora_ybt_keyH, 0x5EC7);
    EXPECT_EQ(GlobalVariable.WriteFlag.LoraParaWrite, 1u);
    EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, 1u);

    // Writing 207..209 leaves a record only for 207; the key halves make none.
    Handle(WriteMany(207, {0x0102, 0x1111, 0x2222}));
    EXPECT_EQ(cfg().Lora_ybt_keyL, 0x2222);
    EXPECT_EQ(ParamRecords(), (std::vector<ParamRecord>{{207, 0x0102, 0}}));

    // Key registers read 0 through both the plain and the scattered read.
    EXPECT_EQ(Values(Handle(Read(207, 3))), (std::vector<uint16_t>{0x0102, 0, 0}));
    EXPECT_EQ(Values(Handle(ScatteredRead({209, 208}))), (std::vector<uint16_t>{0, 0}));
    // Scans the replies for the byte pairs of 0x1111 and 0x2222, so the key shows up under no
    // register.
    for (const Bytes& r : {Handle(Read(200, 19)), Handle(ScatteredRead({208, 209, 208}))}) {
        for (size_t i = 0; i + 1 < r.size(); ++i) {
            EXPECT_FALSE(r[i] == 0x11 && r[i + 1] == 0x11);
            EXPECT_FALSE(r[i] == 0x22 && r[i + 1] == 0x22);
        }
    }
}

TEST_F(Protocol, RadioParametersAskForTheModuleWrite) {
    // 206 also asks for the radio module write.
    Handle(WriteOne(206, 23));
    EXPECT_EQ(cfg().Lora_ybt_channel, 23);
    EXPECT_EQ(GlobalVariable.WriteFlag.LoraParaWrite, 1u);
    GlobalVariable.WriteFlag.Word = 0;
    // 200 raises only ConfigParaWrite.
    Handle(WriteOne(200, 1));
    EXPECT_EQ(GlobalVariable.WriteFlag.LoraParaWrite, 0u) << "the module family alone";
    EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, 1u);
}

TEST_F(Protocol, WindThresholdsAreReadOnlyAtFullWidth) {
    cfg().UpWindSpeed = 12;
    // 99 ignores the write and reads back the stored 12.
    Handle(WriteOne(99, 30));
    EXPECT_EQ(cfg().UpWindSpeed, 12);
    EXPECT_EQ(ReadOne(99), 12);
}

}  // namespace
