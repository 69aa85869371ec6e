// A simulated day of the whole controller in automatic tracking: the trace must show the sun
// columns moving through the day and the axis targets following them inside the soft limits,
// and 90/90 at night. The unit starts from a data directory whose internal flash already holds
// a configuration (lower elevation limit raised to 10 degrees, azimuth limits narrowed to
// 70..290, so that the clamps show in the morning and evening) and the work mode
// AUTO_TRACKER_MODE, as a unit in the field would after the master had set them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "GlobalDefine.h"
#include "Init.h"
#include "WorkModeManager.h"
#include "tests/support.h"

namespace {

const std::string kSolvane = std::string(SOLVANE_BINARY_DIR) + "/solvane";

constexpr size_t kFlashSize = 1024 * 1024;
constexpr size_t kConfigSector = 0x60000;    // sector 7
constexpr size_t kWorkModeSector = 0x80000;  // sector 8

template <typename Record>
void PutSlot(std::vector<uint8_t>& image, size_t offset, uint16_t marker, const Record& r) {
    std::memcpy(&image[offset], &marker, 2);
    std::memcpy(&image[offset + 2], &r, sizeof r);
}

struct Row {
    std::string date, time;
    unsigned mode;
    float sun_el, sun_az, rise, set, target0, target1;
};

std::vector<Row> ReadTrace(const std::string& path) {
    std::vector<Row> rows;
    std::istringstream in(support::read_file(path));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ls(line);
        std::string cell;
        while (std::getline(ls, cell, ',')) f.push_back(cell);
        if (f.size() < 11) continue;
        rows.push_back({f[1], f[2], unsigned(std::stoul(f[3])), std::stof(f[5]), std::stof(f[6]),
                        std::stof(f[7]), std::stof(f[8]), std::stof(f[9]), std::stof(f[10])});
    }
    return rows;
}

TEST(SunDayRun, TargetsFollowTheSunWithinTheSoftLimitsAndRestAtNinetyByNight) {
    support::TempDir dir;

    // Internal flash as a unit configured in the field leaves it.
    std::vector<uint8_t> image(kFlashSize, 0xFF);
    ConfigParaInit();
    ConfigParaDef cfg = GlobalVariable.ConfigPara;
    cfg.ESoftLimitAngle = 10.0f;
    cfg.StartAzimuthSoftLimitAngle = 70;
    cfg.EndAzimuthSoftLimitAngle = 290;
    PutSlot(image, kConfigSector, uint16_t{0xA4A4}, cfg);
    WorkModeDef wm{};
    wm.UseFlag = 0x5A5A;
    wm.WorkMode = AUTO_TRACKER_MODE;
    wm.PreWorkMode = AUTO_TRACKER_MODE;
    PutSlot(image, kWorkModeSector, uint16_t{0xA3A3}, wm);
    {
        FILE* f = std::fopen((dir.path() + "/internal-flash.bin").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), f), image.size());
        std::fclose(f);
    }

    const std::string trace = dir.path() + "/day.csv";
    const auto r = support::run_command(kSolvane + " --data " + dir.path() +
                                        " --speed max --until 86400 --clock 2024-06-21T00:00:00"
                                        " --trace " +
                                        trace + " --trace-every 60");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<Row> rows = ReadTrace(trace);
    ASSERT_GE(rows.size(), 1440u);

    int day_rows = 0, night_rows = 0, clamped0 = 0, clamped1 = 0;
    float max_el = -90.0f, min_az = 360.0f, max_az = 0.0f;
    for (size_t i = 5; i < rows.size(); ++i) {  // the first seconds: clock and first cycles
        const Row& w = rows[i];
        SCOPED_TRACE(w.date + " " + w.time);
        ASSERT_EQ(w.date, "2024-06-21");
        ASSERT_EQ(w.mode, unsigned{AUTO_TRACKER_MODE});
        // Shanghai (the main build's site) on the solstice.
        EXPECT_NEAR(w.rise, 4.85f, 0.1f);
        EXPECT_NEAR(w.set, 19.05f, 0.1f);
        if (w.sun_el > 0.1f) {
            ++day_rows;
            const float want0 = std::fmin(std::fmax(w.sun_el, 11.0f), 90.0f);
            const float want1 = std::fmin(std::fmax(w.sun_az, 70.0f), 290.0f);
            EXPECT_NEAR(w.target0, want0, 0.05f);
            EXPECT_NEAR(w.target1, want1, 0.05f);
            if (w.sun_el < 11.0f) ++clamped0;
            if (w.sun_az < 70.0f || w.sun_az > 290.0f) ++clamped1;
            max_el = std::fmax(max_el, w.sun_el);
            min_az = std::fmin(min_az, w.sun_az);
            max_az = std::fmax(max_az, w.sun_az);
        } else {
            ++night_rows;
            EXPECT_EQ(w.target0, 90.0f);
            EXPECT_EQ(w.target1, 90.0f);
        }
    }
    // About 14 h of day; the sun rises in the north-east, culminates high in the south and
    // sets in the north-west.
    EXPECT_NEAR(day_rows, 14.2 * 60, 30);
    EXPECT_GT(night_rows, 8 * 60);
    EXPECT_GT(clamped0, 90);  // about 50 min after sunrise and before sunset
    EXPECT_GT(clamped1, 2 * 30);
    EXPECT_NEAR(max_el, 82.2f, 0.5f);
    EXPECT_LT(min_az, 65.0f);
    EXPECT_GT(max_az, 295.0f);
}

}  // namespace
