// The whole firmware boots in this build configuration and keeps the default site.
#include <gtest/gtest.h>

#include <cstring>

#include "GlobalDefine.h"
#include "platform/host/machine.h"
#include "platform/platform.h"
#include "tests/support.h"

namespace {

TEST(BootSite, FreshUnitKeepsTheDefaultSite) {
    host::MachineOptions o = support::board();
    o.until_us = 3000000;
    host::run_board_in_process(FIRMWARE_MAIN, o);
    uint32_t lat, lon;
    std::memcpy(&lat, &GlobalVariable.ConfigPara.Latitude, 4);
    std::memcpy(&lon, &GlobalVariable.ConfigPara.Longitude, 4);
    EXPECT_EQ(lat, 0x41F8CE38u);
    EXPECT_EQ(lon, 0x42EC3ED7u);
    EXPECT_EQ(GlobalVariable.WorkMode.WorkMode, 0u);
}

}  // namespace
