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
