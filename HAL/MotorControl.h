// Motor command layer: run east, run west and stop for motor 0 (elevation) and motor 1
// (azimuth), turned into start and stop requests of the commutation driver, and the set-up of
// the drive hardware (PWM timers, low-side outputs, comparator inputs).
#pragma once

#include <cstdint>

enum MotorDirDef : uint8_t { MotorDirStop = 0, MotorDirEast = 1, MotorDirWest = 2 };
enum MotorENDef : uint8_t { MotorEnable = 1, MotorDisable = 2 };

struct MotorListDef {
    MotorDirDef MotorDir;
    MotorENDef MororEN;
    uint8_t MotorRunningState;  // 1 while the driver runs the motor at its run interval
};

extern MotorListDef _motor_list[2];

void MotorStop(uint8_t motor_ID);
void MotorTurnEast(uint8_t motor_ID);
void MotorTurnWest(uint8_t motor_ID);
uint8_t GetMotorDirState(uint8_t motor_ID);
// Refreshes the running state from the driver and returns it.
uint8_t GetMotorRunningState(uint8_t motor_ID);

void TIM1_PWM_Init(uint32_t arr, uint32_t psc);
void TIM3_PWM_Init(uint32_t arr, uint32_t psc);
void BEMF_Pin_Config(void);
