// Entry points of the twelve application tasks. Each body lives with the module that owns it.
#pragma once

void AngleMangement(void* p_arg);
void Sampling(void* p_arg);
void PowerManagement(void* p_arg);
void ModbusOverLoRaTask(void* p_arg);
void RTCTime(void* p_arg);
void MotorProtectionTask(void* p_arg);
void WorkmodeControlTask(void* p_arg);
void MotorAngleControlTask(void* p_arg);
void ParameterSave(void* p_arg);
void Astronomy(void* p_arg);
void SysLedHardwareWatchDogTask(void* p_arg);
void motor_task(void* p_arg);

struct os_event;
// Kernel mutexes created at start: the log buffer and its flush; the real-time clock. A task
// that takes both takes log_mutex first.
extern os_event* log_mutex;
extern os_event* rtc_mutex;

void start_task(void* p_arg);
void General_Init(void);
void PeripheralGPIO_Init(void);
void TIM2_IRQHandler(void);
