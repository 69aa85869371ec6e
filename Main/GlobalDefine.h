// The controller's one record of shared state, its sub-records, and the build options.
//
// Every task reaches `GlobalVariable` by name and uses it in place. Fields are aligned 8-, 16-
// or 32-bit values so that a reader sees either the old or the new value of a single field.
// `ConfigParaDef` and `WorkModeDef` are stored byte for byte in internal flash: their field
// order, widths and padding are a storage format and are pinned below by static_assert.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Build options

// Target step of the sun-position task. The build passes one of these names as ALGORITHMS, so
// the names must be numbers before anything compares them.
#define AUTO_BIAX_VERTICAL 1
#define AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION 2
#define TUBE_SENSOR 3
#ifndef ALGORITHMS
#define ALGORITHMS AUTO_BIAX_VERTICAL
#endif
#if ALGORITHMS != AUTO_BIAX_VERTICAL && \
    ALGORITHMS != AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION && ALGORITHMS != TUBE_SENSOR
#error "ALGORITHMS names an unknown target step"
#endif

// The elevation axis's reading with the mirror's normal at the zenith. The biaxial-reflection
// build counts elevation from the nadir (90 with the normal horizontal, 180 at the zenith), the
// others from the horizon. The upper soft limit of axis 0 lies at most one degree beyond it.
#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
constexpr float ELEVATION_AT_ZENITH = 180.0f;
#else
constexpr float ELEVATION_AT_ZENITH = 90.0f;
#endif
constexpr float W_SOFT_LIMIT_MAX = ELEVATION_AT_ZENITH + 1.0f;

// Angle source. Every build of the heliostat controller reads both axes from the encoders.
#define ACTUAL_ELV_ANGLE_FROM_COMPASS0_AZIMUTH_ANGLE_FROM_COMPASS1 0
#define ACTUAL_ELV_ANGLE_FROM_COMPASS0_AZIMUTH_ANGLE_FROM_ENCODER 1
#define ACTUAL_ELV_ANGLE_FROM_RS485_TILTSENSOR_AZIMUTH_ANGLE_FROM_ENCODER 2
#define ACTUAL_ELV_ANGLE_FROM_ENCODER0_AZIMUTH_ANGLE_FROM_ENCODER1 3
#ifndef GET_ACTUAL_ANGLE_FLAG
#define GET_ACTUAL_ANGLE_FLAG ACTUAL_ELV_ANGLE_FROM_ENCODER0_AZIMUTH_ANGLE_FROM_ENCODER1
#endif

// The wind check runs before the battery check, so wind wins among the automatic sub-modes.
#ifndef EN_WINDMODE_HIGHESTPRIO
#define EN_WINDMODE_HIGHESTPRIO 1
#endif

// Firmware transfer: one received-flag per 256-byte packet. The reduced communication firmware
// has less RAM to spare.
#ifdef PORTVANE
#define MAX_UPGRADE_PACKS_NUMBER 600
#else
#define MAX_UPGRADE_PACKS_NUMBER 1500
#endif

// Limits of the tower geometry and the south-north shift, as start-up enforces them.
#define MAX_TOWER_HIGHT 1000                           // metres
#define MAX_DISTANCE_BETWEEN_HELIOSTAT_AND_TOWER 5000  // metres
#define MAXABS_SOUTHNORTHSHIFTANGLE_PLUS100 8900       // hundredths of a degree

// ---------------------------------------------------------------------------------------------
// Task set: priorities (lower number = higher priority) and stack sizes in 32-bit words.

#define MUTEX_PRIO_BASE 20

#define ANGLE_MANAGEMENT_PRIO (MUTEX_PRIO_BASE + 5)
#define SAMPLING_PRIO (MUTEX_PRIO_BASE + 6)
#define POWER_MANAGEMENT_PRIO (MUTEX_PRIO_BASE + 7)
#define MODBUS_OVER_LORA_PRIO (MUTEX_PRIO_BASE + 8)
#define RTC_TIME_PRIO (MUTEX_PRIO_BASE + 9)
#define MOTOR_PROTECTION_PRIO (MUTEX_PRIO_BASE + 10)
#define WORKMODE_CONTROL_PRIO (MUTEX_PRIO_BASE + 11)
#define MOTOR_ANGLE_CONTROL_PRIO (MUTEX_PRIO_BASE + 12)
#define PARAMETER_SAVE_PRIO (MUTEX_PRIO_BASE + 13)
#define ASTRONOMY_PRIO (MUTEX_PRIO_BASE + 14)
#define WDG_PRIO (MUTEX_PRIO_BASE + 15)
#define MOTOR_PRIO (MUTEX_PRIO_BASE + 16)
#define START_TASK_PRIO (MUTEX_PRIO_BASE + 17)

