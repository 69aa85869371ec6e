/*
 * Turns east, west and stop commands for motors 0 and 1 into stop and start requests of the BEMF
 * driver. Each motor's last commanded direction is kept in _motor_list, so a repeated command
 * leaves a running motor alone. A run always stops the motor first, then restarts it in the driver
 * direction that MotorOrientation selects. BEMF_Pin_Config prepares the drive pins and both PWM
 * timers; motor_task calls it once and then only sleeps.
 */
#include "MotorControl.h"

#include "GlobalDefine.h"
#include "MotDriver.h"
#include "app_tasks.h"
#include "platform_drive.h"

MotorListDef _motor_list[2];

namespace {

// Driver direction of a run command: the mounting sense swaps east and west on both motors.
uint16_t driver_direction(MotorDirDef dir) {
    const bool swapped = GlobalVariable.ConfigPara.MotorOrientation != 0;
    // With MotorOrientation 0, east maps to DIR0 and west to DIR1; any nonzero value swaps them,
    // e.g. east then gives (true == true), so DIR1.
    return (dir == MotorDirEast) == swapped ? DIR1 : DIR0;
}

void run(uint8_t id, MotorDirDef dir) {
    // A command equal to the stored direction returns without touching the driver.
    if (id > 1 || _motor_list[id].MotorDir == dir) return;
    MotorStop(id);
    _motor_list[id].MotorDir = dir;
    BEMF_Init(id, driver_direction(dir), HIGHSPEED);
    // Clears the flag that MotorStop has just set.
    GlobalVariable.Motor[id].MotorManualStop_flag = 0;
}

}  // namespace

void MotorStop(uint8_t motor_ID) {
    if (motor_ID > 1) return;
    BEMF_Init(motor_ID, 3, 0);
    _motor_list[motor_ID].MotorDir = MotorDirStop;
    GlobalVariable.Motor[motor_ID].MotorManualStop_flag = 1;
}

void MotorTurnEast(uint8_t motor_ID) {
    run(motor_ID, MotorDirEast);
}

void MotorTurnWest(uint8_t motor_ID) {
    run(motor_ID, MotorDirWest);
}

uint8_t GetMotorDirState(uint8_t motor_ID) {
    return motor_ID > 1 ? 0 : _motor_list[motor_ID].MotorDir;
}

uint8_t GetMotorRunningState(uint8_t motor_ID) {
    if (motor_ID > 1) return 0;
    _motor_list[motor_ID].MotorRunningState = BEMF_IsRunning(motor_ID) ? 1 : 0;
    return _motor_list[motor_ID].MotorRunningState;
}

// `arr` and `psc` are the register values: period arr + 1 counts of psc + 1 clock ticks.
void TIM1_PWM_Init(uint32_t arr, uint32_t psc) {
    // Example: BEMF_Pin_Config's 99 and 53 give a period of 100 counts of 54 clock ticks.
    platform_pwm_init(TIMER_1, psc + 1, arr + 1, CORE_CLOCK_HZ, PLATFORM_PWM_MODE2_ACTIVE_LOW);
}

void TIM3_PWM_Init(uint32_t arr, uint32_t psc) {
    platform_pwm_init(TIMER_3, psc + 1, arr + 1, APB1_TIMER_CLOCK_HZ,
                      PLATFORM_PWM_MODE1_ACTIVE_HIGH);
}

void BEMF_Pin_Config(void) {
    struct Pin {
        GpioPort port;
        uint8_t pin;
    };
    static const Pin low_sides[] = {{GPIO_E, 8}, {GPIO_E, 10}, {GPIO_E, 12},
                                    {GPIO_A, 5}, {GPIO_B, 14}, {GPIO_B, 15}};
    static const Pin comparators[] = {{GPIO_F, 13}, {GPIO_F, 14}, {GPIO_F, 15},
                                      {GPIO_G, 0},  {GPIO_G, 1},  {GPIO_E, 7}};
    for (const Pin& p : low_sides) {
        // The pin is written low before it becomes an output, so it drives low from the start.
        platform_gpio_write(p.port, p.pin, false);
        platform_gpio_config_output(p.port, p.pin);
    }
    for (const Pin& p : comparators) platform_gpio_config_input(p.port, p.pin);
    TIM1_PWM_Init(99, 53);
    TIM3_PWM_Init(99, 53);
    for (uint8_t ch = 1; ch <= 3; ++ch) {
        platform_pwm_set_compare(TIMER_1, ch, 0);
        platform_pwm_set_compare(TIMER_3, ch, 0);
    }
}

void motor_task(void*) {
    BEMF_Pin_Config();
    for (;;) OSTimeDly(5000);
}
