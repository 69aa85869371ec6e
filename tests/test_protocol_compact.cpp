// Compact register sets: the status block, scaled and byte-pair registers, log control.
#include "protocol_support.h"

using namespace proto_test;

namespace {

// Sends a one-register read and expects the five-byte reply (address, function, byte count, two
// data bytes); any other length fails the size check and returns 0xDEAD, so a caller comparing
// values fails too rather than reading past a short reply.
uint16_t ReadOne(uint16_t reg) {
    const Bytes reply = Handle(Read(reg, 1));
    EXPECT_EQ(reply.size(), 5u) << "register " << reg;
    return reply.size() == 5 ? Get16(reply, 3) : 0xDEAD;
}

// One 22-register read from 300 must give the whole block. Angles and the target come back in
// hundredths (30.5 is 3050, 45.0 is 4500), the battery current of -0.5 A as -50 with its top bit
// set, and registers 316 to 321 as zero.
TEST_F(Protocol, StatusBlockInOneRead) {
    GlobalVariable.FixePara.ProtocolVersion = 3;
    GlobalVariable.FixePara.DeviceType = 28;
    GlobalVariable.WorkMode.WorkMode = 0x20;
    GlobalVariable.WorkMode.Target = 30.5f;
    GlobalVariable.Motor[0].ActualAngle = 45.0f;
    GlobalVariable.Motor[1].ActualAngle = 100.0f;
    GlobalVariable.PowerPara.ChargeState.Term = 1;
    GlobalVariable.PowerPara.BatteryCurrent = -0.5f;
    const std::vector<uint16_t> v = Values(Handle(Read(300, 22)));
    ASSERT_EQ(v.size(), 22u);
    EXPECT_EQ(v[0], 3);
    EXPECT_EQ(v[1], 28);
    EXPECT_EQ(v[9], static_cast<uint16_t>(0x8000 | static_cast<uint16_t>(-50)));
    EXPECT_EQ(v[10], 0x20);
    EXPECT_EQ(v[14], 3050);
    EXPECT_EQ(v[15], 4500);
    for (int i = 16; i < 22; ++i) EXPECT_EQ(v[i], 0) << "register " << 300 + i;
}

// A sun at -12 degrees reads 0 in register 397, while the azimuth in 398 keeps its hundredths:
// 275.5 is 27550.
TEST_F(Protocol, SunBelowTheHorizonReadsZero) {
    GlobalVariable.AstronomyPara.ElevationAngle = -12.0f;
    GlobalVariable.AstronomyPara.AzimuthAngle = 275.5f;
    EXPECT_EQ(ReadOne(397), 0);
    EXPECT_EQ(ReadOne(398), 27550);
}

// ---------------------------------------------------------------------------------------------
// Hundredths: staged as v x 0.01, checked, committed.

struct ScaledCase {
    // The raw word written, read as hundredths (signed for 409).
    uint16_t reg;
    uint16_t value;
    // The field's value before the write; `after` is what it must hold afterwards, equal to
    // `before` when the write is refused.
    float before;
    float after;
    // A pointer to a member, so one test body covers every scaled field of the configuration.
    float ConfigParaDef::*field;
};

// Names each case in gtest's output as "register := value".
void PrintTo(const ScaledCase& c, std::ostream* os) {
    *os << c.reg << " := " << c.value;
}

class ScaledWrites : public Protocol, public testing::WithParamInterface<ScaledCase> {};

// The module width is fixed at 2.0 for every case, so the 408 cases always meet the same width.
// The save flag must rise only when the stored value changed, so a refused write leaves it at 0.
TEST_P(ScaledWrites, CommitOnlyCheckedValues) {
    const ScaledCase& c = GetParam();
    cfg().PVModuleWidth = 2.0f;
    cfg().*c.field = c.before;
    Handle(WriteOne(c.reg, c.value));
    EXPECT_FLOAT_EQ(cfg().*c.field, c.after);
    EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, c.after != c.before ? 1u : 0u);
}