#define ANGLE_MANAGEMENT_STK_SIZE 256
#define SAMPLING_STK_SIZE 256
#define POWER_MANAGEMENT_STK_SIZE 128
#define MODBUS_OVER_LORA_STK_SIZE 512
#define RTC_TIME_STK_SIZE 256
#define MOTOR_PROTECTION_STK_SIZE 256
#define WORKMODE_CONTROL_STK_SIZE 256
#define MOTOR_ANGLE_CONTROL_STK_SIZE 256
#define PARAMETER_SAVE_STK_SIZE 512
#define ASTRONOMY_STK_SIZE 512
#define WDG_STK_SIZE 128
#define MOTOR_STK_SIZE 128
#define START_STK_SIZE 256

// Priority-inheritance priorities of the two mutexes: above every application task. A task
// that needs both takes the log mutex first.
#define MUTEX_PRIORITY_LOG 13
#define MUTEX_PRIORITY_RTC 14

// ---------------------------------------------------------------------------------------------
// Stored configuration (316 bytes, little-endian, natural alignment)

struct ConfigParaDef {
#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
    uint32_t UseFlag;  // 0x5A5A when the defaults were written (its own stored layout, below)
#else
    uint16_t UseFlag;  // 0x5A5A when the defaults were written
#endif
    float AngleCorrectionValue;
    float Longitude;  // degrees, east positive
    float Latitude;   // degrees, north positive
    float TimeZone;   // hours from universal time
    float EWTracingAccuracy;
    uint16_t ComID;
    uint16_t ChannelEnable;
    float MotorOverCurrentValue;
    uint16_t PowerMode;
    float PVModuleWidth;
    float PostSpacing;
    float TerrainSlope;
    float TerrainSlopeEvening;
    uint16_t UpWindSpeed;
    uint16_t UpStartTime;  // seconds
    uint16_t LowWindSpeed;
    uint16_t LowStopTime;   // seconds
    float ESoftLimitAngle;  // axis 0, lower
    float WSoftLimitAngle;  // axis 0, upper
    uint16_t BackAngle;
    uint16_t EWindProtectionAngle;
    uint16_t WWindProtectionAngle;
    uint16_t CleaningDockAngle;
    uint16_t MotorOrientation;
    uint16_t RS485Enable;
    uint16_t NoComEnable;
    uint16_t HeatEnable;
    uint16_t MotorOverCurrentValueG1;
    uint16_t MotorOverCurrentTimeG1;
    uint16_t MotorOverCurrentValueG2;
    uint16_t MotorOverCurrentTimeG2;
    uint16_t MotorOverCurrentValueG3;
    uint16_t MotorOverCurrentTimeG3;
    uint16_t MotorOverCurrentValueG4;
    uint16_t MotorOverCurrentTimeG4;
    uint16_t MotorOverCurrentValueG5;
    uint16_t MotorOverCurrentTimeG5;
    uint16_t MotorOverCurrentValueG6;
    uint16_t MotorOverCurrentTimeG6;
    uint16_t MotorOverCurrentValueG7;
    uint16_t MotorOverCurrentTimeG7;
    uint16_t MotorOverCurrentValueG8;
    uint16_t MotorOverCurrentTimeG8;
    uint16_t MotorOverCurrentValueG9;
    uint16_t MotorOverCurrentTimeG9;
    uint16_t MotorOverCurrentValueG10;
    uint16_t MotorOverCurrentTimeG10;
    uint16_t Lora_manufactor;  // module family 0/1; high byte 1 = parameters not yet sent
    uint16_t Lora_deviceIDH;
    uint16_t Lora_deviceIDL;
    uint16_t Lora_deviceNetID;
    uint16_t Lora_ybt_add3;
    uint16_t Lora_ybt_add4;
    uint16_t Lora_ybt_channel;
    uint16_t Lora_ybt_add6;
    uint16_t Lora_ybt_keyH;
    uint16_t Lora_ybt_keyL;
    uint16_t Lora_jxyl_baudrate;
    uint16_t Lora_jxyl_parity;
    uint16_t Lora_jxyl_fq1;
    uint16_t Lora_jxyl_fq2;
    uint16_t Lora_jxyl_fq3;
    uint16_t Lora_jxyl_factor;
    uint16_t Lora_jxyl_mode;
    uint16_t Lora_jxyl_bw;
    uint16_t Lora_jxyl_power;
    uint16_t Battery_Low_TriggerValue;
    uint16_t Battery_Low_RecoveryValue;
    uint16_t Battery_Empty_TriggerValue;
    uint16_t Battery_Empty_RecoveryValue;
    uint16_t Pid_CurrKp;
    uint16_t Pid_CurrKi;
    uint16_t Pid_CurrKd;
    uint16_t Pid_CurrSlope;
    uint16_t Pid_Target;
    uint16_t LogEnable;
    uint16_t bak[30];
    int16_t SouthNorthShiftAngle;  // hundredths of a degree
    uint16_t FacingWindStopFunction_Enable;
    uint16_t Reserved;
    uint16_t EFacingWindAngle;
    uint16_t WFacingWindAngle;
    uint16_t BatteryHighTempProtectTriggerValue;
    uint16_t BatteryHighTempProtectExitValue;
    uint16_t BatSocLowRunBackWaitTime;
    uint16_t LeadAngleWhenNormalTrackingRawData;
    uint16_t EnAnyAngleCalibrationFuncSwitch;
    uint16_t LostComm_BatsocLow_TargetAngle;
    uint16_t AngleUnstableCheckValueRegion;
    uint16_t MotorOrientation2;
    uint16_t Heliostat_AzimuthAngle_To_Tower;            // hundredths of a degree
    uint32_t Heliostat_Distance_To_TowerBottom_Plus100;  // hundredths of a metre
    uint32_t Tower_Height_Plus100;                       // hundredths of a metre
    uint16_t QueryActionIntervalSecs;
    uint16_t CleaningDockAzimuthAngle;
    uint16_t Bluetooth_YBT_add1;
    uint16_t Bluetooth_YBT_add2;
    uint16_t Bluetooth_YBT_add3;
    uint16_t Bluetooth_YBT_add4;
    uint16_t Bluetooth_YBT_add5;
    uint16_t Bluetooth_YBT_add6;
    uint16_t daylightSavingTimeDleta;
    uint16_t NoCommRunProtectWaitTime;  // minutes
    uint16_t EncoderSetCmd;
    uint16_t AzimuthAngleCorrectionValue;  // hundredths of a degree
    uint16_t ELVAngleCorrectionValue;      // hundredths of a degree
    uint16_t StartAzimuthSoftLimitAngle;   // axis 1, lower
    uint16_t EndAzimuthSoftLimitAngle;     // axis 1, upper
    int16_t AzimuthAngleFineAdjustCmd;     // tenths of a degree
    int16_t ElevationAngleFineAdjustCmd;   // tenths of a degree
};

