// Event records: alarms, work-mode changes, parameter writes and internal events, stamped with
// the local time and kept in internal flash. Any task may raise a record; the save task
// flushes the pending ones every pass.
#pragma once

#include <cstdint>

// Record types (entry word 3).
enum _LOG_TYPE_E : uint16_t {
    CTL_LOG_RSV = 0,
    CTL_LOG_ALARM = 1,
    CTL_LOG_MODE_SET = 2,
    CTL_LOG_PARAM_SET = 3,
    CTL_LOG_INTER_EVENT = 4,
    LOG_TYPE_TEST = 99,
};

// Alarm codes; each stands for one fault bit.
enum _LOG_ERR_TYPE_E : uint16_t {
    LOG_ERR_T0_OVER_CURRENT = 1,
    LOG_ERR_T0_REVERSE = 2,
    LOG_ERR_T0_ESOFT_LIMIT = 3,
    LOG_ERR_T0_WSOFT_LIMIT = 4,
    LOG_ERR_T0_ANGLE_SENSOR_NOCOM = 5,
    LOG_ERR_T0_ANGLE_NO_CHANGE = 6,
    LOG_ERR_T0_HARD_LIMIT = 7,
    LOG_ERR_T0_DRIVER = 8,
    LOG_ERR_CONFIG_PARAM_SECTOR = 23,
    LOG_ERR_EXT_FLASH = 24,
    LOG_ERR_RTC = 25,
    LOG_ERR_EMS_OPEN = 27,
    LOG_ERR_BAT_TEMPERATURE = 28,
    LOG_ERR_BAT_SOC_LOW = 29,
    LOG_ERR_BAT = 30,
    LOG_ERR_TIME_LOST = 31,
    LOG_ERR_BAT_NOCOM = 32,
    LOG_ERR_T1_ANGLE_NO_CHANGE = 33,
};

// Alarm actions.
enum _LOG_ERR_ACT_E : uint16_t {
    LOG_ERR_OCCUR = 1,
    LOG_ERR_RECOVER = 2,
    LOG_ERR_OCCUR_ALARM_NOUPDATE = 3,
    LOG_ERR_OCCUR_ALARMNOUPDATE_RECOVERY = 4,
};

// Who changed the work mode.
enum _LOG_WORK_MODE_TYPE_E : uint16_t {
    LOG_WORK_MODE_RCV = 1,  // written by the master
    LOG_WORK_MODE_SW = 2,   // switched by the controller
};

// Internal events.
enum _LOG_INTER_EVENT_E : uint16_t {
    LOG_EVT_SYS_RESET = 1,
    LOG_EVT_SOCLOW_RETURNTO_NIGHTDOCK = 2,
    LOG_EVT_NOCOMM = 3,
    LOG_EVT_HIGHTEMPERATURE_PROTECTION = 4,
    LOG_EVT_EXCEED_E_LIMIT_STOP = 5,
    LOG_EVT_EXCEED_W_LIMIT_STOP = 6,
    LOG_EVT_EXCEED_E_LIMIT_RETURN = 7,
    LOG_EVT_EXCEED_W_LIMIT_RETURN = 8,
    LOG_EVT_E_LIMIT_BRAKE = 9,
    LOG_EVT_W_LIMIT_BRAKE = 10,
    LOG_EVT_UPGRADE = 11,
    LOG_EVT_REVERSE_RECOVERY_START = 12,
    LOG_EVT_WINDPARA_LENGTH_ERR = 13,
    LOG_EVT_DATAFRAME_ILLEGAL = 14,
    LOG_EVT_TILTSENSOR_VALUE_UNSTABLE = 15,
    LOG_EVT_MOTOR_REVERSE_ALARM = 16,
    LOG_EVT_MOTOR_REVERSE_RESET_INFO = 17,
    LOG_EVT_NOCOMM_4H = 18,
    LOG_EVT_CHANGE_MOTORORIENTATION_SELF = 19,
    LOG_EVT_CHANGE_MOTORORIENTATION_SETL_BCS_MANNUAL = 20,
    LOG_EVT_EXIT_IF_NO_NERWEATHERSTATE = 21,
    LOG_EVT_CURRENT_IF_ALARM = 22,
    LOG_EVT_ANGLENOCHANGE = 23,
    LOG_EVT_LORA_NOCOMM = 24,
    LOG_EVT_OTHER_MODE_NOCOMM = 25,
    LOG_EVT_AUTO_MODE_NIGHT_NOCOMM = 26,
    LOG_EVT_ENCODER12_NOCOMM = 27,
    LOG_EVT_ENCODER12_STATE_ABNORMAL = 28,
    LOG_EVT_ELV_AZ_ANGLE_CHANGE = 29,
};

// Reset-cause bits carried by the start-up record.
constexpr uint16_t LOG_RESET_PIN = 1u << 0;
constexpr uint16_t LOG_RESET_POR = 1u << 1;
constexpr uint16_t LOG_RESET_SFT = 1u << 2;
constexpr uint16_t LOG_RESET_IWDG = 1u << 3;
constexpr uint16_t LOG_RESET_WWDG = 1u << 4;
constexpr uint16_t LOG_RESET_LPWR = 1u << 5;

constexpr uint16_t LOG_READNUM = 10;  // records per read-out
constexpr int LOG_READ_OK = 0;
constexpr int LOG_READ_PARAM_ERROR = 2;

// Opens the log at start-up (before the kernel runs) and records the start with its reset
// cause and the faults already standing.
void Log_Init();
// Reset-cause bits of the reset controller (LOG_RESET_*); clears its flags.
uint16_t GetResetTypeStatus();

// Each raises one record; data arguments are stored truncated to 16 bits. A record is dropped
// when the log mutex (or the clock mutex for the time stamp) is not obtained within 100 ticks,
// or when 32 records are already pending.
void Log_AddErrorAlarm(uint16_t type, uint16_t act);
void Log_AddWorkModeChange(int32_t newMode, int32_t oldMode, uint16_t type);
// Nothing is recorded when the value did not change.
void Log_AddParamChange(int32_t addr, int32_t newValue, int32_t oldValue);
void Log_AddSysInterEvent(uint16_t event, int32_t p1, int32_t p2, int32_t p3);
void LogOperation_WorkModeChange();

// Writes the pending records to flash (save task, every pass).
void Log_WriteToFlash();

// Loads up to LOG_READNUM stored records, newest first from record number `addr` (1 = the
// newest), into LogInfo.TxBuffer and sets GlobalVariable.Log.read_num. LOG_READ_PARAM_ERROR
// for a number that names no stored record; nothing changes then.
int Log_ReadToBuf(uint16_t addr);