// Worked bounds: 406 takes 150 (1.5) but refuses 2010 and 19; 403 takes 98 (0.98) and refuses 97;
// 409 takes -1234 (-12.34) and refuses -4501; 408 := 150 stores 1.9, not 1.5.
INSTANTIATE_TEST_SUITE_P(
    Bounds, ScaledWrites,
    testing::Values(
        ScaledCase{406, 150, 2.0f, 1.5f, &ConfigParaDef::MotorOverCurrentValue},
        ScaledCase{406, 2010, 2.0f, 2.0f, &ConfigParaDef::MotorOverCurrentValue},
        ScaledCase{406, 19, 2.0f, 2.0f, &ConfigParaDef::MotorOverCurrentValue},
        ScaledCase{403, 98, 1.0f, 0.98f, &ConfigParaDef::EWTracingAccuracy},
        ScaledCase{403, 97, 1.0f, 1.0f, &ConfigParaDef::EWTracingAccuracy},
        ScaledCase{403, 510, 1.0f, 5.1f, &ConfigParaDef::EWTracingAccuracy},
        ScaledCase{407, 10001, 3.0f, 3.0f, &ConfigParaDef::PVModuleWidth},
        ScaledCase{409, static_cast<uint16_t>(-1234), 0.0f, -12.34f, &ConfigParaDef::TerrainSlope},
        ScaledCase{409, static_cast<uint16_t>(-4501), 1.0f, 1.0f, &ConfigParaDef::TerrainSlope},
        ScaledCase{408, 150, 5.0f, 1.9f, &ConfigParaDef::PostSpacing},
        ScaledCase{408, 300, 5.0f, 3.0f, &ConfigParaDef::PostSpacing}));

// A negative hundredths value reads back as the same raw word. Its record is {register, new word,
// old word}, and the old word is 0 here.
TEST_F(Protocol, SignedHundredthsReadBack) {
    Handle(WriteOne(409, static_cast<uint16_t>(-1234)));
    EXPECT_EQ(ReadOne(409), static_cast<uint16_t>(-1234));
    EXPECT_EQ(ParamRecords(), (std::vector<ParamRecord>{{409, static_cast<uint16_t>(-1234), 0}}));
}

// An evening slope of -46.00 is not simply refused: the morning slope, 10.25, is copied in. A
// value inside the range, 1550, is stored as 15.5.
TEST_F(Protocol, CompactEveningSlopeFallsBackToTheMorningSlope) {
    cfg().TerrainSlope = 10.25f;
    Handle(WriteOne(410, static_cast<uint16_t>(-4600)));
    EXPECT_EQ(cfg().TerrainSlopeEvening, 10.25f);
    Handle(WriteOne(410, 1550));
    EXPECT_FLOAT_EQ(cfg().TerrainSlopeEvening, 15.5f);
}

// ---------------------------------------------------------------------------------------------
// Byte pairs: each half checked and applied by itself.

TEST_F(Protocol, FacingWindAnglesAreCheckedHalfByHalf) {
    // Register 424 packs east in the high byte and west in the low. 0x1E96 sets 30 and 150. 0x1D64
    // refuses the east 29 but still takes the west 100, so 424 reads back 0x1E64.
    cfg().EFacingWindAngle = 60;
    cfg().WFacingWindAngle = 120;
    Handle(WriteOne(424, 0x1E96));
    EXPECT_EQ(cfg().EFacingWindAngle, 30);
    EXPECT_EQ(cfg().WFacingWindAngle, 150);
    Handle(WriteOne(424, 0x1D64));
    EXPECT_EQ(cfg().EFacingWindAngle, 30);
    EXPECT_EQ(cfg().WFacingWindAngle, 100);
    EXPECT_EQ(ReadOne(424), 0x1E64);
}

// Written without the extra argument, 429 gets no reply and changes nothing. With it, 0x5019 sets
// trigger 80 and exit 25. 0x5118 (81, 24) is answered but both halves are refused.
TEST_F(Protocol, BatteryTemperaturePairIsProtected) {
    EXPECT_TRUE(Handle(WriteOne(429, 0x5019)).empty());
    EXPECT_EQ(cfg().BatteryHighTempProtectTriggerValue, 0);
    EXPECT_EQ(Handle(WriteOne(429, 0x5019, 0xA0)).size(), 6u);
    EXPECT_EQ(cfg().BatteryHighTempProtectTriggerValue, 80);
    EXPECT_EQ(cfg().BatteryHighTempProtectExitValue, 25);
    EXPECT_EQ(Handle(WriteMany(429, {0x5118}, 0xA1)).size(), 6u);
    EXPECT_EQ(cfg().BatteryHighTempProtectTriggerValue, 80) << "81 refused";
    EXPECT_EQ(cfg().BatteryHighTempProtectExitValue, 25) << "24 refused";
}

