// Register handlers and the tables that carry them.
//
// Handlers read or write one field of GlobalVariable. A configuration change makes a
// parameter-change record before the field changes and asks the save task to store the
// configuration; a refused value changes nothing and is still acknowledged by the frame handler.
// Two-register values are assembled in GlobalVariable.ConfigParaBuffer: the high register stages
// its half, the low register completes the value, checks it and only then commits it in one
// store, so no task ever sees half of a new value.
#include "VelaProtocol.h"

#include <cstring>

#include "GlobalDefine.h"
#include "Init.h"
#include "ModbusFrame.h"
#include "ProtocolVariant.h"
#include "Relay.h"
#include "log.h"
#include "log_new.h"
#include "platform.h"
#include "WorkModeManager.h"

namespace {

constexpr unsigned char REG_READ = 0;
constexpr unsigned char REG_WRITE = 1;

RegisterHandler RWRegister[VELA_REGISTER_COUNT];
RegisterHandler RWRegisterL[VELA_L_REGISTER_COUNT];
RegisterHandler RWRegisterQ[VELA_Q_REGISTER_COUNT];

ConfigParaDef& Cfg() {
    return GlobalVariable.ConfigPara;
}
ConfigParaDef& Staged() {
    return GlobalVariable.ConfigParaBuffer;
}

void Save() {
    GlobalVariable.WriteFlag.ConfigParaWrite = 1;
}
void RadioParaChanged() {
    GlobalVariable.WriteFlag.LoraParaWrite = 1;
}
void RequestTimeSet(uint32_t n) {
    GlobalVariable.WriteFlag.TimeWrite = n;
}
void Record(uint16_t reg, int32_t new_value, int32_t old_value) {
    Log_AddParamChange(reg, new_value, old_value);
}

uint16_t Hi16(uint32_t v) {
    return static_cast<uint16_t>(v >> 16);
}
uint16_t Lo16(uint32_t v) {
    return static_cast<uint16_t>(v & 0xFFFFu);
}

uint32_t FloatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}
float BitsFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// Float-to-register conversions as the board's FPU makes them: truncation toward zero,
// saturation at the 32-bit limits, NaN as 0; the register keeps the low 16 bits. A negative
// value reads 0 in the unsigned encoding.
uint16_t ToU16(float x) {
    if (!(x > 0.0f)) return 0;
    if (x >= 4294967296.0f) return 0xFFFF;
    return static_cast<uint16_t>(static_cast<uint32_t>(x));
}
uint16_t ToS16(float x) {
    if (x != x) return 0;
    if (x >= 2147483648.0f) return 0xFFFF;
    if (x < -2147483648.0f) return 0;
    return static_cast<uint16_t>(static_cast<int32_t>(x));
}
int32_t AsSigned(uint16_t v) {
    return static_cast<int16_t>(v);
}

// ---------------------------------------------------------------------------------------------
// Families

void ReadOnly(unsigned char rw, unsigned short* value, uint16_t v) {
    if (rw == REG_READ) *value = v;
}

// Unsigned 16-bit field outside the configuration: any value is taken and recorded, nothing is
// saved.
void RecordedField(unsigned char rw, unsigned short* value, uint16_t& field, uint16_t reg) {
    if (rw == REG_READ) {
        *value = field;
    } else if (rw == REG_WRITE) {
        Record(reg, *value, field);
        field = *value;
    }
}

// Unsigned 16-bit configuration field with an inclusive range; the whole range means no check.
void U16Config(unsigned char rw, unsigned short* value, uint16_t& field, uint16_t reg,
               uint16_t lo = 0, uint16_t hi = 0xFFFF) {
    if (rw == REG_READ) {
        *value = field;
    } else if (rw == REG_WRITE) {
        const uint16_t v = *value;
        if (v < lo || v > hi) return;
        Record(reg, v, field);
        field = v;
        Save();
    }
}

void RadioConfig(unsigned char rw, unsigned short* value, uint16_t& field, uint16_t reg) {
    U16Config(rw, value, field, reg);
    if (rw == REG_WRITE) RadioParaChanged();
}

// The network key is write-only: it reads 0 and is never recorded, so it leaves the controller
// only towards the radio module.
void RadioKey(unsigned char rw, unsigned short* value, uint16_t& field) {
    if (rw == REG_READ) {
        *value = 0;
    } else if (rw == REG_WRITE) {
        field = *value;
        Save();
        RadioParaChanged();
    }
}

using FloatField = float ConfigParaDef::*;
using FloatCheck = bool (*)(float);

uint32_t FieldBits(const ConfigParaDef& c, FloatField f) {
    return FloatBits(c.*f);
}
void SetFieldBits(ConfigParaDef& c, FloatField f, uint32_t bits) {
    c.*f = BitsFloat(bits);
}

void FloatHigh(unsigned char rw, unsigned short* value, FloatField f, uint16_t reg,
               bool record = true) {
    if (rw == REG_READ) {
        *value = Hi16(FieldBits(Cfg(), f));
    } else if (rw == REG_WRITE) {
        if (record) Record(reg, *value, Hi16(FieldBits(Cfg(), f)));
        const uint32_t staged =
            (static_cast<uint32_t>(*value) << 16) | Lo16(FieldBits(Staged(), f));
        SetFieldBits(Staged(), f, staged);
    }
}

// A comparison with NaN fails, so a staged NaN is never committed.
void FloatLow(unsigned char rw, unsigned short* value, FloatField f, uint16_t reg, FloatCheck ok,
              bool record = true) {
    if (rw == REG_READ) {
        *value = Lo16(FieldBits(Cfg(), f));
    } else if (rw == REG_WRITE) {
        const uint32_t staged = (FieldBits(Staged(), f) & 0xFFFF0000u) | *value;
        SetFieldBits(Staged(), f, staged);
        if (!ok(Staged().*f)) return;
        if (record) Record(reg, *value, Lo16(FieldBits(Cfg(), f)));
        SetFieldBits(Cfg(), f, staged);
        Save();
    }
}

using U32Field = uint32_t ConfigParaDef::*;

void U32High(unsigned char rw, unsigned short* value, U32Field f) {
    if (rw == REG_READ) {
        *value = Hi16(Cfg().*f);
    } else if (rw == REG_WRITE) {
        Staged().*f = (static_cast<uint32_t>(*value) << 16) | Lo16(Staged().*f);
    }
}

void U32Low(unsigned char rw, unsigned short* value, U32Field f, uint32_t max) {
    if (rw == REG_READ) {
        *value = Lo16(Cfg().*f);
    } else if (rw == REG_WRITE) {
        const uint32_t staged = (Staged().*f & 0xFFFF0000u) | *value;
        Staged().*f = staged;
        if (staged < 1 || staged > max) return;
        Cfg().*f = staged;
        Save();
    }
}

// Compact hundredths: the wire value times 0.01 is staged and checked in the staging copy.
void Hundredths(unsigned char rw, unsigned short* value, FloatField f, uint16_t reg, bool is_signed,
                FloatCheck ok) {
    if (rw == REG_READ) {
        const float scaled = Cfg().*f * 100.0f;
        *value = is_signed ? ToS16(scaled) : ToU16(scaled);
    } else if (rw == REG_WRITE) {
        const int32_t v = is_signed ? AsSigned(*value) : *value;
        const float x = static_cast<float>(v * 0.01);
        Staged().*f = x;
        if (!ok(x)) return;
        const float old_scaled = Cfg().*f * 100.0f;
        Record(reg, v, is_signed ? AsSigned(ToS16(old_scaled)) : ToU16(old_scaled));
        Cfg().*f = x;
        Save();
    }
}

// Post spacing: a value below the module width (or above 100 m) is replaced by the module width
// less 0.1, so the rows never overlap. Both outcomes are stored.
void PostSpacingCommit(float x, uint16_t reg, int32_t accepted_record, int32_t old_record,
                       int32_t (*replacement_record)(float)) {
    const float width = Cfg().PVModuleWidth;
    if (width <= x && x <= 100.0f) {
        Record(reg, accepted_record, old_record);
        Cfg().PostSpacing = x;
    } else {
        const float r = static_cast<float>(width - 0.1);
        Staged().PostSpacing = r;
        Record(reg, replacement_record(r), old_record);
        Cfg().PostSpacing = r;
    }
    Save();
}

