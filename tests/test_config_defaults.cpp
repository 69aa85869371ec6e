// Shared state layout, configuration defaults and the start-up parameter sequence of the main
// configuration.
//
// The parameter store and the event log are replaced in this program by the fakes below, so a
// case can start the unit with any stored record, or none, and see the state the log is opened
// with.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "GlobalDefine.h"
#include "Init.h"
#include "HAL/FlashStorageHAL.h"
#include "RESOURCES/LOG/log.h"

// ---------------------------------------------------------------------------------------------
// Fakes of the parameter store and the log

namespace store {
// State of the fake parameter store. The has_ flags pick between a stored record and a failed
// read, and the counters let a case check how many reads start-up made.
bool has_config = false;
ConfigParaDef config;
bool has_work_mode = false;
WorkModeDef work_mode;
int config_reads = 0;
int work_mode_reads = 0;
}  // namespace store

// Stands in for the flash reader. It checks that start-up loads straight into
// GlobalVariable.ConfigPara with 158 halfwords (316 bytes). It returns -1 when nothing is stored,
// so start-up takes its no-record path; otherwise it copies the stored record and returns 0.
int ReadConfigParaFromFlash(uint16_t* data, uint16_t halfwords) {
    ++store::config_reads;
    EXPECT_EQ(static_cast<void*>(data), static_cast<void*>(&GlobalVariable.ConfigPara));
    EXPECT_EQ(halfwords, 158);
    if (!store::has_config) return -1;
    std::memcpy(data, &store::config, halfwords * 2u);
    return 0;
}

// The same for the work-mode record: 20 halfwords (40 bytes) into GlobalVariable.WorkMode, with -1
// when nothing is stored.
int ReadWorkModeFromFlash(uint16_t* data, uint16_t halfwords) {
    ++store::work_mode_reads;
    EXPECT_EQ(static_cast<void*>(data), static_cast<void*>(&GlobalVariable.WorkMode));
    EXPECT_EQ(halfwords, 20);
    if (!store::has_work_mode) return -1;
    std::memcpy(data, &store::work_mode, halfwords * 2u);
    return 0;
}

namespace logfake {
int inits = 0;
// A byte copy of the entire shared state taken when Log_Init runs, for comparison with the state
// after start-up finishes.
GlobalVariableDef seen;  // the shared state when the log was opened
}  // namespace logfake

void Log_Init(void) {
    ++logfake::inits;
    // Copies every byte of GlobalVariable. If any start-up step ran after Log_Init, the snapshot
    // would differ from the final state.
    std::memcpy(&logfake::seen, &GlobalVariable, sizeof GlobalVariable);
}

