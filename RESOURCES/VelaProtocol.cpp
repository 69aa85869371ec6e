// The register map and the handler tables filled from it.
//
// Each register is one line of the map (kMap, in register order): its number, how it is served
// and, for those that do more than serve one field, a handler of its own, which gets its entry
// (number, field, bounds). The frame handler's arrays hold one small handler per line, which
// serves that line. Every line names its register's handler: a handler of its own bears that
// name, and a line served by a family or a shared handler carries it as a trailing comment.
//
// Registers read or write fields of GlobalVariable. A configuration change makes a
// parameter-change record before the field changes and asks the save task to store the
// configuration; a refused value changes nothing and is still acknowledged by the frame handler.
// Two-register values are assembled in GlobalVariable.ConfigParaBuffer: the high register stages
// its half, the low register completes the value, checks it and only then commits it in one
// store, so no task ever sees half of a new value.
#include "VelaProtocol.h"

#include <array>
#include <cstring>
#include <utility>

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

// The field of an entry, and its twin in the staging copy of the configuration.
template <typename T>
T& Live(const RegisterEntry& r) {
    return *static_cast<T*>(r.field);
}
template <typename T>
T& Staged(const RegisterEntry& r) {
    const auto offset =
        static_cast<uint8_t*>(r.field) - reinterpret_cast<uint8_t*>(&GlobalVariable.ConfigPara);
    return *reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(&Staged()) + offset);
}

void FloatHigh(unsigned char rw, unsigned short* value, float& live, float& staged, uint16_t reg,
               bool record) {
    if (rw == REG_READ) {
        *value = Hi16(FloatBits(live));
    } else if (rw == REG_WRITE) {
        if (record) Record(reg, *value, Hi16(FloatBits(live)));
        staged = BitsFloat((static_cast<uint32_t>(*value) << 16) | Lo16(FloatBits(staged)));
    }
}

// A comparison with NaN fails, so a staged NaN is never committed.
void FloatLow(unsigned char rw, unsigned short* value, float& live, float& staged, uint16_t reg,
              RegisterCheck ok, bool record) {
    if (rw == REG_READ) {
        *value = Lo16(FloatBits(live));
    } else if (rw == REG_WRITE) {
        const uint32_t bits = (FloatBits(staged) & 0xFFFF0000u) | *value;
        staged = BitsFloat(bits);
        if (!ok(staged)) return;
        if (record) Record(reg, *value, Lo16(FloatBits(live)));
        live = BitsFloat(bits);
        Save();
    }
}

void U32High(unsigned char rw, unsigned short* value, uint32_t& live, uint32_t& staged) {
    if (rw == REG_READ) {
        *value = Hi16(live);
    } else if (rw == REG_WRITE) {
        staged = (static_cast<uint32_t>(*value) << 16) | Lo16(staged);
    }
}

void U32Low(unsigned char rw, unsigned short* value, uint32_t& live, uint32_t& staged,
            uint32_t max) {
    if (rw == REG_READ) {
        *value = Lo16(live);
    } else if (rw == REG_WRITE) {
        const uint32_t bits = (staged & 0xFFFF0000u) | *value;
        staged = bits;
        if (bits < 1 || bits > max) return;
        live = bits;
        Save();
    }
}

