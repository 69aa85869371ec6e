// A sensorless three-phase brushless axis motor on its bridge, with the gear train and the
// mirror behind it: the firmware drives the six switches (three PWM high sides, three low-side
// outputs) and reads the three back-EMF comparators and the current channel.
//
// Parameters (one place; the reasoning):
// - 57 mm frame, 24 V, 3000 rpm no-load: the line-to-line back-EMF constant and the torque
//   constant are the same number in SI units, 24 V / 314 rad/s = 0.076 V s/rad = 0.076 N m/A.
//   Trapezoidal back-EMF with 120-degree flat tops, so each phase carries half of it.
// - 3 pole pairs: one commutation is a sixth of an electrical turn, so the run interval of
//   1667 us is 10 ms per electrical turn, 2000 rpm at the shaft.
// - 0.4 ohm and 0.6 mH per phase: electrical time constant 1.5 ms.
// - Rotor 1.4e-5 kg m^2. Friction at the shaft: 0.02 N m Coulomb, 0.025 N m to break away,
//   5e-5 N m s/rad viscous: about 0.03 N m (0.4 A) at 2000 rpm.
// - Gear train 1198:1 then the 54:1 slewing drive (64692:1). The mirror's 60 kg m^2 reflects
//   to 1.4e-8 kg m^2 at the shaft, negligible beside the rotor but kept. Wind torque at the
//   axis reflects through the ratio.
// - Body diodes 0.7 V. A PWM high side applies duty x supply on average and, while the
//   current freewheels, minus the diode drop for the rest of the period; with no current to
//   freewheel the off time applies nothing (discontinuous conduction). A floating phase with
//   current left in it freewheels through a diode until the current has died out; a floating
//   phase without current stays open (the back-EMF at run speed stays below the supply).
// - Comparator: floating phase terminal against the star point of three resistors, through
//   an RC of 50 us, with offsets of a few millivolts per phase; noise off by default.
// Integration, once per 100 us drive tick from a timer-2 hook that runs only while the bridge
// is energised or the rotor moves. A tick with one high and one low side conducting forwards and
// nothing left in the floating phase (nearly every tick of a run), or with the bridge open and no
// current (coasting), is one exact step: the loop current is an RL circuit and each comparator
// an RC filter, both driven by back-EMFs that are linear in time between the bends of their
// shapes, so both are solved in closed form piece by piece; the shaft takes one semi-implicit
// Euler step with the torque averaged over the tick (its speed changes by well under one per
// cent in a tick). Any other tick (a phase freewheeling after a commutation, a current dying
// out, discontinuous conduction at a small duty, a braked bridge) is stepped in 10 us steps,
// semi-implicit Euler, 1/150 of the electrical time constant and 1/167 of the run interval.
#pragma once

#include <cstdint>

#include "sim/axis.h"
#include "sim/model.h"

