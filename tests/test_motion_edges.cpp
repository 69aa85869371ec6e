// The axes at the edges of their travel, through the whole program: the encoder models answer
// the firmware's queries, the angle task turns the frames into angles, and the loop and the
// protection decide on those, exactly as on the board. An axis a hair below 0 reads 359.9x; it
// must still count as below 0, so that a move to 0 ends there, a reversed motor starting at 0
// is found, and an azimuth reversed by the elevation's flip of the shared mounting sense stops
// with a fault instead of running away.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FlashStorageHAL.h"
#include "GlobalDefine.h"
#include "Init.h"
#include "platform_flash.h"
#include "tests/trace_support.h"

namespace {

using trace::Row;

constexpr uint16_t kEvent = 4, kAlarm = 1;
constexpr uint16_t kMotorReverseAlarm = 16, kElevationReversed = 2;

// The script lines that read the ten newest event records at `at` seconds (log number 1 into
// the window, then the window's 80 registers).
std::string ReadNewestRecords(int at) {
    char b[128];
    std::snprintf(b, sizeof b, "@%d service 01 06 27 19 00 01\n@%d service 01 03 27 74 00 50\n", at,
                  at + 1);
    return b;
}

// The records of the last window read in the script's log, each eight words.
std::vector<std::array<uint16_t, 8>> NewestRecords(const std::string& script_log) {
    std::vector<uint8_t> bytes;
    for (const auto& l : support::parse_script_log(script_log)) {
        if (l.dir != "<" || l.hex.rfind("01 03 A0", 0) != 0) continue;
        bytes.clear();
        for (size_t i = 0; i + 1 < l.hex.size(); i += 3)
            bytes.push_back(static_cast<uint8_t>(std::stoul(l.hex.substr(i, 2), nullptr, 16)));
    }
    std::vector<std::array<uint16_t, 8>> records;
    if (bytes.size() < 3 + 160) return records;
    for (int k = 0; k < 10; ++k) {
        std::array<uint16_t, 8> r{};
        for (int w = 0; w < 8; ++w)
            r[w] =
                static_cast<uint16_t>(bytes[3 + 16 * k + 2 * w] << 8 | bytes[4 + 16 * k + 2 * w]);
        if (r[3] != 0 && r[3] != 0xFFFF) records.push_back(r);
    }
    return records;
}

bool HasRecord(const std::vector<std::array<uint16_t, 8>>& records, uint16_t kind, uint16_t code) {
    for (const auto& r : records)
        if (r[3] == kind && r[4] == code) return true;
    return false;
}

struct ToZero {
    const char* axis;
    const char* mode;  // the manual mode that sends this axis to 0 and holds the other
    int switch_s;      // when, after tracking has lifted both axes off 0
};

class MoveToZero : public ::testing::TestWithParam<ToZero> {};

// Tracking lifts both axes off 0 from 12 s on; then the manual mode sends one of them back to 0.
// How far the last pass overshoots depends on where the readings fall: some moves end on a
// reading of 0, some on one that has wrapped to 359.9x (50 s does, and ran away before).
TEST_P(MoveToZero, EndsInsideTheDeadBandWithoutPassingBelowMinusOne) {
    const ToZero c = GetParam();
    if (support::kSanitized && c.switch_s != 50)
        GTEST_SKIP() << "the sanitizers run the instant that ran away; the optimised run has all";
    const bool elevation = std::string(c.axis) == "elevation";
    const int until = c.switch_s + 110;
    const auto run = trace::RunScript("@12 service 01 06 00 02 00 20\n@" +
                                          std::to_string(c.switch_s) + " service 01 06 00 02 00 " +
                                          c.mode + "\n" + ReadNewestRecords(until - 3),
                                      until, "2024-06-21T10:00:00", "--radio none");
    ASSERT_FALSE(run.rows.empty());
    const std::string true_col = elevation ? "axis0_true" : "axis1_true";
    const std::string angle_col = elevation ? "angle0" : "angle1";
    EXPECT_GE(trace::Lowest(run.rows, true_col, c.switch_s), -1.0) << "the axis ran past 0";
    const Row& last = run.rows.back();
    EXPECT_NEAR(last.num(true_col), 0.0, 0.2);
    const double reading = last.num(angle_col);
    EXPECT_TRUE(reading <= 0.2 || reading >= 359.8) << reading;
}

INSTANTIATE_TEST_SUITE_P(
    BothAxes, MoveToZero,
    ::testing::Values(ToZero{"elevation", "17", 40}, ToZero{"elevation", "17", 50},
                      ToZero{"elevation", "17", 90}, ToZero{"azimuth", "16", 40},
                      ToZero{"azimuth", "16", 50}, ToZero{"azimuth", "16", 90}),
    [](const auto& info) {
        return std::string(info.param.axis) + "At" + std::to_string(info.param.switch_s) + "s";
    });

// A motor with two leads exchanged, starting at 0 and sent up by tracking: it drives the axis
// below 0, where the readings wrap to 359.9x. The elevation's detector finds it reversed and
// flips the mounting sense, after which it climbs; the azimuth, which has no say in the sense,
// is stopped with its own reversal fault. Neither goes further below 0 than the 20 s window of
// wrong-way drive takes it.
TEST(ReversedMotorFromZero, TheElevationIsFlaggedAndThenClimbs) {
    const auto run = trace::RunScript(
        "@1 world reverse elevation on\n"
        "@12 service 01 06 00 02 00 20\n" +
            ReadNewestRecords(72),
        75, "2024-06-21T10:00:00", "--radio none");
    ASSERT_FALSE(run.rows.empty());
    const double lowest = trace::Lowest(run.rows, "axis0_true");
    EXPECT_LT(lowest, -1.0) << "the reversed motor drove the axis below 0 first";
    EXPECT_GT(lowest, -5.0);
    // The bit lives until the flipped sense is stored, a fraction of a second: the log keeps it.
    EXPECT_TRUE(HasRecord(NewestRecords(run.script_log), kAlarm, kElevationReversed));
    EXPECT_GT(run.rows.back().num("axis0_true"), 1.0) << "climbing after the flip";
}

// The azimuth's fault is not in the reported words: the status line names it, and the log.
TEST(ReversedMotorFromZero, TheAzimuthStopsWithItsOwnFault) {
    const auto run = trace::RunScript(
        "@1 world reverse azimuth on\n"
        "@12 service 01 06 00 02 00 20\n" +
            ReadNewestRecords(77),
        80, "2024-06-21T10:00:00", "--radio none --status 10");
    ASSERT_FALSE(run.rows.empty());
    const double lowest = trace::Lowest(run.rows, "axis1_true");
    EXPECT_LT(lowest, -1.0);
    EXPECT_GT(lowest, -5.0);
    // Stopped where the fault found it, to the end.
    const auto& rows = run.rows;
    EXPECT_NEAR(rows.back().num("axis1_true"), lowest, 0.01);
    EXPECT_NE(run.out.find("azimuth:reversed"), std::string::npos) << run.out;
    bool recorded = false;
    for (const auto& r : NewestRecords(run.script_log))
        recorded = recorded || (r[3] == kEvent && r[4] == kMotorReverseAlarm && r[5] == 1);
    EXPECT_TRUE(recorded) << "a motor-reverse record naming axis 1";
}

// The chain: the elevation's motor is reversed, its detector flips the sense both motors share,
// and the healthy azimuth is reversed by that. The manual horizontal mode sends the elevation up
// from 0 (it is found and flipped); then manual east sends the azimuth to 90 from 0: it drives
// the wrong way and must stop with a fault within the reversal window, not run away.
TEST(ReversedMotorFromZero, AnAzimuthReversedByTheSharedFlipStopsWithAFault) {
    const auto run = trace::RunScript(
        "@1 world reverse elevation on\n"
        "@12 service 01 06 00 02 00 1B\n"
        "@70 service 01 06 00 02 00 18\n",
        140, "2024-06-21T10:00:00", "--radio none --status 10");
    ASSERT_FALSE(run.rows.empty());
    const double azimuth_lowest = trace::Lowest(run.rows, "axis1_true");
    EXPECT_GT(trace::Lowest(run.rows, "axis0_true"), -5.0);
    EXPECT_LT(azimuth_lowest, -1.0) << "the azimuth went the wrong way first";
    EXPECT_GT(azimuth_lowest, -5.0) << "and was stopped within the window";
    EXPECT_NEAR(run.rows.back().num("axis1_true"), azimuth_lowest, 0.01);
    EXPECT_NE(run.out.find("azimuth:reversed"), std::string::npos);
}

// The upper soft limit written through the compact pair (415: 30 and 150) is held to the float
// pair's maximum, one degree past the zenith: the 150 is refused and 91 stays. The mirror is
// sent up to 90 by remote target and then to 140: it stops at 90, the encoder reading and the
// true axis alike, in the main build and in the tube-sensor build.
class CompactUpperSoftLimit : public ::testing::TestWithParam<const char*> {};

// Every answer the script expected came, and the elevation never passed 91 degrees, on the true
// axis nor in the encoder's reading (a reading past 180 is the axis just below 0).
void ExpectNeverPastTheZenithsDegree(const trace::Run& run) {
    EXPECT_EQ(run.script_log.find("FAILED"), std::string::npos) << run.script_log;
    double highest_true = -1e9, highest_reading = -1e9;
    for (const Row& r : run.rows) {
        highest_true = std::max(highest_true, r.num("axis0_true"));
        const double reading = r.num("angle0");
        if (reading < 180.0) highest_reading = std::max(highest_reading, reading);
    }
    EXPECT_LE(highest_true, 91.0);
    EXPECT_LE(highest_reading, 91.0);
}

TEST_P(CompactUpperSoftLimit, KeepsTheMirrorFromPassingTheZenith) {
    trace::RunOptions o;
    o.program = trace::kSolvane + GetParam();
    o.extra = "--radio none";
    const auto run = trace::RunScript(
        "@12 service 01 06 01 9F 1E 96\n"
        "@13 service 01 06 00 02 00 28\n"
        "@14 service 01 06 00 22 00 5A\n"
        "@520 service 01 06 00 22 00 8C\n"
        "@600 service 01 03 01 9F 00 01 expect 01 03 02 1E 5B\n",
        620, o);
    ASSERT_FALSE(run.rows.empty());
    ExpectNeverPastTheZenithsDegree(run);
    const Row& last = run.rows.back();
    EXPECT_NEAR(last.num("axis0_true"), 90.0, 0.3) << "stopped at the first target";
    EXPECT_NEAR(last.num("angle0"), last.num("axis0_true"), 0.2);
}

INSTANTIATE_TEST_SUITE_P(Builds, CompactUpperSoftLimit, ::testing::Values("", "-tube"),
                         [](const auto& info) {
                             return std::string(*info.param ? "Tube" : "Main");
                         });

// A unit that took an upper soft limit of 150 through the compact pair, before the pair held it
// to the zenith's degree, keeps it in its stored configuration. At start-up it comes back to 91,
// and a lower limit it would leave above the upper one back to the horizon. Sent to 90 and then
// to 140 by remote target, the mirror stops at 90; tracking with a stored lower limit of 120,
// it follows the sun instead of climbing to the lower limit. Both through the encoders, in the
// main build and in the tube-sensor build.
struct StoredLimits {
    const char* name;
    float lower;
    std::string script;
    uint16_t pair_read;  // 415 after the start
    double last;         // where the mirror ends (< 0: the sun's elevation)
};

std::vector<uint8_t> FlashWithLimits(float lower, float upper) {
    // The first slot of the configuration ring, as the save task leaves it.
    constexpr size_t kSlot = CONFIG_PARA_SECTOR_ADDR - PLATFORM_FLASH_BASE;
    std::vector<uint8_t> image(PLATFORM_FLASH_SIZE, 0xFF);
    ConfigParaInit();
    ConfigParaDef cfg = GlobalVariable.ConfigPara;
    cfg.ESoftLimitAngle = lower;
    cfg.WSoftLimitAngle = upper;
    const uint16_t marker = CONFIG_PARA_SLOT_MARKER;
    std::memcpy(&image[kSlot], &marker, 2);
    std::memcpy(&image[kSlot + 2], &cfg, sizeof cfg);
    return image;
}

class StoredUpperSoftLimit : public ::testing::TestWithParam<const char*> {};

TEST_P(StoredUpperSoftLimit, IsBroughtUnderTheZenithAtStartUp) {
    const StoredLimits cases[] = {
        {"remote targets", 30.0f,
         "@13 service 01 06 00 02 00 28\n"
         "@14 service 01 06 00 22 00 5A\n"
         "@520 service 01 06 00 22 00 8C\n",
         0x1E5B, 90.0},
        {"tracking", 120.0f, "@13 service 01 06 00 02 00 20\n", 0x005B, -1.0},
    };
    for (const StoredLimits& c : cases) {
        SCOPED_TRACE(c.name);
        trace::RunOptions o;
        o.program = trace::kSolvane + GetParam();
        o.extra = "--radio none";
        o.internal_flash = FlashWithLimits(c.lower, 150.0f);
        char read[64];
        std::snprintf(read, sizeof read,
                      "@600 service 01 03 01 9F 00 01 expect 01 03 02 %02X %02X\n",
                      c.pair_read >> 8, c.pair_read & 0xFF);
        const auto run = trace::RunScript(c.script + read, 620, o);
        ASSERT_FALSE(run.rows.empty());
        ExpectNeverPastTheZenithsDegree(run);
        const Row& last = run.rows.back();
        const double want = c.last >= 0 ? c.last : last.num("sun_elevation");
        EXPECT_NEAR(last.num("axis0_true"), want, 0.5);
        EXPECT_NEAR(last.num("angle0"), last.num("axis0_true"), 0.2);
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, StoredUpperSoftLimit, ::testing::Values("", "-tube"),
                         [](const auto& info) {
                             return std::string(*info.param ? "Tube" : "Main");
                         });

}  // namespace
