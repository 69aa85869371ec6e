// Parameter store and log sectors of the biaxial-reflection build: one configuration image of
// 152 halfwords (a 32-bit UseFlag) in sector 8, the work-mode value appended in 8-byte entries
// through sector 9, no previous-firmware information, the log in sectors 10 and 11.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "GlobalDefine.h"
#include "HAL/FlashStorageHAL.h"
#include "RESOURCES/LOG/log_new.h"
#include "platform/host/flash_model.h"
#include "platform/platform_flash.h"

static_assert(ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION);
static_assert(CONFIG_PARA_HALFWORDS == 152);

namespace {

constexpr uint32_t CONFIG = 0x08080000;
constexpr uint32_t MODES = 0x080A0000;

uint16_t hw(uint32_t addr) {
    const volatile uint8_t* p = platform_flash_address(addr);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t word(uint32_t addr) {
    return hw(addr) | static_cast<uint32_t>(hw(addr + 2)) << 16;
}

void put(uint32_t addr, const void* data, size_t bytes) {
    std::memcpy(host::internal_flash_image() + (addr - PLATFORM_FLASH_BASE), data, bytes);
}

// Every test starts from an erased flash.
class ReflectionStore : public testing::Test {
  protected:
    void SetUp() override {
        host::internal_flash_erase_all();
        host::internal_flash_record_operations(false);
    }
};

std::vector<uint16_t> image(uint16_t seed) {
    std::vector<uint16_t> v(CONFIG_PARA_HALFWORDS);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint16_t>(seed + 3 * i);
    return v;
}

TEST_F(ReflectionStore, ConfigurationImageIsRewrittenWholeMarkerLast) {
    std::vector<uint16_t> back(CONFIG_PARA_HALFWORDS, 0xEEEE);
    EXPECT_EQ(ReadConfigParaFromFlash(back.data(), CONFIG_PARA_HALFWORDS), -1);
    EXPECT_EQ(back[5], 0xEEEE);

    EXPECT_EQ(WriteConfigParaToFlash(image(100).data(), CONFIG_PARA_HALFWORDS), 0);
    host::internal_flash_record_operations(true);
    const auto second = image(7000);
    EXPECT_EQ(WriteConfigParaToFlash(second.data(), CONFIG_PARA_HALFWORDS), 0);
    const auto& ops = host::internal_flash_operations();
    ASSERT_EQ(ops.size(), CONFIG_PARA_HALFWORDS + 1u);
    EXPECT_EQ(ops.front().kind, host::FlashOperation::ERASE);
    EXPECT_EQ(ops.front().address, 8u);
    EXPECT_EQ(ops[1].address, CONFIG + 2);
    EXPECT_EQ(ops.back().address, CONFIG);
    EXPECT_EQ(ops.back().data, 0xAAAAu);
    for (const auto& op : ops) EXPECT_TRUE(op.interrupts_masked);

    ASSERT_EQ(ReadConfigParaFromFlash(back.data(), CONFIG_PARA_HALFWORDS), 0);
    EXPECT_EQ(back[0], 0xAAAA);  // the first halfword doubles as the marker
    EXPECT_TRUE(std::equal(back.begin() + 1, back.end(), second.begin() + 1));
    EXPECT_EQ(hw(CONFIG + 2 * CONFIG_PARA_HALFWORDS), 0xFFFF);
}

// The stored image is the first 304 bytes of the live record, byte for byte, the first
// halfword overwritten by the marker; the fields behind AzimuthAngleCorrectionValue stay out.
TEST_F(ReflectionStore, ImageIsTheLiveRecordsFirst304Bytes) {
    ConfigParaDef c{};
    std::memset(&c, 0x5C, sizeof c);
    c.UseFlag = 0x5A5A;
    c.ComID = 17;
    c.AzimuthAngleCorrectionValue = 0x1234;  // the last stored field
    c.ELVAngleCorrectionValue = 0x4321;      // the first one left out
    ASSERT_EQ(WriteConfigParaToFlash(reinterpret_cast<uint16_t*>(&c), CONFIG_PARA_HALFWORDS), 0);
    const uint8_t* img = host::internal_flash_image() + (CONFIG - PLATFORM_FLASH_BASE);
    EXPECT_EQ(hw(CONFIG), 0xAAAA);
    EXPECT_EQ(hw(CONFIG + 2), 0x0000) << "the high half of the 32-bit UseFlag";
    EXPECT_EQ(std::memcmp(img + 2, reinterpret_cast<const uint8_t*>(&c) + 2, 302), 0);
    EXPECT_EQ(hw(CONFIG + 24), 17);
    EXPECT_EQ(hw(CONFIG + 302), 0x1234);
    for (uint32_t a = CONFIG + 304; a < CONFIG + 0x400; a += 2) ASSERT_EQ(hw(a), 0xFFFF) << a;

    ConfigParaDef back{};
    std::memset(&back, 0xEE, sizeof back);
    ASSERT_EQ(ReadConfigParaFromFlash(reinterpret_cast<uint16_t*>(&back), CONFIG_PARA_HALFWORDS),
              0);
    EXPECT_EQ(back.UseFlag, 0xAAAAu) << "the marker doubles as the low half of UseFlag";
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&back) + 4,
                          reinterpret_cast<const uint8_t*>(&c) + 4, 300),
              0);
    EXPECT_EQ(back.ELVAngleCorrectionValue, 0xEEEE) << "not part of the image";
    EXPECT_EQ(back.ElevationAngleFineAdjustCmd, static_cast<int16_t>(0xEEEE));
}

