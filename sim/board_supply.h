// The board's supplies and temperatures as its analog front end presents them to the ADC:
// the battery voltage and its NTC, the board's NTC, the rectified 24 V AC supply, the 24 V
// motor supply and the 12 V DC supply. The motor currents belong to the motor models.
//
// Front end (one place; the reasoning):
// - Battery, 24 V AC and 12 V DC: 11:1 dividers into the 3.3 V reference (36.3 V full scale).
// - Motor supply: 12:1 divider (39.6 V full scale), as the drive's millivolt reading assumes.
// - Battery NTC: 10 kOhm at 25 degC, beta 3950, the low side of a divider with a 10 kOhm
//   resistor to the reference: counts = 4096 r / (r + 10 k).
// - Board NTC: the board's divider curve, one count value per degree from -30 to +100 degC,
//   interpolated linearly between whole degrees (25 degC is half scale).
#pragma once

#include <cstdint>

#include "sim/model.h"

namespace sim {

struct SupplyLevels {
    double battery_v = 25.6;
    double battery_c = 25.0;
    double board_c = 30.0;
    double ac24_v = 26.0;
    double motor_v = 24.0;
    double dc12_v = 12.0;
};

class BoardSupply : public Model {
  public:
    // adc[0] battery, adc[1] battery NTC, adc[2] board NTC, adc[3] 24 V AC, adc[4] motor
    // supply, adc[5] 12 V DC.
    static Wiring wiring(int battery, int battery_ntc, int board_ntc, int ac24, int motor,
                         int dc12) {
        Wiring w;
        w.adc[0] = battery;
        w.adc[1] = battery_ntc;
        w.adc[2] = board_ntc;
        w.adc[3] = ac24;
        w.adc[4] = motor;
        w.adc[5] = dc12;
        return w;
    }
    void attach(const Wiring& wiring) override;

    // The world's values; they reach the ADC at once and at every boot.
    void set(const SupplyLevels& levels);
    const SupplyLevels& levels() const { return l_; }

    // The counts each quantity converts to.
    static uint16_t divider_counts(double volts, double ratio);
    static uint16_t battery_ntc_counts(double celsius);
    static uint16_t board_ntc_counts(double celsius);

  private:
    void apply() const;
    SupplyLevels l_;
    Wiring w_;
    bool attached_ = false;
};

}  // namespace sim