// Evening slope: out of range, the morning slope is taken instead.
void EveningSlope(int32_t v, float x, float scale, float replacement_scale, uint16_t reg) {
    const int32_t old_record = AsSigned(ToS16(Cfg().TerrainSlopeEvening * scale));
    if (-45.0f <= x && x <= 45.0f) {
        Record(reg, v, old_record);
        Cfg().TerrainSlopeEvening = x;
    } else {
        Record(reg, AsSigned(ToS16(Cfg().TerrainSlope * replacement_scale)), old_record);
        Cfg().TerrainSlopeEvening = Cfg().TerrainSlope;
    }
    Save();
}

void TimeField(unsigned char rw, unsigned short* value, uint8_t running, uint8_t& buffered,
               uint16_t reg) {
    if (rw == REG_READ) {
        *value = running;
    } else if (rw == REG_WRITE) {
        Record(reg, *value, buffered);
        buffered = static_cast<uint8_t>(*value);
        RequestTimeSet(1);
    }
}

// Two bytes of one register written to two fields, each half checked and applied by itself.
void BytePairTime(unsigned char rw, unsigned short* value, uint16_t read_value, uint8_t& hi,
                  uint8_t& lo) {
    if (rw == REG_READ) {
        *value = read_value;
    } else if (rw == REG_WRITE) {
        hi = static_cast<uint8_t>(*value >> 8);
        lo = static_cast<uint8_t>(*value);
        RequestTimeSet(2);
    }
}

void BytePairConfig(unsigned char rw, unsigned short* value, uint16_t& hi_field, uint16_t& lo_field,
                    uint16_t reg, uint16_t lo, uint16_t hi) {
    if (rw == REG_READ) {
        *value = static_cast<uint16_t>(((hi_field & 0xFFu) << 8) | (lo_field & 0xFFu));
    } else if (rw == REG_WRITE) {
        const uint16_t h = *value >> 8;
        const uint16_t l = *value & 0xFFu;
        if (h >= lo && h <= hi) {
            Record(reg, h, hi_field);
            hi_field = h;
            Save();
        }
        if (l >= lo && l <= hi) {
            Record(reg, l, lo_field);
            lo_field = l;
            Save();
        }
    }
}

void FineAdjust(unsigned char rw, unsigned short* value, int16_t& field, uint16_t reg,
                uint16_t down_cmd, uint16_t up_cmd) {
    if (rw == REG_READ) {
        *value = static_cast<uint16_t>(field);
    } else if (rw == REG_WRITE) {
        int delta = 0;
        if (*value == down_cmd) delta = -2;
        if (*value == up_cmd) delta = 2;
        if (delta == 0) return;
        Record(reg, *value, field);
        field = static_cast<int16_t>(field + delta);
        Save();
    }
}

void RemoteTarget(unsigned char rw, unsigned short* value, float& angle, uint16_t reg) {
    if (rw == REG_READ) {
        *value = ToU16(angle);
    } else if (rw == REG_WRITE) {
        Record(reg, *value, ToU16(angle));
        angle = static_cast<float>(*value);
    }
}

void SoftLimit10(unsigned char rw, unsigned short* value, uint16_t& field, uint16_t reg) {
    if (rw == REG_READ) {
        *value = static_cast<uint16_t>(field * 10);
    } else if (rw == REG_WRITE) {
        const uint16_t v = *value;
        if (v < 50 || v > 3550) return;
        Record(reg, v, static_cast<uint16_t>(field * 10));
        field = v / 10;
        Save();
    }
}

// Work modes the master may select, compared as whole 16-bit values. The battery-low mode is
// missing on purpose: only the controller enters it.
constexpr uint16_t valid_mode[] = {
    MAINTENANCE_MODE,
    CLEAN_MODE,
    ANGLE_CALIBRATION_MODE,
    AUTO_MODE,
    AUTO_RAIN_MODE,
    AUTO_SNOW_MODE,
    AUTO_WIND_MODE,
    AUTO_AI_MODE,
    AUTO_FLOOD_MODE,
    MANUAL_MODE,
    MANUAL_EAST_MODE,
    MANUAL_WEST_MODE,
    MANUAL_CLKWISE_MODE,
    MANUAL_ANTICLKWISE_MODE,
    MANUAL_SOUTH_MODE,
    MANUAL_NORTH_MODE,
    MANUAL_HORIZONTOL_MODE,
    MANUAL_VERTICAL_MODE,
    HAIL_MODE,
    EMERGENCY_AVOID_MODE,
    STOP_MODE,
    RESET_MODE,
    KEEP_MODE,
};
static_assert(sizeof valid_mode / sizeof valid_mode[0] == 23);

bool IsValidMode(uint16_t v) {
    for (uint16_t code : valid_mode) {
        if (code == v) return true;
    }
    return false;
}

void WorkModeHigh(unsigned char rw, unsigned short* value, uint16_t reg) {
    uint32_t& mode = GlobalVariable.WorkMode.WorkMode;
    uint32_t& staged = GlobalVariable.WorkModeBuffer.WorkMode;
    if (rw == REG_READ) {
        *value = Hi16(mode);
    } else if (rw == REG_WRITE) {
        staged = (static_cast<uint32_t>(*value) << 16) | Lo16(staged);
        Record(reg, *value, Hi16(mode));
    }
}

void WorkModeLow(unsigned char rw, unsigned short* value, bool preset_both_axes) {
    uint32_t& mode = GlobalVariable.WorkMode.WorkMode;
    uint32_t& staged = GlobalVariable.WorkModeBuffer.WorkMode;
    if (rw == REG_READ) {
        *value = Lo16(mode);
        return;
    }
    if (rw != REG_WRITE) return;
    const uint16_t v = *value;
    staged = (staged & 0xFFFF0000u) | v;
    if (v != Lo16(mode)) Log_AddWorkModeChange(v, Lo16(mode), LOG_WORK_MODE_RCV);
    if (!IsValidMode(v)) return;
    switch (staged & 0xFFu) {
        case RESET_MODE:
            platform_system_reset();
        case KEEP_MODE:
            return;
        case AUTO_AI_MODE:
            // The remote-target mode starts from where the mirror stands.
            mode = staged;
            GlobalVariable.AIPara.AIRemoteAngle = GlobalVariable.Motor[0].ActualAngle;
            if (preset_both_axes) {
                GlobalVariable.AIPara.AIRemoteAngle2 = GlobalVariable.Motor[1].ActualAngle;
            }
            return;
        default:
            mode = staged;
            return;
    }
}

bool CurrentOk(float x) {
    return x > CURRENT_PROTECT_MIN && x < CURRENT_PROTECT_MAX;
}
// A configuration whose place is fixed takes only that place (see SITE_PLACE_FIXED).
bool LongitudeOk(float x) {
    if (SITE_PLACE_FIXED) return x == SITE_LONGITUDE;
    return x >= LONGITUDE_MIN && x <= LONGITUDE_MAX;
}
bool LatitudeOk(float x) {
    if (SITE_PLACE_FIXED) return x == SITE_LATITUDE;
    return x >= LATITUDE_MIN && x <= LATITUDE_MAX;
}
bool TimeZoneOk(float x) {
    return x >= TIMEZONE_MIN && x <= TIMEZONE_MAX;
}
bool TracingAccuracyOk(float x) {
    return variant::kTracingAccuracy.holds(x);
}
bool CompactTracingAccuracyOk(float x) {
    return x >= 0.98 && x <= 5.1;
}
bool ModuleWidthOk(float x) {
    return x >= 0.2 && x <= 100.0;
}
bool SlopeOk(float x) {
    return x >= -45.0 && x <= 45.0;
}
bool ESoftLimitOk(float x) {
    return variant::kESoftLimit.holds(x);
}
bool WSoftLimitOk(float x) {
    return variant::kWSoftLimit.holds(x);
}
int32_t Lo16Record(float r) {
    return Lo16(FloatBits(r));
}
int32_t HundredthsRecord(float r) {
    return ToU16(r * 100.0f);
}