// Compact hundredths: the wire value times 0.01 is staged and checked in the staging copy.
void Hundredths(unsigned char rw, unsigned short* value, float& live, float& staged, uint16_t reg,
                bool is_signed, RegisterCheck ok) {
    if (rw == REG_READ) {
        const float scaled = live * 100.0f;
        *value = is_signed ? ToS16(scaled) : ToU16(scaled);
    } else if (rw == REG_WRITE) {
        const int32_t v = is_signed ? AsSigned(*value) : *value;
        const float x = static_cast<float>(v * 0.01);
        staged = x;
        if (!ok(x)) return;
        const float old_scaled = live * 100.0f;
        Record(reg, v, is_signed ? AsSigned(ToS16(old_scaled)) : ToU16(old_scaled));
        live = x;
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

constexpr GlobalVariableDef& G = GlobalVariable;

// ---------------------------------------------------------------------------------------------
// The handlers of the registers that do more than serve one field. Each gets its entry: its
// number for the parameter-change record, its field and bounds where it has them.

#define HANDLER(name) \
    void name(const RegisterEntry& r, unsigned char R_or_RW, unsigned short* value)

// A value of the state as the master reads it, converted from its own type.
HANDLER(ReadByte) {
    ReadOnly(R_or_RW, value, Live<uint8_t>(r));
}
HANDLER(ReadSigned) {
    ReadOnly(R_or_RW, value, static_cast<uint16_t>(Live<int16_t>(r)));
}
HANDLER(ReadTenthsSigned) {
    ReadOnly(R_or_RW, value, ToS16(Live<float>(r) * 10.0f));
}
HANDLER(ReadTenths) {
    ReadOnly(R_or_RW, value, ToU16(Live<float>(r) * 10.0f));
}
HANDLER(RBatCurrent) {
    ReadOnly(R_or_RW, value, ToS16(Live<float>(r) * 100.0f));
}
HANDLER(ReadHundredths) {
    ReadOnly(R_or_RW, value, ToU16(Live<float>(r) * 100.0f));
}
uint16_t BatSOCTemp() {
    const uint16_t soc = ToU16(G.PowerPara.BatterySOC * 100.0f) & 0xFFu;
    const uint16_t temp = ToS16(G.PowerPara.BatteryTemperature) & 0xFFu;
    return static_cast<uint16_t>((soc << 8) | temp);
}
HANDLER(BatterySocTemp) {
    (void)r;
    ReadOnly(R_or_RW, value, BatSOCTemp());
}
HANDLER(RBatState_BatCurrent_S) {
    (void)r;
    const uint16_t state = static_cast<uint16_t>(G.PowerPara.ChargeState.Byte << 12);
    ReadOnly(R_or_RW, value, state | ToS16(G.PowerPara.BatteryCurrent * 100.0f));
}

HANDLER(Recorded) {
    RecordedField(R_or_RW, value, Live<uint16_t>(r), r.number);
}

HANDLER(RWWorkMode1) {
    uint32_t& mode = G.WorkMode.WorkMode;
    uint32_t& staged = G.WorkModeBuffer.WorkMode;
    if (R_or_RW == REG_READ) {
        *value = Hi16(mode);
    } else if (R_or_RW == REG_WRITE) {
        staged = (static_cast<uint32_t>(*value) << 16) | Lo16(staged);
        Record(r.number, *value, Hi16(mode));
    }
}
HANDLER(RWWorkMode2) {
    (void)r;
    WorkModeLow(R_or_RW, value, true);
}
// The compact mode register presets only the first axis's remote target.
HANDLER(RWWorkMode1_S) {
    (void)r;
    WorkModeLow(R_or_RW, value, false);
}

HANDLER(RWChannelEnable) {
    if (R_or_RW == REG_READ) {
        *value = Cfg().ChannelEnable & 7u;
    } else if (R_or_RW == REG_WRITE) {
        Record(r.number, *value, Cfg().ChannelEnable & 7u);
        Cfg().ChannelEnable = *value & 7u;
        Save();
    }
}

// The clock's fields: the running clock reads, a write goes to the clock buffer, which the
// clock task then sets.
template <typename T>
T& Buffered(const RegisterEntry& r) {
    const auto offset = static_cast<uint8_t*>(r.field) - reinterpret_cast<uint8_t*>(&G.Time);
    return *reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(&G.TimeBuffer) + offset);
}
HANDLER(RWTimeYear) {
    if (R_or_RW == REG_READ) {
        *value = G.Time.Year;
    } else if (R_or_RW == REG_WRITE) {
        Record(r.number, *value, G.TimeBuffer.Year);
        G.TimeBuffer.Year = *value;
        RequestTimeSet(1);
    }
}
HANDLER(TimeByte) {
    uint8_t& buffered = Buffered<uint8_t>(r);
    if (R_or_RW == REG_READ) {
        *value = Live<uint8_t>(r);
    } else if (R_or_RW == REG_WRITE) {
        Record(r.number, *value, buffered);
        buffered = static_cast<uint8_t>(*value);
        RequestTimeSet(1);
    }
}
HANDLER(RWTimeYearMonth_S) {
    (void)r;
    const uint16_t year = static_cast<uint16_t>((G.Time.Year % 2000) & 0xFFu);
    uint8_t year_byte = 0;
    BytePairTime(R_or_RW, value, static_cast<uint16_t>((year << 8) | G.Time.Month), year_byte,
                 G.TimeBuffer.Month);
    if (R_or_RW == REG_WRITE) G.TimeBuffer.Year = static_cast<uint16_t>(2000 + year_byte);
}
HANDLER(RWTimeDayHour_S) {
    (void)r;
    BytePairTime(R_or_RW, value, static_cast<uint16_t>((G.Time.Day << 8) | G.Time.Hour),
                 G.TimeBuffer.Day, G.TimeBuffer.Hour);
}
HANDLER(RWTimeMinuteSecond_S) {
    (void)r;
    BytePairTime(R_or_RW, value, static_cast<uint16_t>((G.Time.Minute << 8) | G.Time.Second),
                 G.TimeBuffer.Minute, G.TimeBuffer.Second);
}

// Remote targets in whole degrees. A target of the first axis, full-width or compact, takes
// effect like a new one: the remote-target mode waits for the flag before it takes it.
void RemoteTarget(unsigned char rw, unsigned short* value, float& angle, uint16_t reg) {
    if (rw == REG_READ) {
        *value = ToU16(angle);
    } else if (rw == REG_WRITE) {
        Record(reg, *value, ToU16(angle));
        angle = static_cast<float>(*value);
    }
}
HANDLER(RemoteTargetFirstAxis) {
    RemoteTarget(R_or_RW, value, G.AIPara.AIRemoteAngle, r.number);
    if (R_or_RW == REG_WRITE) {
        G.AIPara.AIModeDelayCount = 0;
        G.SpecialCheck.Remote.PitchTargetAngleFlag = 1;
    }
}
HANDLER(RWAIRemoteTarget2) {
    RemoteTarget(R_or_RW, value, G.AIPara.AIRemoteAngle2, r.number);
    if (R_or_RW == REG_WRITE) G.SpecialCheck.Remote.AzimuthTargetAngleFlag = 1;
}

// Axis 1's soft limits: tenths of a degree on the wire, whole degrees stored.
HANDLER(SoftLimitTenths) {
    uint16_t& field = Live<uint16_t>(r);
    if (R_or_RW == REG_READ) {
        *value = static_cast<uint16_t>(field * 10);
    } else if (R_or_RW == REG_WRITE) {
        const uint16_t v = *value;
        if (v < 50 || v > 3550) return;
        Record(r.number, v, static_cast<uint16_t>(field * 10));
        field = v / 10;
        Save();
    }
}

HANDLER(ComId) {
    if (R_or_RW == REG_READ) {
        *value = Cfg().ComID;
    } else if (R_or_RW == REG_WRITE) {
        const uint16_t v = *value;
        if (v < 1 || v > 254) return;
        Record(r.number, v, Cfg().ComID);
        Cfg().ComID = v & 0xFFu;
        Save();
    }
}

HANDLER(RWPostSpacing2) {
    if (R_or_RW == REG_READ) {
        *value = Lo16(FloatBits(Cfg().PostSpacing));
    } else if (R_or_RW == REG_WRITE) {
        const uint32_t staged = (FloatBits(Staged().PostSpacing) & 0xFFFF0000u) | *value;
        Staged().PostSpacing = BitsFloat(staged);
        PostSpacingCommit(Staged().PostSpacing, r.number, *value,
                          Lo16(FloatBits(Cfg().PostSpacing)), Lo16Record);
    }
}
HANDLER(RWPostSpacing_S) {
    if (R_or_RW == REG_READ) {
        *value = ToU16(Cfg().PostSpacing * 100.0f);
    } else if (R_or_RW == REG_WRITE) {
        const float x = static_cast<float>(*value * 0.01);
        Staged().PostSpacing = x;
        PostSpacingCommit(x, r.number, ToU16(x * 100.0f), ToU16(Cfg().PostSpacing * 100.0f),
                          HundredthsRecord);
    }
}
HANDLER(RWTerrainSlopeEvening) {
    if (R_or_RW == REG_READ) {
        *value = ToS16(Cfg().TerrainSlopeEvening * 10.0f);
    } else if (R_or_RW == REG_WRITE) {
        const int32_t v = AsSigned(*value);
        EveningSlope(v, static_cast<float>(v) / 10.0f, 10.0f, 1.0f, r.number);
    }
}
HANDLER(RWTerrainSlopeEvening1_S) {
    if (R_or_RW == REG_READ) {
        *value = ToS16(Cfg().TerrainSlopeEvening * 100.0f);
    } else if (R_or_RW == REG_WRITE) {
        const int32_t v = AsSigned(*value);
        EveningSlope(v, static_cast<float>(v * 0.01), 100.0f, 100.0f, r.number);
    }
}

HANDLER(SouthNorthShift) {
    int16_t& field = Cfg().SouthNorthShiftAngle;
    if (R_or_RW == REG_READ) {
        *value = static_cast<uint16_t>(field);
    } else if (R_or_RW == REG_WRITE) {
        const int32_t v = AsSigned(*value);
        if (v < -MAXABS_SOUTHNORTHSHIFTANGLE_PLUS100 || v > MAXABS_SOUTHNORTHSHIFTANGLE_PLUS100) {
            return;
        }
        Record(r.number, v, field);
        field = static_cast<int16_t>(v);
        Save();
    }
}

// Tower geometry: no parameter-change records.
HANDLER(RWHeliostatAzimuthAngleToTower) {
    (void)r;
    if (R_or_RW == REG_READ) {
        *value = Cfg().Heliostat_AzimuthAngle_To_Tower;
    } else if (R_or_RW == REG_WRITE) {
        Staged().Heliostat_AzimuthAngle_To_Tower = *value;
        if (*value <= 500 || *value > 35500) return;
        Cfg().Heliostat_AzimuthAngle_To_Tower = *value;
        Save();
    }
}
HANDLER(U32HighHalf) {
    U32High(R_or_RW, value, Live<uint32_t>(r), Staged<uint32_t>(r));
}
HANDLER(RWDistanceBetweenHeliostatAndTowerBottom2) {
    U32Low(R_or_RW, value, Live<uint32_t>(r), Staged<uint32_t>(r), 500000);
}
HANDLER(RWTowerHeight2) {
    U32Low(R_or_RW, value, Live<uint32_t>(r), Staged<uint32_t>(r), 100000);
}

HANDLER(RWSetEncoderCmd) {
    if (R_or_RW == REG_READ) {
        *value = G.Encoder.Set_Encoder_Cmd;
    } else if (R_or_RW == REG_WRITE) {
        Record(r.number, *value, G.Encoder.Set_Encoder_Cmd);
        G.Encoder.Set_Encoder_Cmd = *value;
        G.Encoder.SetFlag = *value & 0xFFu;
    }
}
// The angle handling applies a new correction and saves the configuration itself.
HANDLER(RWAzimuthAngleCorrectionValueCmd) {
    if (R_or_RW == REG_READ) {
        *value = Cfg().AzimuthAngleCorrectionValue;
    } else if (R_or_RW == REG_WRITE) {
        Record(r.number, *value, Cfg().AzimuthAngleCorrectionValue);
        Cfg().AzimuthAngleCorrectionValue = *value;
        AngleCorrection.Azimuth_Angle_Correction_Flag = 1;
    }
}
HANDLER(RWELVAngleCorrectionValueCmd) {
    if (R_or_RW == REG_READ) {
        *value = Cfg().ELVAngleCorrectionValue;
    } else if (R_or_RW == REG_WRITE) {
        Record(r.number, *value, Cfg().ELVAngleCorrectionValue);
        Cfg().ELVAngleCorrectionValue = *value;
        AngleCorrection.EVL_Angle_Correction_Flag = 1;
    }
}
// Two command words move the adjustment by two tenths of a degree: lo down, hi up.
HANDLER(FineAdjust) {
    int16_t& field = Live<int16_t>(r);
    if (R_or_RW == REG_READ) {
        *value = static_cast<uint16_t>(field);
    } else if (R_or_RW == REG_WRITE) {
        int delta = 0;
        if (*value == r.lo) delta = -2;
        if (*value == r.hi) delta = 2;
        if (delta == 0) return;
        Record(r.number, *value, field);
        field = static_cast<int16_t>(field + delta);
        Save();
    }
}

HANDLER(RWYBTLoraParaEnable) {
    (void)r;
    if (R_or_RW == REG_READ) {
        *value = G.SpecialCheck.ReadYBTLoraParaEnable;
    } else if (R_or_RW == REG_WRITE) {
        G.SpecialCheck.ReadYBTLoraParaEnable = *value;
    }
}
HANDLER(RadioKeyHalf) {
    RadioKey(R_or_RW, value, Live<uint16_t>(r));
}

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
            Record(r.number, *value, SoftLimitPair());
            Cfg().ESoftLimitAngle = e;
            Save();
        }
        if (w <= variant::kCompactWSoftLimitMax) {
            Record(r.number, *value, SoftLimitPair());
            Cfg().WSoftLimitAngle = w;
            Save();
        }
    }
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
        Record(r.number, stored, Cfg().LowWindSpeed);
        Cfg().LowWindSpeed = stored;
        Save();
    }
}
HANDLER(RWEWFacingWindAngle_S) {
    BytePairConfig(R_or_RW, value, Cfg().EFacingWindAngle, Cfg().WFacingWindAngle, r.number, r.lo,
                   r.hi);
}
HANDLER(RWBatteryHighTemperatureProtection_Value_S) {
    BytePairConfig(R_or_RW, value, Cfg().BatteryHighTempProtectTriggerValue,
                   Cfg().BatteryHighTempProtectExitValue, r.number, r.lo, r.hi);
}

