// The parameter store: configuration and work-mode slot rings in sectors 7 and 8.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "GlobalDefine.h"
#include "HAL/FlashStorageHAL.h"
#include "platform/host/flash_model.h"
#include "platform/host/machine_internal.h"
#include "platform/platform_flash.h"

namespace {

struct Ring {
    const char* name;
    uint32_t base;
    uint16_t marker;
    uint16_t halfwords;
    uint32_t slots;
    int (*write)(const uint16_t*, uint16_t);
    int (*read)(uint16_t*, uint16_t);
};

const Ring kConfig{"configuration",        CONFIG_PARA_SECTOR_ADDR, 0xA4A4, 158, 412,
                   WriteConfigParaToFlash, ReadConfigParaFromFlash};
const Ring kWorkMode{"work_mode",          WORK_MODE_SECTOR_ADDR, 0xA3A3, 20, 3120,
                     WriteWorkModeToFlash, ReadWorkModeFromFlash};

void PrintTo(const Ring& r, std::ostream* os) {
    *os << r.name;
}

// A record whose every halfword tells which save wrote it.
std::vector<uint16_t> record(const Ring& r, uint32_t n) {
    std::vector<uint16_t> v(r.halfwords);
    for (uint16_t i = 0; i < r.halfwords; ++i) v[i] = static_cast<uint16_t>(n * 31 + i);
    return v;
}

uint16_t hw(uint32_t addr) {
    const volatile uint8_t* p = platform_flash_address(addr);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t slot_addr(const Ring& r, uint32_t i) {
    return r.base + i * (2u * r.halfwords + 2u);
}

std::vector<uint16_t> load(const Ring& r, int* result) {
    std::vector<uint16_t> v(r.halfwords, 0xEEEE);
    *result = r.read(v.data(), r.halfwords);
    return v;
}

// Puts a slot straight into the image: marker and data.
void plant(const Ring& r, uint32_t i, uint16_t marker, const std::vector<uint16_t>& data) {
    uint8_t* img = host::internal_flash_image();
    const uint32_t off = slot_addr(r, i) - PLATFORM_FLASH_BASE;
    std::memcpy(img + off, &marker, 2);
    std::memcpy(img + off + 2, data.data(), data.size() * 2);
}

// Every case starts from an erased flash, whatever ran before it in this process.
class SlotRing : public testing::TestWithParam<Ring> {
  protected:
    void SetUp() override { host::internal_flash_erase_all(); }
};

TEST_P(SlotRing, GeometryFitsTheSector) {
    const Ring& r = GetParam();
    EXPECT_EQ(ParaSlotCount(r.halfwords), r.slots);
    EXPECT_LE(r.slots * ParaSlotSize(r.halfwords), PARA_SECTOR_SIZE);
    EXPECT_GT((r.slots + 1) * ParaSlotSize(r.halfwords), PARA_SECTOR_SIZE);
}

TEST_P(SlotRing, ErasedSectorLoadsNothingAndLeavesTheRecord) {
    const Ring& r = GetParam();
    int result = 0;
    const auto v = load(r, &result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(v, std::vector<uint16_t>(r.halfwords, 0xEEEE));
}

TEST_P(SlotRing, FirstSaveWritesSlotZeroMarkerLast) {
    const Ring& r = GetParam();
    host::internal_flash_record_operations(true);
    const auto rec = record(r, 1);
    EXPECT_EQ(r.write(rec.data(), r.halfwords), 0);
    const auto& ops = host::internal_flash_operations();
    ASSERT_EQ(ops.size(), r.halfwords + 1u);
    for (size_t i = 0; i < r.halfwords; ++i) EXPECT_EQ(ops[i].address, r.base + 2 + 2 * i);
    EXPECT_EQ(ops.back().address, r.base);
    EXPECT_EQ(ops.back().data, r.marker);
    for (const auto& op : ops) EXPECT_TRUE(op.interrupts_masked);
    EXPECT_FALSE(host::irq_masked()) << "interrupts are back on after the save";
    EXPECT_TRUE(host::internal_flash_locked());
    EXPECT_TRUE(host::internal_flash_data_cache_enabled());

    int result = 0;
    EXPECT_EQ(load(r, &result), rec);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(hw(slot_addr(r, 1)), 0xFFFF);
}

TEST_P(SlotRing, RingRollsOverOnlyWhenFull) {
    const Ring& r = GetParam();
    for (uint32_t n = 0; n < r.slots; ++n) ASSERT_EQ(r.write(record(r, n).data(), r.halfwords), 0);
    int result = 0;
    EXPECT_EQ(load(r, &result), record(r, r.slots - 1));
    EXPECT_EQ(hw(slot_addr(r, r.slots - 1)), r.marker);
    // The tail behind the last slot is never written.
    for (uint32_t a = slot_addr(r, r.slots); a < r.base + PARA_SECTOR_SIZE; a += 2)
        ASSERT_EQ(hw(a), 0xFFFF);

    host::internal_flash_record_operations(true);
    const auto next = record(r, r.slots);
    EXPECT_EQ(r.write(next.data(), r.halfwords), 0);
    const auto& ops = host::internal_flash_operations();
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0].kind, host::FlashOperation::ERASE);
    EXPECT_EQ(ops[0].address, (r.base - 0x08060000u) / 0x20000u + 7);
    EXPECT_TRUE(ops[0].interrupts_masked);
    EXPECT_EQ(load(r, &result), next);
    EXPECT_EQ(hw(slot_addr(r, 0)), r.marker);
    EXPECT_EQ(hw(slot_addr(r, 1)), 0xFFFF);
}

TEST_P(SlotRing, SlotWithoutMarkerIsIgnoredAndNotProgrammedOver) {
    const Ring& r = GetParam();
    for (uint32_t n = 0; n < 3; ++n) r.write(record(r, n).data(), r.halfwords);
    // A reset in the middle of the fourth save: half its data, no marker.
    auto torn = record(r, 3);
    std::fill(torn.begin() + r.halfwords / 2, torn.end(), 0xFFFF);
    plant(r, 3, 0xFFFF, torn);
    int result = 0;
    EXPECT_EQ(load(r, &result), record(r, 2));

    // The next save must not land on the torn slot, whose cells can only lose bits.
    const auto next = record(r, 4);
    EXPECT_EQ(r.write(next.data(), r.halfwords), 0);
    EXPECT_EQ(hw(slot_addr(r, 3)), 0xFFFF);
    EXPECT_EQ(hw(slot_addr(r, 4)), r.marker);
    EXPECT_EQ(load(r, &result), next);
}

TEST_P(SlotRing, ForeignMarkerIsSkipped) {
    const Ring& r = GetParam();
    for (uint32_t n = 0; n < 10; ++n) r.write(record(r, n).data(), r.halfwords);
    plant(r, 10, 0x1234, std::vector<uint16_t>(r.halfwords, 0xFFFF));
    int result = 0;
    EXPECT_EQ(load(r, &result), record(r, 9));
    const auto next = record(r, 11);
    EXPECT_EQ(r.write(next.data(), r.halfwords), 0);
    EXPECT_EQ(hw(slot_addr(r, 10)), 0x1234);
    EXPECT_EQ(hw(slot_addr(r, 11)), r.marker);
    EXPECT_EQ(load(r, &result), next);
}

TEST_P(SlotRing, TornSlotInTheLastPlaceMakesTheNextSaveErase) {
    const Ring& r = GetParam();
    const auto old = record(r, 7);
    for (uint32_t i = 0; i + 1 < r.slots; ++i) plant(r, i, r.marker, old);
    plant(r, r.slots - 1, 0xFFFF, std::vector<uint16_t>(r.halfwords, 0x0000));
    const auto next = record(r, 8);
    EXPECT_EQ(r.write(next.data(), r.halfwords), 0);
    int result = 0;
    EXPECT_EQ(load(r, &result), next);
    EXPECT_EQ(hw(slot_addr(r, 1)), 0xFFFF);
}

// A sector with a stray record high up and erased slots below it (found by fuzzing the stored
// images): a save that went into the lowest erased slot was reported done, yet every later
// start loaded the stray record above it. The save goes above the highest used slot.
TEST_P(SlotRing, SaveLandsAboveAStrayRecordHigherUp) {
    const Ring& r = GetParam();
    r.write(record(r, 0).data(), r.halfwords);
    plant(r, 5, r.marker, record(r, 1));
    const auto next = record(r, 2);
    EXPECT_EQ(r.write(next.data(), r.halfwords), 0);
    EXPECT_EQ(hw(slot_addr(r, 1)), 0xFFFF);
    EXPECT_EQ(hw(slot_addr(r, 6)), r.marker);
    int result = 0;
    EXPECT_EQ(load(r, &result), next);
    EXPECT_EQ(result, 0);
}

TEST_P(SlotRing, StrayRecordInTheLastSlotMakesTheNextSaveErase) {
    const Ring& r = GetParam();
    plant(r, r.slots - 1, r.marker, record(r, 1));
    const auto next = record(r, 2);
    EXPECT_EQ(r.write(next.data(), r.halfwords), 0);
    EXPECT_EQ(hw(slot_addr(r, 0)), r.marker);
    EXPECT_EQ(hw(slot_addr(r, r.slots - 1)), 0xFFFF);
    int result = 0;
    EXPECT_EQ(load(r, &result), next);
}

// One programmed byte anywhere in a slot makes the slot used, whatever its place within the
// flash's words: the next save goes just above it, and into slot 0 after an erase when it is
// in the last slot. A byte-wise scan and a word-wise one must agree here.
TEST_P(SlotRing, OneProgrammedByteAnywhereMakesItsSlotUsed) {
    const Ring& r = GetParam();
    const uint32_t size = 2u * r.halfwords + 2u;
    for (uint32_t slot : {0u, 9u, r.slots - 1}) {
        for (uint32_t at :
             {0u, 1u, 2u, 3u, 5u, size / 2, size / 2 + 1, size - 3, size - 2, size - 1}) {
            SCOPED_TRACE(testing::Message() << "slot " << slot << " byte " << at);
            host::internal_flash_erase_all();
            host::internal_flash_image()[slot_addr(r, slot) + at - PLATFORM_FLASH_BASE] = 0x7E;
            const auto next = record(r, slot + at);
            ASSERT_EQ(r.write(next.data(), r.halfwords), 0);
            const uint32_t expected = slot + 1 == r.slots ? 0 : slot + 1;
            EXPECT_EQ(hw(slot_addr(r, expected)), r.marker);
            int result = -1;
            EXPECT_EQ(load(r, &result), next);
            EXPECT_EQ(result, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rings, SlotRing, testing::Values(kConfig, kWorkMode),
                         [](const testing::TestParamInfo<Ring>& i) { return i.param.name; });

// ---- failures ------------------------------------------------------------------------------

struct FailCase {
    const char* name;
    bool ring_full;    // the save has to erase first
    uint32_t failing;  // which operation of the save fails (1 = first)
    int result;
};

void PrintTo(const FailCase& c, std::ostream* os) {
    *os << c.name;
}

class SaveFailure : public testing::TestWithParam<FailCase> {
  protected:
    void SetUp() override { host::internal_flash_erase_all(); }
};

TEST_P(SaveFailure, ReportedWithTheControllerTidiedUp) {
    const FailCase c = GetParam();
    const Ring& r = kConfig;
    const auto old = record(r, 1);
    if (c.ring_full) {
        for (uint32_t i = 0; i < r.slots; ++i) plant(r, i, r.marker, old);
    } else {
        r.write(old.data(), r.halfwords);
    }
    host::internal_flash_fail_operation_at(c.failing, PLATFORM_FLASH_ERROR_OPERATION);
    EXPECT_EQ(r.write(record(r, 2).data(), r.halfwords), c.result);
    EXPECT_TRUE(host::internal_flash_locked());
    EXPECT_TRUE(host::internal_flash_data_cache_enabled());
    EXPECT_FALSE(host::irq_masked());
    int result = 0;
    const auto now = load(r, &result);
    if (c.ring_full && c.failing == 1) {
        // The erase did not happen: the full ring still holds the old record.
        EXPECT_EQ(result, 0);
        EXPECT_EQ(now, old);
    } else if (c.ring_full) {
        EXPECT_EQ(result, -1) << "erased and nothing valid written yet";
    } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(now, old);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SaveFailure,
                         testing::Values(FailCase{"erase", true, 1, -1},
                                         FailCase{"first_data", false, 1, -2},
                                         FailCase{"last_data", false, 158, -2},
                                         FailCase{"marker", false, 159, -3},
                                         FailCase{"data_after_erase", true, 2, -2},
                                         FailCase{"marker_after_erase", true, 160, -3}),
                         [](const testing::TestParamInfo<FailCase>& i) { return i.param.name; });

TEST(FlashStorage, BadArgumentsTouchNothing) {
    const uint64_t before = host::internal_flash_operation_count();
    uint16_t buf[4] = {};
    EXPECT_EQ(WriteConfigParaToFlash(nullptr, 158), -2);
    EXPECT_EQ(WriteConfigParaToFlash(buf, 0), -2);
    EXPECT_EQ(ReadConfigParaFromFlash(nullptr, 158), -1);
    EXPECT_EQ(host::internal_flash_operation_count(), before);
}

TEST(FlashStorage, LiveRecordsRoundTripByteForByte) {
    host::internal_flash_erase_all();
    ConfigParaDef c{};
    std::memset(&c, 0x5C, sizeof c);
    c.Longitude = 121.47264f;
    c.ComID = 17;
    ASSERT_EQ(WriteConfigParaToFlash(reinterpret_cast<uint16_t*>(&c), CONFIG_PARA_HALFWORDS), 0);
    ConfigParaDef back{};
    ASSERT_EQ(ReadConfigParaFromFlash(reinterpret_cast<uint16_t*>(&back), CONFIG_PARA_HALFWORDS),
              0);
    EXPECT_EQ(std::memcmp(&c, &back, sizeof c), 0);
    // The stored image starts behind the marker, byte for byte.
    EXPECT_EQ(std::memcmp(host::internal_flash_image() + 0x60002, &c, sizeof c), 0);
}

}  // namespace
