// The host build's sun position for one clock reading and site, as the emulator run compares
// it: sun_reference YEAR MONTH DAY HOUR MINUTE SECOND LON LAT TZ (the site as the hexadecimal
// bit patterns of its floats); prints sunrise, sunset, elevation and azimuth the same way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AstronomicalAlgorithms.h"

namespace {
float from_bits(const char* hex) {
    const auto bits = static_cast<uint32_t>(std::strtoul(hex, nullptr, 16));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
uint32_t to_bits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 10) {
        std::fprintf(stderr, "usage: %s YEAR MONTH DAY HOUR MINUTE SECOND LON LAT TZ\n", argv[0]);
        return 2;
    }
    const SunClock clock{
        static_cast<uint16_t>(std::atoi(argv[1])), static_cast<uint8_t>(std::atoi(argv[2])),
        static_cast<uint8_t>(std::atoi(argv[3])),  static_cast<uint8_t>(std::atoi(argv[4])),
        static_cast<uint8_t>(std::atoi(argv[5])),  static_cast<uint8_t>(std::atoi(argv[6]))};
    const SunSite site{from_bits(argv[7]), from_bits(argv[8]), from_bits(argv[9])};
    const SunPosition p = CalcSunPosition(clock, site);
    std::printf("%08x %08x %08x %08x\n", to_bits(p.SunRiseTime), to_bits(p.SunSetTime),
                to_bits(p.ElevationAngle), to_bits(p.AzimuthAngle));
    return 0;
}