// Log control.
HANDLER(CappedSum) {
    const uint16_t sum = Live<uint16_t>(r);
    ReadOnly(R_or_RW, value, sum > 100 ? 100 : sum);
}
HANDLER(RWAskWarningNo) {
    (void)r;
    if (R_or_RW == REG_READ) {
        *value = G.Log.Ask_WarningNo;
    } else if (R_or_RW == REG_WRITE && *value <= 100) {
        G.Log.Ask_WarningNo = static_cast<uint8_t>(*value);
    }
}
HANDLER(RWAskOperationNo) {
    if (R_or_RW == REG_READ) {
        *value = G.Log.Ask_OperationNo;
    } else if (R_or_RW == REG_WRITE && *value <= 100) {
        Record(r.number, *value, G.Log.Ask_OperationNo);
        G.Log.Ask_OperationNo = static_cast<uint8_t>(*value);
    }
}
HANDLER(RWLogReadNum) {
    (void)r;
    if (R_or_RW == REG_READ) {
        *value = G.Log.read_num;
    } else if (R_or_RW == REG_WRITE) {
        Log_ReadToBuf(*value);
    }
}

#undef HANDLER

// ---------------------------------------------------------------------------------------------
// The map

using A = RegAccess;
using K = RegKind;
using P = RegPart;