static_assert(sizeof(float) == 4, "stored records carry 32-bit floats");
static_assert(sizeof(ConfigParaDef) == 316, "stored configuration layout");
static_assert(sizeof(ConfigParaDef) % 2 == 0, "stored as whole halfwords");
static_assert(offsetof(ConfigParaDef, UseFlag) == 0);
static_assert(offsetof(ConfigParaDef, AngleCorrectionValue) == 4);
static_assert(offsetof(ConfigParaDef, Longitude) == 8);
static_assert(offsetof(ConfigParaDef, Latitude) == 12);
static_assert(offsetof(ConfigParaDef, TimeZone) == 16);
static_assert(offsetof(ConfigParaDef, EWTracingAccuracy) == 20);
static_assert(offsetof(ConfigParaDef, ComID) == 24);
static_assert(offsetof(ConfigParaDef, ChannelEnable) == 26);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentValue) == 28);
static_assert(offsetof(ConfigParaDef, PowerMode) == 32);
static_assert(offsetof(ConfigParaDef, PVModuleWidth) == 36);
static_assert(offsetof(ConfigParaDef, PostSpacing) == 40);
static_assert(offsetof(ConfigParaDef, TerrainSlope) == 44);
static_assert(offsetof(ConfigParaDef, TerrainSlopeEvening) == 48);
static_assert(offsetof(ConfigParaDef, UpWindSpeed) == 52);
static_assert(offsetof(ConfigParaDef, UpStartTime) == 54);
static_assert(offsetof(ConfigParaDef, LowWindSpeed) == 56);
static_assert(offsetof(ConfigParaDef, LowStopTime) == 58);
static_assert(offsetof(ConfigParaDef, ESoftLimitAngle) == 60);
static_assert(offsetof(ConfigParaDef, WSoftLimitAngle) == 64);
static_assert(offsetof(ConfigParaDef, BackAngle) == 68);
static_assert(offsetof(ConfigParaDef, EWindProtectionAngle) == 70);
static_assert(offsetof(ConfigParaDef, WWindProtectionAngle) == 72);
static_assert(offsetof(ConfigParaDef, CleaningDockAngle) == 74);
static_assert(offsetof(ConfigParaDef, MotorOrientation) == 76);
static_assert(offsetof(ConfigParaDef, RS485Enable) == 78);
static_assert(offsetof(ConfigParaDef, NoComEnable) == 80);
static_assert(offsetof(ConfigParaDef, HeatEnable) == 82);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentValueG1) == 84);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentTimeG1) == 86);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentValueG2) == 88);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentTimeG2) == 90);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentValueG3) == 92);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentTimeG3) == 94);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentValueG4) == 96);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentTimeG4) == 98);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentValueG5) == 100);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentTimeG5) == 102);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentValueG6) == 104);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentTimeG6) == 106);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentValueG7) == 108);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentTimeG7) == 110);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentValueG8) == 112);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentTimeG8) == 114);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentValueG9) == 116);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentTimeG9) == 118);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentValueG10) == 120);
static_assert(offsetof(ConfigParaDef, MotorOverCurrentTimeG10) == 122);
static_assert(offsetof(ConfigParaDef, Lora_manufactor) == 124);
static_assert(offsetof(ConfigParaDef, Lora_deviceIDH) == 126);
static_assert(offsetof(ConfigParaDef, Lora_deviceIDL) == 128);
static_assert(offsetof(ConfigParaDef, Lora_deviceNetID) == 130);
static_assert(offsetof(ConfigParaDef, Lora_ybt_add3) == 132);
static_assert(offsetof(ConfigParaDef, Lora_ybt_add4) == 134);
static_assert(offsetof(ConfigParaDef, Lora_ybt_channel) == 136);
static_assert(offsetof(ConfigParaDef, Lora_ybt_add6) == 138);
static_assert(offsetof(ConfigParaDef, Lora_ybt_keyH) == 140);
static_assert(offsetof(ConfigParaDef, Lora_ybt_keyL) == 142);
static_assert(offsetof(ConfigParaDef, Lora_jxyl_baudrate) == 144);
static_assert(offsetof(ConfigParaDef, Lora_jxyl_parity) == 146);
static_assert(offsetof(ConfigParaDef, Lora_jxyl_fq1) == 148);
static_assert(offsetof(ConfigParaDef, Lora_jxyl_fq2) == 150);
static_assert(offsetof(ConfigParaDef, Lora_jxyl_fq3) == 152);
static_assert(offsetof(ConfigParaDef, Lora_jxyl_factor) == 154);
static_assert(offsetof(ConfigParaDef, Lora_jxyl_mode) == 156);
static_assert(offsetof(ConfigParaDef, Lora_jxyl_bw) == 158);
static_assert(offsetof(ConfigParaDef, Lora_jxyl_power) == 160);
static_assert(offsetof(ConfigParaDef, Battery_Low_TriggerValue) == 162);
static_assert(offsetof(ConfigParaDef, Battery_Low_RecoveryValue) == 164);
static_assert(offsetof(ConfigParaDef, Battery_Empty_TriggerValue) == 166);
static_assert(offsetof(ConfigParaDef, Battery_Empty_RecoveryValue) == 168);
static_assert(offsetof(ConfigParaDef, Pid_CurrKp) == 170);
static_assert(offsetof(ConfigParaDef, Pid_CurrKi) == 172);
static_assert(offsetof(ConfigParaDef, Pid_CurrKd) == 174);
static_assert(offsetof(ConfigParaDef, Pid_CurrSlope) == 176);
static_assert(offsetof(ConfigParaDef, Pid_Target) == 178);
static_assert(offsetof(ConfigParaDef, LogEnable) == 180);
static_assert(offsetof(ConfigParaDef, bak) == 182);
static_assert(offsetof(ConfigParaDef, SouthNorthShiftAngle) == 242);
static_assert(offsetof(ConfigParaDef, FacingWindStopFunction_Enable) == 244);
static_assert(offsetof(ConfigParaDef, Reserved) == 246);
static_assert(offsetof(ConfigParaDef, EFacingWindAngle) == 248);
static_assert(offsetof(ConfigParaDef, WFacingWindAngle) == 250);
static_assert(offsetof(ConfigParaDef, BatteryHighTempProtectTriggerValue) == 252);
static_assert(offsetof(ConfigParaDef, BatteryHighTempProtectExitValue) == 254);
static_assert(offsetof(ConfigParaDef, BatSocLowRunBackWaitTime) == 256);
static_assert(offsetof(ConfigParaDef, LeadAngleWhenNormalTrackingRawData) == 258);
static_assert(offsetof(ConfigParaDef, EnAnyAngleCalibrationFuncSwitch) == 260);
static_assert(offsetof(ConfigParaDef, LostComm_BatsocLow_TargetAngle) == 262);
static_assert(offsetof(ConfigParaDef, AngleUnstableCheckValueRegion) == 264);
static_assert(offsetof(ConfigParaDef, MotorOrientation2) == 266);
static_assert(offsetof(ConfigParaDef, Heliostat_AzimuthAngle_To_Tower) == 268);
static_assert(offsetof(ConfigParaDef, Heliostat_Distance_To_TowerBottom_Plus100) == 272);
static_assert(offsetof(ConfigParaDef, Tower_Height_Plus100) == 276);
static_assert(offsetof(ConfigParaDef, QueryActionIntervalSecs) == 280);
static_assert(offsetof(ConfigParaDef, CleaningDockAzimuthAngle) == 282);
static_assert(offsetof(ConfigParaDef, Bluetooth_YBT_add1) == 284);
static_assert(offsetof(ConfigParaDef, Bluetooth_YBT_add2) == 286);
static_assert(offsetof(ConfigParaDef, Bluetooth_YBT_add3) == 288);
static_assert(offsetof(ConfigParaDef, Bluetooth_YBT_add4) == 290);
static_assert(offsetof(ConfigParaDef, Bluetooth_YBT_add5) == 292);
static_assert(offsetof(ConfigParaDef, Bluetooth_YBT_add6) == 294);
static_assert(offsetof(ConfigParaDef, daylightSavingTimeDleta) == 296);
static_assert(offsetof(ConfigParaDef, NoCommRunProtectWaitTime) == 298);
static_assert(offsetof(ConfigParaDef, EncoderSetCmd) == 300);
static_assert(offsetof(ConfigParaDef, AzimuthAngleCorrectionValue) == 302);
static_assert(offsetof(ConfigParaDef, ELVAngleCorrectionValue) == 304);
static_assert(offsetof(ConfigParaDef, StartAzimuthSoftLimitAngle) == 306);
static_assert(offsetof(ConfigParaDef, EndAzimuthSoftLimitAngle) == 308);
static_assert(offsetof(ConfigParaDef, AzimuthAngleFineAdjustCmd) == 310);
static_assert(offsetof(ConfigParaDef, ElevationAngleFineAdjustCmd) == 312);