namespace {

// Floats are compared by their bit pattern, so a check fails on any change in the stored value,
// however small.
uint32_t Bits(float f) {
    return std::bit_cast<uint32_t>(f);
}

// One configuration field, reachable by name in a table.
struct Field {
    const char* name;
    // The getter widens a field to double. A double holds every 32-bit integer exactly, so values
    // such as 0xFFFFFFFF survive the trip.
    double (*get)(const ConfigParaDef&);
    // The setter casts the double back to the field's own type, which is how one table can write
    // both integer and float fields.
    void (*set)(ConfigParaDef&, double);
};
// #f gives the field's name for failure messages. decltype(c.f) picks the cast type per field, and
// neither lambda captures anything, so both convert to the plain function pointers Field holds.
#define FIELD(f)                                                            \
    Field {                                                                 \
#f, [](const ConfigParaDef& c) { return static_cast<double>(c.f); },      \
            [](ConfigParaDef& c, double v) { c.f = static_cast<decltype(c.f)>(v); } \
    }

struct FieldValue {
    Field field;
    double value;
};

// Every field with a default, with the default a unit gets when nothing is stored.
const FieldValue kDefaults[] = {
    {FIELD(UseFlag), 0x5A5A},
    {FIELD(AngleCorrectionValue), 0.0f},
    {FIELD(Longitude), 118.122734f},
    {FIELD(Latitude), 31.1006927f},
    {FIELD(TimeZone), 8.0f},
    {FIELD(EWTracingAccuracy), 0.2f},
    {FIELD(ComID), 1},
    {FIELD(MotorOverCurrentValue), 6.0f},
    {FIELD(PVModuleWidth), 1.95f},
    {FIELD(PostSpacing), 4.4f},
    {FIELD(TerrainSlope), 0.0f},
    {FIELD(TerrainSlopeEvening), 0.0f},
    {FIELD(UpWindSpeed), 12},
    {FIELD(UpStartTime), 1},
    {FIELD(LowWindSpeed), 8},
    {FIELD(LowStopTime), 1},
    {FIELD(ESoftLimitAngle), 0.0f},
    {FIELD(WSoftLimitAngle), 91.0f},
    {FIELD(BackAngle), 90},
    {FIELD(EWindProtectionAngle), 90},
    {FIELD(WWindProtectionAngle), 90},
    {FIELD(CleaningDockAngle), 45},
    {FIELD(MotorOrientation), 0},
    {FIELD(RS485Enable), 0},
    {FIELD(NoComEnable), 0},
    {FIELD(HeatEnable), 1},
    {FIELD(MotorOverCurrentValueG1), 15000},
    {FIELD(MotorOverCurrentTimeG1), 2000},
    {FIELD(MotorOverCurrentValueG2), 16000},
    {FIELD(MotorOverCurrentTimeG2), 1000},
    {FIELD(MotorOverCurrentValueG3), 17000},
    {FIELD(MotorOverCurrentTimeG3), 100},
    {FIELD(MotorOverCurrentValueG4), 0},
    {FIELD(MotorOverCurrentTimeG4), 0},
    {FIELD(MotorOverCurrentValueG5), 0},
    {FIELD(MotorOverCurrentTimeG5), 0},
    {FIELD(MotorOverCurrentValueG6), 0},
    {FIELD(MotorOverCurrentTimeG6), 0},
    {FIELD(MotorOverCurrentValueG7), 0},
    {FIELD(MotorOverCurrentTimeG7), 0},
    {FIELD(MotorOverCurrentValueG8), 0},
    {FIELD(MotorOverCurrentTimeG8), 0},
    {FIELD(MotorOverCurrentValueG9), 0},
    {FIELD(MotorOverCurrentTimeG9), 0},
    {FIELD(MotorOverCurrentValueG10), 0},
    {FIELD(MotorOverCurrentTimeG10), 0},
    {FIELD(Lora_manufactor), 0},
    {FIELD(Battery_Low_TriggerValue), 2260},
    {FIELD(Battery_Low_RecoveryValue), 2290},
    {FIELD(Battery_Empty_TriggerValue), 2200},
    {FIELD(Battery_Empty_RecoveryValue), 2260},
    {FIELD(Pid_CurrKp), 10},
    {FIELD(Pid_CurrKi), 2},
    {FIELD(Pid_CurrKd), 0},
    {FIELD(Pid_CurrSlope), 500},
    {FIELD(Pid_Target), 15000},
    {FIELD(LogEnable), 0},
    {FIELD(SouthNorthShiftAngle), 0},
    {FIELD(FacingWindStopFunction_Enable), 1},
    {FIELD(EFacingWindAngle), 87},
    {FIELD(WFacingWindAngle), 93},
    {FIELD(BatteryHighTempProtectTriggerValue), 80},
    {FIELD(BatteryHighTempProtectExitValue), 80},
    {FIELD(BatSocLowRunBackWaitTime), 15},
    {FIELD(EnAnyAngleCalibrationFuncSwitch), 0},
    {FIELD(LostComm_BatsocLow_TargetAngle), 90},
    {FIELD(AngleUnstableCheckValueRegion), 10},
    {FIELD(Heliostat_AzimuthAngle_To_Tower), 75},
    {FIELD(Heliostat_Distance_To_TowerBottom_Plus100), 23500},
    {FIELD(Tower_Height_Plus100), 2570},
    {FIELD(QueryActionIntervalSecs), 2},
    {FIELD(CleaningDockAzimuthAngle), 90},
    {FIELD(NoCommRunProtectWaitTime), 30},
    {FIELD(AzimuthAngleCorrectionValue), 0},
    {FIELD(ELVAngleCorrectionValue), 0},
    {FIELD(StartAzimuthSoftLimitAngle), 5},
    {FIELD(EndAzimuthSoftLimitAngle), 355},
};

// The values forced at every start.
const FieldValue kForced[] = {
    {FIELD(UpWindSpeed), 12},
    {FIELD(UpStartTime), 1},
    {FIELD(LowWindSpeed), 8},
    {FIELD(LowStopTime), 1},
    {FIELD(MotorOverCurrentValueG1), 15000},
    {FIELD(MotorOverCurrentTimeG1), 2000},
    {FIELD(MotorOverCurrentValueG2), 16000},
    {FIELD(MotorOverCurrentTimeG2), 1000},
    {FIELD(MotorOverCurrentValueG3), 17000},
    {FIELD(MotorOverCurrentTimeG3), 100},
    {FIELD(MotorOverCurrentValueG4), 0},
    {FIELD(MotorOverCurrentTimeG4), 0},
    {FIELD(MotorOverCurrentValueG5), 0},
    {FIELD(MotorOverCurrentTimeG5), 0},
    {FIELD(MotorOverCurrentValueG6), 0},
    {FIELD(MotorOverCurrentTimeG6), 0},
    {FIELD(MotorOverCurrentValueG7), 0},
    {FIELD(MotorOverCurrentTimeG7), 0},
    {FIELD(MotorOverCurrentValueG8), 0},
    {FIELD(MotorOverCurrentTimeG8), 0},
    {FIELD(MotorOverCurrentValueG9), 0},
    {FIELD(MotorOverCurrentTimeG9), 0},
    {FIELD(MotorOverCurrentValueG10), 0},
    {FIELD(MotorOverCurrentTimeG10), 0},
    {FIELD(Pid_CurrKp), 10},
    {FIELD(Pid_CurrKi), 2},
    {FIELD(Pid_CurrKd), 0},
    {FIELD(Pid_CurrSlope), 500},
    {FIELD(Pid_Target), 15000},
};

// Fills every byte, padding included, with a marker, so any byte a function writes shows up in a
// byte comparison.
ConfigParaDef FilledWith(uint8_t byte) {
    ConfigParaDef c;
    std::memset(&c, byte, sizeof c);
    return c;
}

// memcmp compares padding too, which is why records are built with FilledWith or memcpy rather
// than member by member.
bool SameBytes(const ConfigParaDef& a, const ConfigParaDef& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every case starts with nothing stored, nothing read yet and the log not opened.
class FakeFlash : public testing::Test {
  protected:
    // Only the fakes are reset here. Tests that need GlobalVariable cleared between iterations
    // reset it themselves.
    void SetUp() override {
        store::has_config = false;
        store::config = ConfigParaDef{};
        store::has_work_mode = false;
        store::work_mode = WorkModeDef{};
        store::config_reads = 0;
        store::work_mode_reads = 0;
        logfake::inits = 0;
        logfake::seen = GlobalVariableDef{};
    }
};
// These empty fixtures only name the test suites; each shares FakeFlash's reset of the fakes.
class FreshUnit : public FakeFlash {};
class StartupRangeChecks : public FakeFlash {};
class ForcedValues : public FakeFlash {};
class StoredRecords : public FakeFlash {};
class RadioModuleType : public FakeFlash {};

// Starts the unit with the given stored records (nullptr: none stored).
void StartWith(const ConfigParaDef* config, const WorkModeDef* work_mode) {
    // A null pointer makes the matching fake read fail. Init_Para then runs the real start-up
    // sequence, which reaches the store only through the fakes above.
    store::has_config = config != nullptr;
    if (config) std::memcpy(&store::config, config, sizeof *config);
    store::has_work_mode = work_mode != nullptr;
    if (work_mode) std::memcpy(&store::work_mode, work_mode, sizeof *work_mode);
    Init_Para();
}

// A record as the defaults and start-up rules leave it: what a configuration save then stores.
ConfigParaDef SavedDefaults() {
    // Applies the same three steps start-up applies to a record: defaults, then range checks, then
    // forced values.
    ConfigParaInit();
    InitAddedInterFlashPara();
    ConfigParaPartialInit();
    ConfigParaDef c;
    std::memcpy(&c, &GlobalVariable.ConfigPara, sizeof c);
    // Zeroing the live record afterwards means a later StartWith cannot pass by finding these
    // values still in memory instead of loading them.
    std::memset(&GlobalVariable.ConfigPara, 0, sizeof c);
    return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Layout of the bit words: the register map reports the raw words and log codes are bit numbers.

TEST(StateLayout, FaultBitsSitAtTheirBitNumbers) {
    // word is the index into Word[] and mask is the single bit the named flag must occupy.
    struct Case {
        const char* name;
        void (*set)(WarningAndFaultDef&);
        int word;
        uint32_t mask;
    };
#define BIT(f, w, n)                                            \
    Case {                                                      \
#f, [](WarningAndFaultDef & x) { x.f = 1; }, w, 1u << n \
    }
    const Case cases[] = {
        BIT(T0OverCurrent, 0, 0),
        BIT(T0Reversed, 0, 1),
        BIT(T0ESoftLimit, 0, 2),
        BIT(T0WSoftLimit, 0, 3),
        BIT(T0AngleSensorNoCom, 0, 4),
        BIT(T0AngleNoChange, 0, 5),
        BIT(T0HardLimit, 0, 6),
        BIT(T0Driver, 0, 7),
        BIT(T1OverCurrent, 0, 8),
        BIT(T1Reversed, 0, 9),
        BIT(T1StartSoftLimit, 0, 10),
        BIT(T1EndSoftLimit, 0, 11),
        BIT(T1AngleSensorNoCom, 0, 12),
        BIT(T1AngleNoChange, 0, 13),
        BIT(T1HardLimit, 0, 14),
        BIT(T1Driver, 0, 15),
        BIT(ConfigParaSectorError, 0, 22),
        BIT(FlashError, 0, 23),
        BIT(RTCError, 0, 24),
        BIT(RemoteTimeError, 0, 25),
        BIT(EMSOpen, 0, 26),
        BIT(TemperatureError, 0, 27),
        BIT(BatMissingFault, 0, 28),
        BIT(BatSOCLow, 0, 29),
        BIT(BatError, 0, 30),
        BIT(TimeLost, 0, 31),
        BIT(BatNoCom, 1, 0),
    };
#undef BIT
    // Each flag is set alone in a zeroed struct. It must appear as exactly its bit in its own
    // word, and the other word must stay zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WarningAndFaultDef w{};
        c.set(w);
        EXPECT_EQ(w.Word[c.word], c.mask);
        EXPECT_EQ(w.Word[1 - c.word], 0u);
    }
    WarningAndFaultDef w{};
    // The six reserved bits fill bits 16 to 21 of word 0: 0x3F << 16 = 0x003F0000. That is the gap
    // between T1Driver at bit 15 and ConfigParaSectorError at bit 22.
    w.Reserved2 = 0x3F;
    EXPECT_EQ(w.Word[0], 0x003F0000u);
    EXPECT_EQ(w.Word[1], 0u);

    // Clearing one bit through its name leaves its neighbours.
    w.Word[0] = 0xFFFFFFFFu;
    // T0Reversed is bit 1, so clearing it from all ones gives 0xFFFFFFFF − 2 = 0xFFFFFFFD.
    w.T0Reversed = 0;
    EXPECT_EQ(w.Word[0], 0xFFFFFFFDu);
}

TEST(StateLayout, WriteFlagAndChargeStateBits) {
    WriteFlagDef f{};
    f.ConfigParaWrite = 1;
    EXPECT_EQ(f.Word, 0x01u);
    f.Word = 0;
    const uint32_t time_write_words[] = {0x0, 0x2, 0x4, 0x6};
    // TimeWrite is two bits wide starting at bit 1, so the values 0 to 3 give words 0, 2, 4 and 6.
    for (uint32_t v = 0; v < 4; ++v) {
        f.TimeWrite = v;
        EXPECT_EQ(f.Word, time_write_words[v]) << "TimeWrite " << v;
    }
    f.Word = 0;
    f.UpdatePackWrite = 1;
    EXPECT_EQ(f.Word, 0x08u);
    f.Word = 0;
    f.LoraParaWrite = 1;
    EXPECT_EQ(f.Word, 0x10u);

    ChargeSateDef s{};
    s.Term = 1;
    EXPECT_EQ(s.Byte, 0x08);
    s.Byte = 0;
    s.Heating = 1;
    s.BatShortFault = 1;
    // Together these three give 0xC1, which is bits 0, 6 and 7. The test checks only the sum, not
    // which field holds which bit.
    s.Reserved = 1;
    EXPECT_EQ(s.Byte, 0xC1);
}

// ---------------------------------------------------------------------------------------------
// Defaults

TEST(ConfigDefaults, DefaultsCoverTheTableAndLeaveEverythingElse) {
    // A 0xA5-filled record makes it plain which bytes ConfigParaInit wrote.
    const ConfigParaDef before = FilledWith(0xA5);
    GlobalVariable.ConfigPara = before;
    ConfigParaInit();
    ConfigParaDef after;
    std::memcpy(&after, &GlobalVariable.ConfigPara, sizeof after);

    for (const FieldValue& d : kDefaults) {
        EXPECT_EQ(d.field.get(after), d.value) << d.field.name;
        // Each default field is put back to its 0xA5 value after being checked. Any byte still
        // different afterwards was written by ConfigParaInit for a field missing from kDefaults.
        d.field.set(after, d.field.get(before));  // undo, to compare the rest
    }
    EXPECT_TRUE(SameBytes(after, before)) << "a field without a default was written";
}

TEST(ConfigDefaults, DefaultSiteIsTheStoredFloatPattern) {
    ConfigParaInit();
    // These exact bit patterns are what ConfigParaInit writes. Start-up later replaces them with
    // the site checked in FreshUnit.
    EXPECT_EQ(Bits(GlobalVariable.ConfigPara.Longitude), 0x42EC3ED7u);
    EXPECT_EQ(Bits(GlobalVariable.ConfigPara.Latitude), 0x41F8CE38u);
}

TEST(ConfigDefaults, FixedParaOfTheMainConfiguration) {
    FixedParaInit();
    const FixedParaDef& f = GlobalVariable.FixePara;
    EXPECT_EQ(f.DeviceType, 28);
    // DeviceType 28 in the high byte: 28 × 256 = 7168.
    EXPECT_EQ(f.Version1, 28 * 256);
    // 0x030B is 779, the value FreshUnit expects after a full start.
    EXPECT_EQ(f.Version2, 0x030B);
    EXPECT_EQ(f.DeviceEdition, 0x0300);
    EXPECT_EQ(f.ProtocolVersion, 0);
}

// ---------------------------------------------------------------------------------------------
// A fresh unit: nothing stored

TEST_F(FreshUnit, StartsStoppedWithDefaultsAndTheFixedSite) {
    // Set before start so the check below can show that start-up copies it into PreAIRemoteAngle.
    GlobalVariable.AIPara.AIRemoteAngle = 12.5f;
    StartWith(nullptr, nullptr);

    // Each record is read exactly once, and both reads fail, so every value comes from defaults
    // and start-up rules.
    EXPECT_EQ(store::config_reads, 1);
    EXPECT_EQ(store::work_mode_reads, 1);

    const WorkModeDef& w = GlobalVariable.WorkMode;
    EXPECT_EQ(w.UseFlag, 0x5A5A);
    EXPECT_EQ(w.WorkMode, 0u);
    EXPECT_EQ(w.PreWorkMode, 0u);
    EXPECT_EQ(w.PreWorkModeTransition, 0u);
    EXPECT_EQ(w.RemoteWorkMode, 0u);
    EXPECT_EQ(w.SystemStatus, 0u);

    const ConfigParaDef& c = GlobalVariable.ConfigPara;
    EXPECT_EQ(c.UseFlag, 0x5A5A);
    EXPECT_EQ(c.Heliostat_AzimuthAngle_To_Tower, 3000);  // default 75 fails the range check
    // These defaults fall within 1..100000 and 1..500000, the ranges the range-check cases show,
    // so they stand unchanged.
    EXPECT_EQ(c.Tower_Height_Plus100, 2570u);
    EXPECT_EQ(c.Heliostat_Distance_To_TowerBottom_Plus100, 23500u);
    EXPECT_EQ(c.Battery_Low_TriggerValue, 2260);  // in range: the default stands
    // These patterns differ from the ConfigParaInit defaults checked above: start-up in the main
    // configuration overrides the site after loading.
    EXPECT_EQ(Bits(c.Latitude), 0x41F9DA89u);
    EXPECT_EQ(Bits(c.Longitude), 0x42F2F1FEu);
    EXPECT_EQ(c.Lora_manufactor, 0);

    EXPECT_EQ(GlobalVariable.WriteFlag.Word, 0u) << "nothing to save or send on a fresh unit";
    EXPECT_EQ(GlobalVariable.AIPara.PreAIRemoteAngle, 12.5f);
    EXPECT_EQ(GlobalVariable.FixePara.Version2, 779);

    // Padding and fields without a default stay as the zeroed state left them.
    ConfigParaDef rest;
    std::memcpy(&rest, &c, sizeof rest);
    // Setting every default field to 0 leaves only the bytes start-up should not touch, and those
    // must all be zero.
    for (const FieldValue& d : kDefaults) d.field.set(rest, 0);
    EXPECT_TRUE(SameBytes(rest, FilledWith(0)));

    // The log opens last, with the start-up complete (its reset record carries the versions).
    EXPECT_EQ(logfake::inits, 1);
    // Equality with the final state shows the log opened after the last start-up write to
    // GlobalVariable.
    EXPECT_EQ(std::memcmp(&logfake::seen, &GlobalVariable, sizeof GlobalVariable), 0);
}

// ---------------------------------------------------------------------------------------------
// Start-up range checks

TEST_F(StartupRangeChecks, OutOfRangeValuesAreReplacedAndTheRestKept) {
    struct Case {
        Field field;
        double stored;
        double expected;
    };
    // Several replacements differ from the ConfigParaInit defaults. Battery_Low_TriggerValue falls
    // back to 2360 rather than 2260, Heliostat_AzimuthAngle_To_Tower to 3000 rather than 75, and
    // Tower_Height_Plus100 to 21000 rather than 2570. The range edges are inclusive: 1800 and 2940
    // stay, while 1799 and 2941 are replaced.
    const Case cases[] = {
        {FIELD(SouthNorthShiftAngle), -8901, 0},
        {FIELD(SouthNorthShiftAngle), -8900, -8900},
        {FIELD(SouthNorthShiftAngle), 8900, 8900},
        {FIELD(SouthNorthShiftAngle), 8901, 0},
        {FIELD(SouthNorthShiftAngle), -32768, 0},
        {FIELD(SouthNorthShiftAngle), -1, -1},  // an erased 0xFFFF reads as -0.01 degrees
        {FIELD(FacingWindStopFunction_Enable), 0, 0},
        {FIELD(FacingWindStopFunction_Enable), 2, 1},
        {FIELD(FacingWindStopFunction_Enable), 0xFFFF, 1},
        {FIELD(EFacingWindAngle), 29, 87},
        {FIELD(EFacingWindAngle), 30, 30},
        {FIELD(EFacingWindAngle), 150, 150},
        {FIELD(EFacingWindAngle), 151, 87},
        {FIELD(WFacingWindAngle), 29, 93},
        {FIELD(WFacingWindAngle), 151, 93},
        {FIELD(WFacingWindAngle), 30, 30},
        {FIELD(BatteryHighTempProtectTriggerValue), 24, 80},
        {FIELD(BatteryHighTempProtectTriggerValue), 25, 25},
        {FIELD(BatteryHighTempProtectTriggerValue), 81, 80},
        {FIELD(BatteryHighTempProtectExitValue), 24, 80},
        {FIELD(BatteryHighTempProtectExitValue), 25, 25},
        {FIELD(BatteryHighTempProtectExitValue), 0xFFFF, 80},
        {FIELD(Battery_Low_TriggerValue), 0xFFFF, 2360},
        {FIELD(Battery_Low_TriggerValue), 1799, 2360},
        {FIELD(Battery_Low_TriggerValue), 1800, 1800},
        {FIELD(Battery_Low_TriggerValue), 2940, 2940},
        {FIELD(Battery_Low_TriggerValue), 2941, 2360},
        {FIELD(Battery_Low_RecoveryValue), 0xFFFF, 2390},
        {FIELD(Battery_Low_RecoveryValue), 1800, 1800},
        {FIELD(Battery_Empty_TriggerValue), 0xFFFF, 2200},
        {FIELD(Battery_Empty_TriggerValue), 2940, 2940},
        {FIELD(Battery_Empty_RecoveryValue), 0xFFFF, 2360},
        {FIELD(Battery_Empty_RecoveryValue), 2941, 2360},
        {FIELD(BatSocLowRunBackWaitTime), 0, 0},
        {FIELD(BatSocLowRunBackWaitTime), 120, 120},
        {FIELD(BatSocLowRunBackWaitTime), 121, 15},
        {FIELD(Heliostat_AzimuthAngle_To_Tower), 499, 3000},
        {FIELD(Heliostat_AzimuthAngle_To_Tower), 500, 500},
        {FIELD(Heliostat_AzimuthAngle_To_Tower), 35500, 35500},
        {FIELD(Heliostat_AzimuthAngle_To_Tower), 35501, 3000},
        {FIELD(Heliostat_Distance_To_TowerBottom_Plus100), 0, 10000},
        {FIELD(Heliostat_Distance_To_TowerBottom_Plus100), 1, 1},
        {FIELD(Heliostat_Distance_To_TowerBottom_Plus100), 500000, 500000},
        {FIELD(Heliostat_Distance_To_TowerBottom_Plus100), 500001, 10000},
        {FIELD(Heliostat_Distance_To_TowerBottom_Plus100), 0xFFFFFFFF, 10000},
        {FIELD(Tower_Height_Plus100), 0, 21000},
        {FIELD(Tower_Height_Plus100), 1, 1},
        {FIELD(Tower_Height_Plus100), 100000, 100000},
        {FIELD(Tower_Height_Plus100), 100001, 21000},
        {FIELD(Tower_Height_Plus100), 0xFFFFFFFF, 21000},
        {FIELD(QueryActionIntervalSecs), 0, 2},
        {FIELD(QueryActionIntervalSecs), 1, 1},
        {FIELD(QueryActionIntervalSecs), 60, 60},
        {FIELD(QueryActionIntervalSecs), 61, 2},
        {FIELD(CleaningDockAzimuthAngle), 4, 90},
        {FIELD(CleaningDockAzimuthAngle), 5, 5},
        {FIELD(CleaningDockAzimuthAngle), 355, 355},
        {FIELD(CleaningDockAzimuthAngle), 356, 90},
        {FIELD(EnAnyAngleCalibrationFuncSwitch), 1, 1},
        {FIELD(EnAnyAngleCalibrationFuncSwitch), 2, 0},
        {FIELD(EnAnyAngleCalibrationFuncSwitch), 0xFFFF, 0},
        {FIELD(LostComm_BatsocLow_TargetAngle), 29, 90},
        {FIELD(LostComm_BatsocLow_TargetAngle), 30, 30},
        {FIELD(LostComm_BatsocLow_TargetAngle), 150, 150},
        {FIELD(LostComm_BatsocLow_TargetAngle), 151, 90},
        {FIELD(AngleUnstableCheckValueRegion), 100, 100},
        {FIELD(AngleUnstableCheckValueRegion), 101, 10},
        {FIELD(NoCommRunProtectWaitTime), 14, 30},
        {FIELD(NoCommRunProtectWaitTime), 15, 15},
        {FIELD(NoCommRunProtectWaitTime), 240, 240},
        {FIELD(NoCommRunProtectWaitTime), 241, 30},
        {FIELD(AzimuthAngleCorrectionValue), 0xFFFF, 0xFFFF},
        {FIELD(ELVAngleCorrectionValue), 36000, 36000},
        {FIELD(StartAzimuthSoftLimitAngle), 4, 5},
        {FIELD(StartAzimuthSoftLimitAngle), 355, 355},
        {FIELD(StartAzimuthSoftLimitAngle), 356, 5},
        {FIELD(EndAzimuthSoftLimitAngle), 4, 355},
        {FIELD(EndAzimuthSoftLimitAngle), 5, 5},
        {FIELD(EndAzimuthSoftLimitAngle), 356, 355},
    };
    // Each case starts from a record that already passed the range checks. Only the one field set
    // below may differ afterwards, and then only to the expected value.
    const ConfigParaDef baseline = SavedDefaults();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.field.name << " stored " << c.stored);
        GlobalVariable.ConfigPara = baseline;
        c.field.set(GlobalVariable.ConfigPara, c.stored);
        // The range checks are run on their own, without loading or forcing, so each case tests
        // only those checks.
        InitAddedInterFlashPara();
        EXPECT_EQ(c.field.get(GlobalVariable.ConfigPara), c.expected);

        ConfigParaDef want = baseline;
        c.field.set(want, c.expected);
        EXPECT_TRUE(SameBytes(GlobalVariable.ConfigPara, want)) << "another field changed";
    }
}