constexpr RegisterEntry Entry(uint16_t n, K kind, A access, P part, void* field) {
    RegisterEntry e{};
    e.number = n;
    e.kind = kind;
    e.access = access;
    e.part = part;
    e.lo = 0;
    e.hi = 0xFFFF;
    e.field = field;
    e.custom = nullptr;
    return e;
}
// A 16-bit field of the state, read only.
constexpr RegisterEntry Word(uint16_t n, uint16_t& f) {
    return Entry(n, K::kWord, A::kRead, P::kSingle, &f);
}
// The halves of a read-only 32-bit field (float bits or unsigned): a pair of registers, or
// two registers of their own.
constexpr RegisterEntry High(uint16_t n, void* f, P part = P::kHigh) {
    return Entry(n, K::kHalf32, A::kRead, part, f);
}
constexpr RegisterEntry Low(uint16_t n, void* f, P part = P::kLow) {
    RegisterEntry e = Entry(n, K::kHalf32, A::kRead, part, f);
    e.flags = REG_LOW_HALF;
    return e;
}
// A configuration field; without bounds it takes any value.
constexpr RegisterEntry Config(uint16_t n, uint16_t& f, uint16_t lo = 0, uint16_t hi = 0xFFFF) {
    RegisterEntry e = Entry(n, K::kConfig, A::kReadWrite, P::kSingle, &f);
    e.lo = lo;
    e.hi = hi;
    return e;
}
constexpr RegisterEntry Radio(uint16_t n, uint16_t& f) {
    return Entry(n, K::kRadio, A::kReadWrite, P::kSingle, &f);
}
// The halves of a configuration float pair: the high one stages, the low one checks and commits.
constexpr RegisterEntry FloatHi(uint16_t n, float& f, bool record = true) {
    RegisterEntry e = Entry(n, K::kFloat, A::kReadWrite, P::kHigh, &f);
    e.flags = record ? 0 : REG_NO_RECORD;
    return e;
}
constexpr RegisterEntry FloatLo(uint16_t n, float& f, RegisterCheck ok, bool record = true) {
    RegisterEntry e = Entry(n, K::kFloat, A::kReadWrite, P::kLow, &f);
    e.flags = record ? 0 : REG_NO_RECORD;
    e.check = ok;
    return e;
}
constexpr RegisterEntry Hundredths(uint16_t n, float& f, RegisterCheck ok, bool is_signed) {
    RegisterEntry e = Entry(n, K::kHundredths, A::kReadWrite, P::kSingle, &f);
    e.flags = is_signed ? REG_SIGNED : 0;
    e.check = ok;
    return e;
}
// A place kept free: reads 0, takes no write.
constexpr RegisterEntry Reserved(uint16_t n) {
    return Entry(n, K::kReserved, A::kReserved, P::kSingle, nullptr);
}
constexpr RegisterEntry Custom(uint16_t n, A access, RegisterCustom h, void* f = nullptr,
                               P part = P::kSingle) {
    RegisterEntry e = Entry(n, K::kCustom, access, part, f);
    e.custom = h;
    return e;
}
constexpr RegisterEntry Custom(uint16_t n, A access, RegisterCustom h, uint16_t lo, uint16_t hi) {
    RegisterEntry e = Custom(n, access, h);
    e.lo = lo;
    e.hi = hi;
    return e;
}
constexpr RegisterEntry Custom(uint16_t n, A access, RegisterCustom h, void* f, uint16_t lo,
                               uint16_t hi) {
    RegisterEntry e = Custom(n, access, h, f);
    e.lo = lo;
    e.hi = hi;
    return e;
}

constexpr ConfigParaDef& C = GlobalVariable.ConfigPara;
constexpr uint16_t BMIN = BATTERY_THRESHOLD_MIN;
constexpr uint16_t BMAX = BATTERY_THRESHOLD_MAX;