#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
// The biaxial-reflection build stores the first 152 halfwords of the record, the fields up to
// AzimuthAngleCorrectionValue: the image its stored configurations and the firmware before it
// share. The fields behind are not kept across a restart in this build; start-up gives them
// their start values.
constexpr uint16_t CONFIG_PARA_HALFWORDS = 152;
static_assert(sizeof(ConfigParaDef::UseFlag) == 4, "a 32-bit UseFlag in the stored image");
static_assert(offsetof(ConfigParaDef, AzimuthAngleCorrectionValue) + 2 == 2 * CONFIG_PARA_HALFWORDS,
              "the stored image ends behind AzimuthAngleCorrectionValue");
#else
// Length of the stored configuration image in halfwords, padding included.
constexpr uint16_t CONFIG_PARA_HALFWORDS = sizeof(ConfigParaDef) / 2;
static_assert(CONFIG_PARA_HALFWORDS == 158);
static_assert(sizeof(ConfigParaDef::UseFlag) == 2);
#endif
// Bytes of the live record that the stored image covers.
constexpr uint32_t CONFIG_PARA_IMAGE_BYTES = 2u * CONFIG_PARA_HALFWORDS;

// ---------------------------------------------------------------------------------------------
// Work mode, axis targets and update status (stored, 40 bytes)