// A record stored by a firmware whose configuration ended before the battery thresholds: the
// slot tail was still erased when it was loaded.
TEST_F(StartupRangeChecks, ErasedTailOfAnOlderRecordGetsStartupValues) {
    ConfigParaDef stored = SavedDefaults();
    // Everything from Battery_Low_TriggerValue to the end of the record is set to 0xFF, as an
    // erased flash slot reads.
    const size_t tail = offsetof(ConfigParaDef, Battery_Low_TriggerValue);
    std::memset(reinterpret_cast<uint8_t*>(&stored) + tail, 0xFF, sizeof stored - tail);
    StartWith(&stored, nullptr);

    // Range-checked fields take their replacements; the Pid fields take the forced values.
    // SouthNorthShiftAngle reads 0xFFFF as -1, which is within ±8900, so it stays. The two
    // correction values have no range check and keep 0xFFFF.
    const FieldValue expected[] = {
        {FIELD(Battery_Low_TriggerValue), 2360},
        {FIELD(Battery_Low_RecoveryValue), 2390},
        {FIELD(Battery_Empty_TriggerValue), 2200},
        {FIELD(Battery_Empty_RecoveryValue), 2360},
        {FIELD(Pid_CurrKp), 10},
        {FIELD(Pid_Target), 15000},
        {FIELD(SouthNorthShiftAngle), -1},
        {FIELD(FacingWindStopFunction_Enable), 1},
        {FIELD(EFacingWindAngle), 87},
        {FIELD(WFacingWindAngle), 93},
        {FIELD(BatteryHighTempProtectTriggerValue), 80},
        {FIELD(BatteryHighTempProtectExitValue), 80},
        {FIELD(BatSocLowRunBackWaitTime), 15},
        {FIELD(EnAnyAngleCalibrationFuncSwitch), 0},
        {FIELD(LostComm_BatsocLow_TargetAngle), 90},
        {FIELD(AngleUnstableCheckValueRegion), 10},
        {FIELD(Heliostat_AzimuthAngle_To_Tower), 3000},
        {FIELD(Heliostat_Distance_To_TowerBottom_Plus100), 10000},
        {FIELD(Tower_Height_Plus100), 21000},
        {FIELD(QueryActionIntervalSecs), 2},
        {FIELD(CleaningDockAzimuthAngle), 90},
        {FIELD(NoCommRunProtectWaitTime), 30},
        {FIELD(StartAzimuthSoftLimitAngle), 5},
        {FIELD(EndAzimuthSoftLimitAngle), 355},
        {FIELD(AzimuthAngleCorrectionValue), 0xFFFF},
        {FIELD(ELVAngleCorrectionValue), 0xFFFF},
    };
    for (const FieldValue& e : expected) {
        EXPECT_EQ(e.field.get(GlobalVariable.ConfigPara), e.value) << e.field.name;
    }
    // The loaded head of the record is taken as stored, not replaced by defaults.
    EXPECT_EQ(GlobalVariable.ConfigPara.ComID, stored.ComID);
}