constexpr uint16_t BATTERY_THRESHOLD_MIN = 1800;
constexpr uint16_t BATTERY_THRESHOLD_MAX = 2940;

#define HANDLER(name) void name(unsigned char R_or_RW, unsigned short* value)
#define EMPTY_HANDLER(name) \
    void name(unsigned char, unsigned short*) {}

auto& G = GlobalVariable;

// ---------------------------------------------------------------------------------------------
// Main table, full-width registers

HANDLER(RDeviceEdition) {
    ReadOnly(R_or_RW, value, G.FixePara.DeviceEdition);
}
HANDLER(RWWorkMode1) {
    WorkModeHigh(R_or_RW, value, 1);
}
HANDLER(RWWorkMode2) {
    WorkModeLow(R_or_RW, value, true);
}
HANDLER(RWarningAndFault1) {
    ReadOnly(R_or_RW, value, Hi16(G.WarningAndFaultUpdate.Word[0]));
}
HANDLER(RWarningAndFault2) {
    ReadOnly(R_or_RW, value, Lo16(G.WarningAndFaultUpdate.Word[0]));
}
HANDLER(RDeviceType) {
    ReadOnly(R_or_RW, value, G.FixePara.DeviceType);
}
HANDLER(RWChannelEnable) {
    if (R_or_RW == REG_READ) {
        *value = Cfg().ChannelEnable & 7u;
    } else if (R_or_RW == REG_WRITE) {
        Record(6, *value, Cfg().ChannelEnable & 7u);
        Cfg().ChannelEnable = *value & 7u;
        Save();
    }
}
HANDLER(RElevationAngle1) {
    ReadOnly(R_or_RW, value, Hi16(FloatBits(G.AstronomyPara.ElevationAngle)));
}
HANDLER(RElevationAngle2) {
    ReadOnly(R_or_RW, value, Lo16(FloatBits(G.AstronomyPara.ElevationAngle)));
}
HANDLER(RAzimuthAngle1) {
    ReadOnly(R_or_RW, value, Hi16(FloatBits(G.AstronomyPara.AzimuthAngle)));
}
HANDLER(RAzimuthAngle2) {
    ReadOnly(R_or_RW, value, Lo16(FloatBits(G.AstronomyPara.AzimuthAngle)));
}
HANDLER(RTargetAngle1) {
    ReadOnly(R_or_RW, value, Hi16(FloatBits(G.WorkMode.Target)));
}
HANDLER(RTargetAngle2) {
    ReadOnly(R_or_RW, value, Lo16(FloatBits(G.WorkMode.Target)));
}
HANDLER(RRealAngle1) {
    ReadOnly(R_or_RW, value, Hi16(FloatBits(G.Motor[0].ActualAngle)));
}
HANDLER(RRealAngle2) {
    ReadOnly(R_or_RW, value, Lo16(FloatBits(G.Motor[0].ActualAngle)));
}
HANDLER(RTarget2Angle1) {
    ReadOnly(R_or_RW, value, Hi16(FloatBits(G.WorkMode.Target2)));
}
HANDLER(RTarget2Angle2) {
    ReadOnly(R_or_RW, value, Lo16(FloatBits(G.WorkMode.Target2)));
}
HANDLER(RReal2Angle1) {
    ReadOnly(R_or_RW, value, Hi16(FloatBits(G.Motor[1].ActualAngle)));
}
HANDLER(RReal2Angle2) {
    ReadOnly(R_or_RW, value, Lo16(FloatBits(G.Motor[1].ActualAngle)));
}
HANDLER(RWTimeYear) {
    if (R_or_RW == REG_READ) {
        *value = G.Time.Year;
    } else if (R_or_RW == REG_WRITE) {
        Record(23, *value, G.TimeBuffer.Year);
        G.TimeBuffer.Year = *value;
        RequestTimeSet(1);
    }
}
HANDLER(RWTimeMonth) {
    TimeField(R_or_RW, value, G.Time.Month, G.TimeBuffer.Month, 24);
}
HANDLER(RWTimeDay) {
    TimeField(R_or_RW, value, G.Time.Day, G.TimeBuffer.Day, 25);
}
HANDLER(RWTimeHour) {
    TimeField(R_or_RW, value, G.Time.Hour, G.TimeBuffer.Hour, 26);
}
HANDLER(RWTimeMinute) {
    TimeField(R_or_RW, value, G.Time.Minute, G.TimeBuffer.Minute, 27);
}
HANDLER(RWTimeSecond) {
    TimeField(R_or_RW, value, G.Time.Second, G.TimeBuffer.Second, 28);
}
HANDLER(RProtocol_Version) {
    ReadOnly(R_or_RW, value, G.FixePara.ProtocolVersion);
}
HANDLER(RWRemoteWindDirect) {
    RecordedField(R_or_RW, value, G.Weather.RemoteWindDirect, 31);
}
HANDLER(RWRemoteWindSpeed) {
    RecordedField(R_or_RW, value, G.Weather.RemoteWindSpeed, 33);
}
HANDLER(RWAIRemoteTarget) {
    RemoteTarget(R_or_RW, value, G.AIPara.AIRemoteAngle, 34);
    if (R_or_RW == REG_WRITE) {
        G.AIPara.AIModeDelayCount = 0;
        G.SpecialCheck.Remote.PitchTargetAngleFlag = 1;
    }
}
HANDLER(RWAIRemoteTarget2) {
    RemoteTarget(R_or_RW, value, G.AIPara.AIRemoteAngle2, 35);
    if (R_or_RW == REG_WRITE) G.SpecialCheck.Remote.AzimuthTargetAngleFlag = 1;
}
HANDLER(RTemp) {
    ReadOnly(R_or_RW, value, static_cast<uint16_t>(G.Tmp.BoardTmp));
}
HANDLER(RMotorCurrent) {
    ReadOnly(R_or_RW, value, ToS16(G.Motor[0].Motorcurrent * 10.0f));
}
HANDLER(RWLogEnable) {
    U16Config(R_or_RW, value, Cfg().LogEnable, 41);
}
HANDLER(RMotorCurrent2) {
    ReadOnly(R_or_RW, value, ToS16(G.Motor[1].Motorcurrent * 10.0f));
}
HANDLER(RWProtectCurrent1) {
    FloatHigh(R_or_RW, value, &ConfigParaDef::MotorOverCurrentValue, 43);
}
HANDLER(RWProtectCurrent2) {
    FloatLow(R_or_RW, value, &ConfigParaDef::MotorOverCurrentValue, 44, CurrentOk);
}
HANDLER(RWLongitude1) {
    FloatHigh(R_or_RW, value, &ConfigParaDef::Longitude, 45);
}
HANDLER(RWLongitude2) {
    FloatLow(R_or_RW, value, &ConfigParaDef::Longitude, 46, LongitudeOk, false);
}
// The latitude pair commits like the longitude pair, so a master that writes the site through
// the full-width registers gets the whole site, not just the longitude.
HANDLER(RWLatitude1) {
    FloatHigh(R_or_RW, value, &ConfigParaDef::Latitude, 47, variant::kRecordLatitudeHigh);
}
HANDLER(RWLatitude2) {
    FloatLow(R_or_RW, value, &ConfigParaDef::Latitude, 48, LatitudeOk, false);
}
HANDLER(RWTimeZone1) {
    FloatHigh(R_or_RW, value, &ConfigParaDef::TimeZone, 49);
}
HANDLER(RWTimeZone2) {
    FloatLow(R_or_RW, value, &ConfigParaDef::TimeZone, 50, TimeZoneOk, false);
}
HANDLER(RWEWTracingAccuracy1) {
    FloatHigh(R_or_RW, value, &ConfigParaDef::EWTracingAccuracy, 51);
}
HANDLER(RWEWTracingAccuracy2) {
    FloatLow(R_or_RW, value, &ConfigParaDef::EWTracingAccuracy, 52, TracingAccuracyOk);
}
HANDLER(RWBatteryLowTriggerValue) {
    U16Config(R_or_RW, value, Cfg().Battery_Low_TriggerValue, 53, BATTERY_THRESHOLD_MIN,
              BATTERY_THRESHOLD_MAX);
}
HANDLER(RWBatteryLowRecoveryValue) {
    U16Config(R_or_RW, value, Cfg().Battery_Low_RecoveryValue, 54, BATTERY_THRESHOLD_MIN,
              BATTERY_THRESHOLD_MAX);
}
HANDLER(RPVBuckerVoltage) {
    ReadOnly(R_or_RW, value, ToU16(G.PowerPara.PVBuckerVoltage * 10.0f));
}
HANDLER(RBatState) {
    ReadOnly(R_or_RW, value, G.PowerPara.ChargeState.Byte);
}
uint16_t BatSOCTemp() {
    const uint16_t soc = ToU16(G.PowerPara.BatterySOC * 100.0f) & 0xFFu;
    const uint16_t temp = ToS16(G.PowerPara.BatteryTemperature) & 0xFFu;
    return static_cast<uint16_t>((soc << 8) | temp);
}
HANDLER(RBatSOCTemp) {
    ReadOnly(R_or_RW, value, BatSOCTemp());
}
HANDLER(RBatVoltage) {
    ReadOnly(R_or_RW, value, ToU16(G.PowerPara.BatteryVoltage * 10.0f));
}
HANDLER(RBatCurrent) {
    ReadOnly(R_or_RW, value, ToS16(G.PowerPara.BatteryCurrent * 100.0f));
}
HANDLER(RWBatteryEmptyTriggerValue) {
    U16Config(R_or_RW, value, Cfg().Battery_Empty_TriggerValue, 60, BATTERY_THRESHOLD_MIN,
              BATTERY_THRESHOLD_MAX);
}
HANDLER(RWStartAzimuthSoftLimitAngle) {
    SoftLimit10(R_or_RW, value, Cfg().StartAzimuthSoftLimitAngle, 78);
}
HANDLER(RWEndAzimuthSoftLimitAngle) {
    SoftLimit10(R_or_RW, value, Cfg().EndAzimuthSoftLimitAngle, 79);
}
void ComIdWrite(unsigned char rw, unsigned short* value, uint16_t reg) {
    if (rw == REG_READ) {
        *value = Cfg().ComID;
    } else if (rw == REG_WRITE) {
        const uint16_t v = *value;
        if (v < 1 || v > 254) return;
        Record(reg, v, Cfg().ComID);
        Cfg().ComID = v & 0xFFu;
        Save();
    }
}
HANDLER(RWComID) {
    ComIdWrite(R_or_RW, value, 81);
}
HANDLER(RWPowerMode) {
    U16Config(R_or_RW, value, Cfg().PowerMode, 82, 0, 3);
}
HANDLER(RWCleaningDockAzimuthAngle) {
    U16Config(R_or_RW, value, Cfg().CleaningDockAzimuthAngle, 83, 1, 359);
}
HANDLER(RWCleaningDockAngle) {
    U16Config(R_or_RW, value, Cfg().CleaningDockAngle, 84, 30, 150);
}
HANDLER(RWMotorOrientation) {
    U16Config(R_or_RW, value, Cfg().MotorOrientation, 85, 0, 1);
}
HANDLER(RVersion1) {
    ReadOnly(R_or_RW, value, G.FixePara.Version1);
}
HANDLER(RVersion2) {
    ReadOnly(R_or_RW, value, G.FixePara.Version2);
}
HANDLER(RWRS485Enable) {
    U16Config(R_or_RW, value, Cfg().RS485Enable, 88);
}
HANDLER(RWPVModuleWidth1) {
    FloatHigh(R_or_RW, value, &ConfigParaDef::PVModuleWidth, 89);
}
HANDLER(RWPVModuleWidth2) {
    FloatLow(R_or_RW, value, &ConfigParaDef::PVModuleWidth, 90, ModuleWidthOk);
}
HANDLER(RWPostSpacing1) {
    FloatHigh(R_or_RW, value, &ConfigParaDef::PostSpacing, 91);
}
HANDLER(RWPostSpacing2) {
    if (R_or_RW == REG_READ) {
        *value = Lo16(FloatBits(Cfg().PostSpacing));
    } else if (R_or_RW == REG_WRITE) {
        const uint32_t staged = (FloatBits(Staged().PostSpacing) & 0xFFFF0000u) | *value;
        Staged().PostSpacing = BitsFloat(staged);
        PostSpacingCommit(Staged().PostSpacing, 92, *value, Lo16(FloatBits(Cfg().PostSpacing)),
                          Lo16Record);
    }
}
HANDLER(RWTerrainSlope1) {
    FloatHigh(R_or_RW, value, &ConfigParaDef::TerrainSlope, 93);
}
HANDLER(RWTerrainSlope2) {
    FloatLow(R_or_RW, value, &ConfigParaDef::TerrainSlope, 94, SlopeOk);
}
HANDLER(RWTerrainSlopeEvening) {
    if (R_or_RW == REG_READ) {
        *value = ToS16(Cfg().TerrainSlopeEvening * 10.0f);
    } else if (R_or_RW == REG_WRITE) {
        const int32_t v = AsSigned(*value);
        EveningSlope(v, static_cast<float>(v) / 10.0f, 10.0f, 1.0f, 95);
    }
}
HANDLER(RWBatteryEmptyRecoveryValue) {
    U16Config(R_or_RW, value, Cfg().Battery_Empty_RecoveryValue, 96, BATTERY_THRESHOLD_MIN,
              BATTERY_THRESHOLD_MAX);
}
HANDLER(RWMotorState) {
    ReadOnly(R_or_RW, value, ShowState);
}
HANDLER(RWNoComEnable) {
    U16Config(R_or_RW, value, Cfg().NoComEnable, 98);
}
// The wind thresholds are written through their compact registers only.
HANDLER(RWUpWindSpeed) {
    ReadOnly(R_or_RW, value, Cfg().UpWindSpeed);
}
HANDLER(RWUpStartTime) {
    ReadOnly(R_or_RW, value, Cfg().UpStartTime);
}
HANDLER(RWLowWindSpeed) {
    ReadOnly(R_or_RW, value, Cfg().LowWindSpeed);
}
HANDLER(RWLowStopTime) {
    ReadOnly(R_or_RW, value, Cfg().LowStopTime);
}
HANDLER(RWESoftLimitAngle1) {
    FloatHigh(R_or_RW, value, &ConfigParaDef::ESoftLimitAngle, 103);
}
HANDLER(RWESoftLimitAngle2) {
    FloatLow(R_or_RW, value, &ConfigParaDef::ESoftLimitAngle, 104, ESoftLimitOk);
}
HANDLER(RWWSoftLimitAngle1) {
    FloatHigh(R_or_RW, value, &ConfigParaDef::WSoftLimitAngle, 105);
}
HANDLER(RWWSoftLimitAngle2) {
    FloatLow(R_or_RW, value, &ConfigParaDef::WSoftLimitAngle, 106, WSoftLimitOk);
}
HANDLER(RWHeatEnable) {
    U16Config(R_or_RW, value, Cfg().HeatEnable, 107);
}
HANDLER(RWBackAngle) {
    U16Config(R_or_RW, value, Cfg().BackAngle, 111, 60, 120);
}
HANDLER(RWEWindProtectionAngle) {
    U16Config(R_or_RW, value, Cfg().EWindProtectionAngle, 112, 60, 90);
}
HANDLER(RWWWindProtectionAngle) {
    U16Config(R_or_RW, value, Cfg().WWindProtectionAngle, 113, 90, 120);
}
void SouthNorthShift(unsigned char rw, unsigned short* value, uint16_t reg) {
    int16_t& field = Cfg().SouthNorthShiftAngle;
    if (rw == REG_READ) {
        *value = static_cast<uint16_t>(field);
    } else if (rw == REG_WRITE) {
        const int32_t v = AsSigned(*value);
        if (v < -MAXABS_SOUTHNORTHSHIFTANGLE_PLUS100 || v > MAXABS_SOUTHNORTHSHIFTANGLE_PLUS100) {
            return;
        }
        Record(reg, v, field);
        field = static_cast<int16_t>(v);
        Save();
    }
}
HANDLER(RWSouthNorthShiftAngle) {
    SouthNorthShift(R_or_RW, value, 115);
}
HANDLER(RWFacingWindStopFunction_Enable) {
    U16Config(R_or_RW, value, Cfg().FacingWindStopFunction_Enable, 116);
}
HANDLER(RWEFacingWindAngle) {
    U16Config(R_or_RW, value, Cfg().EFacingWindAngle, 117, 30, 150);
}
HANDLER(RWWFacingWindAngle) {
    U16Config(R_or_RW, value, Cfg().WFacingWindAngle, 118, 30, 150);
}
HANDLER(RWBatteryHighTemperatureProtection_TriggerValue) {
    U16Config(R_or_RW, value, Cfg().BatteryHighTempProtectTriggerValue, 120, 25, 80);
}
HANDLER(RWBatteryHighTemperatureProtection_ExitValue) {
    U16Config(R_or_RW, value, Cfg().BatteryHighTempProtectExitValue, 121, 25, 80);
}
HANDLER(RWBatSocLowRunBackWaitTime) {
    U16Config(R_or_RW, value, Cfg().BatSocLowRunBackWaitTime, 125, 0, 120);
}
HANDLER(RWHeliostatAzimuthAngleToTower) {
    if (R_or_RW == REG_READ) {
        *value = Cfg().Heliostat_AzimuthAngle_To_Tower;
    } else if (R_or_RW == REG_WRITE) {
        Staged().Heliostat_AzimuthAngle_To_Tower = *value;
        if (*value <= 500 || *value > 35500) return;
        Cfg().Heliostat_AzimuthAngle_To_Tower = *value;
        Save();
    }
}
HANDLER(RWDistanceBetweenHeliostatAndTowerBottom1) {
    U32High(R_or_RW, value, &ConfigParaDef::Heliostat_Distance_To_TowerBottom_Plus100);
}
HANDLER(RWDistanceBetweenHeliostatAndTowerBottom2) {
    U32Low(R_or_RW, value, &ConfigParaDef::Heliostat_Distance_To_TowerBottom_Plus100, 500000);
}
HANDLER(RWTowerHeight1) {
    U32High(R_or_RW, value, &ConfigParaDef::Tower_Height_Plus100);
}
HANDLER(RWTowerHeight2) {
    U32Low(R_or_RW, value, &ConfigParaDef::Tower_Height_Plus100, 100000);
}
HANDLER(RWHeliostatQueryActionIntervalSecs) {
    U16Config(R_or_RW, value, Cfg().QueryActionIntervalSecs, REG_QUERY_ACTION_INTERVAL_SEC, 1, 60);
}
HANDLER(RWSetEncoderCmd) {
    if (R_or_RW == REG_READ) {
        *value = G.Encoder.Set_Encoder_Cmd;
    } else if (R_or_RW == REG_WRITE) {
        Record(REG_ENCODER_SET_CMD, *value, G.Encoder.Set_Encoder_Cmd);
        G.Encoder.Set_Encoder_Cmd = *value;
        G.Encoder.SetFlag = *value & 0xFFu;
    }
}
// The angle handling applies a new correction and saves the configuration itself.
HANDLER(RWAzimuthAngleCorrectionValueCmd) {
    if (R_or_RW == REG_READ) {
        *value = Cfg().AzimuthAngleCorrectionValue;
    } else if (R_or_RW == REG_WRITE) {
        Record(155, *value, Cfg().AzimuthAngleCorrectionValue);
        Cfg().AzimuthAngleCorrectionValue = *value;
        AngleCorrection.Azimuth_Angle_Correction_Flag = 1;
    }
}
HANDLER(RWELVAngleCorrectionValueCmd) {
    if (R_or_RW == REG_READ) {
        *value = Cfg().ELVAngleCorrectionValue;
    } else if (R_or_RW == REG_WRITE) {
        Record(157, *value, Cfg().ELVAngleCorrectionValue);
        Cfg().ELVAngleCorrectionValue = *value;
        AngleCorrection.EVL_Angle_Correction_Flag = 1;
    }
}
HANDLER(RWAzimuthAngleFineAdjustCmd) {
    FineAdjust(R_or_RW, value, Cfg().AzimuthAngleFineAdjustCmd, 158, 0x1111, 0x2222);
}
HANDLER(RWElevationAngleFineAdjustCmd) {
    FineAdjust(R_or_RW, value, Cfg().ElevationAngleFineAdjustCmd, 159, 0x3333, 0x4444);
}
HANDLER(RWYBTLoraParaEnable) {
    if (R_or_RW == REG_READ) {
        *value = G.SpecialCheck.ReadYBTLoraParaEnable;
    } else if (R_or_RW == REG_WRITE) {
        G.SpecialCheck.ReadYBTLoraParaEnable = *value;
    }
}
HANDLER(RWManufactor) {
    U16Config(R_or_RW, value, Cfg().Lora_manufactor, 200);
}
HANDLER(RWDeviceIDH) {
    RadioConfig(R_or_RW, value, Cfg().Lora_deviceIDH, 201);
}
HANDLER(RWDeviceIDL) {
    RadioConfig(R_or_RW, value, Cfg().Lora_deviceIDL, 202);
}
HANDLER(RWDeviceNetID) {
    RadioConfig(R_or_RW, value, Cfg().Lora_deviceNetID, 203);
}
HANDLER(RWYBTadd3) {
    RadioConfig(R_or_RW, value, Cfg().Lora_ybt_add3, 204);
}
HANDLER(RWYBTadd4) {
    RadioConfig(R_or_RW, value, Cfg().Lora_ybt_add4, 205);
}
HANDLER(RWYBTChannel) {
    RadioConfig(R_or_RW, value, Cfg().Lora_ybt_channel, 206);
}
HANDLER(RWYBTadd6) {
    RadioConfig(R_or_RW, value, Cfg().Lora_ybt_add6, 207);
}
HANDLER(RWYBTkeyH) {
    RadioKey(R_or_RW, value, Cfg().Lora_ybt_keyH);
}
HANDLER(RWYBTkeyL) {
    RadioKey(R_or_RW, value, Cfg().Lora_ybt_keyL);
}
HANDLER(RWJXYLbaudrate) {
    RadioConfig(R_or_RW, value, Cfg().Lora_jxyl_baudrate, 210);
}
HANDLER(RWJXYLparity) {
    RadioConfig(R_or_RW, value, Cfg().Lora_jxyl_parity, 211);
}
HANDLER(RWJXYLfq1) {
    RadioConfig(R_or_RW, value, Cfg().Lora_jxyl_fq1, 212);
}
HANDLER(RWJXYLfq2) {
    RadioConfig(R_or_RW, value, Cfg().Lora_jxyl_fq2, 213);
}
HANDLER(RWJXYLfq3) {
    RadioConfig(R_or_RW, value, Cfg().Lora_jxyl_fq3, 214);
}
HANDLER(RWJXYLfactor) {
    RadioConfig(R_or_RW, value, Cfg().Lora_jxyl_factor, 215);
}
HANDLER(RWJXYLmode) {
    RadioConfig(R_or_RW, value, Cfg().Lora_jxyl_mode, 216);
}
HANDLER(RWJXYLbw) {
    RadioConfig(R_or_RW, value, Cfg().Lora_jxyl_bw, 217);
}
HANDLER(RWJXYLpower) {
    RadioConfig(R_or_RW, value, Cfg().Lora_jxyl_power, 218);
}

