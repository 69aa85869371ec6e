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
constexpr double kTickS = kStepS * kStepsPerTick;
// The back-EMF shapes bend every 30 electrical degrees (flat tops and ramps of every phase).
constexpr double kSector = kPi / 6;

// x(h) for x' = (u(t) - x) / tau, u rising linearly from u0 with slope s over [0, h];
// decay = exp(-h / tau). Exact for a first-order lag driven by a ramp.
inline double lag(double x0, double u0, double s, double tau, double h, double decay) {
    return u0 + s * h - s * tau + (x0 - u0 + s * tau) * decay;
}

// Trapezoidal back-EMF shape of one phase over an electrical turn: +1 on a 120-degree flat
// top from 30 to 150 degrees, -1 from 210 to 330, linear ramps between; odd about 0.
double trapezoid(double x) {
    // Callers pass an angle already within one turn of [0, 2 pi).
    if (x < 0) x += 2 * kPi;
    if (x >= 2 * kPi) x -= 2 * kPi;
    const double u = x * (6 / kPi);  // in 30-degree sectors
    if (u < 1) return u;
    if (u < 5) return 1.0;
    if (u < 7) return 6.0 - u;
    if (u < 11) return -1.0;
    return u - 12.0;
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
    if (!exact_tick()) {
        comparator_alpha_ = 1 - std::exp(-kStepS / p_.comparator_tau);
        // The electrical angle is reduced once per tick and then follows the shaft.
        theta_e_ = std::fmod(mech().angle * p_.pole_pairs, 2 * kPi);
        if (theta_e_ < 0) theta_e_ += 2 * kPi;
        for (int s = 0; s < kStepsPerTick; ++s) step(kStepS);
    }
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
        if (i_[k] != 0 || duty_[k] > 0) quiet = false;
    if (quiet) {
        active_ = false;
        host::set_tim2_hook_active(hook_, false);
    }
}

double BldcMotor::decay(double h, double tau, Decay& memo) {
    if (h != memo.h || tau != memo.tau) memo = {h, tau, std::exp(-h / tau)};
    return memo.value;
}