// clang-format off
constexpr RegisterEntry kMap[] = {
    // Full-width registers
    Word(0, G.FixePara.DeviceEdition),  // RDeviceEdition
    // The work mode's halves: the high one stages, the low one (the mode code) takes effect.
    // Masters write the code alone, so each counts as a register of its own.
    Custom(1, A::kReadWrite, RWWorkMode1),
    Custom(REG_WORK_MODE_LOW, A::kReadWrite, RWWorkMode2),
    High(3, &G.WarningAndFaultUpdate.Word[0]),  // RWarningAndFault1
    Low(4, &G.WarningAndFaultUpdate.Word[0]),  // RWarningAndFault2
    Word(5, G.FixePara.DeviceType),  // RDeviceType
    Custom(6, A::kReadWrite, RWChannelEnable),
    High(7, &G.AstronomyPara.ElevationAngle),  // RElevationAngle1
    Low(8, &G.AstronomyPara.ElevationAngle),  // RElevationAngle2
    High(9, &G.AstronomyPara.AzimuthAngle),  // RAzimuthAngle1
    Low(10, &G.AstronomyPara.AzimuthAngle),  // RAzimuthAngle2
    High(11, &G.WorkMode.Target),  // RTargetAngle1
    Low(12, &G.WorkMode.Target),  // RTargetAngle2
    High(13, &G.Motor[0].ActualAngle),  // RRealAngle1
    Low(14, &G.Motor[0].ActualAngle),  // RRealAngle2
    High(15, &G.WorkMode.Target2),  // RTarget2Angle1
    Low(16, &G.WorkMode.Target2),  // RTarget2Angle2
    High(17, &G.Motor[1].ActualAngle),  // RReal2Angle1
    Low(18, &G.Motor[1].ActualAngle),  // RReal2Angle2
    Custom(23, A::kReadWrite, RWTimeYear),
    Custom(24, A::kReadWrite, TimeByte, &G.Time.Month),  // RWTimeMonth
    Custom(25, A::kReadWrite, TimeByte, &G.Time.Day),  // RWTimeDay
    Custom(26, A::kReadWrite, TimeByte, &G.Time.Hour),  // RWTimeHour
    Custom(27, A::kReadWrite, TimeByte, &G.Time.Minute),  // RWTimeMinute
    Custom(28, A::kReadWrite, TimeByte, &G.Time.Second),  // RWTimeSecond
    Word(29, G.FixePara.ProtocolVersion),  // RProtocol_Version
    Custom(31, A::kReadWrite, Recorded, &G.Weather.RemoteWindDirect),  // RWRemoteWindDirect
    Custom(33, A::kReadWrite, Recorded, &G.Weather.RemoteWindSpeed),  // RWRemoteWindSpeed
    Custom(34, A::kReadWrite, RemoteTargetFirstAxis),  // RWAIRemoteTarget
    Custom(35, A::kReadWrite, RWAIRemoteTarget2),
    Custom(39, A::kRead, ReadSigned, &G.Tmp.BoardTmp),  // RTemp
    Custom(40, A::kRead, ReadTenthsSigned, &G.Motor[0].Motorcurrent),  // RMotorCurrent
    Config(41, C.LogEnable),  // RWLogEnable
    Custom(42, A::kRead, ReadTenthsSigned, &G.Motor[1].Motorcurrent),  // RMotorCurrent2
    FloatHi(43, C.MotorOverCurrentValue),  // RWProtectCurrent1
    FloatLo(44, C.MotorOverCurrentValue, CurrentOk),  // RWProtectCurrent2
    FloatHi(45, C.Longitude),  // RWLongitude1
    FloatLo(46, C.Longitude, LongitudeOk, false),  // RWLongitude2
    // The latitude pair commits like the longitude pair, so a master that writes the site
    // through the full-width registers gets the whole site, not just the longitude.
    FloatHi(47, C.Latitude, variant::kRecordLatitudeHigh),  // RWLatitude1
    FloatLo(48, C.Latitude, LatitudeOk, false),  // RWLatitude2
    FloatHi(49, C.TimeZone),  // RWTimeZone1
    FloatLo(50, C.TimeZone, TimeZoneOk, false),  // RWTimeZone2
    FloatHi(51, C.EWTracingAccuracy),  // RWEWTracingAccuracy1
    FloatLo(52, C.EWTracingAccuracy, TracingAccuracyOk),  // RWEWTracingAccuracy2
    Config(53, C.Battery_Low_TriggerValue, BMIN, BMAX),  // RWBatteryLowTriggerValue
    Config(54, C.Battery_Low_RecoveryValue, BMIN, BMAX),  // RWBatteryLowRecoveryValue
    Custom(55, A::kRead, ReadTenths, &G.PowerPara.PVBuckerVoltage),  // RPVBuckerVoltage
    Custom(56, A::kRead, ReadByte, &G.PowerPara.ChargeState.Byte),  // RBatState
    Custom(57, A::kRead, BatterySocTemp),  // RBatSOCTemp
    Custom(58, A::kRead, ReadTenths, &G.PowerPara.BatteryVoltage),  // RBatVoltage
    Custom(59, A::kRead, RBatCurrent, &G.PowerPara.BatteryCurrent),
    Config(60, C.Battery_Empty_TriggerValue, BMIN, BMAX),  // RWBatteryEmptyTriggerValue
    Custom(78, A::kReadWrite, SoftLimitTenths, &C.StartAzimuthSoftLimitAngle),  // RWStartAzimuthSoftLimitAngle
    Custom(79, A::kReadWrite, SoftLimitTenths, &C.EndAzimuthSoftLimitAngle),  // RWEndAzimuthSoftLimitAngle
    Custom(REG_COM_ID, A::kReadWrite, ComId),  // RWComID
    Config(82, C.PowerMode, 0, 3),  // RWPowerMode
    Config(83, C.CleaningDockAzimuthAngle, 1, 359),  // RWCleaningDockAzimuthAngle
    Config(84, C.CleaningDockAngle, 30, 150),  // RWCleaningDockAngle
    Config(85, C.MotorOrientation, 0, 1),  // RWMotorOrientation
    Word(86, G.FixePara.Version1),  // RVersion1
    Word(87, G.FixePara.Version2),  // RVersion2
    Config(88, C.RS485Enable),  // RWRS485Enable
    FloatHi(89, C.PVModuleWidth),  // RWPVModuleWidth1
    FloatLo(90, C.PVModuleWidth, ModuleWidthOk),  // RWPVModuleWidth2
    FloatHi(91, C.PostSpacing),  // RWPostSpacing1
    Custom(92, A::kReadWrite, RWPostSpacing2, nullptr, P::kLow),
    FloatHi(93, C.TerrainSlope),  // RWTerrainSlope1
    FloatLo(94, C.TerrainSlope, SlopeOk),  // RWTerrainSlope2
    Custom(95, A::kReadWrite, RWTerrainSlopeEvening),
    Config(96, C.Battery_Empty_RecoveryValue, BMIN, BMAX),  // RWBatteryEmptyRecoveryValue
    Custom(97, A::kRead, ReadByte, &ShowState),  // RWMotorState
    Config(98, C.NoComEnable),  // RWNoComEnable
    // The wind thresholds are written through their compact registers only.
    Word(99, C.UpWindSpeed),  // RWUpWindSpeed
    Word(100, C.UpStartTime),  // RWUpStartTime
    Word(101, C.LowWindSpeed),  // RWLowWindSpeed
    Word(102, C.LowStopTime),  // RWLowStopTime
    FloatHi(103, C.ESoftLimitAngle),  // RWESoftLimitAngle1
    FloatLo(104, C.ESoftLimitAngle, ESoftLimitOk),  // RWESoftLimitAngle2
    FloatHi(105, C.WSoftLimitAngle),  // RWWSoftLimitAngle1
    FloatLo(106, C.WSoftLimitAngle, WSoftLimitOk),  // RWWSoftLimitAngle2
    Config(107, C.HeatEnable),  // RWHeatEnable
    Config(111, C.BackAngle, 60, 120),  // RWBackAngle
    Config(112, C.EWindProtectionAngle, 60, 90),  // RWEWindProtectionAngle
    Config(113, C.WWindProtectionAngle, 90, 120),  // RWWWindProtectionAngle
    Custom(115, A::kReadWrite, SouthNorthShift),  // RWSouthNorthShiftAngle
    Config(116, C.FacingWindStopFunction_Enable),  // RWFacingWindStopFunction_Enable
    Config(117, C.EFacingWindAngle, 30, 150),  // RWEFacingWindAngle
    Config(118, C.WFacingWindAngle, 30, 150),  // RWWFacingWindAngle
    Config(120, C.BatteryHighTempProtectTriggerValue, 25, 80),  // RWBatteryHighTemperatureProtection_TriggerValue
    Config(121, C.BatteryHighTempProtectExitValue, 25, 80),  // RWBatteryHighTemperatureProtection_ExitValue
    Config(125, C.BatSocLowRunBackWaitTime, 0, 120),  // RWBatSocLowRunBackWaitTime
    Custom(133, A::kReadWrite, RWHeliostatAzimuthAngleToTower),
    Custom(134, A::kReadWrite, U32HighHalf, &C.Heliostat_Distance_To_TowerBottom_Plus100, P::kHigh),  // RWDistanceBetweenHeliostatAndTowerBottom1
    Custom(135, A::kReadWrite, RWDistanceBetweenHeliostatAndTowerBottom2, &C.Heliostat_Distance_To_TowerBottom_Plus100, P::kLow),
    Custom(136, A::kReadWrite, U32HighHalf, &C.Tower_Height_Plus100, P::kHigh),  // RWTowerHeight1
    Custom(137, A::kReadWrite, RWTowerHeight2, &C.Tower_Height_Plus100, P::kLow),
    Config(REG_QUERY_ACTION_INTERVAL_SEC, C.QueryActionIntervalSecs, 1, 60),  // RWHeliostatQueryActionIntervalSecs
    Custom(REG_ENCODER_SET_CMD, A::kReadWrite, RWSetEncoderCmd),
    Custom(155, A::kReadWrite, RWAzimuthAngleCorrectionValueCmd),
    Custom(157, A::kReadWrite, RWELVAngleCorrectionValueCmd),
    Custom(158, A::kReadWrite, FineAdjust, &C.AzimuthAngleFineAdjustCmd, 0x1111, 0x2222),  // RWAzimuthAngleFineAdjustCmd
    Custom(159, A::kReadWrite, FineAdjust, &C.ElevationAngleFineAdjustCmd, 0x3333, 0x4444),  // RWElevationAngleFineAdjustCmd
    Custom(199, A::kReadWrite, RWYBTLoraParaEnable),
    // The radio module's parameters. The maker only saves; the network key is write-only.
    Config(200, C.Lora_manufactor),  // RWManufactor
    Radio(201, C.Lora_deviceIDH),  // RWDeviceIDH
    Radio(202, C.Lora_deviceIDL),  // RWDeviceIDL
    Radio(203, C.Lora_deviceNetID),  // RWDeviceNetID
    Radio(204, C.Lora_ybt_add3),  // RWYBTadd3
    Radio(205, C.Lora_ybt_add4),  // RWYBTadd4
    Radio(206, C.Lora_ybt_channel),  // RWYBTChannel
    Radio(207, C.Lora_ybt_add6),  // RWYBTadd6
    Custom(REG_YBT_KEY_H, A::kWrite, RadioKeyHalf, &C.Lora_ybt_keyH),  // RWYBTkeyH
    Custom(REG_YBT_KEY_L, A::kWrite, RadioKeyHalf, &C.Lora_ybt_keyL),  // RWYBTkeyL
    Radio(210, C.Lora_jxyl_baudrate),  // RWJXYLbaudrate
    Radio(211, C.Lora_jxyl_parity),  // RWJXYLparity
    Radio(212, C.Lora_jxyl_fq1),  // RWJXYLfq1
    Radio(213, C.Lora_jxyl_fq2),  // RWJXYLfq2
    Radio(214, C.Lora_jxyl_fq3),  // RWJXYLfq3
    Radio(215, C.Lora_jxyl_factor),  // RWJXYLfactor
    Radio(216, C.Lora_jxyl_mode),  // RWJXYLmode
    Radio(217, C.Lora_jxyl_bw),  // RWJXYLbw
    Radio(218, C.Lora_jxyl_power),  // RWJXYLpower

    // Compact status block
    Word(300, G.FixePara.ProtocolVersion),  // RProtocol_Version_S
    Word(301, G.FixePara.DeviceType),  // RDeviceType_S
    Word(302, G.FixePara.DeviceEdition),  // RDeviceEdition_S
    Word(303, G.FixePara.Version1),  // RVersion1_S
    Word(304, G.FixePara.Version2),  // RVersion2_S
    Custom(305, A::kRead, ReadTenths, &G.PowerPara.PVBuckerVoltage),  // RPVBuckerVoltage_S
    Custom(306, A::kRead, ReadTenths, &G.PowerPara.BatteryVoltage),  // RBatVoltage_S
    Custom(307, A::kRead, BatterySocTemp),  // RBatSOCTemp_S
    Custom(308, A::kRead, ReadSigned, &G.Tmp.BoardTmp),  // RTemp_S
    Custom(309, A::kRead, RBatState_BatCurrent_S),
    Custom(310, A::kReadWrite, RWWorkMode1_S),
    // The warning word's halves, each a register of its own here.
    High(311, &G.WarningAndFaultUpdate.Word[0], P::kSingle),  // RWarningAndFault1_1_S
    Low(312, &G.WarningAndFaultUpdate.Word[0], P::kSingle),  // RWarningAndFault1_2_S
    Custom(313, A::kRead, ReadTenthsSigned, &G.Motor[0].Motorcurrent),  // RMotorCurrent1_S
    Custom(314, A::kRead, ReadHundredths, &G.WorkMode.Target),  // RTargetAngle1_S
    Custom(315, A::kRead, ReadHundredths, &G.Motor[0].ActualAngle),  // RRealAngle1_S
    // The second axis keeps its places in the block.
    Reserved(316),  // RWWorkMode2_S
    Reserved(317),  // RWarningAndFault2_1_S
    Reserved(318),  // RWarningAndFault2_2_S
    Reserved(319),  // RMotorCurrent2_S
    Reserved(320),  // RTargetAngle2_S
    Reserved(321),  // RRealAngle2_S

    // Compact configuration block
    Custom(384, A::kReadWrite, RemoteTargetFirstAxis),  // RWAIRemoteTarget1_S
    Reserved(385),  // RWAIRemoteTarget2_S
    Custom(386, A::kReadWrite, Recorded, &G.Weather.RemoteWindSpeed),  // RWRemoteWindSpeed_S
    Custom(387, A::kReadWrite, Recorded, &G.Weather.RemoteWindDirect),  // RWRemoteWindDirect_S
    Custom(388, A::kReadWrite, RWTimeYearMonth_S),
    Custom(389, A::kReadWrite, RWTimeDayHour_S),
    Custom(390, A::kReadWrite, RWTimeMinuteSecond_S),
    FloatHi(391, C.Longitude),  // RWLongitude1_S
    FloatLo(392, C.Longitude, LongitudeOk),  // RWLongitude2_S
    FloatHi(393, C.Latitude),  // RWLatitude1_S
    FloatLo(394, C.Latitude, LatitudeOk),  // RWLatitude2_S
    FloatHi(395, C.TimeZone),  // RWTimeZone1_S
    FloatLo(396, C.TimeZone, TimeZoneOk),  // RWTimeZone2_S
    Custom(397, A::kRead, ReadHundredths, &G.AstronomyPara.ElevationAngle),  // RElevationAngle1_S
    Custom(398, A::kRead, ReadHundredths, &G.AstronomyPara.AzimuthAngle),  // RAzimuthAngle1_S
    Reserved(399),  // RElevationAngle2_S
    Reserved(400),  // RAzimuthAngle2_S
    Custom(401, A::kReadWrite, ComId),  // RWComID_S
    Reserved(402),  // RWChannelSelect_S
    Hundredths(403, C.EWTracingAccuracy, CompactTracingAccuracyOk, false),  // RWEWTracingAccuracy_S
    Config(404, C.HeatEnable, 0, 1),  // RWHeatEnable_S
    Config(405, C.MotorOrientation, 0, 1),  // RWMotorOrientation_S
    Hundredths(406, C.MotorOverCurrentValue, CurrentOk, false),  // RWProtectCurrent_S
    Hundredths(407, C.PVModuleWidth, ModuleWidthOk, false),  // RWPVModuleWidth_S
    Custom(408, A::kReadWrite, RWPostSpacing_S),
    Hundredths(409, C.TerrainSlope, SlopeOk, true),  // RWTerrainSlope1_S
    Custom(410, A::kReadWrite, RWTerrainSlopeEvening1_S),
    Reserved(411),  // RWTerrainSlope2_S
    Reserved(412),  // RWTerrainSlopeEvening2_S
    Custom(413, A::kReadWrite, SouthNorthShift),  // RWSouthNorthShiftAngle1_S
    Reserved(414),  // RWSouthNorthShiftAngle2_S
    Custom(415, A::kReadWrite, RWEWSoftLimitAngle_S),
    Config(416, C.CleaningDockAngle, 30, 150),  // RWCleaningDockAngle_S
    Config(417, C.BackAngle, 60, 120),  // RWBackAngle_S
    Config(418, C.NoComEnable, 0, 1),  // RWNoComEnable_S
    Config(419, C.UpWindSpeed, 0, 40),  // RWUpWindSpeed_S
    Config(420, C.UpStartTime, 0, 1000),  // RWUpStartTime_S
    Custom(421, A::kReadWrite, RWLowWindSpeed_S),
    Config(422, C.LowStopTime, 0, 1000),  // RWLowStopTime_S
    Config(423, C.FacingWindStopFunction_Enable, 0, 1),  // RWFacingWindStopFunction_Enable_S
    Custom(424, A::kReadWrite, RWEWFacingWindAngle_S, 30, 150),
    Config(425, C.Battery_Low_TriggerValue, BMIN, BMAX),  // RWBatteryLowTriggerValue_S
    Config(426, C.Battery_Low_RecoveryValue, BMIN, BMAX),  // RWBatteryLowRecoveryValue_S
    Config(427, C.Battery_Empty_TriggerValue, BMIN, BMAX),  // RWBatteryEmptyTriggerValue_S
    Config(428, C.Battery_Empty_RecoveryValue, BMIN, BMAX),  // RWBatteryEmptyRecoveryValue_S
    Custom(429, A::kReadWrite, RWBatteryHighTemperatureProtection_Value_S, 25, 80),

    // Log control
    High(10000, &G.Log.LogReset.ResetCount),  // RResetCount1
    Low(10001, &G.Log.LogReset.ResetCount),  // RResetCount2
    Custom(10002, A::kRead, CappedSum, &G.Log.LogWarning.Sum),  // RWLogWarningSum
    Custom(10003, A::kReadWrite, RWAskWarningNo),
    Custom(10004, A::kRead, CappedSum, &G.Log.LogOperation.Sum),  // RWLogOperationSum
    Custom(10005, A::kReadWrite, RWAskOperationNo),
    // Loads records into the log window; a read does not reach it.
    Custom(REG_LOG_READ_NUM, A::kWrite, RWLogReadNum),
};
// clang-format on

