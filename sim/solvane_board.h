// The heliostat controller board and what is wired to it: its RS-485 transceivers, the radio
// module or wired bus on the field line, the Bluetooth module, the service line and the
// external watchdog. One instance of each model per program.
#pragma once

#include "sim/bldc_motor.h"
#include "sim/angle_sensors.h"
#include "sim/ble_module.h"
#include "sim/charger.h"
#include "sim/board_supply.h"
#include "sim/encoder.h"
#include "sim/field_line.h"
#include "sim/line_end.h"
#include "sim/model.h"
#include "sim/orrery.h"
#include "sim/radio_module.h"
#include "sim/spi_nor_flash.h"
#include "sim/watchdog.h"

namespace sim {

struct SolvaneFit {
    FieldLink field = FieldLink::kYbt;
    bool ble = true;            // the Bluetooth module on USART2
    bool service = true;        // something at the other end of the service line
    bool watchdog = true;       // the external watchdog chip on PG7
    bool motors = true;         // the two axis motors on their bridges
    bool staging_flash = true;  // the 64 MB SPI flash on SPI3, and the Orrery on USART3
    bool encoders = true;       // the axis encoders on UART5 and USART6, on the motors' shafts
    bool supply = true;         // the supplies and temperatures on the ADC
    bool charger = true;        // the battery charger on the software I2C bus (PF0 SDA, PF1 SCL)
    bool tube = false;  // the sun tube sensor on the Orrery's data line instead (tube-sensor build)
    // Nothing but the board's transceivers: unit tests of the firmware that talk to the lines
    // themselves.
    static SolvaneFit bare() {
        SolvaneFit f;
        f.field = FieldLink::kNone;
        f.ble = f.service = f.watchdog = f.motors = f.staging_flash = false;
        f.encoders = f.supply = f.charger = f.tube = false;
        return f;
    }
    // The same with the external watchdog.
    static SolvaneFit watchdog_only() {
        SolvaneFit f = bare();
        f.watchdog = true;
        return f;
    }
};

struct SolvaneWorld {
    ExternalWatchdog watchdog;
    RadioModule radio;
    BleModule ble;
    LineEnd field{9600};  // the master's end of the wired field bus
    LineEnd service{115200};
    BldcMotor elevation{"elevation motor"};          // motor 0
    BldcMotor azimuth{"azimuth motor"};              // motor 1
    Encoder elevation_encoder{"elevation encoder"};  // encoder 0, on motor 0
    Encoder azimuth_encoder{"azimuth encoder"};      // encoder 1, on motor 1
    BoardSupply supply;
    TubeSensor tube;
    Charger charger;
    SpiNorFlash staging_flash;
    OrrerySink orrery;
    SolvaneWorld() {
        elevation_encoder.couple(&elevation);
        azimuth_encoder.couple(&azimuth);
        tube.mount(&elevation, &azimuth);
    }
};
SolvaneWorld& solvane_world();

// The board's wiring table for a fit (valid until the next call).
Board solvane_board(const SolvaneFit& fit);

// A machine boot hook: attaches solvane_board(*static_cast<const SolvaneFit*>(fit)). A table
// that does not check out ends the process with its message.
void attach_solvane(void* fit);

}  // namespace sim