// ---------------------------------------------------------------------------------------------
// Compact status block 300..321

HANDLER(RProtocol_Version_S) {
    RProtocol_Version(R_or_RW, value);
}
HANDLER(RDeviceType_S) {
    RDeviceType(R_or_RW, value);
}
HANDLER(RDeviceEdition_S) {
    RDeviceEdition(R_or_RW, value);
}
HANDLER(RVersion1_S) {
    RVersion1(R_or_RW, value);
}
HANDLER(RVersion2_S) {
    RVersion2(R_or_RW, value);
}
HANDLER(RPVBuckerVoltage_S) {
    RPVBuckerVoltage(R_or_RW, value);
}
HANDLER(RBatVoltage_S) {
    RBatVoltage(R_or_RW, value);
}
HANDLER(RBatSOCTemp_S) {
    RBatSOCTemp(R_or_RW, value);
}
HANDLER(RTemp_S) {
    RTemp(R_or_RW, value);
}
HANDLER(RBatState_BatCurrent_S) {
    const uint16_t state = static_cast<uint16_t>(G.PowerPara.ChargeState.Byte << 12);
    ReadOnly(R_or_RW, value, state | ToS16(G.PowerPara.BatteryCurrent * 100.0f));
}
HANDLER(RWWorkMode1_S) {
    WorkModeLow(R_or_RW, value, false);
}
HANDLER(RWarningAndFault1_1_S) {
    RWarningAndFault1(R_or_RW, value);
}
HANDLER(RWarningAndFault1_2_S) {
    RWarningAndFault2(R_or_RW, value);
}
HANDLER(RMotorCurrent1_S) {
    RMotorCurrent(R_or_RW, value);
}
HANDLER(RTargetAngle1_S) {
    ReadOnly(R_or_RW, value, ToU16(G.WorkMode.Target * 100.0f));
}
HANDLER(RRealAngle1_S) {
    ReadOnly(R_or_RW, value, ToU16(G.Motor[0].ActualAngle * 100.0f));
}
// The second axis keeps its places in the block; they read 0.
EMPTY_HANDLER(RWWorkMode2_S)
EMPTY_HANDLER(RWarningAndFault2_1_S)
EMPTY_HANDLER(RWarningAndFault2_2_S)
EMPTY_HANDLER(RMotorCurrent2_S)
EMPTY_HANDLER(RTargetAngle2_S)
EMPTY_HANDLER(RRealAngle2_S)

