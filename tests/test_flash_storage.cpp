// The parameter store: configuration and work-mode slot rings in sectors 7 and 8, and the rescue
// ring in sector 11 that carries a record across the erase of a full ring.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "GlobalDefine.h"
#include "HAL/FlashStorageHAL.h"
#include "RESOURCES/LOG/log_new.h"
#include "BSP/bsp_led.h"
#include "platform/host/board.h"
#include "platform/host/flash_model.h"
#include "platform/host/machine.h"
#include "platform/host/machine_internal.h"
#include "platform/platform_flash.h"
#include "sim/solvane_board.h"
#include "tests/support.h"

namespace {

struct Ring {
    const char* name;
    uint32_t base;
    uint16_t marker;
    uint16_t halfwords;
    uint32_t slots;
    uint16_t rescue_marker;
    int (*write)(const uint16_t*, uint16_t);
    int (*read)(uint16_t*, uint16_t);
};

const Ring kConfig{"configuration",        CONFIG_PARA_SECTOR_ADDR, 0xA4A4, 158, 412, 0xB4B4,
                   WriteConfigParaToFlash, ReadConfigParaFromFlash};
const Ring kWorkMode{"work_mode",          WORK_MODE_SECTOR_ADDR, 0xA3A3, 20, 3120, 0xB3B3,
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
    // The record goes to the rescue ring first (count, data, marker), then the full ring is
    // erased and slot 0 written, then the rescue copy is retired.
    const auto& ops = host::internal_flash_operations();
    ASSERT_EQ(ops.size(), 2u * r.halfwords + 5u);
    EXPECT_EQ(ops[0].address, RESCUE_SECTOR_ADDR + 2);
    EXPECT_EQ(ops[0].data, r.halfwords);
    EXPECT_EQ(ops[r.halfwords + 1].address, RESCUE_SECTOR_ADDR);
    EXPECT_EQ(ops[r.halfwords + 1].data, r.rescue_marker);
    const auto& erase = ops[r.halfwords + 2];
    EXPECT_EQ(erase.kind, host::FlashOperation::ERASE);
    EXPECT_EQ(erase.address, (r.base - 0x08060000u) / 0x20000u + 7);
    EXPECT_EQ(ops[ops.size() - 2].address, r.base);
    EXPECT_EQ(ops.back().address, RESCUE_SECTOR_ADDR);
    EXPECT_EQ(ops.back().data, RescueRetired(r.rescue_marker));
    for (const auto& op : ops) EXPECT_TRUE(op.interrupts_masked);
    EXPECT_EQ(load(r, &result), next);
    EXPECT_EQ(hw(slot_addr(r, 0)), r.marker);
    EXPECT_EQ(hw(slot_addr(r, 1)), 0xFFFF);
    EXPECT_EQ(hw(RESCUE_SECTOR_ADDR), RescueRetired(r.rescue_marker));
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

// ---- the rescue ring -------------------------------------------------------------------------

// Puts a rescue slot straight into sector 11: marker, halfword count, data.
void plant_rescue(uint32_t i, uint16_t marker, uint16_t count, const std::vector<uint16_t>& data) {
    uint8_t* img = host::internal_flash_image();
    const uint32_t off = RESCUE_SECTOR_ADDR + i * RESCUE_SLOT_SIZE - PLATFORM_FLASH_BASE;
    std::memcpy(img + off, &marker, 2);
    std::memcpy(img + off + 2, &count, 2);
    std::memcpy(img + off + 4, data.data(), data.size() * 2);
}

// What a start finds in a ring and the rescue ring, both planted. Records are numbered: 1 and
// 2 in rescue slots 0 and 1, 9 in the ring's slot 0 when the ring holds one.
struct RescueCase {
    const char* name;
    const Ring* ring;
    bool ring_valid;        // the ring's slot 0 holds record 9
    uint16_t slot0, slot1;  // rescue markers: 'L' live of this kind, 'R' retired, 'O' the other
                            // kind live, 'T' torn (no marker), 0 erased
    bool bad_count;         // slot 1's halfword count is not the record's
    int loads;              // record number loaded, 0 = none
};

void PrintTo(const RescueCase& c, std::ostream* os) {
    *os << c.name;
}

uint16_t rescue_marker_for(const Ring& r, uint16_t kind) {
    const uint16_t other = &r == &kConfig ? kWorkMode.rescue_marker : kConfig.rescue_marker;
    switch (kind) {
        case 'L':
            return r.rescue_marker;
        case 'R':
            return RescueRetired(r.rescue_marker);
        case 'O':
            return other;
        default:
            return 0xFFFF;
    }
}

class RescueLoad : public testing::TestWithParam<RescueCase> {
  protected:
    void SetUp() override { host::internal_flash_erase_all(); }
};

TEST_P(RescueLoad, FallsBackOnlyToTheNewestLiveRecordOfItsKind) {
    const RescueCase c = GetParam();
    const Ring& r = *c.ring;
    if (c.ring_valid) plant(r, 0, r.marker, record(r, 9));
    const uint16_t kinds[2] = {c.slot0, c.slot1};
    for (uint32_t i = 0; i < 2; ++i) {
        if (kinds[i] == 0) continue;
        const uint16_t count = i == 1 && c.bad_count ? r.halfwords + 1 : r.halfwords;
        plant_rescue(i, rescue_marker_for(r, kinds[i]), count, record(r, i + 1));
    }
    int result = 0;
    const auto got = load(r, &result);
    if (c.loads == 0) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(got, std::vector<uint16_t>(r.halfwords, 0xEEEE));
    } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(got, record(r, c.loads));
    }
}