// An image of this layout written elsewhere (here laid out by hand, byte by byte) loads field
// for field, and the erased flash behind it reaches no field of the live record.
TEST_F(ReflectionStore, ImageOfThisLayoutLoadsFieldForField) {
    uint8_t img[304] = {};
    auto put16 = [&](size_t off, uint16_t v) {
        img[off] = static_cast<uint8_t>(v);
        img[off + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](size_t off, uint32_t v) {
        put16(off, static_cast<uint16_t>(v));
        put16(off + 2, static_cast<uint16_t>(v >> 16));
    };
    put16(0, 0xAAAA);
    put32(8, 0x42F2F1FEu);  // Longitude 121.47264
    put16(24, 9);           // ComID
    put16(124, 1);          // Lora_manufactor
    put16(268, 4500);       // Heliostat_AzimuthAngle_To_Tower
    put32(272, 12345);      // Heliostat_Distance_To_TowerBottom_Plus100
    put32(276, 6789);       // Tower_Height_Plus100
    put16(298, 45);         // NoCommRunProtectWaitTime
    put16(302, 250);        // AzimuthAngleCorrectionValue
    put(CONFIG, img, sizeof img);

    ConfigParaDef c{};
    c.ELVAngleCorrectionValue = 7;
    c.StartAzimuthSoftLimitAngle = 5;
    c.EndAzimuthSoftLimitAngle = 355;
    ASSERT_EQ(ReadConfigParaFromFlash(reinterpret_cast<uint16_t*>(&c), CONFIG_PARA_HALFWORDS), 0);
    EXPECT_EQ(c.Longitude, 121.47264f);
    EXPECT_EQ(c.ComID, 9);
    EXPECT_EQ(c.Lora_manufactor, 1);
    EXPECT_EQ(c.Heliostat_AzimuthAngle_To_Tower, 4500);
    EXPECT_EQ(c.Heliostat_Distance_To_TowerBottom_Plus100, 12345u);
    EXPECT_EQ(c.Tower_Height_Plus100, 6789u);
    EXPECT_EQ(c.NoCommRunProtectWaitTime, 45);
    EXPECT_EQ(c.AzimuthAngleCorrectionValue, 250);
    EXPECT_EQ(c.ELVAngleCorrectionValue, 7);
    EXPECT_EQ(c.StartAzimuthSoftLimitAngle, 5);
    EXPECT_EQ(c.EndAzimuthSoftLimitAngle, 355);
}

TEST_F(ReflectionStore, NoPreviousFirmwareInformationIsFound) {
    uint32_t a = 0xDEADBEEF, b = 0xDEADBEEF;
    EXPECT_EQ(ScanPreFirmwareInfo(&a, &b), -1);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
}

TEST_F(ReflectionStore, ImageWithoutMarkerIsNotLoaded) {
    const auto img = image(5);
    put(CONFIG + 2, img.data() + 1, 2 * (img.size() - 1));  // cut before the marker
    std::vector<uint16_t> back(CONFIG_PARA_HALFWORDS, 0xEEEE);
    EXPECT_EQ(ReadConfigParaFromFlash(back.data(), CONFIG_PARA_HALFWORDS), -1);
}

WorkModeDef mode(uint32_t m) {
    WorkModeDef w{};
    w.WorkMode = m;
    w.PreWorkMode = 0x77;  // not part of what this build stores
    return w;
}

uint16_t* hws(WorkModeDef* w) {
    return reinterpret_cast<uint16_t*>(w);
}

int load_mode(uint32_t* m) {
    WorkModeDef w{};
    const int r = ReadWorkModeFromFlash(hws(&w), WORK_MODE_HALFWORDS);
    *m = w.WorkMode;
    EXPECT_EQ(w.PreWorkMode, 0u);
    return r;
}

TEST_F(ReflectionStore, WorkModeValuesAppendInEightByteEntries) {
    uint32_t m = 0;
    EXPECT_EQ(load_mode(&m), -1);
    for (uint32_t v : {0x21u, 0x22u, 0x10u}) {
        WorkModeDef w = mode(v);
        EXPECT_EQ(WriteWorkModeToFlash(hws(&w), WORK_MODE_HALFWORDS), 0);
    }
    EXPECT_EQ(hw(MODES), 0xAAAA);
    EXPECT_EQ(word(MODES + 4), 0x21u);
    EXPECT_EQ(hw(MODES + 2), 0xFFFF);
    EXPECT_EQ(word(MODES + 16 + 4), 0x10u);
    EXPECT_EQ(hw(MODES + 24), 0xFFFF);
    EXPECT_EQ(load_mode(&m), 0);
    EXPECT_EQ(m, 0x10u);
}

TEST_F(ReflectionStore, EntryCutBeforeItsMarkerIsSkipped) {
    WorkModeDef w = mode(0x21);
    WriteWorkModeToFlash(hws(&w), WORK_MODE_HALFWORDS);
    const uint32_t torn = 0x22;
    put(MODES + 8 + 4, &torn, 4);
    uint32_t m = 0;
    EXPECT_EQ(load_mode(&m), 0);
    EXPECT_EQ(m, 0x21u);
    w = mode(0x23);
    EXPECT_EQ(WriteWorkModeToFlash(hws(&w), WORK_MODE_HALFWORDS), 0);
    EXPECT_EQ(hw(MODES + 8), 0xFFFF) << "not programmed over";
    EXPECT_EQ(hw(MODES + 16), 0xAAAA);
    EXPECT_EQ(load_mode(&m), 0);
    EXPECT_EQ(m, 0x23u);
}

TEST_F(ReflectionStore, FullWorkModeSectorStartsAgainAtItsBase) {
    const uint16_t marker = 0xAAAA;
    for (uint32_t i = 0; i < 0x20000 / 8; ++i) {
        const uint32_t v = i & 0xFF;
        put(MODES + 8 * i, &marker, 2);
        put(MODES + 8 * i + 4, &v, 4);
    }
    uint32_t m = 0;
    EXPECT_EQ(load_mode(&m), 0);
    EXPECT_EQ(m, 0xFFu);
    WorkModeDef w = mode(0x30);
    EXPECT_EQ(WriteWorkModeToFlash(hws(&w), WORK_MODE_HALFWORDS), 0);
    EXPECT_EQ(word(MODES + 4), 0x30u);
    EXPECT_EQ(hw(MODES + 8), 0xFFFF);
    EXPECT_EQ(hw(MODES + 0x20000 - 8), 0xFFFF);
    EXPECT_EQ(load_mode(&m), 0);
    EXPECT_EQ(m, 0x30u);
}

// Entries that break the filled-from-the-base order: a stray marked entry higher up, or an
// erased hole below written ones (a damaged or partly programmed sector, as fuzzing the stored
// image produces). Every save must be what the next start loads, and no save lands on an entry
// that holds anything.
struct StrayCase {
    const char* name;
    uint32_t written;  // entries 0..written-1 hold marked values
    uint32_t hole;     // an erased entry among them (UINT32_MAX: none)
    uint32_t stray;    // a marked entry above them (UINT32_MAX: none)
};

void PrintTo(const StrayCase& c, std::ostream* os) {
    *os << c.name;
}

class ReflectionStray : public testing::TestWithParam<StrayCase> {
  protected:
    void SetUp() override { host::internal_flash_erase_all(); }
};

void plant_mode(uint32_t entry, uint32_t value) {
    const uint16_t marker = 0xAAAA;
    put(MODES + 8 * entry, &marker, 2);
    put(MODES + 8 * entry + 4, &value, 4);
}

TEST_P(ReflectionStray, EverySaveIsWhatTheNextStartLoads) {
    const StrayCase c = GetParam();
    for (uint32_t i = 0; i < c.written; ++i)
        if (i != c.hole) plant_mode(i, 0x100 + i);
    if (c.stray != UINT32_MAX) plant_mode(c.stray, 0x5555);
    // Enough saves to fill whatever lies between the written entries and the stray.
    for (uint32_t n = 0; n < 100; ++n) {
        const uint32_t v = 0x1000 + n;
        std::vector<uint8_t> before(
            host::internal_flash_image() + (MODES - PLATFORM_FLASH_BASE),
            host::internal_flash_image() + (MODES - PLATFORM_FLASH_BASE) + 0x20000);
        WorkModeDef w = mode(v);
        ASSERT_EQ(WriteWorkModeToFlash(hws(&w), WORK_MODE_HALFWORDS), 0) << n;
        uint32_t m = 0;
        ASSERT_EQ(load_mode(&m), 0) << n;
        ASSERT_EQ(m, v) << "save " << n << " is hidden";
        // The save changed one erased entry and nothing else.
        const uint8_t* now = host::internal_flash_image() + (MODES - PLATFORM_FLASH_BASE);
        uint32_t changed = 0;
        for (uint32_t e = 0; e < 0x20000 / 8; ++e) {
            if (std::memcmp(now + 8 * e, before.data() + 8 * e, 8) == 0) continue;
            ++changed;
            for (uint32_t b = 0; b < 8; ++b)
                ASSERT_EQ(before[8 * e + b], 0xFF) << "save " << n << " wrote over entry " << e;
        }
        ASSERT_EQ(changed, 1u) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReflectionStray,
                         testing::Values(StrayCase{"stray_above", 10, UINT32_MAX, 100},
                                         StrayCase{"stray_right_above", 10, UINT32_MAX, 11},
                                         StrayCase{"hole_below", 40, 5, UINT32_MAX},
                                         StrayCase{"hole_and_stray", 40, 20, 77}),
                         [](const testing::TestParamInfo<StrayCase>& i) { return i.param.name; });

TEST(ReflectionLog, SectorsTenAndEleven) {
    EXPECT_EQ(LOG_SECTOR_9_ADDR, 0x080C0000u);
    EXPECT_EQ(LOG_SECTOR_10_ADDR, 0x080E0000u);
    LogInit();
    LogAppend(1, 2, 3, 4, 5);
    LogWrite();
    EXPECT_EQ(hw(0x080C0010 + 6), 1);
    EXPECT_EQ(FLASH_ReadLogEntry(0x080FFFF0), 0);
    EXPECT_EQ(FLASH_ReadLogEntry(0x080BFFF0), FLASH_READ_ADDR_ERROR);
}

}  // namespace
