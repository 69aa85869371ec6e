// Linked into the emulator image only: where the emulator run finds the controller's state in
// memory (the shared record's address and the offsets of the fields it reads), laid out by the
// cross compiler itself.
#include <cstddef>
#include <cstdint>

#include "GlobalDefine.h"

extern "C" [[gnu::used]] const uint32_t smoke_probe[] = {
    0x50524F42u,  // "PROB": the table's mark
    offsetof(GlobalVariableDef, Time) + offsetof(TimeDef, Year),
    offsetof(GlobalVariableDef, Time) + offsetof(TimeDef, Month),
    offsetof(GlobalVariableDef, Time) + offsetof(TimeDef, Day),
    offsetof(GlobalVariableDef, Time) + offsetof(TimeDef, Hour),
    offsetof(GlobalVariableDef, Time) + offsetof(TimeDef, Minute),
    offsetof(GlobalVariableDef, Time) + offsetof(TimeDef, Second),
    offsetof(GlobalVariableDef, ConfigPara) + offsetof(ConfigParaDef, Longitude),
    offsetof(GlobalVariableDef, ConfigPara) + offsetof(ConfigParaDef, Latitude),
    offsetof(GlobalVariableDef, ConfigPara) + offsetof(ConfigParaDef, TimeZone),
    offsetof(GlobalVariableDef, AstronomyPara) + offsetof(AstronomyParaDef, SunRiseTime),
    offsetof(GlobalVariableDef, AstronomyPara) + offsetof(AstronomyParaDef, SunSetTime),
    offsetof(GlobalVariableDef, AstronomyPara) + offsetof(AstronomyParaDef, ElevationAngle),
    offsetof(GlobalVariableDef, AstronomyPara) + offsetof(AstronomyParaDef, AzimuthAngle),
    offsetof(GlobalVariableDef, VarFlag) + offsetof(VarFlagDef, Task_Astronomy_done),
};
