// Start-up parameters of the biaxial-reflection and tube-sensor configurations: their identity
// numbers, and the stored site, which these configurations keep.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "GlobalDefine.h"
#include "Init.h"
#include "HAL/FlashStorageHAL.h"
#include "RESOURCES/LOG/log.h"

static_assert(ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION ||
              ALGORITHMS == TUBE_SENSOR);

#if ALGORITHMS == TUBE_SENSOR
constexpr uint16_t kDeviceType = 28;
constexpr uint16_t kVersion2 = 0x03C8;
#else
constexpr uint16_t kDeviceType = 25;
constexpr uint16_t kVersion2 = 0x02CD;
#endif

// The parameter store and the log are replaced in this program: one stored configuration, or
// none.
namespace store {
bool has_config = false;
ConfigParaDef config;
}  // namespace store

int ReadConfigParaFromFlash(uint16_t* data, uint16_t halfwords) {
    if (!store::has_config) return -1;
    std::memcpy(data, &store::config, halfwords * 2u);
    return 0;
}

int ReadWorkModeFromFlash(uint16_t*, uint16_t) {
    return -1;
}

void Log_Init(void) {}

#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
// A store that knows the previous firmware, so that start-up shows where the words go.
namespace store {
int scans = 0;
}  // namespace store
int ScanPreFirmwareInfo(uint32_t* info1, uint32_t* info2) {
    ++store::scans;
    *info1 = 0x11112222u;
    *info2 = 0x33334444u;
    return 0;
}
#endif

namespace {
uint32_t Bits(float f) {
    return std::bit_cast<uint32_t>(f);
}

// Every case starts with nothing stored.
class ConfigStartup : public testing::Test {
  protected:
    void SetUp() override {
        store::has_config = false;
        store::config = ConfigParaDef{};
#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
        store::scans = 0;
#endif
    }
};
}  // namespace

TEST_F(ConfigStartup, FixedParaOfThisConfiguration) {
    FixedParaInit();
    const FixedParaDef& f = GlobalVariable.FixePara;
    EXPECT_EQ(f.DeviceType, kDeviceType);
    EXPECT_EQ(f.Version1, kDeviceType * 256);
    EXPECT_EQ(f.Version2, kVersion2);
    EXPECT_EQ(f.DeviceEdition, kVersion2 & 0xFF00);
    EXPECT_EQ(f.ProtocolVersion, 0);
}

TEST_F(ConfigStartup, FreshUnitKeepsTheDefaultSite) {
    Init_Para();
    EXPECT_EQ(Bits(GlobalVariable.ConfigPara.Longitude), 0x42EC3ED7u);
    EXPECT_EQ(Bits(GlobalVariable.ConfigPara.Latitude), 0x41F8CE38u);
    EXPECT_EQ(GlobalVariable.WorkMode.WorkMode, 0u);
    EXPECT_EQ(GlobalVariable.WorkMode.UseFlag, 0x5A5A);
    EXPECT_EQ(GlobalVariable.FixePara.DeviceType, kDeviceType);
}

TEST_F(ConfigStartup, StoredSiteIsKept) {
    ConfigParaInit();
    std::memcpy(&store::config, &GlobalVariable.ConfigPara, sizeof store::config);
    GlobalVariable = GlobalVariableDef{};
    store::config.Latitude = -33.5f;
    store::config.Longitude = 151.25f;
    store::has_config = true;
    Init_Para();
    EXPECT_EQ(GlobalVariable.ConfigPara.Latitude, -33.5f);
    EXPECT_EQ(GlobalVariable.ConfigPara.Longitude, 151.25f);
}

#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
TEST_F(ConfigStartup, PreviousFirmwareInformationIsTakenOnceAtStartUp) {
    Init_Para();
    EXPECT_EQ(store::scans, 1);
    EXPECT_EQ(GlobalVariable.SpecialCheck.PreFWInfo_1, 0x11112222u);
    EXPECT_EQ(GlobalVariable.SpecialCheck.PreFWInfo_2, 0x33334444u);
}
#endif
