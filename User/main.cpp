// Entry point: board bring-up, stored parameters, serial lines, then the kernel with the start
// task, which creates the twelve application tasks and the two mutexes.
#include "GlobalDefine.h"
#include "Init.h"
#include "LoraModule.h"
#include "MotDriver.h"
#include "RTC.h"
#include "W25QXX.h"
#include "app_tasks.h"
#include "bsp_Debug485.h"
#include "bsp_Uart.h"
#include "bsp_Uart2Init.h"
#include "bsp_core.h"
#include "bsp_led.h"
#include "platform.h"
#include "timer.h"

// Brings up the board and starts the kernel. FIRMWARE_MAIN does clocks, pins, timer, LEDs, stored
// parameters, external flash and the serial lines, then creates only the start task. The start
// task starts the kernel tick and the statistics task, creates the twelve application tasks and
// the two mutexes inside one critical section, then deletes itself. The log and clock mutex
// pointers stay null until that point. TIM2_IRQHandler runs the watchdog toggle and the motor
// drive from the timer interrupt.
OS_EVENT* log_mutex = nullptr;
OS_EVENT* rtc_mutex = nullptr;

namespace {

// One statically allocated stack per task; each creation below passes the last element, the top of
// a stack that grows downward.
OS_STK START_TASK_STK[START_STK_SIZE];
OS_STK ANGLE_MANAGEMENT_TASK_STK[ANGLE_MANAGEMENT_STK_SIZE];
OS_STK SAMPLING_TASK_STK[SAMPLING_STK_SIZE];
OS_STK POWER_MANAGEMENT_TASK_STK[POWER_MANAGEMENT_STK_SIZE];
OS_STK MODBUS_OVER_LORA_TASK_STK[MODBUS_OVER_LORA_STK_SIZE];
OS_STK RTC_TIME_TASK_STK[RTC_TIME_STK_SIZE];
OS_STK MOTOR_PROTECTION_TASK_STK[MOTOR_PROTECTION_STK_SIZE];
OS_STK WORKMODE_CONTROL_TASK_STK[WORKMODE_CONTROL_STK_SIZE];
OS_STK MOTOR_ANGLE_CONTROL_TASK_STK[MOTOR_ANGLE_CONTROL_STK_SIZE];
OS_STK PARAMETER_SAVE_TASK_STK[PARAMETER_SAVE_STK_SIZE];
OS_STK ASTRONOMY_TASK_STK[ASTRONOMY_STK_SIZE];
OS_STK WDG_TASK_STK[WDG_STK_SIZE];
OS_STK MOTOR_TASK_STK[MOTOR_STK_SIZE];

}  // namespace

void PeripheralGPIO_Init(void) {
    // Every port clock is enabled before any pin is configured, so the pin writes below reach
    // ports that are clocked.
    static const GpioPort ports[] = {GPIO_A, GPIO_B, GPIO_C, GPIO_D, GPIO_E, GPIO_F, GPIO_G};
    for (GpioPort p : ports) platform_gpio_clock_enable(p);
    struct Pin {
        GpioPort port;
        uint8_t pin;
        bool high;
    };
    // Fifteen outputs with their power-up levels: five driven high, ten low.
    static const Pin pins[] = {
        {GPIO_G, 13, true}, {GPIO_E, 2, true},   {GPIO_F, 3, true},  {GPIO_F, 4, true},
        {GPIO_G, 2, true},  {GPIO_C, 13, false}, {GPIO_E, 5, false}, {GPIO_E, 6, false},
        {GPIO_G, 3, false}, {GPIO_G, 4, false},  {GPIO_G, 5, false}, {GPIO_E, 3, false},
        {GPIO_E, 4, false}, {GPIO_G, 6, false},  {GPIO_G, 7, false},
    };
    for (const Pin& p : pins) {
        // Each pin gets its level right after it becomes an output, so no pin keeps an undefined
        // level while the rest are set up.
        platform_gpio_config_output(p.port, p.pin);
        platform_gpio_write(p.port, p.pin, p.high);
    }
}

void General_Init(void) {
    // The clock source is configured first, then the pins, then the timer whose interrupt drives
    // the motors.
    RTC_CLK_Config();
    PeripheralGPIO_Init();
    TIM2_Init();
}