struct WorkModeDef {
    uint16_t UseFlag;       // 0x5A5A once filled with defaults at start-up; never checked on load
    uint32_t WorkMode;      // mode code; only the low byte is dispatched on
    uint32_t PreWorkMode;   // mode last committed to internal flash
    uint32_t SystemStatus;  // update state: 0 normal, 1 erase, 2 receiving, 3 finish
    float Target;           // axis 0 (elevation), degrees
    float Target2;          // axis 1 (azimuth), degrees
    uint16_t TargetQ;       // Target x 10, truncated
    uint32_t PreWorkModeTransition;
    uint32_t PreWorkModeForLog;
    uint32_t RemoteWorkMode;
};

static_assert(sizeof(WorkModeDef) == 40, "stored work-mode layout");
static_assert(offsetof(WorkModeDef, UseFlag) == 0);
static_assert(offsetof(WorkModeDef, WorkMode) == 4);
static_assert(offsetof(WorkModeDef, PreWorkMode) == 8);
static_assert(offsetof(WorkModeDef, SystemStatus) == 12);
static_assert(offsetof(WorkModeDef, Target) == 16);
static_assert(offsetof(WorkModeDef, Target2) == 20);
static_assert(offsetof(WorkModeDef, TargetQ) == 24);
static_assert(offsetof(WorkModeDef, PreWorkModeTransition) == 28);
static_assert(offsetof(WorkModeDef, PreWorkModeForLog) == 32);
static_assert(offsetof(WorkModeDef, RemoteWorkMode) == 36);