// ---------------------------------------------------------------------------------------------
// Compact configuration block 384..429

// A remote target written here takes effect like one written to register 34: the remote-target
// mode waits for the flag before it takes a new target.
HANDLER(RWAIRemoteTarget1_S) {
    RemoteTarget(R_or_RW, value, G.AIPara.AIRemoteAngle, 384);
    if (R_or_RW == REG_WRITE) {
        G.AIPara.AIModeDelayCount = 0;
        G.SpecialCheck.Remote.PitchTargetAngleFlag = 1;
    }
}
EMPTY_HANDLER(RWAIRemoteTarget2_S)
HANDLER(RWRemoteWindSpeed_S) {
    RecordedField(R_or_RW, value, G.Weather.RemoteWindSpeed, 386);
}
HANDLER(RWRemoteWindDirect_S) {
    RecordedField(R_or_RW, value, G.Weather.RemoteWindDirect, 387);
}
HANDLER(RWTimeYearMonth_S) {
    const uint16_t year = static_cast<uint16_t>((G.Time.Year % 2000) & 0xFFu);
    uint8_t year_byte = 0;
    BytePairTime(R_or_RW, value, static_cast<uint16_t>((year << 8) | G.Time.Month), year_byte,
                 G.TimeBuffer.Month);
    if (R_or_RW == REG_WRITE) G.TimeBuffer.Year = static_cast<uint16_t>(2000 + year_byte);
}
HANDLER(RWTimeDayHour_S) {
    BytePairTime(R_or_RW, value, static_cast<uint16_t>((G.Time.Day << 8) | G.Time.Hour),
                 G.TimeBuffer.Day, G.TimeBuffer.Hour);
}
HANDLER(RWTimeMinuteSecond_S) {
    BytePairTime(R_or_RW, value, static_cast<uint16_t>((G.Time.Minute << 8) | G.Time.Second),
                 G.TimeBuffer.Minute, G.TimeBuffer.Second);
}
HANDLER(RWLongitude1_S) {
    FloatHigh(R_or_RW, value, &ConfigParaDef::Longitude, 391);
}
HANDLER(RWLongitude2_S) {
    FloatLow(R_or_RW, value, &ConfigParaDef::Longitude, 392, LongitudeOk);
}
HANDLER(RWLatitude1_S) {
    FloatHigh(R_or_RW, value, &ConfigParaDef::Latitude, 393);
}
HANDLER(RWLatitude2_S) {
    FloatLow(R_or_RW, value, &ConfigParaDef::Latitude, 394, LatitudeOk);
}
HANDLER(RWTimeZone1_S) {
    FloatHigh(R_or_RW, value, &ConfigParaDef::TimeZone, 395);
}
HANDLER(RWTimeZone2_S) {
    FloatLow(R_or_RW, value, &ConfigParaDef::TimeZone, 396, TimeZoneOk);
}
HANDLER(RElevationAngle1_S) {
    ReadOnly(R_or_RW, value, ToU16(G.AstronomyPara.ElevationAngle * 100.0f));
}
HANDLER(RAzimuthAngle1_S) {
    ReadOnly(R_or_RW, value, ToU16(G.AstronomyPara.AzimuthAngle * 100.0f));
}
EMPTY_HANDLER(RElevationAngle2_S)
EMPTY_HANDLER(RAzimuthAngle2_S)
HANDLER(RWComID_S) {
    ComIdWrite(R_or_RW, value, 401);
}
EMPTY_HANDLER(RWChannelSelect_S)
HANDLER(RWEWTracingAccuracy_S) {
    Hundredths(R_or_RW, value, &ConfigParaDef::EWTracingAccuracy, 403, false,
               CompactTracingAccuracyOk);
}
HANDLER(RWHeatEnable_S) {
    U16Config(R_or_RW, value, Cfg().HeatEnable, 404, 0, 1);
}
HANDLER(RWMotorOrientation_S) {
    U16Config(R_or_RW, value, Cfg().MotorOrientation, 405, 0, 1);
}
HANDLER(RWProtectCurrent_S) {
    Hundredths(R_or_RW, value, &ConfigParaDef::MotorOverCurrentValue, 406, false, CurrentOk);
}
HANDLER(RWPVModuleWidth_S) {
    Hundredths(R_or_RW, value, &ConfigParaDef::PVModuleWidth, 407, false, ModuleWidthOk);
}
HANDLER(RWPostSpacing_S) {
    if (R_or_RW == REG_READ) {
        *value = ToU16(Cfg().PostSpacing * 100.0f);
    } else if (R_or_RW == REG_WRITE) {
        const float x = static_cast<float>(*value * 0.01);
        Staged().PostSpacing = x;
        PostSpacingCommit(x, 408, ToU16(x * 100.0f), ToU16(Cfg().PostSpacing * 100.0f),
                          HundredthsRecord);
    }
}
HANDLER(RWTerrainSlope1_S) {
    Hundredths(R_or_RW, value, &ConfigParaDef::TerrainSlope, 409, true, SlopeOk);
}
HANDLER(RWTerrainSlopeEvening1_S) {
    if (R_or_RW == REG_READ) {
        *value = ToS16(Cfg().TerrainSlopeEvening * 100.0f);
    } else if (R_or_RW == REG_WRITE) {
        const int32_t v = AsSigned(*value);
        EveningSlope(v, static_cast<float>(v * 0.01), 100.0f, 100.0f, 410);
    }
}
EMPTY_HANDLER(RWTerrainSlope2_S)
EMPTY_HANDLER(RWTerrainSlopeEvening2_S)
HANDLER(RWSouthNorthShiftAngle1_S) {
    SouthNorthShift(R_or_RW, value, 413);
}
EMPTY_HANDLER(RWSouthNorthShiftAngle2_S)
uint16_t SoftLimitPair() {
    const uint32_t e = ToS16(Cfg().ESoftLimitAngle);
    const uint32_t w = ToS16(Cfg().WSoftLimitAngle);
    return static_cast<uint16_t>((e << 8) | (w & 0xFFu));
}
HANDLER(RWEWSoftLimitAngle_S) {
    if (R_or_RW == REG_READ) {
        *value = SoftLimitPair();
    } else if (R_or_RW == REG_WRITE) {
        const uint16_t e = *value >> 8;
        const uint16_t w = *value & 0xFFu;
        if (e >= variant::kCompactESoftLimitMin) {
            Record(415, *value, SoftLimitPair());
            Cfg().ESoftLimitAngle = e;
            Save();
        }
        if (w <= variant::kCompactWSoftLimitMax) {
            Record(415, *value, SoftLimitPair());
            Cfg().WSoftLimitAngle = w;
            Save();
        }
    }
}
HANDLER(RWCleaningDockAngle_S) {
    U16Config(R_or_RW, value, Cfg().CleaningDockAngle, 416, 30, 150);
}
HANDLER(RWBackAngle_S) {
    U16Config(R_or_RW, value, Cfg().BackAngle, 417, 60, 120);
}
HANDLER(RWNoComEnable_S) {
    U16Config(R_or_RW, value, Cfg().NoComEnable, 418, 0, 1);
}
HANDLER(RWUpWindSpeed_S) {
    U16Config(R_or_RW, value, Cfg().UpWindSpeed, 419, 0, 40);
}
HANDLER(RWUpStartTime_S) {
    U16Config(R_or_RW, value, Cfg().UpStartTime, 420, 0, 1000);
}
HANDLER(RWLowWindSpeed_S) {
    if (R_or_RW == REG_READ) {
        *value = Cfg().LowWindSpeed;
    } else if (R_or_RW == REG_WRITE) {
        // The lower wind threshold stays below the upper one. Below an upper threshold of 0
        // there is no such value: the write is refused, as out-of-range writes are.
        if (Cfg().UpWindSpeed == 0) return;
        const uint16_t limit = static_cast<uint16_t>(Cfg().UpWindSpeed - 1);
        const uint16_t stored = *value > limit ? limit : *value;
        Record(421, stored, Cfg().LowWindSpeed);
        Cfg().LowWindSpeed = stored;
        Save();
    }
}
HANDLER(RWLowStopTime_S) {
    U16Config(R_or_RW, value, Cfg().LowStopTime, 422, 0, 1000);
}
HANDLER(RWFacingWindStopFunction_Enable_S) {
    U16Config(R_or_RW, value, Cfg().FacingWindStopFunction_Enable, 423, 0, 1);
}
HANDLER(RWEWFacingWindAngle_S) {
    BytePairConfig(R_or_RW, value, Cfg().EFacingWindAngle, Cfg().WFacingWindAngle, 424, 30, 150);
}
HANDLER(RWBatteryLowTriggerValue_S) {
    U16Config(R_or_RW, value, Cfg().Battery_Low_TriggerValue, 425, BATTERY_THRESHOLD_MIN,
              BATTERY_THRESHOLD_MAX);
}
HANDLER(RWBatteryLowRecoveryValue_S) {
    U16Config(R_or_RW, value, Cfg().Battery_Low_RecoveryValue, 426, BATTERY_THRESHOLD_MIN,
              BATTERY_THRESHOLD_MAX);
}
HANDLER(RWBatteryEmptyTriggerValue_S) {
    U16Config(R_or_RW, value, Cfg().Battery_Empty_TriggerValue, 427, BATTERY_THRESHOLD_MIN,
              BATTERY_THRESHOLD_MAX);
}
HANDLER(RWBatteryEmptyRecoveryValue_S) {
    U16Config(R_or_RW, value, Cfg().Battery_Empty_RecoveryValue, 428, BATTERY_THRESHOLD_MIN,
              BATTERY_THRESHOLD_MAX);
}
HANDLER(RWBatteryHighTemperatureProtection_Value_S) {
    BytePairConfig(R_or_RW, value, Cfg().BatteryHighTempProtectTriggerValue,
                   Cfg().BatteryHighTempProtectExitValue, 429, 25, 80);
}