// Reading drops the fractions: 35.7 and 88.2 read as 35 and 88. Each write is checked half by
// half, so east 20 is refused beside west 90, and west 200 beside east 40.
TEST_F(Protocol, SoftLimitPairInWholeDegrees) {
    cfg().ESoftLimitAngle = 35.7f;
    cfg().WSoftLimitAngle = 88.2f;
    EXPECT_EQ(ReadOne(415), (35 << 8) | 88);
    Handle(WriteOne(415, (20 << 8) | 90));
    EXPECT_EQ(cfg().ESoftLimitAngle, 35.7f) << "below 29.9";
    EXPECT_EQ(cfg().WSoftLimitAngle, 90.0f);
    Handle(WriteOne(415, (40 << 8) | 200));
    EXPECT_EQ(cfg().ESoftLimitAngle, 40.0f);
    EXPECT_EQ(cfg().WSoftLimitAngle, 90.0f) << "past the zenith";
}

// Counts the records left for register 415, so each case can compare the count before and after
// its write.
size_t Records415() {
    size_t n = 0;
    for (const ParamRecord& r : ParamRecords()) n += r.reg == 415;
    return n;
}

// The compact pair's upper limit takes exactly what the float pair 105/106 takes: up to one
// degree past the zenith, so that no master can send the mirror over the top through it.
TEST_F(Protocol, CompactUpperSoftLimitStopsWhereTheFloatPairDoes) {
    const struct {
        uint8_t degrees;
        bool taken;
    } cases[] = {{80, true}, {90, true}, {91, true}, {92, false}, {150, false}, {255, false}};
    // Ties the table's boundary, 91 taken and 92 refused, to the constant the float pair checks
    // against.
    static_assert(W_SOFT_LIMIT_MAX == 91.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.degrees);
        const float w = c.degrees;
        // Both limits are reset before each path, so a refusal shows as the old 70 and the east
        // half, 30, is always accepted.
        cfg().WSoftLimitAngle = 70.0f;
        Handle(WriteMany(105, {FloatHi(w), FloatLo(w)}));
        EXPECT_EQ(cfg().WSoftLimitAngle, c.taken ? w : 70.0f) << "105/106";
        cfg().ESoftLimitAngle = 30.0f;
        cfg().WSoftLimitAngle = 70.0f;
        const size_t records = Records415();
        Handle(WriteOne(415, static_cast<uint16_t>((30 << 8) | c.degrees)));
        EXPECT_EQ(cfg().WSoftLimitAngle, c.taken ? w : 70.0f) << "415";
        EXPECT_EQ(ReadOne(415), (30 << 8) | (c.taken ? c.degrees : 70));
        // Each accepted half leaves its record; the refused one none.
        EXPECT_EQ(Records415() - records, c.taken ? 2u : 1u);
    }
}

// Three compact words stage six fields, each word a pair of bytes: 0x1805 gives year 24 (2024) and
// month 5, 0x1F17 day 31 and hour 23, 0x3B2A minute 59 and second 42. The time flag is 2, and time
// writes leave no parameter record.
TEST_F(Protocol, CompactTimeWritesStageTwoFieldsAtOnce) {
    Handle(WriteMany(388, {0x1805, 0x1F17, 0x3B2A}));
    EXPECT_EQ(GlobalVariable.TimeBuffer.Year, 2024);
    EXPECT_EQ(GlobalVariable.TimeBuffer.Month, 5);
    EXPECT_EQ(GlobalVariable.TimeBuffer.Day, 31);
    EXPECT_EQ(GlobalVariable.TimeBuffer.Hour, 23);
    EXPECT_EQ(GlobalVariable.TimeBuffer.Minute, 59);
    EXPECT_EQ(GlobalVariable.TimeBuffer.Second, 42);
    EXPECT_EQ(GlobalVariable.WriteFlag.TimeWrite, 2u);
    EXPECT_TRUE(ParamRecords().empty());

    // Register 388 reads the running clock, not the staged buffer: (2026 - 2000) << 8 | 12.
    GlobalVariable.Time.Year = 2026;
    GlobalVariable.Time.Month = 12;
    EXPECT_EQ(ReadOne(388), (26 << 8) | 12);
}

