// What the field protocol of the two firmwares built from this tree differs in, as data: the
// heliostat controller (the default) and the communication board's firmware (PORTVANE). Every
// handler and check that differs reads its value here; the code around it is shared.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "GlobalDefine.h"

namespace variant {

// An inclusive range of a float register pair; comparisons in double, so a staged NaN fails.
struct FloatRange {
    double lo;
    double hi;
    bool holds(float x) const { return x >= lo && x <= hi; }
};

constexpr double kNoLimit = std::numeric_limits<double>::infinity();

#if defined(PORTVANE)

// Registers written only by the privileged codes 0xA0 and 0xA1.
inline constexpr std::array<uint16_t, 14> kProtectedRegisters{53,  54,  60,  96,  119, 120, 121,
                                                              125, 140, 425, 426, 427, 428, 429};
// Registers of the heliostat controller that this board does not serve (they read 0 and take
// no write): motors and axis corrections it has not got.
inline constexpr std::array<uint16_t, 9> kUnservedRegisters{42,  78,  79,  97, 154,
                                                            155, 157, 158, 159};
inline constexpr FloatRange kTracingAccuracy{0.98, 5.1};
inline constexpr FloatRange kESoftLimit{85.0, kNoLimit};
inline constexpr FloatRange kWSoftLimit{-kNoLimit, 180.0};
// The soft limits in the compact pair (whole degrees, one byte each).
inline constexpr double kCompactESoftLimitMin = 29.9;
inline constexpr double kCompactWSoftLimitMax = 150.1;
// The high half of the latitude pair is staged without a parameter record.
inline constexpr bool kRecordLatitudeHigh = false;
// Transfers in half packets (function 0x6A).
inline constexpr bool kHalfPackets = false;
// An image can be staged in external flash: without it a start frame is not acknowledged,
// since no packet could ever be taken after it.
inline constexpr bool kStagesImages = false;
inline constexpr uint16_t kSlaveFwType = 13;

#else

inline constexpr std::array<uint16_t, 21> kProtectedRegisters{53,  54,  60,  78,  79,  96,  119,
                                                              120, 121, 125, 140, 154, 155, 157,
                                                              158, 159, 425, 426, 427, 428, 429};
inline constexpr std::array<uint16_t, 0> kUnservedRegisters{};
inline constexpr FloatRange kTracingAccuracy{0.1, 5.1};
inline constexpr FloatRange kESoftLimit{0.0, kNoLimit};
// Up to one degree past the zenith on this build's elevation scale: 91, or 181 in the
// biaxial-reflection build, whose mirror faces the zenith at 180.
inline constexpr FloatRange kWSoftLimit{-kNoLimit, W_SOFT_LIMIT_MAX};
inline constexpr double kCompactESoftLimitMin = 29.9;
// The compact pair's upper limit is held to the float pair's maximum: past it the mirror would
// be driven beyond the zenith.
inline constexpr double kCompactWSoftLimitMax = W_SOFT_LIMIT_MAX;
inline constexpr bool kRecordLatitudeHigh = true;
inline constexpr bool kHalfPackets = true;
inline constexpr bool kStagesImages = true;
inline constexpr uint16_t kSlaveFwType = 26;

#endif

}  // namespace variant