// ---------------------------------------------------------------------------------------------
// Log-control table 10000..10009

HANDLER(RResetCount1) {
    ReadOnly(R_or_RW, value, Hi16(G.Log.LogReset.ResetCount));
}
HANDLER(RResetCount2) {
    ReadOnly(R_or_RW, value, Lo16(G.Log.LogReset.ResetCount));
}
HANDLER(RWLogWarningSum) {
    const uint16_t sum = G.Log.LogWarning.Sum;
    ReadOnly(R_or_RW, value, sum > 100 ? 100 : sum);
}
HANDLER(RWAskWarningNo) {
    if (R_or_RW == REG_READ) {
        *value = G.Log.Ask_WarningNo;
    } else if (R_or_RW == REG_WRITE && *value <= 100) {
        G.Log.Ask_WarningNo = static_cast<uint8_t>(*value);
    }
}
HANDLER(RWLogOperationSum) {
    const uint16_t sum = G.Log.LogOperation.Sum;
    ReadOnly(R_or_RW, value, sum > 100 ? 100 : sum);
}
HANDLER(RWAskOperationNo) {
    if (R_or_RW == REG_READ) {
        *value = G.Log.Ask_OperationNo;
    } else if (R_or_RW == REG_WRITE && *value <= 100) {
        Record(10005, *value, G.Log.Ask_OperationNo);
        G.Log.Ask_OperationNo = static_cast<uint8_t>(*value);
    }
}
HANDLER(RWLogReadNum) {
    if (R_or_RW == REG_READ) {
        *value = G.Log.read_num;
    } else if (R_or_RW == REG_WRITE) {
        Log_ReadToBuf(*value);
    }
}