constexpr uint16_t WORK_MODE_HALFWORDS = sizeof(WorkModeDef) / 2;
static_assert(WORK_MODE_HALFWORDS == 20);

// ---------------------------------------------------------------------------------------------
// Volatile sub-records

struct AIParaDef {
    float AIRemoteAngle;   // axis-0 target from the master
    float AIRemoteAngle2;  // axis-1 target from the master
    float PreAIRemoteAngle;
    float PreAIRemoteAngle2;
    uint32_t AIModeDelayCount;
};

struct TmpDef {
    int16_t BoardTmp;
    int16_t AngleSensorTmp;
};

struct TimeDef {
    uint16_t Year;  // full year
    uint8_t Month;
    uint8_t Day;
    uint8_t Hour;
    uint8_t Minute;
    uint8_t Second;
    float TodayTime;  // Hour + Minute / 60
};

struct WeatherDef {
    uint16_t RemoteWindSpeed;
    uint16_t RemoteWindDirect;
};

struct IAPUpdateSysDef {
    uint32_t UpdateTimeOut;  // save-task passes since the last update frame
    uint16_t PackNumber;
    uint8_t UpdateBuffer[300];  // the first 256 bytes carry the packet
    uint8_t PackNo[MAX_UPGRADE_PACKS_NUMBER];
};

struct FixedParaDef {
    uint16_t DeviceEdition;
    uint16_t DeviceType;
    uint16_t Version1;
    uint16_t Version2;
    uint16_t ProtocolVersion;
};

struct MotorDef {
    uint8_t NeedLeadAngle;
    uint8_t MotorEnable;
    uint8_t MotorRunningState;
    uint8_t MotorActualDir;   // 0 stopped, 1 east (angle down), 2 west (angle up)
    uint8_t MotorControlDir;  // same coding
    float ActualAngle;        // degrees
    float Motorcurrent;       // amperes, the driver's average (registers 40, 42: tenths)
    float Current;
    uint16_t ActualAngleQ;
    uint8_t MotorManualStop_flag;
    uint8_t MotorNeedBrakeAtSoftLimit;
};

// Charger status: one byte of single-bit fields, reported whole by the battery-state register.
union ChargeSateDef {
    struct {
        uint8_t Heating : 1;
        uint8_t PreCharge : 1;
        uint8_t CCCV : 1;
        uint8_t Term : 1;
        uint8_t MaxChargeTimeFault : 1;
        uint8_t BatMissingFault : 1;
        uint8_t BatShortFault : 1;
        uint8_t Reserved : 1;
    };
    uint8_t Byte;
};
static_assert(sizeof(ChargeSateDef) == 1);

