// Entry point of the communication board's firmware: board bring-up, the configuration
// defaults (nothing is stored on this board), the serial lines, then the kernel with the start
// task, which creates the LED task and the link task.
#include "Init.h"
#include "LoraModule.h"
#include "bsp_Debug485.h"
#include "bsp_TestLines.h"
#include "bsp_core.h"
#include "bsp_led.h"
#include "platform.h"
#include "portvane_tasks.h"

// The shared protocol code records parameter changes through the log, which takes these; this
// board keeps no log, so they are never created and every record is dropped.
OS_EVENT* log_mutex = nullptr;
OS_EVENT* rtc_mutex = nullptr;

namespace {

OS_STK START_TASK_STK[PORTVANE_START_STK_SIZE];
OS_STK LINK_TASK_STK[PORTVANE_LINK_STK_SIZE];
OS_STK LED_TASK_STK[PORTVANE_LED_STK_SIZE];

void start_task(void*) {
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    StartKernelTick();
    OSStatInit();
    OSTaskCreate(SysLedHardwareWatchDogTask, nullptr, &LED_TASK_STK[PORTVANE_LED_STK_SIZE - 1],
                 PORTVANE_LED_TASK_PRIO);
    OSTaskCreate(ModbusOverLoRaTask, nullptr, &LINK_TASK_STK[PORTVANE_LINK_STK_SIZE - 1],
                 PORTVANE_LINK_TASK_PRIO);
    OS_EXIT_CRITICAL();
    OSTaskDel(PORTVANE_START_TASK_PRIO);
}

}  // namespace

int FIRMWARE_MAIN(void) {
    BoardCoreInit();
    BspLedWatchDog_Init();
    Init_Para();
    USART1_LoRA_Config();
    UART3_ORRCOM_RS485_Init();
    UART4_ORRDEBUG_RS485_Init();
    UART5_ECODE1_RS485_Init();
    UART6_ECODE2_RS485_Init();
    UART7_DEBUG_Config();
    UART8_RS485_Init();
    OSInit();
    OSTaskCreate(start_task, nullptr, &START_TASK_STK[PORTVANE_START_STK_SIZE - 1],
                 PORTVANE_START_TASK_PRIO);
    OSStart();
    return 0;
}