void TIM2_IRQHandler(void) {
    ToggleWatchdogNonBlocking();
    // The update interrupt also carries the motor drive: supply sampling, speed estimate and
    // one commutation step per motor, and every eleventh time the motor current.
    BEMF_DriveTick();
    if (++timer2 > 10) {
        timer2 = 0;
        BEMF_CurrentSample();
    }
}

void start_task(void*) {
    OS_CPU_SR cpu_sr = 0;

    OS_ENTER_CRITICAL();
    StartKernelTick();
    OS_EXIT_CRITICAL();

    // The statistics set-up measures idle time while only this task exists, so it runs before any
    // application task is created.
    OSStatInit();

    OS_ENTER_CRITICAL();
    OSTaskCreate(SysLedHardwareWatchDogTask, nullptr, &WDG_TASK_STK[WDG_STK_SIZE - 1], WDG_PRIO);
    OSTaskCreate(ModbusOverLoRaTask, nullptr,
                 &MODBUS_OVER_LORA_TASK_STK[MODBUS_OVER_LORA_STK_SIZE - 1], MODBUS_OVER_LORA_PRIO);
    OSTaskCreate(motor_task, nullptr, &MOTOR_TASK_STK[MOTOR_STK_SIZE - 1], MOTOR_PRIO);
    OSTaskCreate(WorkmodeControlTask, nullptr,
                 &WORKMODE_CONTROL_TASK_STK[WORKMODE_CONTROL_STK_SIZE - 1], WORKMODE_CONTROL_PRIO);
    OSTaskCreate(AngleMangement, nullptr, &ANGLE_MANAGEMENT_TASK_STK[ANGLE_MANAGEMENT_STK_SIZE - 1],
                 ANGLE_MANAGEMENT_PRIO);
    OSTaskCreate(MotorAngleControlTask, nullptr,
                 &MOTOR_ANGLE_CONTROL_TASK_STK[MOTOR_ANGLE_CONTROL_STK_SIZE - 1],
                 MOTOR_ANGLE_CONTROL_PRIO);
    OSTaskCreate(Astronomy, nullptr, &ASTRONOMY_TASK_STK[ASTRONOMY_STK_SIZE - 1], ASTRONOMY_PRIO);
    OSTaskCreate(RTCTime, nullptr, &RTC_TIME_TASK_STK[RTC_TIME_STK_SIZE - 1], RTC_TIME_PRIO);
    OSTaskCreate(Sampling, nullptr, &SAMPLING_TASK_STK[SAMPLING_STK_SIZE - 1], SAMPLING_PRIO);
    OSTaskCreate(PowerManagement, nullptr,
                 &POWER_MANAGEMENT_TASK_STK[POWER_MANAGEMENT_STK_SIZE - 1], POWER_MANAGEMENT_PRIO);
    OSTaskCreate(MotorProtectionTask, nullptr,
                 &MOTOR_PROTECTION_TASK_STK[MOTOR_PROTECTION_STK_SIZE - 1], MOTOR_PROTECTION_PRIO);
    OSTaskCreate(ParameterSave, nullptr, &PARAMETER_SAVE_TASK_STK[PARAMETER_SAVE_STK_SIZE - 1],
                 PARAMETER_SAVE_PRIO);
    INT8U err = OS_ERR_NONE;
    // Both mutexes are created after the tasks but before interrupts come back on.
    log_mutex = OSMutexCreate(MUTEX_PRIORITY_LOG, &err);
    rtc_mutex = OSMutexCreate(MUTEX_PRIORITY_RTC, &err);
    OS_EXIT_CRITICAL();

    // The start task removes itself by its priority; its stack is not used again.
    OSTaskDel(START_TASK_PRIO);
}

int FIRMWARE_MAIN(void) {
    BoardCoreInit();
    General_Init();
    BspLedWatchDog_Init();
    FlashBoardLedWhenPowerOn(2);
    // Stored parameters are loaded before the serial lines and the kernel, so every task starts
    // from the saved configuration.
    Init_Para();
    W25QXX_Init();
    USART1_LoRA_Config();
    USART2_Init();
    UART3_ORRCOM_RS485_Init();
    UART4_ORRDEBUG_RS485_Init();
    UART5_Init();
    UART6_Init();
    UART7_DEBUG_Config();
    UART8_RS485_Init();
    OSInit();
    OSTaskCreate(start_task, nullptr, &START_TASK_STK[START_STK_SIZE - 1], START_TASK_PRIO);
    OSStart();
    // OSStart does not return, so this line is never reached.
    return 0;
}