// ---------------------------------------------------------------------------------------------
// Forced values and the loaded record

TEST_F(ForcedValues, MasterWrittenValuesAreForcedBackAtEveryStart) {
    ConfigParaDef stored = SavedDefaults();
    // Each forced field is stored as 20 so that its return to the forced value is visible. The
    // four fields below are changed too, to show that unforced fields keep what was stored.
    for (const FieldValue& f : kForced) f.field.set(stored, 20);
    stored.ComID = 7;
    stored.BackAngle = 60;
    stored.NoComEnable = 1;
    stored.TimeZone = 9.0f;
    StartWith(&stored, nullptr);

    for (const FieldValue& f : kForced) {
        EXPECT_EQ(f.field.get(GlobalVariable.ConfigPara), f.value) << f.field.name;
    }
    EXPECT_EQ(GlobalVariable.ConfigPara.ComID, 7);
    EXPECT_EQ(GlobalVariable.ConfigPara.BackAngle, 60);
    EXPECT_EQ(GlobalVariable.ConfigPara.NoComEnable, 1);
    EXPECT_EQ(GlobalVariable.ConfigPara.TimeZone, 9.0f);
}

TEST_F(ForcedValues, PartialInitTouchesOnlyTheForcedFields) {
    // 0x5C in every byte marks anything ConfigParaPartialInit writes. Restoring the forced fields
    // must then give back the original bytes exactly.
    const ConfigParaDef before = FilledWith(0x5C);
    GlobalVariable.ConfigPara = before;
    ConfigParaPartialInit();
    ConfigParaDef after;
    std::memcpy(&after, &GlobalVariable.ConfigPara, sizeof after);
    for (const FieldValue& f : kForced) {
        EXPECT_EQ(f.field.get(after), f.value) << f.field.name;
        f.field.set(after, f.field.get(before));
    }
    EXPECT_TRUE(SameBytes(after, before));
}