// A live rescue record with an empty ring is the cut between the erase of the full ring and the
// marker of its new slot 0: that record was being saved. A retired one reached its ring, so an
// empty ring beside it (sector 7 or 8 erased by a tool, a fresh unit with an old sector 11) is
// not that window: the start takes the defaults rather than bring back an old record.
INSTANTIATE_TEST_SUITE_P(
    Cases, RescueLoad,
    testing::Values(RescueCase{"cut_after_erase_config", &kConfig, false, 'L', 0, false, 1},
                    RescueCase{"cut_after_erase_mode", &kWorkMode, false, 'L', 0, false, 1},
                    RescueCase{"newest_live_wins", &kConfig, false, 'L', 'L', false, 2},
                    RescueCase{"own_ring_first", &kWorkMode, true, 'L', 'L', false, 9},
                    RescueCase{"retired_is_stale", &kConfig, false, 'R', 0, false, 0},
                    RescueCase{"retired_hides_older_live", &kWorkMode, false, 'L', 'R', false, 0},
                    RescueCase{"other_kind_passed_over", &kConfig, false, 'L', 'O', false, 1},
                    RescueCase{"other_kind_only", &kWorkMode, false, 'O', 0, false, 0},
                    RescueCase{"torn_passed_over", &kConfig, false, 'L', 'T', false, 1},
                    RescueCase{"wrong_length_refused", &kConfig, false, 'L', 'L', true, 0}),
    [](const testing::TestParamInfo<RescueCase>& i) { return i.param.name; });

// The full ring, and the power cut at the first operation after its erase: the next start
// loads the record that was being saved, and the save after that starts the ring afresh.
TEST_P(SlotRing, CutAfterTheEraseOfAFullRingKeepsTheRecordBeingSaved) {
    const Ring& r = GetParam();
    for (uint32_t i = 0; i < r.slots; ++i) plant(r, i, r.marker, record(r, 1));
    // Count, data and marker into the rescue ring, then the erase: the next one fails.
    host::internal_flash_fail_operation_at(r.halfwords + 4, PLATFORM_FLASH_ERROR_OPERATION);
    EXPECT_EQ(r.write(record(r, 2).data(), r.halfwords), -2);
    EXPECT_EQ(hw(slot_addr(r, 0)), 0xFFFF) << "the ring is erased";
    int result = 0;
    EXPECT_EQ(load(r, &result), record(r, 2));
    EXPECT_EQ(result, 0);

    EXPECT_EQ(r.write(record(r, 3).data(), r.halfwords), 0);
    EXPECT_EQ(load(r, &result), record(r, 3));
    EXPECT_EQ(hw(slot_addr(r, 0)), r.marker);
}

