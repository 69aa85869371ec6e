#include "sim/bldc_motor.h"

#include <cmath>

#include "platform/host/board.h"
#include "platform/host/drive.h"
#include "platform/host/machine.h"

namespace sim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kStepS = 10e-6;
constexpr int kStepsPerTick = 10;  // the drive tick is 100 us
constexpr double kCurrentFloor = 1e-6;

// Trapezoidal back-EMF shape of one phase over an electrical turn: +1 on a 120-degree flat
// top from 30 to 150 degrees, -1 from 210 to 330, linear ramps between; odd about 0.
double trapezoid(double x) {
    // Callers pass an angle already within one turn of [0, 2 pi).
    if (x < 0) x += 2 * kPi;
    if (x >= 2 * kPi) x -= 2 * kPi;
    const double d = x * 180.0 / kPi;
    if (d < 30) return d / 30.0;
    if (d < 150) return 1.0;
    if (d < 210) return (180.0 - d) / 30.0;
    if (d < 330) return -1.0;
    return (d - 360.0) / 30.0;
}

enum class Kind { kHigh, kLow, kFloat };

}  // namespace

BldcMechanics& BldcMotor::mech() const {
    // Looked up by name once per power-up: the model reads it at every integration step.
    if (mech_generation_ != host::persistent_generation()) {
        mech_ = &host::persistent<BldcMechanics>(name_);
        mech_generation_ = host::persistent_generation();
    }
    return *mech_;
}

void BldcMotor::attach(const Wiring& wiring) {
    w_ = wiring;
    for (int k = 0; k < 3; ++k) {
        i_[k] = 0;
        cmp_[k] = 0;
        cmp_level_[k] = 0.0 > p_.comparator_offset_v[k];
        host::drive_input(w_.pins[3 + k].port, w_.pins[3 + k].pin, cmp_level_[k]);
        host::observe_pin(w_.pins[k].port, w_.pins[k].pin, on_pin, this);
    }
    host::observe_pwm(static_cast<PlatformTimer>(w_.timer), on_pwm, this);
    if (w_.adc[0] != kNoLine) host::adc_set(static_cast<uint8_t>(w_.adc[0]), p_.sense_zero);
    hook_ = host::add_tim2_hook(hook, this);
    active_ = false;
    if (mech().speed != 0 || std::fabs(mech().wind_nm) / p_.ratio > p_.breakaway) wake();
}

void BldcMotor::wake() {
    if (active_ || hook_ < 0) return;
    active_ = true;
    host::set_tim2_hook_active(hook_, true);
}

void BldcMotor::on_change(void* ctx) {
    static_cast<BldcMotor*>(ctx)->wake();
}

void BldcMotor::hook(void* ctx) {
    static_cast<BldcMotor*>(ctx)->tick();
}

void BldcMotor::set_wind_torque(double axis_nm) {
    mech().wind_nm = axis_nm;
    wake();
}

void BldcMotor::set_axis_degrees(double degrees) {
    mech().angle = degrees / 360.0 * p_.ratio * 2 * kPi;
    mech().speed = 0;
    slipped_ = 0;
}

void BldcMotor::set_seized(bool seized) {
    seized_ = seized;
    if (seized) mech().speed = 0;
}

double BldcMotor::motor_turns() const {
    return (mech().angle - slipped_) / (2 * kPi);
}

double BldcMotor::axis_degrees() const {
    return motor_turns() / p_.ratio * 360.0;
}

double BldcMotor::speed_rpm() const {
    return mech().speed * 60.0 / (2 * kPi);
}

double BldcMotor::duty(int phase) const {
    const uint32_t period = host::pwm_period(static_cast<PlatformTimer>(w_.timer));
    if (period == 0) return 0;
    const double d = double(host::pwm_compare(static_cast<PlatformTimer>(w_.timer),
                                              static_cast<uint8_t>(phase + 1))) /
                     double(period);
    return d > 1 ? 1 : d;
}

void BldcMotor::tick() {
    // The bridge changes only in the firmware's interrupt, between two ticks: read it once.
    for (int k = 0; k < 3; ++k) {
        duty_[k] = duty(k);
        low_[k] = platform_gpio_read(w_.pins[k].port, w_.pins[k].pin);
    }
    comparator_alpha_ = 1 - std::exp(-kStepS / p_.comparator_tau);
    for (int s = 0; s < kStepsPerTick; ++s) step(kStepS);
    if (w_.adc[0] != kNoLine) {
        double a = 0;
        for (double i : i_) a = std::fmax(a, std::fabs(i));
        const double counts = p_.sense_zero + a * p_.sense_counts_per_a + 0.5;
        const uint16_t c = static_cast<uint16_t>(counts > 4095 ? 4095 : counts);
        if (c != host::adc_get(static_cast<uint8_t>(w_.adc[0])))
            host::adc_set(static_cast<uint8_t>(w_.adc[0]), c);
    }
    // At rest with nothing to drive it: no more steps until the firmware or the wind acts.
    bool quiet =
        mech().speed == 0 && (seized_ || std::fabs(mech().wind_nm) / p_.ratio <= p_.breakaway);
    for (int k = 0; k < 3 && quiet; ++k)
        if (i_[k] != 0 || duty(k) > 0) quiet = false;
    if (quiet) {
        active_ = false;
        host::set_tim2_hook_active(hook_, false);
    }
}