TEST_F(StoredRecords, SiteIsOverriddenInTheMainConfiguration) {
    ConfigParaDef stored = SavedDefaults();
    // Any stored site is replaced, as on a fresh unit, and the replacement is not flagged for
    // saving.
    stored.Latitude = 40.0f;
    stored.Longitude = -3.5f;
    StartWith(&stored, nullptr);
    EXPECT_EQ(Bits(GlobalVariable.ConfigPara.Latitude), 0x41F9DA89u);
    EXPECT_EQ(Bits(GlobalVariable.ConfigPara.Longitude), 0x42F2F1FEu);
    EXPECT_EQ(GlobalVariable.WriteFlag.ConfigParaWrite, 0u) << "start-up writes nothing back";
}

TEST_F(StoredRecords, WorkModeRecordIsTakenAsStored) {
    WorkModeDef stored{};
    // A stored flag of 0 is accepted: the record is taken as loaded, not checked against 0x5A5A.
    stored.UseFlag = 0;  // stored by a save, never defaulted
    stored.WorkMode = 0x20;
    stored.PreWorkMode = 0x11;
    stored.PreWorkModeTransition = 0x12;
    stored.PreWorkModeForLog = 0x13;
    stored.RemoteWorkMode = 0x25;
    stored.Target = 45.5f;
    stored.Target2 = 180.25f;
    StartWith(nullptr, &stored);

    const WorkModeDef& w = GlobalVariable.WorkMode;
    EXPECT_EQ(w.UseFlag, 0);
    EXPECT_EQ(w.WorkMode, 0x20u);
    // Start-up copies WorkMode into both PreWorkMode fields, discarding the stored 0x11 and 0x12.
    // PreWorkModeForLog keeps its stored value.
    EXPECT_EQ(w.PreWorkMode, 0x20u);
    EXPECT_EQ(w.PreWorkModeTransition, 0x20u);
    EXPECT_EQ(w.PreWorkModeForLog, 0x13u);
    EXPECT_EQ(w.RemoteWorkMode, 0x25u);
    EXPECT_EQ(w.Target, 45.5f);
    EXPECT_EQ(w.Target2, 180.25f);
}