// Both records share the rescue ring; when it is full, the save erases it first (the full
// ring still holds the newest record while it does) and stores its record in slot 0.
TEST(RescueRing, FullRescueRingIsErasedBeforeTheSavedRing) {
    host::internal_flash_erase_all();
    const Ring& r = kWorkMode;
    for (uint32_t i = 0; i < r.slots; ++i) plant(r, i, r.marker, record(r, 1));
    for (uint32_t i = 0; i < RESCUE_SLOT_COUNT; ++i)
        plant_rescue(i, RescueRetired(i % 2 ? kConfig.rescue_marker : r.rescue_marker), r.halfwords,
                     record(r, 0));
    host::internal_flash_record_operations(true);
    EXPECT_EQ(r.write(record(r, 2).data(), r.halfwords), 0);
    const auto& ops = host::internal_flash_operations();
    ASSERT_GT(ops.size(), 2u);
    EXPECT_EQ(ops[0].kind, host::FlashOperation::ERASE);
    EXPECT_EQ(ops[0].address, 11u);
    EXPECT_EQ(ops[1].address, RESCUE_SECTOR_ADDR + 2);
    EXPECT_EQ(hw(RESCUE_SECTOR_ADDR), RescueRetired(r.rescue_marker));
    EXPECT_EQ(hw(RESCUE_SECTOR_ADDR + RESCUE_SLOT_SIZE), 0xFFFF);
    int result = 0;
    EXPECT_EQ(load(r, &result), record(r, 2));
}

// A save that erases both the rescue ring and its own ring keeps interrupts off for two sector
// erases, longer than the external watchdog's time-out; the erases pulse the watchdog line
// meanwhile, so the board is not reset under it.
int g_two_erase_result = 1;
uint64_t g_two_erase_us = 0;
int TwoEraseSave() {
    BspLedWatchDog_Init();
    const Ring& r = kConfig;
    for (uint32_t i = 0; i < r.slots; ++i) plant(r, i, r.marker, record(r, 1));
    for (uint32_t i = 0; i < RESCUE_SLOT_COUNT; ++i)
        plant_rescue(i, RescueRetired(r.rescue_marker), r.halfwords, record(r, 0));
    const uint64_t start = host::now_us();
    g_two_erase_result = r.write(record(r, 2).data(), r.halfwords);
    g_two_erase_us = host::now_us() - start;
    host::stop_board(host::BOARD_EXIT_STOP);
}

TEST(RescueRing, SaveWithTwoErasesOutlastsNoWatchdogTimeOut) {
    host::power_off();
    host::MachineOptions o = support::board(true);
    o.until_us = 10000000;
    g_two_erase_result = 1;
    g_two_erase_us = 0;
    EXPECT_EQ(host::run_board_in_process(TwoEraseSave, o), host::BOARD_EXIT_STOP);
    EXPECT_EQ(g_two_erase_result, 0);
    EXPECT_GT(g_two_erase_us, 1600000u) << "longer than the watchdog's time-out";
    host::power_off();
}

// ---- erases under the external watchdog --------------------------------------------------

// A sector erase stalls the processor, and the timer interrupt that feeds the watchdog with
// it. The harshest pairing of parts: the slowest erase the datasheet allows (2 s for a 128 KB
// sector) and the fastest watchdog (0.9 s). The board runs with the timer feeding the watchdog
// as it does under the kernel, then erases; the board must not be reset meanwhile, and the pulse
// line must never rest as long as the watchdog's time-out.
struct EraseCase {
    const char* name;
    void (*prepare)();  // fills what the erase needs filled
    int (*erase)();     // 0 when it did its work
    int erases;
};

void PrintTo(const EraseCase& c, std::ostream* os) {
    *os << c.name;
}

void fill_ring(const Ring& r) {
    for (uint32_t i = 0; i < r.slots; ++i) plant(r, i, r.marker, record(r, 1));
}

const EraseCase kEraseCases[] = {
    {"configuration_save", [] { fill_ring(kConfig); },
     [] { return kConfig.write(record(kConfig, 2).data(), kConfig.halfwords); }, 1},
    {"work_mode_save", [] { fill_ring(kWorkMode); },
     [] { return kWorkMode.write(record(kWorkMode, 2).data(), kWorkMode.halfwords); }, 1},
    {"save_erasing_the_rescue_ring_too",
     [] {
         fill_ring(kConfig);
         for (uint32_t i = 0; i < RESCUE_SLOT_COUNT; ++i)
             plant_rescue(i, RescueRetired(kConfig.rescue_marker), kConfig.halfwords,
                          record(kConfig, 0));
     },
     [] { return kConfig.write(record(kConfig, 2).data(), kConfig.halfwords); }, 2},
    {"log_sector_erase",
     [] { host::internal_flash_image()[LOG_SECTOR_10_ADDR - PLATFORM_FLASH_BASE] = 0; },
     [] { return FLASH_WriteClr(LOG_SECTOR_10_ADDR); }, 1},
};