struct PowerParaDef {
    float PVStringUpCur;
    float PVStringDownCur;
    float PVBuckerVoltage;
    uint8_t EmergencyVoltage;
    float BatteryCurrent;
    float BatteryVoltage;
    float BatterySOC;
    float BatteryTemperature;
    float BatteryTemperatureSelf;
    float AC24VVoltage;
    float DC24VVoltage;
    float DC12VVoltage;
    float MotorVoltage;
    float HighSideCurrent;
    ChargeSateDef ChargeState;
};

struct AstronomyParaDef {
    float SunRiseTime;  // hours
    float SunSetTime;   // hours
    float ElevationAngle;
    float AzimuthAngle;
    float AstronomicalTargetAngle;
    float Heliostat_NoramlElevationAngle;
    float Heliostat_NoramlAzimuthAngle;
    float Heliostat_ElevationAngle;
    float Heliostat_AzimuthAngle;
};

struct FixSunTubeParaDef {
    uint16_t isValid;
    float tubeElevationAngle;
    float tubeAzimuthAngle;
    uint16_t moveDirection;
    float moveDuration;
};

// Fault bits: two 32-bit words. Tasks change single bits through the named fields; the register
// map and the masking of the reported word work on the raw words.
union WarningAndFaultDef {
    struct {
        // word 0
        uint32_t T0OverCurrent : 1;          // bit 0
        uint32_t T0Reversed : 1;             // bit 1
        uint32_t T0ESoftLimit : 1;           // bit 2
        uint32_t T0WSoftLimit : 1;           // bit 3
        uint32_t T0AngleSensorNoCom : 1;     // bit 4
        uint32_t T0AngleNoChange : 1;        // bit 5
        uint32_t T0HardLimit : 1;            // bit 6
        uint32_t T0Driver : 1;               // bit 7
        uint32_t T1OverCurrent : 1;          // bit 8
        uint32_t T1Reversed : 1;             // bit 9
        uint32_t T1StartSoftLimit : 1;       // bit 10
        uint32_t T1EndSoftLimit : 1;         // bit 11
        uint32_t T1AngleSensorNoCom : 1;     // bit 12
        uint32_t T1AngleNoChange : 1;        // bit 13
        uint32_t T1HardLimit : 1;            // bit 14
        uint32_t T1Driver : 1;               // bit 15
        uint32_t Reserved2 : 6;              // bits 16-21
        uint32_t ConfigParaSectorError : 1;  // bit 22
        uint32_t FlashError : 1;             // bit 23
        uint32_t RTCError : 1;               // bit 24
        uint32_t RemoteTimeError : 1;        // bit 25
        uint32_t EMSOpen : 1;                // bit 26
        uint32_t TemperatureError : 1;       // bit 27
        uint32_t BatMissingFault : 1;        // bit 28
        uint32_t BatSOCLow : 1;              // bit 29
        uint32_t BatError : 1;               // bit 30
        uint32_t TimeLost : 1;               // bit 31
        // word 1
        uint32_t BatNoCom : 1;    // bit 0
        uint32_t Reserved3 : 31;  // bits 1-31
    };
    uint32_t Word[2];
};
static_assert(sizeof(WarningAndFaultDef) == 8);

// Cross-task requests: set by the requester, cleared by the task that does the work.
union WriteFlagDef {
    struct {
        uint32_t ConfigParaWrite : 1;  // bit 0: save the configuration
        uint32_t TimeWrite : 2;        // bits 1-2: set the clock from TimeBuffer
        uint32_t UpdatePackWrite : 1;  // bit 3: program the packet in UpdateBuffer
        uint32_t LoraParaWrite : 1;    // bit 4: send the radio-module parameters
        uint32_t Reserved : 27;
    };
    uint32_t Word;
};
static_assert(sizeof(WriteFlagDef) == 4);

struct VarFlagDef {
    uint8_t Task_Astronomy_done;
    uint8_t Lora_Reset;  // 0 none, 1 requested, 2 done (to be logged)
    uint8_t work;        // 1 while the sun is up
    uint8_t nocom;
    uint8_t nocom4Hours;
    uint8_t AutoModeNightNoCommWaitExceeded;
    uint8_t TemperatureError;
    uint8_t FirstT0AngleNoChange;
    uint8_t FirstT0Reversed;
    uint8_t FirstT0OverCurrent;
    uint8_t Lora_Reset_noon_pre;
    uint8_t Lora_Reset_noon;
    uint8_t pwmclear_flag;
    uint8_t Lora_Power_Off_flag;
    int32_t err;
    uint8_t OtherModeNoCommWaitExceeded;
};