// A work-mode record saved during a firmware transfer carries its update state. The transfer's
// packet flags do not survive the restart, so neither may the state: a stored 3 would hand the
// boot loader an empty image and restart again at every start.
TEST_F(StoredRecords, UpdateStateDoesNotSurviveARestart) {
    for (uint32_t status : {1u, 2u, 3u, 7u}) {
        SCOPED_TRACE(status);
        // FakeFlash leaves the shared state alone, so each status starts from a cleared
        // GlobalVariable.
        GlobalVariable = GlobalVariableDef{};
        WorkModeDef stored{};
        stored.WorkMode = 0x20;
        stored.SystemStatus = status;
        StartWith(nullptr, &stored);
        EXPECT_EQ(GlobalVariable.WorkMode.SystemStatus, 0u);
        EXPECT_EQ(GlobalVariable.WorkMode.WorkMode, 0x20u);
    }
}

// ---------------------------------------------------------------------------------------------
// Radio-module type at start

TEST_F(RadioModuleType, PendingParameterMarkAndUnknownTypes) {
    struct Case {
        uint16_t stored;
        uint16_t type;
        bool write;
    };
    // A high byte of 0x01 marks a pending write, which sets LoraParaWrite whatever the low byte
    // is. The type is kept only when the low byte is 0 or 1 and the high byte is 0 or 1. So 0x0101
    // gives type 1 with a write, 0x0001 gives 1 without one, and 0x0201 and 0x0102 both give 0.
    const Case cases[] = {
        {0x0101, 1, true},  {0x0100, 0, true},  {0x0002, 0, false},
        {0x0001, 1, false}, {0x0000, 0, false}, {0x0102, 0, true},
        {0x0201, 0, false}, {0xFFFF, 0, false}, {0x01FF, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "stored 0x" << c.stored);
        GlobalVariable = GlobalVariableDef{};
        ConfigParaDef stored = SavedDefaults();
        stored.Lora_manufactor = c.stored;
        StartWith(&stored, nullptr);
        EXPECT_EQ(GlobalVariable.ConfigPara.Lora_manufactor, c.type);
        EXPECT_EQ(GlobalVariable.WriteFlag.LoraParaWrite, c.write ? 1u : 0u);
        // 0x10 is LoraParaWrite, bit 4, as the layout test shows. No other write request may be
        // raised.
        EXPECT_EQ(GlobalVariable.WriteFlag.Word & ~0x10u, 0u) << "no other request";
    }
}
