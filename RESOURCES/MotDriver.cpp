#include "MotDriver.h"

#include "ADCSensor.h"
#include "platform_drive.h"

MOTORDEF mci[2];
MOTORPOSITIONDEF Mcp[2];
const uint32_t startbuffer[15] = {400000, 50000, 30000, 20000, 18000, 16000, 15000, 10000,
                                  10000,  10000, 10000, 0,     0,     0,     0};

namespace {

enum MotState : uint8_t { MOT_UW, MOT_UV, MOT_WV, MOT_WU, MOT_VU, MOT_VW, MOT_BRAKE, MOT_RELEASE };

struct Bridge {
    PlatformTimer timer;
    GpioPort low_port[3];
    uint8_t low_pin[3];
    GpioPort cmp_port[3];
    uint8_t cmp_pin[3];
};
// Phases U, V, W of each bridge.
const Bridge kBridge[2] = {
    {TIMER_1, {GPIO_E, GPIO_E, GPIO_E}, {8, 10, 12}, {GPIO_F, GPIO_F, GPIO_F}, {13, 14, 15}},
    {TIMER_3, {GPIO_A, GPIO_B, GPIO_B}, {5, 14, 15}, {GPIO_G, GPIO_G, GPIO_E}, {0, 1, 7}},
};

// Comparator levels at the previous detection, per motor and phase.
uint8_t g_last_cmp[2][3];

struct CurrentSum {
    uint32_t sum;
    uint32_t count;
    uint8_t settle;  // samples still to leave out after the drive tick stood still
};
CurrentSum g_current[2];

// High, low and floating phase (0 U, 1 V, 2 W) of each commutation state.
struct StepPhases {
    uint8_t high, low, floating;
};
const StepPhases kSteps[6] = {
    {0, 2, 1},  // MOT_UW
    {0, 1, 2},  // MOT_UV
    {2, 1, 0},  // MOT_WV
    {2, 0, 1},  // MOT_WU
    {1, 0, 2},  // MOT_VU
    {1, 2, 0},  // MOT_VW
};

uint16_t duty(uint8_t mot) {
    return mci[mot].pulse < DUTYMAX ? mci[mot].pulse : DUTYMAX;
}

void set_phase(const Bridge& b, uint8_t phase, uint32_t compare, bool low_on) {
    // Switch the conducting side off before the other one comes on.
    if (low_on) {
        platform_pwm_set_compare(b.timer, static_cast<uint8_t>(phase + 1), compare);
        platform_gpio_write(b.low_port[phase], b.low_pin[phase], true);
    } else {
        platform_gpio_write(b.low_port[phase], b.low_pin[phase], false);
        platform_pwm_set_compare(b.timer, static_cast<uint8_t>(phase + 1), compare);
    }
}

void apply(uint8_t mot, MotState s) {
    const Bridge& b = kBridge[mot];
    if (s == MOT_BRAKE || s == MOT_RELEASE) {
        for (uint8_t p = 0; p < 3; ++p) set_phase(b, p, 0, s == MOT_BRAKE);
        return;
    }
    const StepPhases& st = kSteps[s];
    set_phase(b, st.floating, 0, false);
    set_phase(b, st.low, 0, true);
    set_phase(b, st.high, duty(mot), false);
    mci[mot].phaseMatch = static_cast<uint8_t>(st.floating + 1);
}

uint8_t comparators(uint8_t mot) {
    const Bridge& b = kBridge[mot];
    uint8_t pattern = 0;
    for (uint8_t p = 0; p < 3; ++p)
        pattern = static_cast<uint8_t>(pattern << 1 |
                                       (platform_gpio_read(b.cmp_port[p], b.cmp_pin[p]) ? 1 : 0));
    return pattern;  // U in bit 2, W in bit 0
}

void open_loop(uint8_t mot, uint16_t stp) {
    static const MotState kSeq[2][6] = {
        {MOT_UW, MOT_UV, MOT_WV, MOT_WU, MOT_VU, MOT_VW},
        {MOT_WU, MOT_WV, MOT_UV, MOT_UW, MOT_VW, MOT_VU},
    };
    const uint16_t dir = mci[mot].direction;
    if (dir > DIR1) return;
    apply(mot, stp < 6 ? kSeq[dir][stp] : MOT_BRAKE);
    mci[mot].timer = 0;
}

void closed_loop(uint8_t mot) {
    const uint16_t dir = mci[mot].direction;
    const uint8_t pattern = comparators(mot);
    MotState s = MOT_RELEASE;
    // Pattern U V W: 110, 100, 101, 001, 011, 010.
    switch (pattern) {
        case 0b110:
            s = dir == DIR0 ? MOT_UW : MOT_VW;
            break;
        case 0b100:
            s = dir == DIR0 ? MOT_UV : MOT_UW;
            break;
        case 0b101:
            s = dir == DIR0 ? MOT_WV : MOT_UV;
            break;
        case 0b001:
            s = dir == DIR0 ? MOT_WU : MOT_WV;
            break;
        case 0b011:
            s = dir == DIR0 ? MOT_VU : MOT_WU;
            break;
        case 0b010:
            s = dir == DIR0 ? MOT_VW : MOT_VU;
            break;
        default:
            break;
    }
    if (s != MOT_RELEASE && dir <= DIR1) apply(mot, s);
    mci[mot].timer = 0;
}

void sensor(uint8_t mot) {
    const uint8_t pattern = comparators(mot);
    for (uint8_t p = 0; p < 3; ++p) {
        const uint8_t level = (pattern >> (2 - p)) & 1;
        if (level != g_last_cmp[mot][p] && mci[mot].phaseMatch == p + 1) mci[mot].trigger = 1;
        g_last_cmp[mot][p] = level;
    }
}

// Another attempt with one percent more open-loop duty, or give up with `alarm`.
bool retry_or_give_up(uint8_t mot, uint16_t alarm) {
    MOTORDEF& m = mci[mot];
    if (Mcp[mot].pulseEnd < DUTY_OPENMAX && m.invertCnt < INVERT_CNT) {
        ++Mcp[mot].pulseEnd;
        m.threadState = START;
        return true;
    }
    m.alarm = static_cast<uint16_t>(m.alarm | alarm);
    return false;
}

void average_current(uint8_t mot, uint16_t adc, uint16_t offset) {
    CurrentSum& c = g_current[mot];
    if (c.settle > 0) {
        --c.settle;
        return;
    }
    c.sum += adc > offset ? CURRENT_SENSE_MA_PER_COUNT * (adc - offset) : 0u;
    if (++c.count > 100) {
        mci[mot].current = static_cast<uint16_t>(c.sum / c.count);
        c.sum = 0;
        c.count = 0;
    }
}

}  // namespace

