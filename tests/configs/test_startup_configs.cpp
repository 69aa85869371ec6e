// Start-up parameters of the biaxial-reflection and tube-sensor configurations: their identity
// numbers, and the stored site, which these configurations keep.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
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

// The soft limits of the elevation axis, stored and fresh. The biaxial-reflection build reads
// its elevation from the nadir (the mirror faces the zenith at 180), so a limit the older bound
// of 91 allowed would keep its mirror from ever following the sun: such a value, and one beyond
// the zenith's degree or not a number, starts as 181. The tube-sensor build counts from the
// horizon: an upper limit past 91 (older firmware took up to 150 through the compact pair) or
// not a number starts as 91. A lower limit left above the upper one starts at the horizon.
TEST_F(ConfigStartup, SoftLimitsOnThisBuildsElevationScale) {
    Init_Para();
#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
    EXPECT_EQ(GlobalVariable.ConfigPara.WSoftLimitAngle, 181.0f) << "fresh unit";
#else
    EXPECT_EQ(GlobalVariable.ConfigPara.WSoftLimitAngle, 91.0f) << "fresh unit";
#endif
    struct Limits {
        float lower, upper;
    };
    struct Case {
        Limits stored, reflection, tube;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {{3, 91.0f}, {3, 181.0f}, {3, 91.0f}},
        {{3, 45.0f}, {3, 181.0f}, {3, 45.0f}},
        {{3, 91.5f}, {3, 91.5f}, {3, 91.0f}},
        {{3, 150.0f}, {3, 150.0f}, {3, 91.0f}},
        {{3, 181.0f}, {3, 181.0f}, {3, 91.0f}},
        {{3, 181.5f}, {3, 181.0f}, {3, 91.0f}},
        {{3, nan}, {3, 181.0f}, {3, 91.0f}},
        {{91.0f, 150.0f}, {91.0f, 150.0f}, {91.0f, 91.0f}},
        {{120.0f, 150.0f}, {120.0f, 150.0f}, {0, 91.0f}},
        {{60.0f, 45.0f}, {60.0f, 181.0f}, {0, 45.0f}},
        {{200.0f, 150.0f}, {0, 150.0f}, {0, 91.0f}},
        {{nan, 150.0f}, {0, 150.0f}, {0, 91.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stored.lower << ".." << c.stored.upper);
        ConfigParaInit();
        std::memcpy(&store::config, &GlobalVariable.ConfigPara, sizeof store::config);
        GlobalVariable = GlobalVariableDef{};
        store::config.ESoftLimitAngle = c.stored.lower;
        store::config.WSoftLimitAngle = c.stored.upper;
        store::has_config = true;
        Init_Para();
#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
        const Limits& want = c.reflection;
#else
        const Limits& want = c.tube;
#endif
        EXPECT_EQ(Bits(GlobalVariable.ConfigPara.WSoftLimitAngle), Bits(want.upper));
        EXPECT_EQ(Bits(GlobalVariable.ConfigPara.ESoftLimitAngle), Bits(want.lower));
    }
}