// A whole drive tick in one exact step, for the two states a running or coasting motor spends
// nearly all its time in: one high side and one low side conducting with current flowing
// forwards and nothing left in the floating phase, or all three phases open and no current.
// Over the tick the bridge is fixed and the rotor's speed nearly so (it changes by a fraction
// of a percent), so the back-EMFs are linear in time between the bends of their shapes: the
// loop current (an RL circuit driven by a ramp) and the comparators' RC filters have exact
// solutions, taken piece by piece between bends. Anything else (a phase still freewheeling
// after a commutation, a current dying out within the tick, a braked bridge) returns false
// before anything has changed, and the tick is stepped finely instead.
bool BldcMotor::exact_tick() {
    int high = -1, low = -1, open = -1, opens = 0;
    for (int k = 0; k < 3; ++k) {
        if (low_[k]) {
            if (low >= 0) return false;
            low = k;
        } else if (duty_[k] > 0) {
            if (high >= 0) return false;
            high = k;
        } else {
            open = k;
            ++opens;
        }
    }
    const bool driven = high >= 0 && low >= 0 && opens == 1;
    if (driven) {
        if (!(i_[high] > 0) || i_[open] != 0) return false;
    } else if (opens != 3 || i_[0] != 0 || i_[1] != 0 || i_[2] != 0) {
        return false;
    }

    BldcMechanics& m = mech();
    const double ke_phase = p_.ke_line / 2;
    double theta = std::fmod(m.angle * p_.pole_pairs, 2 * kPi);
    if (theta < 0) theta += 2 * kPi;
    const double w_e = m.speed * p_.pole_pairs;
    // Where the shapes bend within the tick (the rotor turns far less than 30 degrees in it).
    double pieces[2] = {kTickS, 0};
    int piece_count = 1;
    if (w_e != 0) {
        const double pos = theta / kSector;
        const double bend =
            w_e > 0 ? (std::floor(pos) + 1) * kSector : (std::ceil(pos) - 1) * kSector;
        const double t = (bend - theta) / w_e;
        if (t < kTickS) {
            pieces[0] = t;
            pieces[1] = kTickS - t;
            piece_count = 2;
        }
    }
    double offset[3];
    for (int k = 0; k < 3; ++k) offset[k] = (p_.leads_swapped ? (3 - k) % 3 : k) * 2 * kPi / 3;
    const double v_high = driven ? duty_[high] * p_.supply_v - (1 - duty_[high]) * p_.diode_v : 0;
    const double tau_e = p_.l_phase / p_.r_phase;
    const double tau_c = p_.comparator_tau;

    // Electrical state at a piece's ends: back-EMFs, comparator inputs, torque.
    struct Ends {
        double f[3], u[3], ieq;
    };
    auto at = [&](double th, double speed, Ends& x) {
        double e[3];
        for (int k = 0; k < 3; ++k) {
            x.f[k] = trapezoid(th - offset[k]);
            e[k] = ke_phase * speed * x.f[k];
        }
        if (driven) {
            const double vn = (v_high - e[high] - e[low]) / 2;
            const double term_open = vn + e[open];
            const double star = (v_high + term_open) / 3;
            x.u[high] = v_high - star;
            x.u[low] = -star;
            x.u[open] = term_open - star;
            x.ieq = (v_high - (e[high] - e[low])) / (2 * p_.r_phase);
        } else {
            const double star = (e[0] + e[1] + e[2]) / 3;
            for (int k = 0; k < 3; ++k) x.u[k] = e[k] - star;
            x.ieq = 0;
        }
    };

    double current = driven ? i_[high] : 0;
    double cmp[3] = {cmp_[0], cmp_[1], cmp_[2]};
    double impulse = 0;  // torque integrated over the tick, N m s
    Ends a, b;
    at(theta, m.speed, a);
    // The speed changes under a heavy load by up to a per cent in a tick, enough to matter to
    // the back-EMF: it is taken to change at the rate the tick starts with.
    double accel = 0;
    if (m.speed != 0 && !seized_) {
        const double j = p_.j_rotor + p_.j_mirror / (p_.ratio * p_.ratio);
        const double torque = driven ? ke_phase * (a.f[high] - a.f[low]) * current : 0;
        const double friction = (m.speed > 0 ? -p_.coulomb : p_.coulomb) - p_.viscous * m.speed;
        accel = (torque + m.wind_nm / p_.ratio + friction) / j;
    }
    double t = 0;
    for (int piece = 0; piece < piece_count; ++piece) {
        const double h = pieces[piece];
        t += h;
        const double th = theta + p_.pole_pairs * (m.speed * t + accel * t * t / 2);
        at(th, m.speed + accel * t, b);
        if (h <= 0) {
            a = b;
            continue;
        }
        if (driven) {
            // The loop current stays forwards throughout when it starts forwards and its
            // steady value (linear in time) is forwards at both ends.
            const double slope = (b.ieq - a.ieq) / h;
            const double next = lag(current, a.ieq, slope, tau_e, h,
                                    decay(h, tau_e, piece ? decay_e_[1] : decay_e_[0]));
            if (!(next > 0)) return false;
            // Between two forward ends the current (a ramp plus a decaying exponential) has at
            // most one turning point: a dip must stay forwards too.
            const double c = current - a.ieq + slope * tau_e;  // the exponential's amplitude
            if (c > 0 && slope > 0 && slope * tau_e < c) {
                const double t = -tau_e * std::log(slope * tau_e / c);
                if (t < h && !(lag(current, a.ieq, slope, tau_e, t, std::exp(-t / tau_e)) > 0))
                    return false;
            }
            impulse += ke_phase * h / 2 *
                       ((a.f[high] - a.f[low]) * current + (b.f[high] - b.f[low]) * next);
            current = next;
        }
        const double dc = decay(h, tau_c, piece ? decay_c_[1] : decay_c_[0]);
        for (int k = 0; k < 3; ++k)
            cmp[k] = lag(cmp[k], a.u[k], (b.u[k] - a.u[k]) / h, tau_c, h, dc);
        a = b;
    }

    // Nothing refused: take the tick.
    if (driven) {
        i_[high] = current;
        i_[low] = -current;
    }
    for (int k = 0; k < 3; ++k) {
        cmp_[k] = cmp[k];
        const bool level = cmp_[k] > p_.comparator_offset_v[k];
        if (level != cmp_level_[k]) {
            cmp_level_[k] = level;
            host::drive_input(w_.pins[3 + k].port, w_.pins[3 + k].pin, level);
        }
    }
    move(impulse / kTickS, kTickS);
    return true;
}

// Mechanics at the shaft over dt under a motor torque: wind through the gear train, friction
// that sticks.
void BldcMotor::move(double torque, double dt) {
    BldcMechanics& m = mech();
    if (seized_) {
        m.speed = 0;
        return;
    }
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

void BldcMotor::step(double dt) {
    BldcMechanics& m = mech();
    const double vs = p_.supply_v, vd = p_.diode_v;
    const double ke_phase = p_.ke_line / 2;
    const double theta_e = theta_e_;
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

    const double before = m.angle;
    move(ke_phase * (f[0] * i_[0] + f[1] * i_[1] + f[2] * i_[2]), dt);
    theta_e_ += (m.angle - before) * p_.pole_pairs;
    if (theta_e_ >= 2 * kPi) theta_e_ -= 2 * kPi;
    if (theta_e_ < 0) theta_e_ += 2 * kPi;
}

}  // namespace sim