void BEMF1_OpenLoop(uint16_t stp) {
    open_loop(0, stp);
}
void BEMF2_OpenLoop(uint16_t stp) {
    open_loop(1, stp);
}
void BEMF1_ClosedLoop(void) {
    closed_loop(0);
}
void BEMF2_ClosedLoop(void) {
    closed_loop(1);
}
void BEMF1_Sensor_NoIT(void) {
    sensor(0);
}
void BEMF2_Sensor_NoIT(void) {
    sensor(1);
}

void BEMF_OpenLoop(uint8_t mot, uint16_t stp) {
    if (mot == 0) BEMF1_OpenLoop(stp);
    if (mot == 1) BEMF2_OpenLoop(stp);
}
void BEMF_ClosedLoop(uint8_t mot) {
    if (mot == 0) BEMF1_ClosedLoop();
    if (mot == 1) BEMF2_ClosedLoop();
}
void BEMF_Sensor_NoIT(uint8_t mot) {
    if (mot == 0) BEMF1_Sensor_NoIT();
    if (mot == 1) BEMF2_Sensor_NoIT();
}

void get_current1(uint16_t adc, uint16_t offset) {
    average_current(0, adc, offset);
}
void get_current2(uint16_t adc, uint16_t offset) {
    average_current(1, adc, offset);
}