void BldcMotor::step(double dt) {
    BldcMechanics& m = mech();
    const double vs = p_.supply_v, vd = p_.diode_v;
    const double ke_phase = p_.ke_line / 2;
    double theta_e = std::fmod(m.angle * p_.pole_pairs, 2 * kPi);
    if (theta_e < 0) theta_e += 2 * kPi;
    double f[3], e[3], v[3];
    Kind kind[3];
    bool conducting[3], tentative[3];
    for (int k = 0; k < 3; ++k) {
        const int winding = p_.leads_swapped ? (3 - k) % 3 : k;
        f[k] = trapezoid(theta_e - winding * 2 * kPi / 3);
        e[k] = ke_phase * m.speed * f[k];
        const double d = duty_[k];
        const bool low = low_[k];
        kind[k] = low ? Kind::kLow : (d > 0 ? Kind::kHigh : Kind::kFloat);
        tentative[k] = false;
        switch (kind[k]) {
            case Kind::kLow:
                v[k] = 0;
                conducting[k] = true;
                break;
            case Kind::kHigh:
                if (i_[k] > 0)
                    v[k] = d * vs - (1 - d) * vd;
                else if (i_[k] < 0)
                    v[k] = d * vs + (1 - d) * (vs + vd);
                else
                    v[k] = d * vs, tentative[k] = true;
                conducting[k] = true;
                break;
            case Kind::kFloat:
                v[k] = i_[k] > 0 ? -vd : vs + vd;
                conducting[k] = i_[k] != 0;
                break;
        }
    }
    // Star point and current slopes over the conducting phases (the currents sum to zero); a
    // high side that would only draw current backwards through its switch does not conduct.
    double vn = 0, di[3] = {};
    int n = 0;
    for (int pass = 0; pass < 3; ++pass) {
        n = 0;
        double sum = 0;
        for (int k = 0; k < 3; ++k)
            if (conducting[k]) ++n, sum += v[k] - p_.r_phase * i_[k] - e[k];
        if (n < 2) break;
        vn = sum / n;
        bool again = false;
        for (int k = 0; k < 3; ++k) {
            di[k] = conducting[k] ? (v[k] - p_.r_phase * i_[k] - e[k] - vn) / p_.l_phase * dt : 0;
            if (tentative[k] && di[k] < 0)
                conducting[k] = false, tentative[k] = false, again = true;
        }
        if (!again) break;
    }
    if (n < 2) {
        for (double& i : i_) i = 0;
        // No current: the star point sits at a driven terminal less its back-EMF, or at zero.
        vn = 0;
        for (int k = 0; k < 3; ++k)
            if (kind[k] != Kind::kFloat) vn = v[k] - e[k];
    } else {
        double residual = 0;
        int lows = 0;
        for (int k = 0; k < 3; ++k) {
            const double before = i_[k];
            double after = before + di[k];
            if (kind[k] != Kind::kLow && ((before > 0 && after < 0) || (before < 0 && after > 0)))
                after = 0;  // a diode stops conducting when its current dies out
            if (std::fabs(after) < kCurrentFloor && kind[k] != Kind::kHigh) after = 0;
            i_[k] = after;
            residual += after;
            if (kind[k] == Kind::kLow) ++lows;
        }
        if (residual != 0) {
            int share = lows;
            for (int k = 0; k < 3 && share == 0; ++k) share += i_[k] != 0;
            for (int k = 0; k < 3; ++k)
                if (lows ? kind[k] == Kind::kLow : i_[k] != 0) i_[k] -= residual / share;
        }
        if (std::fabs(i_[0]) < kCurrentFloor && std::fabs(i_[1]) < kCurrentFloor &&
            std::fabs(i_[2]) < kCurrentFloor)
            i_[0] = i_[1] = i_[2] = 0;
    }

    // Comparators: each terminal against the resistor star point, through the RC.
    double term[3], star = 0;
    for (int k = 0; k < 3; ++k) {
        term[k] = (kind[k] == Kind::kFloat && i_[k] == 0) ? vn + e[k] : v[k];
        star += term[k] / 3;
    }
    const double alpha = comparator_alpha_;
    for (int k = 0; k < 3; ++k) {
        cmp_[k] += (term[k] - star - cmp_[k]) * alpha;
        const bool level = cmp_[k] > p_.comparator_offset_v[k];
        if (level != cmp_level_[k]) {
            cmp_level_[k] = level;
            host::drive_input(w_.pins[3 + k].port, w_.pins[3 + k].pin, level);
        }
    }

    // Mechanics at the shaft: torque, wind through the gear train, friction that sticks.
    if (seized_) {
        m.speed = 0;
        return;
    }
    const double torque = ke_phase * (f[0] * i_[0] + f[1] * i_[1] + f[2] * i_[2]);
    const double load = m.wind_nm / p_.ratio;
    const double j = p_.j_rotor + p_.j_mirror / (p_.ratio * p_.ratio);
    const double drive = torque + load;
    if (m.speed == 0) {
        if (std::fabs(drive) <= p_.breakaway) return;
        const double net = drive - (drive > 0 ? p_.coulomb : -p_.coulomb);
        m.speed = net / j * dt;
    } else {
        const double friction = (m.speed > 0 ? -p_.coulomb : p_.coulomb) - p_.viscous * m.speed;
        const double next = m.speed + (drive + friction) / j * dt;
        const bool reversed = (m.speed > 0) != (next > 0) || next == 0;
        m.speed = reversed && std::fabs(drive) <= p_.breakaway ? 0 : next;
    }
    m.angle += m.speed * dt;
    if (slipping_) slipped_ += m.speed * dt;
}

}  // namespace sim