const EraseCase* g_erase_case = nullptr;
int g_erase_result = -99;
uint64_t g_erase_us = 0;
uint64_t g_last_pulse_us = 0;
uint64_t g_longest_rest_us = 0;

void on_pulse(void*, bool) {
    const uint64_t now = host::now_us();
    if (now - g_last_pulse_us > g_longest_rest_us) g_longest_rest_us = now - g_last_pulse_us;
    g_last_pulse_us = now;
}

int EraseWhileTheTimerFeedsTheWatchdog() {
    BspLedWatchDog_Init();
    g_erase_case->prepare();
    platform_tim2_config(840, 10, APB1_TIMER_CLOCK_HZ, ToggleWatchdogNonBlocking);
    host::set_irq_masked(false);  // as the kernel's start leaves them
    platform_busy_wait_us(500000);
    const uint64_t start = host::now_us();
    g_last_pulse_us = start;
    host::observe_pin(GPIO_G, 7, on_pulse, nullptr);
    g_erase_result = g_erase_case->erase();
    g_erase_us = host::now_us() - start;
    platform_busy_wait_us(3000000);
    host::stop_board(host::BOARD_EXIT_STOP);
}

class EraseUnderWatchdog : public testing::TestWithParam<EraseCase> {};

TEST_P(EraseUnderWatchdog, SlowestEraseOutlastsNoFastestWatchdog) {
    host::power_off();
    host::internal_flash_set_times(host::FlashTimes::WORST_CASE);
    sim::solvane_world().watchdog.set_timeout_us(sim::WATCHDOG_TIMEOUT_MIN_US);
    host::internal_flash_record_operations(true);
    host::MachineOptions o = support::board(true);
    o.until_us = 10000000;
    g_erase_case = &GetParam();
    g_erase_result = -99;
    g_erase_us = 0;
    g_longest_rest_us = 0;
    EXPECT_EQ(host::run_board_in_process(EraseWhileTheTimerFeedsTheWatchdog, o),
              host::BOARD_EXIT_STOP)
        << "the watchdog reset the board";
    EXPECT_EQ(g_erase_result, 0);
    int erases = 0;
    for (const auto& op : host::internal_flash_operations())
        erases += op.kind == host::FlashOperation::ERASE ? 1 : 0;
    EXPECT_EQ(erases, GetParam().erases);
    EXPECT_GE(g_erase_us, 2000000u * GetParam().erases) << "each erase as slow as it may be";
    EXPECT_LT(g_longest_rest_us, sim::WATCHDOG_TIMEOUT_MIN_US);
    host::power_off();
}

INSTANTIATE_TEST_SUITE_P(Cases, EraseUnderWatchdog, testing::ValuesIn(kEraseCases),
                         [](const testing::TestParamInfo<EraseCase>& i) { return i.param.name; });

// ---- failures ------------------------------------------------------------------------------

struct FailCase {
    const char* name;
    bool ring_full;    // the save has to erase first
    uint32_t failing;  // which operation of the save fails (1 = first)
    int result;
    bool loads_new;  // the next load finds the record being saved (else the old one)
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
    EXPECT_EQ(load(r, &result), c.loads_new ? record(r, 2) : old);
    EXPECT_EQ(result, 0);
}

// A save into the full configuration ring: operations 1 to 160 put the record into the rescue
// ring (count, 158 data halfwords, marker), 161 erases sector 7, 162 to 319 program slot 0's
// data, 320 its marker, 321 retires the rescue copy. Once the ring is erased, the rescue copy
// is what the next start finds; a rescue ring that cannot be written does not stop the save.
INSTANTIATE_TEST_SUITE_P(Cases, SaveFailure,
                         testing::Values(FailCase{"first_data", false, 1, -2, false},
                                         FailCase{"last_data", false, 158, -2, false},
                                         FailCase{"marker", false, 159, -3, false},
                                         FailCase{"rescue_count", true, 1, 0, true},
                                         FailCase{"rescue_marker", true, 160, 0, true},
                                         FailCase{"erase", true, 161, -1, false},
                                         FailCase{"data_after_erase", true, 162, -2, true},
                                         FailCase{"marker_after_erase", true, 320, -3, true},
                                         FailCase{"rescue_retire", true, 321, 0, true}),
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