void BEMF_Init(uint8_t mot, uint16_t dir, uint16_t gap) {
    if (mot > 1) return;
    const uint8_t code = static_cast<uint8_t>(dir & 0xFF);
    if (code <= DIR1) {
        Mcp[mot].gapStart = GAPSTART;
        Mcp[mot].gapEnd = gap;
        Mcp[mot].pulseStart = 1;
        Mcp[mot].pulseEnd = static_cast<uint16_t>(Mcp[mot].pulseStart + 3);
        mci[mot].direction = code;
        mci[mot].alarm = 0;
    }
    // Written last: the drive tick sees either the old state or the whole request.
    mci[mot].threadState = code <= DIR1 ? START : STOP;
}

// A zero crossing in closed loop: regulate the duty towards the target interval and commutate.
// Returns false when the crossing came too soon after the last commutation to be believed.
static bool pid(uint8_t mot) {
    MOTORDEF& m = mci[mot];
    const uint32_t t = m.timer;
    const uint32_t g = m.gap;
    if (t <= 200) return false;
    if (t + 100 < g) {
        if (m.pulse > 1) --m.pulse;
    } else if (t >= g + 200 && m.pulse < DUTYMAX) {
        m.pulse = static_cast<uint16_t>(m.pulse + (t < g + 500 ? 1 : 2));
        // A step of two from 99 would ask for more than the whole period.
        if (m.pulse > DUTYMAX) m.pulse = DUTYMAX;
    }
    m.interval = t;
    BEMF_ClosedLoop(mot);
    if (m.invertCnt < 1000) ++m.invertCnt;
    return true;
}

void BEMF_Pid(uint8_t mot) {
    if (mot <= 1) pid(mot);
}

void BEMF_Task(uint8_t mot) {
    if (mot > 1) return;
    MOTORDEF& m = mci[mot];
    MOTORPOSITIONDEF& p = Mcp[mot];
    m.timer += 100;
    switch (m.threadState) {
        case IDEL:
            break;
        case START:
            m.step = 0;
            m.invertCnt = 0;
            m.gap = p.gapStart;
            m.pulse = p.pulseStart;
            m.interval = 0;
            m.trigger = 0;
            g_current[mot] = {};
            m.threadState = POSITION;
            BEMF_OpenLoop(mot, 0);
            break;
        case POSITION:
            if (m.pulse < p.pulseEnd) {
                if (m.timer > 50000) {
                    ++m.pulse;
                    BEMF_OpenLoop(mot, static_cast<uint16_t>(m.step % 6));
                }
            } else if (m.timer > startbuffer[0]) {
                m.threadState = OPENLOOP;
            }
            break;
        case OPENLOOP:
            if (m.step >= MAXSTARTSTEP) {
                if (!retry_or_give_up(mot, ALARM_OVEROPENLOOP)) m.threadState = STOP;
            } else {
                ++m.step;
                ++m.pulse;
                m.threadState = SWITCH;
                BEMF_OpenLoop(mot, static_cast<uint16_t>(m.step % 6));
            }
            break;
        case SWITCH:
            if (m.timer < startbuffer[m.step]) {
                BEMF_Sensor_NoIT(mot);
                if (m.trigger) {
                    m.trigger = 0;
                    if (m.step >= MAXSTARTSTEP) {
                        BEMF_ClosedLoop(mot);
                        m.threadState = RUN;
                        m.runState = SPEEDUP;
                    }
                }
            } else {
                m.threadState = OPENLOOP;
            }
            break;
        case RUN:
            BEMF_Sensor_NoIT(mot);
            if (m.trigger) {
                m.trigger = 0;
                switch (m.runState) {
                    case SPEEDUP: {
                        // The ramp advances only on a crossing that commutes and that the
                        // rotor reached no sooner than the present target: chatter on the
                        // comparator must not drive the target down without the rotor.
                        const bool keeping_up = m.timer + 100 >= m.gap;
                        if (pid(mot) && keeping_up) {
                            if (p.gapEnd < m.gap)
                                m.gap = static_cast<uint16_t>(m.gap - 5);
                            else
                                m.runState = SPEEDHOLD;
                        }
                        break;
                    }
                    case SPEEDHOLD:
                        pid(mot);
                        break;
                    case SLOWDOWN:
                        if (m.gap < 2 * p.gapEnd) {
                            m.gap = static_cast<uint16_t>(m.gap + 2);
                            pid(mot);
                        } else {
                            m.threadState = STOP;
                            m.runState = SPEED0;
                        }
                        break;
                    default:
                        break;
                }
            }
            if (m.threadState == RUN && m.timer >= 50000) {
                if (!retry_or_give_up(mot, ALARM_TIMEOUT)) {
                    m.threadState = STOP;
                    m.runState = SPEED0;
                    m.interval = 0;
                    apply(mot, MOT_RELEASE);
                }
            }
            break;
        case STOP:
            m.interval = 0;
            // The speed phase of the last completed run stays with the driver: a stop during a
            // later start-up coasts and brakes too, and the motor is held by its shorted
            // windings, not left free, whenever it has once run.
            if (m.runState == SPEEDHOLD) {
                apply(mot, MOT_RELEASE);
                if (m.timer >= 60000) {
                    apply(mot, MOT_BRAKE);
                    m.threadState = IDEL;
                    m.current = 0;
                }
            } else {
                apply(mot, MOT_RELEASE);
                m.threadState = IDEL;
                m.current = 0;
            }
            break;
        default:
            m.threadState = STOP;
            m.runState = SPEED0;
            break;
    }
}