// The main configuration keeps its plant's place: a site write of another place takes only the
// time zone; the high halves of the refused pairs are recorded as staged, their low halves not.
TEST_F(Protocol, CompactSiteWriteTakesTheTimeZoneAndKeepsThePlantsPlace) {
    cfg().Longitude = 121.472641f;
    cfg().Latitude = 31.2317066f;
    cfg().TimeZone = 8.0f;
    Handle(WriteMany(391, {FloatHi(-70.3f), FloatLo(-70.3f), FloatHi(-33.3f), FloatLo(-33.3f),
                           FloatHi(-4.1f), FloatLo(-4.1f)}));
    EXPECT_EQ(cfg().Longitude, 121.472641f);
    EXPECT_EQ(cfg().Latitude, 31.2317066f);
    EXPECT_EQ(cfg().TimeZone, -4.1f);
    EXPECT_EQ(ParamRecords(),
              (std::vector<ParamRecord>{{391, FloatHi(-70.3f), FloatHi(121.472641f)},
                                        {393, FloatHi(-33.3f), FloatHi(31.2317066f)},
                                        {395, FloatHi(-4.1f), FloatHi(8.0f)},
                                        {396, FloatLo(-4.1f), FloatLo(8.0f)}}));
    // A zone of 12.5 is refused, and the earlier -4.1 stays.
    Handle(WriteMany(395, {FloatHi(12.5f), FloatLo(12.5f)}));
    EXPECT_EQ(cfg().TimeZone, -4.1f);
}

// The lower wind threshold is held below the upper one. An upper threshold of 0 leaves no
// value below it: the write is refused as the neighbouring registers refuse what lies outside
// their ranges, with no record and no save.
TEST_F(Protocol, LowWindSpeedStaysBelowTheUpperThreshold) {
    // Each case gives the upper threshold, the written value, the value expected afterwards and
    // whether it counts as taken. With up 20, 25 is clamped to 19; with up 1, 5 becomes 0; with up
    // 0, every write leaves the old 8.
    const struct {
        uint16_t up, write, stored;
        bool taken;
    } cases[] = {
        {20, 25, 19, true}, {20, 19, 19, true}, {20, 7, 7, true}, {1, 5, 0, true},
        {1, 0, 0, true},    {0, 5, 8, false},   {0, 0, 8, false}, {0, 65535, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "up " << c.up << ", write " << c.write);
        const size_t before = ParamRecords().size();
        cfg().UpWindSpeed = c.up;
        cfg().LowWindSpeed = 8;
        GlobalVariable.WriteFlag.ConfigParaWrite = 0;
        // The reply is the plain echo whether the value is taken, clamped or refused, so the
        // master cannot tell them apart from the reply.
        EXPECT_EQ(Handle(WriteOne(421, c.write)), Echo(WriteOne(421, c.write)));
        EXPECT_EQ(cfg().LowWindSpeed, c.stored);
        EXPECT_EQ(ReadOne(421), c.stored);
        EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, c.taken ? 1u : 0u);
        const std::vector<ParamRecord> records = ParamRecords();
        ASSERT_EQ(records.size() - before, c.taken ? 1u : 0u);
        if (c.taken) {
            // The record holds the stored value (after clamping), not the written one, and the
            // previous 8.
            EXPECT_EQ(records.back(), (ParamRecord{421, c.stored, 8}));
        }
    }
    // The upper threshold's own range still holds.
    cfg().UpWindSpeed = 20;
    Handle(WriteOne(419, 41));
    EXPECT_EQ(cfg().UpWindSpeed, 20);
}

