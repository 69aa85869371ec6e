#include "log.h"

#include <cmath>

#include "GlobalDefine.h"
#include "RTC.h"
#include "app_tasks.h"
#include "log_new.h"
#include "platform.h"

namespace {

constexpr INT32U LOG_MUTEX_WAIT_TICKS = 100;

// The pending buffer under the log mutex and the time stamp under the clock mutex, always in
// that order so that no two tasks can hold one each and wait for the other.
bool TakeLogAndClock() {
    INT8U err = OS_ERR_NONE;
    OSMutexPend(log_mutex, LOG_MUTEX_WAIT_TICKS, &err);
    if (err != OS_ERR_NONE) return false;
    OSMutexPend(rtc_mutex, LOG_MUTEX_WAIT_TICKS, &err);
    if (err != OS_ERR_NONE) {
        OSMutexPost(log_mutex);
        return false;
    }
    return true;
}

void ReleaseClockAndLog() {
    OSMutexPost(rtc_mutex);
    OSMutexPost(log_mutex);
}

// Axis-0 angle x 100 truncated toward zero; a value no 32-bit integer can hold (a sensor that
// never answered, a broken reading) saturates instead of being undefined.
int32_t AngleTimes100(float angle) {
    const float scaled = angle * 100.0f;
    if (std::isnan(scaled)) return 0;
    if (scaled >= 2147483647.0f) return INT32_MAX;
    if (scaled <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(scaled);
}

void AppendAlarm(uint16_t type, uint16_t act, int32_t angle100) {
    const auto bits = static_cast<uint32_t>(angle100);
    LogAppend(CTL_LOG_ALARM, type, act, static_cast<uint16_t>(bits >> 16),
              static_cast<uint16_t>(bits));
}

uint16_t Low16(int32_t v) {
    return static_cast<uint16_t>(static_cast<uint32_t>(v));
}

}  // namespace

uint16_t GetResetTypeStatus() {
    const uint32_t flags = platform_reset_flags();
    uint16_t bits = 0;
    if (flags & RESET_FLAG_PIN) bits |= LOG_RESET_PIN;
    if (flags & RESET_FLAG_POR) bits |= LOG_RESET_POR;
    if (flags & RESET_FLAG_SFT) bits |= LOG_RESET_SFT;
    if (flags & RESET_FLAG_IWDG) bits |= LOG_RESET_IWDG;
    if (flags & RESET_FLAG_WWDG) bits |= LOG_RESET_WWDG;
    if (flags & RESET_FLAG_LPWR) bits |= LOG_RESET_LPWR;
    platform_clear_reset_flags();
    return bits;
}

void Log_Init() {
    LogInit();
    Get_RTC_Time();
    // The kernel is not running yet: no other task can touch the buffer.
    LogAppend(CTL_LOG_INTER_EVENT, LOG_EVT_SYS_RESET, GlobalVariable.FixePara.Version1,
              GlobalVariable.FixePara.Version2, GetResetTypeStatus());
    const WarningAndFaultDef& f = GlobalVariable.WarningAndFault;
    if (f.FlashError) AppendAlarm(LOG_ERR_EXT_FLASH, LOG_ERR_OCCUR, 0);
    if (f.T0AngleSensorNoCom) AppendAlarm(LOG_ERR_T0_ANGLE_SENSOR_NOCOM, LOG_ERR_OCCUR, 0);
    if (f.ConfigParaSectorError) AppendAlarm(LOG_ERR_CONFIG_PARAM_SECTOR, LOG_ERR_OCCUR, 0);
}

void Log_AddErrorAlarm(uint16_t type, uint16_t act) {
    if (!TakeLogAndClock()) return;
    AppendAlarm(type, act, AngleTimes100(GlobalVariable.Motor[0].ActualAngle));
    ReleaseClockAndLog();
}

void Log_AddWorkModeChange(int32_t newMode, int32_t oldMode, uint16_t type) {
    if (!TakeLogAndClock()) return;
    LogAppend(CTL_LOG_MODE_SET, Low16(newMode), Low16(oldMode), type, 0);
    ReleaseClockAndLog();
}

void LogOperation_WorkModeChange() {
    Log_AddWorkModeChange(0, 0, LOG_WORK_MODE_SW);
}

void Log_AddParamChange(int32_t addr, int32_t newValue, int32_t oldValue) {
    if (newValue == oldValue) return;
    INT8U err = OS_ERR_NONE;
    OSMutexPend(log_mutex, LOG_MUTEX_WAIT_TICKS, &err);
    if (err != OS_ERR_NONE) return;
    LogAppend(CTL_LOG_PARAM_SET, Low16(addr), Low16(newValue), Low16(oldValue), 0);
    OSMutexPost(log_mutex);
}

void Log_AddSysInterEvent(uint16_t event, int32_t p1, int32_t p2, int32_t p3) {
    if (!TakeLogAndClock()) return;
    LogAppend(CTL_LOG_INTER_EVENT, event, Low16(p1), Low16(p2), Low16(p3));
    ReleaseClockAndLog();
}

void Log_WriteToFlash() {
    if (LogInfo.DataBufferUsed == 0) return;
    INT8U err = OS_ERR_NONE;
    OSMutexPend(log_mutex, LOG_MUTEX_WAIT_TICKS, &err);
    if (err != OS_ERR_NONE) return;  // tried again on the next pass
    LogWrite();
    OSMutexPost(log_mutex);
}

int Log_ReadToBuf(uint16_t addr) {
    if (addr == 0 || LogInfo.LogTotal == 0 || addr > LogInfo.LogTotal) return LOG_READ_PARAM_ERROR;
    uint16_t count = static_cast<uint16_t>(LogInfo.LogTotal - addr + 1);
    if (count > LOG_READNUM) count = LOG_READNUM;
    log_memset(LogInfo.TxBuffer, 0, sizeof LogInfo.TxBuffer);
    const uint32_t active = GetActiveSectorAddr();
    const uint32_t full = active == LOG_SECTOR_9_ADDR ? LOG_SECTOR_10_ADDR : LOG_SECTOR_9_ADDR;
    for (uint16_t i = 0; i < count; ++i) {
        const uint32_t r = addr + i;
        const uint32_t index = r <= LogInfo.LogIndexInSector
                                   ? LogInfo.LogIndexInSector - r + 1
                                   : LOG_SECTOR_LOGNUM - (r - LogInfo.LogIndexInSector) + 1;
        const uint32_t sector = r <= LogInfo.LogIndexInSector ? active : full;
        if (FLASH_ReadLogEntry(sector + index * LOG_BYTE_SIZE) != 0) continue;
        // An entry cut short by a reset has no type yet: shown as a blank record.
        if (LogInfo.FlashBuffer[3] == LOG_ENTRY_TYPE_UNWRITTEN) continue;
        log_memcpy(&LogInfo.TxBuffer[i * LOG_LEN], LogInfo.FlashBuffer, LOG_BYTE_SIZE);
    }
    GlobalVariable.Log.read_num = count;
    return LOG_READ_OK;
}