// ---------------------------------------------------------------------------------------------
// Q table

HANDLER(RTargetAngle) {
    if (R_or_RW != REG_READ) return;
    G.WorkMode.TargetQ = ToU16(G.WorkMode.Target * 10.0f);
    *value = G.WorkMode.TargetQ;
}
HANDLER(RRealAngle) {
    if (R_or_RW != REG_READ) return;
    G.Motor[0].ActualAngleQ = ToU16(G.Motor[0].ActualAngle * 10.0f);
    *value = G.Motor[0].ActualAngleQ;
}

#undef HANDLER
#undef EMPTY_HANDLER

}  // namespace

void VelaProtocolInit(void) {
    RegisterHandler* t = RWRegister;
    for (uint16_t i = 0; i < VELA_REGISTER_COUNT; ++i) t[i] = nullptr;
    t[0] = RDeviceEdition;
    t[1] = RWWorkMode1;
    t[REG_WORK_MODE_LOW] = RWWorkMode2;
    t[3] = RWarningAndFault1;
    t[4] = RWarningAndFault2;
    t[5] = RDeviceType;
    t[6] = RWChannelEnable;
    t[7] = RElevationAngle1;
    t[8] = RElevationAngle2;
    t[9] = RAzimuthAngle1;
    t[10] = RAzimuthAngle2;
    t[11] = RTargetAngle1;
    t[12] = RTargetAngle2;
    t[13] = RRealAngle1;
    t[14] = RRealAngle2;
    t[15] = RTarget2Angle1;
    t[16] = RTarget2Angle2;
    t[17] = RReal2Angle1;
    t[18] = RReal2Angle2;
    t[23] = RWTimeYear;
    t[24] = RWTimeMonth;
    t[25] = RWTimeDay;
    t[26] = RWTimeHour;
    t[27] = RWTimeMinute;
    t[28] = RWTimeSecond;
    t[29] = RProtocol_Version;
    t[31] = RWRemoteWindDirect;
    t[33] = RWRemoteWindSpeed;
    t[34] = RWAIRemoteTarget;
    t[35] = RWAIRemoteTarget2;
    t[39] = RTemp;
    t[40] = RMotorCurrent;
    t[41] = RWLogEnable;
    t[42] = RMotorCurrent2;
    t[43] = RWProtectCurrent1;
    t[44] = RWProtectCurrent2;
    t[45] = RWLongitude1;
    t[46] = RWLongitude2;
    t[47] = RWLatitude1;
    t[48] = RWLatitude2;
    t[49] = RWTimeZone1;
    t[50] = RWTimeZone2;
    t[51] = RWEWTracingAccuracy1;
    t[52] = RWEWTracingAccuracy2;
    t[53] = RWBatteryLowTriggerValue;
    t[54] = RWBatteryLowRecoveryValue;
    t[55] = RPVBuckerVoltage;
    t[56] = RBatState;
    t[57] = RBatSOCTemp;
    t[58] = RBatVoltage;
    t[59] = RBatCurrent;
    t[60] = RWBatteryEmptyTriggerValue;
    t[78] = RWStartAzimuthSoftLimitAngle;
    t[79] = RWEndAzimuthSoftLimitAngle;
    t[REG_COM_ID] = RWComID;
    t[82] = RWPowerMode;
    t[83] = RWCleaningDockAzimuthAngle;
    t[84] = RWCleaningDockAngle;
    t[85] = RWMotorOrientation;
    t[86] = RVersion1;
    t[87] = RVersion2;
    t[88] = RWRS485Enable;
    t[89] = RWPVModuleWidth1;
    t[90] = RWPVModuleWidth2;
    t[91] = RWPostSpacing1;
    t[92] = RWPostSpacing2;
    t[93] = RWTerrainSlope1;
    t[94] = RWTerrainSlope2;
    t[95] = RWTerrainSlopeEvening;
    t[96] = RWBatteryEmptyRecoveryValue;
    t[97] = RWMotorState;
    t[98] = RWNoComEnable;
    t[99] = RWUpWindSpeed;
    t[100] = RWUpStartTime;
    t[101] = RWLowWindSpeed;
    t[102] = RWLowStopTime;
    t[103] = RWESoftLimitAngle1;
    t[104] = RWESoftLimitAngle2;
    t[105] = RWWSoftLimitAngle1;
    t[106] = RWWSoftLimitAngle2;
    t[107] = RWHeatEnable;
    t[111] = RWBackAngle;
    t[112] = RWEWindProtectionAngle;
    t[113] = RWWWindProtectionAngle;
    t[115] = RWSouthNorthShiftAngle;
    t[116] = RWFacingWindStopFunction_Enable;
    t[117] = RWEFacingWindAngle;
    t[118] = RWWFacingWindAngle;
    t[120] = RWBatteryHighTemperatureProtection_TriggerValue;
    t[121] = RWBatteryHighTemperatureProtection_ExitValue;
    t[125] = RWBatSocLowRunBackWaitTime;
    t[133] = RWHeliostatAzimuthAngleToTower;
    t[134] = RWDistanceBetweenHeliostatAndTowerBottom1;
    t[135] = RWDistanceBetweenHeliostatAndTowerBottom2;
    t[136] = RWTowerHeight1;
    t[137] = RWTowerHeight2;
    t[REG_QUERY_ACTION_INTERVAL_SEC] = RWHeliostatQueryActionIntervalSecs;
    t[REG_ENCODER_SET_CMD] = RWSetEncoderCmd;
    t[155] = RWAzimuthAngleCorrectionValueCmd;
    t[157] = RWELVAngleCorrectionValueCmd;
    t[158] = RWAzimuthAngleFineAdjustCmd;
    t[159] = RWElevationAngleFineAdjustCmd;
    t[199] = RWYBTLoraParaEnable;
    t[200] = RWManufactor;
    t[201] = RWDeviceIDH;
    t[202] = RWDeviceIDL;
    t[203] = RWDeviceNetID;
    t[204] = RWYBTadd3;
    t[205] = RWYBTadd4;
    t[206] = RWYBTChannel;
    t[207] = RWYBTadd6;
    t[REG_YBT_KEY_H] = RWYBTkeyH;
    t[REG_YBT_KEY_L] = RWYBTkeyL;
    t[210] = RWJXYLbaudrate;
    t[211] = RWJXYLparity;
    t[212] = RWJXYLfq1;
    t[213] = RWJXYLfq2;
    t[214] = RWJXYLfq3;
    t[215] = RWJXYLfactor;
    t[216] = RWJXYLmode;
    t[217] = RWJXYLbw;
    t[218] = RWJXYLpower;

    t[300] = RProtocol_Version_S;
    t[301] = RDeviceType_S;
    t[302] = RDeviceEdition_S;
    t[303] = RVersion1_S;
    t[304] = RVersion2_S;
    t[305] = RPVBuckerVoltage_S;
    t[306] = RBatVoltage_S;
    t[307] = RBatSOCTemp_S;
    t[308] = RTemp_S;
    t[309] = RBatState_BatCurrent_S;
    t[310] = RWWorkMode1_S;
    t[311] = RWarningAndFault1_1_S;
    t[312] = RWarningAndFault1_2_S;
    t[313] = RMotorCurrent1_S;
    t[314] = RTargetAngle1_S;
    t[315] = RRealAngle1_S;
    t[316] = RWWorkMode2_S;
    t[317] = RWarningAndFault2_1_S;
    t[318] = RWarningAndFault2_2_S;
    t[319] = RMotorCurrent2_S;
    t[320] = RTargetAngle2_S;
    t[321] = RRealAngle2_S;

    t[384] = RWAIRemoteTarget1_S;
    t[385] = RWAIRemoteTarget2_S;
    t[386] = RWRemoteWindSpeed_S;
    t[387] = RWRemoteWindDirect_S;
    t[388] = RWTimeYearMonth_S;
    t[389] = RWTimeDayHour_S;
    t[390] = RWTimeMinuteSecond_S;
    t[391] = RWLongitude1_S;
    t[392] = RWLongitude2_S;
    t[393] = RWLatitude1_S;
    t[394] = RWLatitude2_S;
    t[395] = RWTimeZone1_S;
    t[396] = RWTimeZone2_S;
    t[397] = RElevationAngle1_S;
    t[398] = RAzimuthAngle1_S;
    t[399] = RElevationAngle2_S;
    t[400] = RAzimuthAngle2_S;
    t[401] = RWComID_S;
    t[402] = RWChannelSelect_S;
    t[403] = RWEWTracingAccuracy_S;
    t[404] = RWHeatEnable_S;
    t[405] = RWMotorOrientation_S;
    t[406] = RWProtectCurrent_S;
    t[407] = RWPVModuleWidth_S;
    t[408] = RWPostSpacing_S;
    t[409] = RWTerrainSlope1_S;
    t[410] = RWTerrainSlopeEvening1_S;
    t[411] = RWTerrainSlope2_S;
    t[412] = RWTerrainSlopeEvening2_S;
    t[413] = RWSouthNorthShiftAngle1_S;
    t[414] = RWSouthNorthShiftAngle2_S;
    t[415] = RWEWSoftLimitAngle_S;
    t[416] = RWCleaningDockAngle_S;
    t[417] = RWBackAngle_S;
    t[418] = RWNoComEnable_S;
    t[419] = RWUpWindSpeed_S;
    t[420] = RWUpStartTime_S;
    t[421] = RWLowWindSpeed_S;
    t[422] = RWLowStopTime_S;
    t[423] = RWFacingWindStopFunction_Enable_S;
    t[424] = RWEWFacingWindAngle_S;
    t[425] = RWBatteryLowTriggerValue_S;
    t[426] = RWBatteryLowRecoveryValue_S;
    t[427] = RWBatteryEmptyTriggerValue_S;
    t[428] = RWBatteryEmptyRecoveryValue_S;
    t[429] = RWBatteryHighTemperatureProtection_Value_S;
    for (uint16_t r : variant::kUnservedRegisters) t[r] = nullptr;
}

RegisterHandler* GetVelaProtocl(void) {
    return RWRegister;
}

void VelaLProtocolInit(void) {
    for (uint16_t i = 0; i < VELA_L_REGISTER_COUNT; ++i) RWRegisterL[i] = nullptr;
    RWRegisterL[0] = RResetCount1;
    RWRegisterL[1] = RResetCount2;
    RWRegisterL[2] = RWLogWarningSum;
    RWRegisterL[3] = RWAskWarningNo;
    RWRegisterL[4] = RWLogOperationSum;
    RWRegisterL[5] = RWAskOperationNo;
    RWRegisterL[REG_LOG_READ_NUM - VELA_L_REGISTER_BASE] = RWLogReadNum;
}

RegisterHandler* GetVelaLProtocl(void) {
    return RWRegisterL;
}

void VelaQProtocolInit(void) {
    RWRegisterQ[0] = RWWorkMode2;
    RWRegisterQ[1] = RTargetAngle;
    RWRegisterQ[2] = RRealAngle;
    RWRegisterQ[3] = RWarningAndFault1;
    RWRegisterQ[4] = RWarningAndFault2;
}

RegisterHandler* GetVelaQProtocl(void) {
    return RWRegisterQ;
}