// Compact work mode 0x28 seeds the first remote target from axis 0's angle (20); the second target
// keeps its 7 and does not take axis 1's 150.
TEST_F(Protocol, CompactWorkModeSeedsOnlyTheFirstAxis) {
    GlobalVariable.Motor[0].ActualAngle = 20.0f;
    GlobalVariable.Motor[1].ActualAngle = 150.0f;
    GlobalVariable.AIPara.AIRemoteAngle2 = 7.0f;
    Handle(WriteOne(310, 0x28));
    EXPECT_EQ(GlobalVariable.WorkMode.WorkMode, 0x28u);
    EXPECT_EQ(GlobalVariable.AIPara.AIRemoteAngle, 20.0f);
    EXPECT_EQ(GlobalVariable.AIPara.AIRemoteAngle2, 7.0f);
}

// Register 384 takes whole degrees and also raises the pitch-target flag.
TEST_F(Protocol, CompactRemoteTargetTakesEffectLikeTheFullWidthOne) {
    Handle(WriteOne(384, 55));
    EXPECT_EQ(GlobalVariable.AIPara.AIRemoteAngle, 55.0f);
    EXPECT_EQ(GlobalVariable.SpecialCheck.Remote.PitchTargetAngleFlag, 1);
}

// Each listed register echoes a write, reads 0 and leaves the configuration unchanged byte for
// byte.
TEST_F(Protocol, EmptyCompactRegistersReadZeroAndIgnoreWrites) {
    const ConfigParaDef before = cfg();
    for (uint16_t reg : {316, 385, 399, 402, 411, 414}) {
        const Bytes request = WriteOne(reg, 0x1234);
        EXPECT_EQ(Handle(request), Echo(request));
        EXPECT_EQ(ReadOne(reg), 0);
    }
    EXPECT_EQ(0, std::memcmp(&before, &cfg(), sizeof before));
    // 322 has no handler, yet it still answers with a full one-register reply.
    EXPECT_TRUE(Handle(Read(322, 1)).size() == 5u) << "no handler, reads 0";
}

// ---------------------------------------------------------------------------------------------
// Log control

TEST_F(Protocol, LogCountsAreCappedAtTheTableSize) {
    // Registers 10000 to 10005 hold the reset count split into high word 1 and low word 0x2345,
    // then the warning sum 42, the asked warning number 0, the operation sum capped from 250 to
    // 100, and the asked operation number 0.
    GlobalVariable.Log.LogOperation.Sum = 250;
    GlobalVariable.Log.LogWarning.Sum = 42;
    GlobalVariable.Log.LogReset.ResetCount = 0x00012345;
    EXPECT_EQ(Values(Handle(Read(10000, 6))), (std::vector<uint16_t>{1, 0x2345, 42, 0, 100, 0}));
}

// 101 is past the table's 100 entries and is refused; 100 is taken and recorded with the previous
// 0.
TEST_F(Protocol, AskedOperationRecordIsCheckedAndRecorded) {
    Handle(WriteOne(10005, 101));
    EXPECT_EQ(GlobalVariable.Log.Ask_OperationNo, 0);
    Handle(WriteOne(10005, 100));
    EXPECT_EQ(GlobalVariable.Log.Ask_OperationNo, 100);
    EXPECT_EQ(ParamRecords(), (std::vector<ParamRecord>{{10005, 100, 0}}));
    Handle(WriteOne(10003, 7));
    EXPECT_EQ(GlobalVariable.Log.Ask_WarningNo, 7);
}

// Entry 1 of the table yields the target in tenths, truncated (12.34 gives 123), and keeps the
// same copy in TargetQ. Entry 2 does the same for axis 0's angle: 56.78 gives 567, not 568.
TEST_F(Protocol, QTableKeepsItsScaledCopies) {
    GlobalVariable.WorkMode.Target = 12.34f;
    GlobalVariable.Motor[0].ActualAngle = 56.78f;
    unsigned short v = 0;
    VelaQp[1](0, &v);
    EXPECT_EQ(v, 123);
    EXPECT_EQ(GlobalVariable.WorkMode.TargetQ, 123);
    VelaQp[2](0, &v);
    EXPECT_EQ(v, 567);
}

}  // namespace
