// Housekeeping around the control loop: the clock task (clock setting and reading, day and
// night flags, radio-module reset windows), the save task (configuration and work-mode saves,
// log flush), the LED task and the power task.
#include <cstring>

#include "GlobalDefine.h"
#include "FirmwareUpdate.h"
#include "AstronomicalAlgorithms.h"
#include "FlashStorageHAL.h"
#include "IICBSP.h"
#include "ModbusFrameHAL.h"
#include "RTC.h"
#include "WorkModeManager.h"
#include "app_tasks.h"
#include "bsp_led.h"
#include "housekeeping_tasks.h"
#include "log.h"
#include "platform.h"

namespace {

constexpr INT32U CLOCK_TASK_PERIOD = 50;
constexpr uint8_t CLOCK_READ_EVERY = 5;  // passes: one clock read per 250 ms
constexpr INT32U SAVE_TASK_PERIOD = 30;
constexpr INT32U SAVE_SETTLE_TICKS = 300;  // start-up delay and pause after a configuration save
// Passes (about 30 ms each) a save waits for a reply under way; a line that never reports the
// end of its transmission holds a save up for about a second at most.
constexpr uint32_t SAVE_HOLD_PASSES = 34;
constexpr INT32U LED_TASK_PERIOD = 50;
constexpr INT32U POWER_TASK_PERIOD = 100;
constexpr INT32U MUTEX_WAIT_TICKS = 100;

uint16_t* Halfwords(void* record) {
    return static_cast<uint16_t*>(record);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Clock task

void ClockWindowsStep(float T, float R, float S, bool* resetLatch) {
    VarFlagDef& v = GlobalVariable.VarFlag;
    const bool morningWindow = R - 2.1f < T && T < R - 2.0f;
    const bool eveningWindow = S + 2.0f < T && T < S + 2.1f;
    if (morningWindow || eveningWindow) {
        // The radio module is reset once in each window.
        if (!*resetLatch) {
            v.Lora_Reset = 1;
            *resetLatch = true;
        }
        v.work = 0;
        v.Lora_Reset_noon_pre = 0;
    } else if (R - 2.0f <= T && T <= S + 2.0f) {
        *resetLatch = false;
        v.work = SunIsUp(T, R, S, GlobalVariable.AstronomyPara.ElevationAngle) ? 1 : 0;
        if (12.0f < T && T < 12.5f && v.Lora_Reset_noon_pre == 0) {
            v.Lora_Reset_noon_pre = 1;
            v.Lora_Reset_noon = 1;
        }
    } else {
        // Night; or no sunrise and sunset today (polar day or night), where the elevation decides.
        *resetLatch = false;
        v.work = SunIsUp(T, R, S, GlobalVariable.AstronomyPara.ElevationAngle) ? 1 : 0;
        v.Lora_Reset_noon_pre = 0;
    }
}

void RTCTime(void*) {
    uint8_t pass = 0;
    bool resetLatch = false;
    for (;;) {
        GlobalVariableDef& g = GlobalVariable;
        if (g.WriteFlag.TimeWrite != 0) {
            // The request is taken (and the buffer copied) before waiting for the clock, so a
            // time written meanwhile raises the request again instead of being cleared unseen.
            g.WriteFlag.TimeWrite = 0;
            const TimeDef t = g.TimeBuffer;
            INT8U err = OS_ERR_NONE;
            OSMutexPend(rtc_mutex, MUTEX_WAIT_TICKS, &err);
            if (err == OS_ERR_NONE) {
                RTC_TimeAndDate_Set(t.Year, t.Month, t.Day, 0, t.Hour, t.Minute, t.Second);
                OSMutexPost(rtc_mutex);
            }
        }
        if (++pass >= CLOCK_READ_EVERY) {
            pass = 0;
            INT8U err = OS_ERR_NONE;
            OSMutexPend(rtc_mutex, MUTEX_WAIT_TICKS, &err);
            if (err == OS_ERR_NONE) {
                Get_RTC_Time();
                OSMutexPost(rtc_mutex);
            }
            if (g.WarningAndFault.TimeLost) {
                g.WarningAndFault.TimeLost = 0;
                Log_AddErrorAlarm(LOG_ERR_TIME_LOST, LOG_ERR_RECOVER);
            }
            if (g.VarFlag.Task_Astronomy_done == 1) {
                ClockWindowsStep(g.Time.TodayTime, g.AstronomyPara.SunRiseTime,
                                 g.AstronomyPara.SunSetTime, &resetLatch);
            }
        }
        OSTimeDly(CLOCK_TASK_PERIOD);
    }
}

// ---------------------------------------------------------------------------------------------
// Save task

namespace {

// The image handed to the store, and the record read back from it.
ConfigParaDef attemptedConfig;
ConfigParaDef storedConfig;

void SaveConfiguration() {
    GlobalVariableDef& g = GlobalVariable;
    g.WriteFlag.ConfigParaWrite = 0;
    std::memcpy(&attemptedConfig, &g.ConfigPara, sizeof attemptedConfig);
    const int result = WriteConfigParaToFlash(Halfwords(&attemptedConfig), CONFIG_PARA_HALFWORDS);
    OSTimeDly(SAVE_SETTLE_TICKS);

    if (g.WarningAndFault.T0Reversed) {
        g.WarningAndFault.T0Reversed = 0;
        Log_AddErrorAlarm(LOG_ERR_T0_REVERSE, LOG_ERR_RECOVER);
    }
    // The azimuth's reversal bit is not cleared here: the stored setting it would wait for is
    // the elevation's, and clearing it would let the azimuth run the wrong way again on every
    // save. It stands until a restart.

    // The check reads into a buffer of its own: register writes that arrived during the pause
    // stay in the live record (their own save is already requested). Only a failed store
    // brings the live record back to what the flash holds, and only when nothing was written
    // meanwhile; otherwise the pending save tries again with the newer values.
    if (ReadConfigParaFromFlash(Halfwords(&storedConfig), CONFIG_PARA_HALFWORDS) != 0) {
        g.WarningAndFault.ConfigParaSectorError = 1;
        return;
    }
    g.WarningAndFault.ConfigParaSectorError = 0;
    if (result != PARA_SAVE_OK &&
        // The stored image, padding included, is what counts.
        std::memcmp(Halfwords(&g.ConfigPara), Halfwords(&attemptedConfig),
                    sizeof attemptedConfig) == 0) {
        // Only the stored image comes back; fields behind it (the biaxial-reflection build
        // stores a shorter image) keep their live values.
        std::memcpy(&g.ConfigPara, &storedConfig, CONFIG_PARA_IMAGE_BYTES);
    }
}

// Set while the battery-low mode has been recorded, so that it is recorded once per entry.
bool batteryLowRecorded = false;

void SaveWorkMode() {
    WorkModeDef& wm = GlobalVariable.WorkMode;
    const uint32_t mode = wm.WorkMode;
    if (mode != AUTO_BATSOCLOW_MODE) batteryLowRecorded = false;
    if (mode == wm.PreWorkMode || mode == RESET_MODE || mode == AUTO_WIND_MODE) return;
    if (mode == AUTO_BATSOCLOW_MODE) {
        // The committed mode follows the stored remote mode here, so it stays unequal to the
        // present one for as long as the mode lasts.
        if (!batteryLowRecorded) {
            LogOperation_WorkModeChange();
            batteryLowRecorded = true;
        }
        const uint32_t before = wm.PreWorkMode;
        wm.PreWorkMode = wm.RemoteWorkMode;
        if (wm.PreWorkMode != before) WriteWorkModeToFlash(Halfwords(&wm), WORK_MODE_HALFWORDS);
        return;
    }
    LogOperation_WorkModeChange();
    wm.PreWorkMode = mode;
    WriteWorkModeToFlash(Halfwords(&wm), WORK_MODE_HALFWORDS);
}

void TrackTransition() {
    WorkModeDef& wm = GlobalVariable.WorkMode;
    if (wm.WorkMode != wm.PreWorkModeTransition && wm.WorkMode != RESET_MODE) {
        wm.PreWorkModeForLog = wm.PreWorkModeTransition;
        wm.PreWorkModeTransition = wm.WorkMode;
    }
}

}  // namespace

namespace {
// Passes the saves have waited for the replies under way.
uint32_t saveHeldPasses = 0;
}  // namespace

void ParameterSavePass() {
    // A save holds interrupts off (a second when it erases a sector). The reply to the write
    // that asked for it, or any other, leaves first: held behind the save it would reach the
    // master after its time-out, and the master take a write that was applied for one lost.
    if (ModbusSendsUnderWay() && ++saveHeldPasses <= SAVE_HOLD_PASSES) {
        TrackTransition();
        SystemUpdate(&GlobalVariable.WorkMode.SystemStatus);
        return;
    }
    saveHeldPasses = 0;
    if (GlobalVariable.WriteFlag.ConfigParaWrite) SaveConfiguration();
    SaveWorkMode();
    TrackTransition();
    SystemUpdate(&GlobalVariable.WorkMode.SystemStatus);
    Log_WriteToFlash();
}

void ParameterSave(void*) {
    OSTimeDly(SAVE_SETTLE_TICKS);
    for (;;) {
        ParameterSavePass();
        OSTimeDly(SAVE_TASK_PERIOD);
    }
}

// ---------------------------------------------------------------------------------------------
// LED and power tasks

void SysLedHardwareWatchDogTask(void*) {
    for (;;) {
        MCULED(GlobalVariable.WorkMode.SystemStatus);
        OSTimeDly(LED_TASK_PERIOD);
    }
}

void PowerManagement(void*) {
    // The charger link is checked once; its result is kept for diagnostics only.
    Simple_Test();
    for (;;) OSTimeDly(POWER_TASK_PERIOD);
}
