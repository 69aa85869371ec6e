// The state firmware modules keep of their own, back to what a reset leaves (static storage
// zero, or the module's start where it has one). A fixture calls the resets of the modules its
// tests use; the shared state and the host machine are reset before every test anyway
// (support::fresh_board). Each reset is its own function, so a test program links only the
// modules it uses and may still stand in for the others.
#pragma once

#include <cstring>

#include "GlobalDefine.h"
#include "ModbusFrame.h"
#include "ModbusFrameHAL.h"
#include "ModbusOverLoRaTask.h"
#include "Relay.h"
#include "WorkModeManager.h"
#include "app_tasks.h"
#include "bsp_Uart2Init.h"
#include "bsp_fault.h"
#include "bsp_led.h"
#include "delay.h"
#include "log_new.h"
#include "timer.h"

namespace module_reset {

template <typename T>
void zero(T& object) {
    std::memset(static_cast<void*>(&object), 0, sizeof object);
}

// The log's buffer, its sector bookkeeping and its locks (the kernel objects they pointed at
// went with the kernel).
inline void log() {
    zero(LogInfo);
    log_system_status = LOG_STATUS_OK;
    log_init_in_progress = 0;
    log_init_completed = 0;
    log_mutex = nullptr;
    rtc_mutex = nullptr;
}

// A fresh kernel with the log's two locks, free, as the start task leaves them (the kernel need
// not run: a lock nobody holds is taken at once).
inline void fresh_log_locks() {
    OSInit();
    INT8U err = OS_ERR_NONE;
    log_mutex = OSMutexCreate(MUTEX_PRIORITY_LOG, &err);
    rtc_mutex = OSMutexCreate(MUTEX_PRIORITY_RTC, &err);
}

// The port records, their bindings and locks, the module-answer marks and the Bluetooth buffers.
inline void ports() {
    zero(ComPara);
    zero(PortList);
    zero(PortSendMutex);
    Lora_Receive_flag = 0;
    YBTLora_Receive_flag = 0;
    YBTBlooth_Receive_flag = 0;
    zero(ble_module);
}

// The relay's stored command and target list.
inline void relay() {
    relay_request_flag = 0;
    relay_send_PDUs = 0;
    zero(relay_start2stop_register);
    blind_postion_totals = 0;
    zero(blind_postion_ids);
    relay_serial_no = 0;
    relay_broadcast_times = 0;
}

// The link task's buffers, silence and radio-reset counts, module reads and relay steps.
inline void link_task() {
    zero(read_buffer);
    zero(send_buffer);
    zero(read_buffer5);
    zero(send_buffer5);
    zero(read_buffer2);
    zero(send_buffer2);
    num_of_bytes = reply_num_of_bytes = 0;
    num_of_bytes5 = reply_num_of_bytes5 = 0;
    num_of_bytes2 = reply_num_of_bytes2 = 0;
    delay_count = 0;
    NoCommStartFlag = 0;
    delay_reset_lora = 0;
    reset_lora_count = 0;
    LoraRxTxFlag = 0;
    Debug485_dalay_count = 0;
    ReadYBTLoraCnt = HaveSentReadLoraParaCmdFlag = 0;
    ReadYBTBloothCnt = HaveSentReadBloothParaCmdFlag = 0;
    relay_requested = retried_relay2send_times = 0;
    relay_receive_timeout = relay_last_receive_timeout = 0;
    zero(relay_temp_read_buffer);
    relay();
}

// The flags the frame handler shares with modules not merged yet.
inline void frame_handler() {
    zero(AngleCorrection);
    ShowState = 0;
}

// The status LED and watchdog pulse, the timer-2 count, the delay factors, the fault record.
inline void board_support() {
    led_state = 0;
    SysLED_Timer = 0;
    watchdog_state = 0;
    watchdog_timer = 0;
    timer2 = 0;
    fac_us = 0;
    fac_ms = 0;
    zero(hardfault_info);
}

// Everything, for cases that run the whole firmware.
inline void all() {
    log();
    ports();
    link_task();
    WorkModeInit();
    frame_handler();
    board_support();
}

}  // namespace module_reset