void BEMF_SpeedEstimate(void) {
    // One commutation is a sixth of an electrical turn, POLE electrical turns a shaft turn.
    for (MOTORDEF& m : mci)
        m.rpm = m.interval ? static_cast<uint16_t>(60000000u / (m.interval * 6u * POLE)) : 0;
}

bool BEMF_IsRunning(uint8_t mot) {
    return mot <= 1 && mci[mot].threadState == RUN && mci[mot].runState == SPEEDHOLD;
}

void BEMF_DriveTick(void) {
    GetMotorValtage(nullptr);
    BEMF_SpeedEstimate();
    // A driver at rest only counts time (the same as its idle step, without the call): the
    // drive tick runs ten thousand times a second, mostly with both motors at rest.
    for (uint8_t mot = 0; mot < 2; ++mot) {
        if (mci[mot].threadState == IDEL)
            mci[mot].timer += 100;
        else
            BEMF_Task(mot);
    }
}

void BEMF_CurrentSample(void) {
    // From the 600th commutation on every sample counts, so that a full average of 101
    // samples is ready about 111 ms later and follows the load for the rest of the run.
    if (mci[0].invertCnt >= INVERT_MAX && mci[0].threadState == RUN)
        get_current1(M0_CURRENT_VALUE, mci[0].offSet);
    if (mci[1].invertCnt >= INVERT_MAX && mci[1].threadState == RUN)
        get_current2(M1_CURRENT_VALUE, mci[1].offSet);
}

void BEMF_DrivePaused(void) {
    // While the tick stood still a running motor kept the last commutation's field: the rotor
    // slipped against it, and once the tick resumes it draws a surge (in the motor model up to
    // 15-25 A for 15-35 ms after pauses of 3-30 ms) until it is back in step with the
    // crossings. The surge is the pause's, not the load's: the over-current check must not
    // count it as a jammed axis. A real overload outlasts the settling and is measured after it.
    // Configuration saves come at least 300 ms apart and staged packets a received frame apart
    // (over 200 ms), so averages still complete between them.
    for (CurrentSum& c : g_current) c.settle = CURRENT_SETTLE_SAMPLES;
}

void BEMF_FloatForErase(void) {
    // Left as it stands, the bridge would hold the last commutation's field for the whole erase
    // (a second for a parameter sector, minutes for the staging chip): the rotor stalls against
    // it and the winding carries its stall current, in the motor model about 18 A against 0.5 A
    // at run speed. Switched off, the rotor coasts to rest within milliseconds and the
    // self-locking gear holds the axis; the command to run still stands, so the driver starts
    // the motor afresh. A stopping motor is already off and brakes after the erase.
    for (uint8_t mot = 0; mot < 2; ++mot) {
        MOTORDEF& m = mci[mot];
        if (m.threadState == IDEL || m.threadState == STOP) continue;
        apply(mot, MOT_RELEASE);
        m.threadState = START;
    }
}

void BEMF_Reset(void) {
    for (int i = 0; i < 2; ++i) {
        mci[i] = MOTORDEF{};
        Mcp[i] = MOTORPOSITIONDEF{};
        g_current[i] = {};
        for (uint8_t& c : g_last_cmp[i]) c = 0;
    }
}