namespace sim {

struct BldcParams {
    double supply_v = 24.0;
    double r_phase = 0.4;
    double l_phase = 0.6e-3;
    double ke_line = 0.076;  // V s/rad and N m/A, line to line
    int pole_pairs = 3;
    double j_rotor = 1.4e-5;
    double j_mirror = 60.0;  // at the axis
    double ratio = 1198.0 * 54.0;
    double coulomb = 0.02;
    double breakaway = 0.025;
    double viscous = 5e-5;
    double diode_v = 0.7;
    double comparator_tau = 50e-6;
    double comparator_offset_v[3] = {0.004, -0.003, 0.002};
    // Two motor leads exchanged at the terminal block (V and W): the same drive turns the
    // rotor the other way.
    bool leads_swapped = false;
    double sense_counts_per_a = 1.0 / 0.045;  // 45 mA per ADC count (CURRENT_SENSE_MA_PER_COUNT)
    uint16_t sense_zero = 62;                 // amplifier offset, counts
};

// What survives a reset of the board: the rotor and the axis do not care.
struct BldcMechanics {
    double angle;  // shaft, rad
    double speed;  // shaft, rad/s
    double wind_nm;
};

class BldcMotor : public Model, public AxisPosition {
  public:
    // timer: the PWM timer of the three high sides (channels 1..3 = U, V, W); pins 0..2 the
    // low-side outputs U, V, W; pins 3..5 the comparator inputs U, V, W; adc[0] the current.
    static Wiring wiring(PlatformTimer timer, Pin low_u, Pin low_v, Pin low_w, Pin cmp_u, Pin cmp_v,
                         Pin cmp_w, int current_channel) {
        Wiring w;
        w.timer = timer;
        w.pins[0] = low_u;
        w.pins[1] = low_v;
        w.pins[2] = low_w;
        w.pins[3] = cmp_u;
        w.pins[4] = cmp_v;
        w.pins[5] = cmp_w;
        w.adc[0] = current_channel;
        return w;
    }
    // `name` keys the persistent mechanical state.
    explicit BldcMotor(const char* name) : name_(name) {}
    void attach(const Wiring& wiring) override;

    BldcParams& params() { return p_; }
    // Wind torque about the axis, N m (positive turns the shaft forwards).
    void set_wind_torque(double axis_nm);
    // Moves the axis (the world's origin); the rotor is at rest afterwards.
    void set_axis_degrees(double degrees);
    // Faults of the drive train (not kept across a reset of the board's process): a seized
    // gearbox holds the rotor still whatever the torque; a slipping coupling lets the rotor
    // turn while the gear train and the axis stay where they are.
    void set_seized(bool seized);
    void set_slipping(bool slipping) { slipping_ = slipping; }
    bool seized() const { return seized_; }
    bool slipping() const { return slipping_; }

    double motor_turns() const override;
    double axis_degrees() const override;
    double speed_rpm() const;
    double phase_current(int phase) const { return i_[phase]; }
    // The largest phase current's magnitude: the current through the bridge, A.
    double winding_current() const {
        double m = 0;
        for (double i : i_) m = i > m ? i : (-i > m ? -i : m);
        return m;
    }
    // The wind's torque as the motor shaft feels it, N m.
    double shaft_load_nm() const { return mech().wind_nm / p_.ratio; }
    double duty(int phase) const;
    bool stepping() const { return active_; }
    // One drive tick of the model, as its timer-2 hook runs it (benchmarks).
    void drive_tick() { tick(); }

  private:
    static void on_change(void* ctx);
    static void on_pin(void* ctx, bool) { on_change(ctx); }
    static void on_pwm(void* ctx, PlatformTimer) { on_change(ctx); }
    static void hook(void* ctx);
    void wake();
    void tick();
    bool exact_tick();
    void step(double dt);
    void move(double torque, double dt);
    struct Decay {
        double h, tau, value;
    };
    static double decay(double h, double tau, Decay& memo);
    BldcMechanics& mech() const;

    const char* name_;
    BldcParams p_;
    Wiring w_;
    int hook_ = -1;
    bool active_ = false;
    double i_[3] = {};
    double cmp_[3] = {};  // filtered comparator inputs, V
    bool cmp_level_[3] = {};
    bool seized_ = false;
    double duty_[3] = {};  // the bridge as the last tick found it
    bool low_[3] = {};
    double theta_e_ = 0;           // electrical angle during a finely stepped tick, [0, 2 pi)
    double comparator_alpha_ = 0;  // the RC's step response over one integration step
    // exp(-h / tau) of the exact tick's pieces (the first piece is nearly always a whole tick)
    Decay decay_e_[2] = {}, decay_c_[2] = {};
    mutable BldcMechanics* mech_ = nullptr;
    mutable uint32_t mech_generation_ = 0;
    bool slipping_ = false;
    double slipped_ = 0;  // rotor angle not passed on to the gear train, rad
};

}  // namespace sim