// Legacy in-memory log tables, still reported through their register windows.
struct LogResetDef {
    uint16_t useflag;
    uint32_t ResetCount;
};

struct LogWaveDef {
    uint16_t useflag;
    uint16_t wave[8192];
    uint8_t WriteFlag;
};

struct LogWarningDataDef {
    uint16_t Year;
    uint16_t MD;
    uint16_t HM;
    uint16_t Event1;
    uint16_t Event2;
    uint16_t Data1;
    uint16_t Data2;
    uint16_t Data3;
};

struct LogWarningDef {
    uint16_t useflag;
    uint16_t Index;
    uint16_t Sum;
    LogWarningDataDef Data[100];
};

struct LogOperationDataDef {
    uint16_t Year;
    uint16_t MD;
    uint16_t HM;
    uint16_t Type;
    uint16_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint16_t Data4;
};

struct LogOperationDef {
    uint16_t useflag;
    uint16_t Index;
    uint16_t Sum;
    LogOperationDataDef Data[100];
};

struct LogDef {
    LogResetDef LogReset;
    LogWaveDef LogWave;
    uint8_t Ask_WarningNo;
    LogWarningDef LogWarning;
    uint8_t Ask_OperationNo;
    uint8_t LogOperationFlag;
    LogOperationDef LogOperation;
    uint16_t read_num;  // records placed in the transmit buffer by the last log read
};

struct RemoteParaDef {
    uint16_t AzimuthTargetAngleFlag;
    uint16_t PitchTargetAngleFlag;
};

struct SpecialCheckDef {
    uint16_t WindModeMotorOverCurrent;
    uint16_t ReadYBTLoraParaEnable;  // 0x6A6A requested, 0x5A5A sent, 0x7A7A ok, 0x3A3A failed
    uint16_t BatteryIsReadyForMotorToRunFlag;
    uint16_t BatSocLowAllowMotorRunToNightDockFlag;
    uint16_t MotorNotRunAlarmFlag;
    RemoteParaDef Remote;
    uint16_t RS485ReadLoraParaCmdFlag;
    uint16_t ChangeComIDFlag;
    uint16_t NeedClearMotorReverseFlag;
    uint16_t MotorInstallDirectionHadBeenChangedFlag;
    uint16_t AngleUnstableFlag;
    uint16_t AngleUnstableCnt;
    uint16_t ReadYBTBlueoothParaEnable;  // 0x6B6B requested, 0x5B5B sent, 0x7B7B ok, 0x3B3B failed
    uint16_t MannualChangeMotorOrientationFlag;
    uint32_t PreFWInfo_1;
    uint32_t PreFWInfo_2;
};

struct EncoderDef {
    uint16_t SetFlag;
    uint16_t Set_Encoder_Cmd;
};

struct BluetoothComDef {
    uint8_t ble_rx_buf[300];
    uint32_t rx_num;
    uint8_t port_buf[300];
    uint32_t send;
};

// ---------------------------------------------------------------------------------------------
// The shared state

struct GlobalVariableDef {
    ConfigParaDef ConfigPara;  // live configuration
    WorkModeDef WorkMode;
    AIParaDef AIPara;
    TmpDef Tmp;
    TimeDef Time;  // local civil time, last clock read
    WeatherDef Weather;
    IAPUpdateSysDef IAPUpdateSys;
    FixedParaDef FixePara;
    MotorDef Motor[2];  // index = axis
    PowerParaDef PowerPara;
    AstronomyParaDef AstronomyPara;
    FixSunTubeParaDef FixSunTubePara;
    WarningAndFaultDef WarningAndFault;        // axis 0 and system
    WarningAndFaultDef WarningAndFault2;       // axis 1, same bit names
    WarningAndFaultDef WarningAndFaultUpdate;  // as reported to the master
    WriteFlagDef WriteFlag;
    ConfigParaDef ConfigParaBuffer;  // high halves of two-register values
    TimeDef TimeBuffer;              // clock value written by the master
    WorkModeDef WorkModeBuffer;      // raw work-mode write before validation
    VarFlagDef VarFlag;
    LogDef Log;
    SpecialCheckDef SpecialCheck;
    EncoderDef Encoder;
    BluetoothComDef BluetoothCom;
};

// The one instance, zero before start-up code runs.
extern GlobalVariableDef GlobalVariable;
