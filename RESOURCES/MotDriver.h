// Sensorless six-step drive of the two brushless axis motors, stepped from the 10 kHz drive
// tick: rotor alignment, six forced steps, lock onto the back-EMF zero crossings, then
// commutation on every crossing with the duty regulated so that the interval between
// commutations follows a ramp down to the run interval. Also coasts and brakes on a stop, and
// averages the motor currents.
#pragma once

#include <cstdint>

#define GAPSTART 5000
#define HIGHSPEED 1667
#define DUTY_OPENMAX 35
#define DUTYMAX 100
#define INVERT_CNT 60
#define INVERT_MAX 600
#define MAXSTARTSTEP 6
#define POLE 3

// Gain of the motor-current sense channels: 45 mA per ADC count above the zero offset, so the
// averaged `current` counts milliamperes (MotorDef::Motorcurrent, its copy, amperes).
constexpr uint32_t CURRENT_SENSE_MA_PER_COUNT = 45;

// About 100 ms of current samples (one every 1.1 ms) left out after the drive tick stood still:
// the surge that follows (up to 35 ms) and the 50 ms for which the sampling task's channel
// average, which the samples read, may still hold it.
constexpr uint8_t CURRENT_SETTLE_SAMPLES = 91;

#define ALARM_OVEROPENLOOP 0x0010
#define ALARM_TIMEOUT 0x0020

enum MCI_State_t : uint16_t { IDEL, START, POSITION, OPENLOOP, SWITCH, RUN, STOP, TEST };
enum MCI_Speed_t : uint16_t { SPEED0, SPEEDUP, SPEEDHOLD, SLOWDOWN };
enum MCI_DIR_t : uint16_t { DIR0, DIR1 };

struct MOTORDEF {
    uint16_t threadState;
    uint16_t runState;
    uint16_t direction;
    uint16_t pulse;  // duty of the high-side phase, percent of the 100-count period
    uint16_t gap;    // target interval between commutations, us
    uint16_t step;
    uint16_t current;  // averaged current, mA (CURRENT_SENSE_MA_PER_COUNT)
    uint16_t alarm;
    uint16_t invertCnt;
    uint32_t timer;  // us since the last commutation
    uint16_t trigger;
    uint8_t phaseMatch;  // floating phase of the present step: 1 U, 2 V, 3 W
    uint16_t offSet;     // current channel at zero current
    uint16_t voltage;    // motor supply, mV
    uint32_t interval;   // us between the last two commutations in closed loop, 0 otherwise
    uint16_t rpm;        // speed estimate of the motor shaft from `interval`
};

struct MOTORPOSITIONDEF {
    uint16_t gapStart;
    uint16_t gapEnd;
    uint16_t pulseStart;
    uint16_t pulseEnd;
};

extern MOTORDEF mci[2];
extern MOTORPOSITIONDEF Mcp[2];
extern const uint32_t startbuffer[15];

// Direction code 0 or 1 starts the motor with run interval `gap`; any other code stops it.
void BEMF_Init(uint8_t mot, uint16_t dir, uint16_t gap);
void BEMF_Task(uint8_t mot);
void BEMF_OpenLoop(uint8_t mot, uint16_t stp);
void BEMF_ClosedLoop(uint8_t mot);
void BEMF_Sensor_NoIT(uint8_t mot);
void BEMF_Pid(uint8_t mot);
void BEMF1_OpenLoop(uint16_t stp);
void BEMF2_OpenLoop(uint16_t stp);
void BEMF1_ClosedLoop(void);
void BEMF2_ClosedLoop(void);
void BEMF1_Sensor_NoIT(void);
void BEMF2_Sensor_NoIT(void);
void get_current1(uint16_t adc, uint16_t offset);
void get_current2(uint16_t adc, uint16_t offset);
// Speed estimate of both motors from their last commutation intervals.
void BEMF_SpeedEstimate(void);
// True while the driver runs the motor in closed loop at its run interval.
bool BEMF_IsRunning(uint8_t mot);
// The drive tick's work after the watchdog pulse: supply, speed, one step per motor.
void BEMF_DriveTick(void);
// Every eleventh drive tick: one current sample of each motor at run speed.
void BEMF_CurrentSample(void);
// Called with interrupts still held off at the end of a stretch in which the drive tick stood
// still (a parameter save, a firmware-staging step): the current averages leave out their next
// CURRENT_SETTLE_SAMPLES samples; the samples before the pause still count.
void BEMF_DrivePaused(void);
// Called with interrupts held off right before flash work that keeps them off for a second or
// more (an erase): each motor under way has its bridge switched off, and its driver starts it
// again from the alignment once the tick resumes.
void BEMF_FloatForErase(void);
// Clears both drivers and their averaging (start-up; tests).
void BEMF_Reset(void);