constexpr uint16_t kMapSize = sizeof kMap / sizeof kMap[0];

void Serve(const RegisterEntry& r, unsigned char rw, unsigned short* value) {
    switch (r.kind) {
        case K::kCustom:
            r.custom(r, rw, value);
            return;
        case K::kReserved:
            return;
        case K::kWord:
            ReadOnly(rw, value, Live<uint16_t>(r));
            return;
        case K::kHalf32: {
            uint32_t bits;
            std::memcpy(&bits, r.field, sizeof bits);
            ReadOnly(rw, value, (r.flags & REG_LOW_HALF) ? Lo16(bits) : Hi16(bits));
            return;
        }
        case K::kConfig:
            U16Config(rw, value, Live<uint16_t>(r), r.number, r.lo, r.hi);
            return;
        case K::kRadio:
            RadioConfig(rw, value, Live<uint16_t>(r), r.number);
            return;
        case K::kFloat: {
            const bool record = !(r.flags & REG_NO_RECORD);
            if (r.part == P::kHigh) {
                FloatHigh(rw, value, Live<float>(r), Staged<float>(r), r.number, record);
            } else {
                FloatLow(rw, value, Live<float>(r), Staged<float>(r), r.number, r.check, record);
            }
            return;
        }
        case K::kHundredths:
            Hundredths(rw, value, Live<float>(r), Staged<float>(r), r.number,
                       (r.flags & REG_SIGNED) != 0, r.check);
            return;
    }
}

// One handler of the frame handler's form per entry, each serving its own entry.
template <uint16_t I>
void Serving(unsigned char R_or_RW, unsigned short* value) {
    Serve(kMap[I], R_or_RW, value);
}
template <uint16_t... I>
constexpr std::array<RegisterHandler, sizeof...(I)> HandlersOf(
    std::integer_sequence<uint16_t, I...>) {
    return {&Serving<I>...};
}
constexpr auto kHandlers = HandlersOf(std::make_integer_sequence<uint16_t, kMapSize>());

constexpr bool InOrder() {
    for (uint16_t i = 1; i < kMapSize; ++i) {
        if (kMap[i].number <= kMap[i - 1].number) return false;
    }
    return true;
}
static_assert(InOrder(), "the map lists each register once, in register order");
static_assert(kMap[kMapSize - 1].number < VELA_L_REGISTER_BASE + VELA_L_REGISTER_COUNT);

RegisterHandler HandlerOf(uint16_t number) {
    for (uint16_t i = 0; i < kMapSize; ++i) {
        if (kMap[i].number == number) return kHandlers[i];
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Q table

void RTargetAngle(unsigned char R_or_RW, unsigned short* value) {
    if (R_or_RW != REG_READ) return;
    G.WorkMode.TargetQ = ToU16(G.WorkMode.Target * 10.0f);
    *value = G.WorkMode.TargetQ;
}
void RRealAngle(unsigned char R_or_RW, unsigned short* value) {
    if (R_or_RW != REG_READ) return;
    G.Motor[0].ActualAngleQ = ToU16(G.Motor[0].ActualAngle * 10.0f);
    *value = G.Motor[0].ActualAngleQ;
}

}  // namespace

const RegisterEntry* VelaRegisterMap(uint16_t* count) {
    *count = kMapSize;
    return kMap;
}

void VelaProtocolInit(void) {
    for (uint16_t i = 0; i < VELA_REGISTER_COUNT; ++i) RWRegister[i] = nullptr;
    for (uint16_t i = 0; i < kMapSize; ++i) {
        if (kMap[i].number < VELA_REGISTER_COUNT) RWRegister[kMap[i].number] = kHandlers[i];
    }
    for (uint16_t r : variant::kUnservedRegisters) RWRegister[r] = nullptr;
}

RegisterHandler* GetVelaProtocl(void) {
    return RWRegister;
}

void VelaLProtocolInit(void) {
    for (uint16_t i = 0; i < VELA_L_REGISTER_COUNT; ++i) RWRegisterL[i] = nullptr;
    for (uint16_t i = 0; i < kMapSize; ++i) {
        if (kMap[i].number >= VELA_L_REGISTER_BASE) {
            RWRegisterL[kMap[i].number - VELA_L_REGISTER_BASE] = kHandlers[i];
        }
    }
}

RegisterHandler* GetVelaLProtocl(void) {
    return RWRegisterL;
}

void VelaQProtocolInit(void) {
    RWRegisterQ[0] = HandlerOf(REG_WORK_MODE_LOW);  // RWWorkMode2
    RWRegisterQ[1] = RTargetAngle;
    RWRegisterQ[2] = RRealAngle;
    RWRegisterQ[3] = HandlerOf(3);  // RWarningAndFault1
    RWRegisterQ[4] = HandlerOf(4);  // RWarningAndFault2
}

RegisterHandler* GetVelaQProtocl(void) {
    return RWRegisterQ;
}
