// The event log: sectors, recovery, switching, entry programming, the record kinds, the start-up
// record and the read-out for the master.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <vector>

#include "GlobalDefine.h"
#include "RESOURCES/LOG/log.h"
#include "RESOURCES/LOG/log_new.h"
#include "User/app_tasks.h"
#include "delay.h"
#include "platform/host/board.h"
#include "platform/host/flash_model.h"
#include "platform/host/machine.h"
#include "platform/host/machine_internal.h"
#include "platform/platform_flash.h"
#include "tests/module_reset.h"
#include "tests/support.h"

namespace {

// Base addresses of flash sectors 9 and 10, the two halves of the log area. GetFlashSector below
// maps each of them to a 0x20000-byte sector. At 16 bytes per entry, each sector holds slots
// 0..8191. Slot 0 is taken by the sector header halfword, which reads 0xFFFF while the sector is
// open and 0x5A5A once it is closed as full. That leaves 8191 entry slots per sector.
constexpr uint32_t S9 = 0x080A0000;
constexpr uint32_t S10 = 0x080C0000;

// One log entry as eight halfwords (16 bytes). Word 0 is year%100*256+month, word 1 is
// day*256+hour, word 2 is minute*256+second, word 3 is the record kind and words 4..7 are the
// record's data.
struct Entry {
    uint16_t w[8];
};

// Reads byte by byte and joins the bytes little-endian, so the address only needs to be even, not
// word aligned.
uint16_t hw(uint32_t addr) {
    const volatile uint8_t* p = platform_flash_address(addr);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

Entry entry_at(uint32_t sector, uint32_t index) {
    Entry e{};
    // Slot `index` starts 16*index bytes into the sector, so index 0 is the header slot and real
    // entries start at index 1.
    for (int i = 0; i < 8; ++i) e.w[i] = hw(sector + 16 * index + 2 * i);
    return e;
}

// True only when every byte in the range still holds the erased value 0xFF.
bool erased(uint32_t addr, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; ++i)
        if (platform_flash_address(addr)[i] != 0xFF) return false;
    return true;
}

// Sets bytes directly in the host flash image rather than through the programming path, so tests
// can lay out any flash state, such as a closed header, before LogInit scans it.
void put_hw(uint32_t addr, uint16_t v) {
    std::memcpy(host::internal_flash_image() + (addr - PLATFORM_FLASH_BASE), &v, 2);
}

// Entries `first`..`first+count-1` of a sector, straight into the image: year-month word given,
// data 1 = the entry's index so the read-out can tell them apart.
void plant(uint32_t sector, uint32_t first, uint32_t count, uint16_t yymm = 0x1803) {
    // Fills the slots one by one; `first` is normally 1 so the header slot is left alone.
    for (uint32_t i = first; i < first + count; ++i) {
        const uint32_t a = sector + 16 * i;
        // Day/hour 0x0102 and minute/second 0x0304 are fixed, so only the year-month word (and the
        // words the recovery cases overwrite) decides which sector reads as older.
        const uint16_t w[8] = {yymm, 0x0102, 0x0304, CTL_LOG_INTER_EVENT, static_cast<uint16_t>(i),
                               0,    0,      0};
        for (int k = 0; k < 8; ++k) put_hw(a + 2 * k, w[k]);
    }
}

// Sets the global clock fields that LogAppend stamps into words 0..2 of each entry.
void set_time(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
              uint8_t second) {
    TimeDef& t = GlobalVariable.Time;
    t.Year = year;
    t.Month = month;
    t.Day = day;
    t.Hour = hour;
    t.Minute = minute;
    t.Second = second;
}

// Every case starts with the log as a reset leaves it.
class LogCase : public testing::Test {
  protected:
    // Clears the log module's state so no case sees entries, buffers or flags left by an earlier
    // one.
    void SetUp() override { module_reset::log(); }
};

class Log : public LogCase {
  protected:
    // On top of the reset, refreshes the log locks and fixes the clock at 2024-06-21 10:30:15,
    // which stamps entries as 0x1806, 0x150A, 0x1E0F.
    void SetUp() override {
        LogCase::SetUp();
        module_reset::fresh_log_locks();
        set_time(2024, 6, 21, 10, 30, 15);
    }
};

// ---- sectors and recovery ------------------------------------------------------------------

TEST_F(Log, FreshLogIsEmptyAndTheFirstEntryLandsAfterTheHeader) {
    // A blank area has no full header and no entries, so recovery lands on sector 9 in the initial
    // state with zero entries.
    EXPECT_EQ(LogInit(), 1);
    EXPECT_EQ(LogInfo.LogIndexInSector, 0);
    EXPECT_EQ(LogInfo.LogTotal, 0);
    EXPECT_EQ(LogInfo.SectorStatus, LOG_SECTOR_STATUS_INIT);
    EXPECT_EQ(GetActiveSectorAddr(), S9);
    EXPECT_EQ(log_init_completed, 1);
    EXPECT_EQ(log_init_in_progress, 0);

    // LogAppend only queues the entry; LogWrite programs it. It goes into slot 1 because slot 0
    // belongs to the header.
    LogAppend(CTL_LOG_ALARM, 7, 1, 0x1234, 0x5678);
    LogWrite();
    const Entry e = entry_at(S9, 1);
    // 24*256+6 is year 24, month 6; the type word reads 1 for CTL_LOG_ALARM, followed by the four
    // appended values in order.
    const uint16_t expect[8] = {24 * 256 + 6, 21 * 256 + 10, 30 * 256 + 15, 1, 7, 1,
                                0x1234,       0x5678};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(e.w[i], expect[i]) << "word " << i;
    EXPECT_EQ(hw(S9), 0xFFFF) << "header untouched";
    EXPECT_EQ(LogInfo.LogTotal, 1);
    EXPECT_EQ(LogInfo.DataBufferUsed, 0);
}

TEST_F(Log, EntryIsProgrammedAsFourWordsTypeLastWithInterruptsOff) {
    LogInit();
    // From here on, the host model keeps a list of every flash operation, so the exact program
    // sequence can be checked.
    host::internal_flash_record_operations(true);
    LogAppend(CTL_LOG_MODE_SET, 1, 2, 3, 0);
    LogWrite();
    const auto& ops = host::internal_flash_operations();
    ASSERT_EQ(ops.size(), 4u);
    const uint32_t base = S9 + 16;
    // The 32-bit word at base+4 holds halfwords 2 and 3, the minute/second and the record type. It
    // is programmed last, so an entry cut short before then still has an erased type word.
    const uint32_t order[4] = {base, base + 8, base + 12, base + 4};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ops[i].kind, host::FlashOperation::PROGRAM_WORD);
        EXPECT_EQ(ops[i].address, order[i]);
        EXPECT_TRUE(ops[i].interrupts_masked);
    }
    // Interrupts are masked only around each program; afterwards they are back on and the flash is
    // locked again.
    EXPECT_FALSE(host::irq_masked());
    EXPECT_TRUE(host::internal_flash_locked());
}

TEST_F(Log, FullSectorClosesErasesTheOtherAndContinuesThere) {
    // Sector 9 is full but still open; sector 10 is closed and stamped 0x1701, older than sector
    // 9's 0x1803. Recovery therefore keeps sector 9 active and counts 8191 + 8191 = 16382 entries.
    plant(S9, 1, 8191);
    put_hw(S10, 0x5A5A);  // an older full sector, the one to be given up
    plant(S10, 1, 8191, 0x1701);
    LogInit();
    EXPECT_EQ(LogInfo.SectorStatus, LOG_SECTOR_STATUS_SECTOR9);
    EXPECT_EQ(LogInfo.LogTotal, 16382);

    host::internal_flash_record_operations(true);
    LogAppend(CTL_LOG_PARAM_SET, 81, 5, 4, 0);
    LogWrite();
    // Sector 9 is now marked full with 0x5A5A.
    EXPECT_EQ(hw(S9), 0x5A5A);
    EXPECT_EQ(entry_at(S10, 1).w[3], CTL_LOG_PARAM_SET);
    // The erase of sector 10 removed every old entry beyond the new one in slot 1; the header
    // stays open.
    EXPECT_TRUE(erased(S10 + 32, 0x20000 - 32));
    EXPECT_EQ(hw(S10), 0xFFFF);
    EXPECT_EQ(GetActiveSectorAddr(), S10);
    EXPECT_EQ(LogInfo.SectorStatus, LOG_SECTOR_STATUS_SECTOR10);
    EXPECT_EQ(LogInfo.LogIndexInSector, 1);
    // 8191 entries in the closed sector 9 plus the one just written gives 8192; the older sector's
    // entries are gone.
    EXPECT_EQ(LogInfo.LogTotal, 8192);
    // The erase runs with interrupts on; every program with them off.
    for (const auto& op : host::internal_flash_operations())
        EXPECT_EQ(op.interrupts_masked, op.kind != host::FlashOperation::ERASE);
}

TEST_F(Log, FirstFillSwitchesFromTheFreshState) {
    // With both headers open and sector 9 holding 8191 entries, the next write must close sector 9
    // and move on to sector 10.
    plant(S9, 1, 8191);
    LogInit();
    EXPECT_EQ(LogInfo.LogTotal, 8191);
    LogAppend(CTL_LOG_ALARM, 1, 1, 0, 0);
    LogWrite();
    EXPECT_EQ(hw(S9), 0x5A5A);
    EXPECT_EQ(entry_at(S10, 1).w[3], CTL_LOG_ALARM);
    EXPECT_EQ(LogInfo.LogTotal, 8192);
    // A restart finds the same state.
    LogInit();
    EXPECT_EQ(GetActiveSectorAddr(), S10);
    EXPECT_EQ(LogInfo.SectorStatus, LOG_SECTOR_STATUS_SECTOR10);
    EXPECT_EQ(LogInfo.LogTotal, 8192);
}

// One recovery layout. `h9` and `h10` are the header halfwords. `active` and `status` are the
// sector and raw SectorStatus value LogInit is expected to pick.
struct RecoveryCase {
    const char* name;
    uint16_t h9, h10;
    uint16_t stamp9[3];  // words 0..2 of entry 1 of each sector (0 = no entries)
    uint16_t stamp10[3];
    uint32_t active;
    uint16_t status;
    uint32_t erased_sector;  // 0 = none
};

// gtest calls this to print a parameter in test names and failure output; only the case name is
// printed.
void PrintTo(const RecoveryCase& c, std::ostream* os) {
    *os << c.name;
}

class LogRecovery : public LogCase, public testing::WithParamInterface<RecoveryCase> {};

TEST_P(LogRecovery, HeaderPairDecidesTheActiveSector) {
    const RecoveryCase c = GetParam();
    module_reset::fresh_log_locks();
    put_hw(S9, c.h9);
    put_hw(S10, c.h10);
    // Different fill counts for the two sectors, so LogIndexInSector shows which sector was
    // scanned.
    const uint32_t n9 = 100, n10 = 300;
    if (c.stamp9[0] != 0) {
        plant(S9, 1, n9, c.stamp9[0]);
        // plant wrote the fixed day/hour and minute/second words; they are replaced with the
        // case's stamp so ties in month can be broken.
        put_hw(S9 + 16 + 2, c.stamp9[1]);
        put_hw(S9 + 16 + 4, c.stamp9[2]);
    }
    if (c.stamp10[0] != 0) {
        plant(S10, 1, n10, c.stamp10[0]);
        put_hw(S10 + 16 + 2, c.stamp10[1]);
        put_hw(S10 + 16 + 4, c.stamp10[2]);
    }
    LogInit();
    EXPECT_EQ(GetActiveSectorAddr(), c.active);
    EXPECT_EQ(LogInfo.SectorStatus, c.status);
    // When both sectors are full, the older one is erased and becomes active. It then starts at
    // index 0, and the other sector keeps its full marker.
    if (c.erased_sector != 0) {
        EXPECT_TRUE(erased(c.erased_sector, 0x20000));
        EXPECT_EQ(LogInfo.LogIndexInSector, 0);
        const uint32_t kept = c.erased_sector == S9 ? S10 : S9;
        EXPECT_EQ(hw(kept), 0x5A5A);
    } else {
        // Otherwise the active sector is kept as found, so its index equals the number of entries
        // planted there, or 0 if none were.
        const uint32_t planted = c.active == S9 ? (c.stamp9[0] ? n9 : 0) : (c.stamp10[0] ? n10 : 0);
        EXPECT_EQ(LogInfo.LogIndexInSector, planted);
    }
}

// Status 0 appears whenever neither header reads as full, including the unknown 0x0000 header. A
// tie in stamps goes to sector 9. Example: 0x1408 (day 20, hour 8) against 0x0208 (day 2, hour 8)
// makes sector 10 the older one.
INSTANTIATE_TEST_SUITE_P(
    Pairs, LogRecovery,
    testing::Values(
        RecoveryCase{"fresh", 0xFFFF, 0xFFFF, {0}, {0}, S9, 0, 0},
        RecoveryCase{"first_in_use", 0xFFFF, 0xFFFF, {0x1803, 1, 1}, {0}, S9, 0, 0},
        RecoveryCase{"second_full", 0xFFFF, 0x5A5A, {0x1803, 1, 1}, {0x1801, 1, 1}, S9, 1, 0},
        RecoveryCase{"first_full", 0x5A5A, 0xFFFF, {0x1801, 1, 1}, {0x1803, 1, 1}, S10, 2, 0},
        RecoveryCase{
            "both_full_first_older", 0x5A5A, 0x5A5A, {0x1803, 1, 1}, {0x1805, 1, 1}, S9, 1, S9},
        RecoveryCase{
            "both_full_second_older", 0x5A5A, 0x5A5A, {0x1805, 1, 1}, {0x1803, 1, 1}, S10, 2, S10},
        // Within one month the day, hour, minute and second still tell the older sector.
        RecoveryCase{"both_full_same_month_second_older",
                     0x5A5A,
                     0x5A5A,
                     {0x1805, 0x1408, 0},
                     {0x1805, 0x0208, 0},
                     S10,
                     2,
                     S10},
        RecoveryCase{"both_full_same_month_first_older",
                     0x5A5A,
                     0x5A5A,
                     {0x1805, 0x0208, 0x1E00},
                     {0x1805, 0x0208, 0x1E01},
                     S9,
                     1,
                     S9},
        RecoveryCase{
            "both_full_same_stamp", 0x5A5A, 0x5A5A, {0x1805, 1, 1}, {0x1805, 1, 1}, S9, 1, S9},
        RecoveryCase{"unknown_header", 0x0000, 0xFFFF, {0x1803, 1, 1}, {0}, S9, 0, 0}),
    [](const testing::TestParamInfo<RecoveryCase>& i) { return i.param.name; });

// The parameter is the number of entries planted in sector 10, starting at slot 1.
class NewestEntry : public LogCase, public testing::WithParamInterface<uint32_t> {};

TEST_P(NewestEntry, FoundByBinarySearch) {
    plant(S10, 1, GetParam());
    // The newest index equals the planted count: 0 for an empty sector, 8191 for a full one. 4095
    // and 4096 sit at the midpoint of the search range.
    EXPECT_EQ(FindLatestLogIndex(S10), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Fill, NewestEntry,
                         testing::Values(0u, 1u, 2u, 4095u, 4096u, 5000u, 8190u, 8191u));

TEST_F(Log, PendingBufferKeepsThirtyTwoEntries) {
    LogInit();
    // Queues 33 records into a buffer that holds 32, so the last one is not kept.
    for (uint16_t i = 1; i <= 33; ++i) LogAppend(CTL_LOG_INTER_EVENT, i, 0, 0, 0);
    EXPECT_EQ(LogInfo.DataBufferUsed, 32);
    LogWrite();
    EXPECT_EQ(LogInfo.LogTotal, 32);
    EXPECT_EQ(entry_at(S9, 32).w[4], 32);
    EXPECT_TRUE(erased(S9 + 16 * 33, 16)) << "the 33rd entry was dropped";
    // After the write, the pending buffer is zeroed as well as emptied.
    for (uint16_t w : LogInfo.DataBuffer) ASSERT_EQ(w, 0);
}

// ---- primitives ----------------------------------------------------------------------------

struct ReadAddrCase {
    // `result` is 0 where the read is allowed and 1 where it is refused.
    uint32_t address;
    uint8_t result;
};

void PrintTo(const ReadAddrCase& c, std::ostream* os) {
    *os << std::hex << c.address;
}

class ReadLogEntryAddress : public LogCase, public testing::WithParamInterface<ReadAddrCase> {};

TEST_P(ReadLogEntryAddress, OnlyWholeEntriesInsideTheLogArea) {
    // Accepted: the first entry 0x080A0000 and the last whole entry 0x080DFFF0. Refused: addresses
    // off the 16-byte grid, addresses outside the area, and 0xFFFFFFF0, whose end address+16 wraps
    // past 32 bits to 0.
    EXPECT_EQ(FLASH_ReadLogEntry(GetParam().address), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadLogEntryAddress,
                         testing::Values(ReadAddrCase{0x080A0000, 0}, ReadAddrCase{0x080DFFF0, 0},
                                         ReadAddrCase{0x080DFFF1, 1}, ReadAddrCase{0x080DFFF2, 1},
                                         ReadAddrCase{0x080A0001, 1}, ReadAddrCase{0x0809FFFE, 1},
                                         ReadAddrCase{0x080E0000, 1}, ReadAddrCase{0x00000000, 1},
                                         ReadAddrCase{0xFFFFFFF0, 1}));

// `count` is in halfwords; `null_data` passes a null pointer instead of the buffer.
struct WriteRefusal {
    const char* name;
    uint32_t address;
    bool null_data;
    uint16_t count;
};

void PrintTo(const WriteRefusal& c, std::ostream* os) {
    *os << c.name;
}

class WriteNotEraseRefuses : public LogCase, public testing::WithParamInterface<WriteRefusal> {};

TEST_P(WriteNotEraseRefuses, WithFlashErrorAndNothingProgrammed) {
    const WriteRefusal c = GetParam();
    const uint16_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Every refusal returns nonzero, sets the flash error status and leaves the operation list
    // empty.
    EXPECT_NE(FLASH_Write_NotErase(c.address, c.null_data ? nullptr : data, c.count), 0);
    EXPECT_EQ(log_system_status, LOG_STATUS_FLASH_ERROR);
    EXPECT_EQ(host::internal_flash_operation_count(), 0u);
}

// halfword_aligned is not on a 4-byte boundary. over_the_end starts inside the area, but its 16
// bytes run 8 bytes past 0x080E0000.
INSTANTIATE_TEST_SUITE_P(Cases, WriteNotEraseRefuses,
                         testing::Values(WriteRefusal{"null", S9 + 16, true, 8},
                                         WriteRefusal{"empty", S9 + 16, false, 0},
                                         WriteRefusal{"halfword_aligned", S9 + 18, false, 8},
                                         WriteRefusal{"below", S9 - 16, false, 8},
                                         WriteRefusal{"over_the_end", 0x080DFFF8, false, 8},
                                         WriteRefusal{"past_the_end", 0x080E0000, false, 2}),
                         [](const testing::TestParamInfo<WriteRefusal>& i) {
                             return i.param.name;
                         });

TEST_F(Log, WriteNotEraseRefusesFlashThatIsNotErasedWithoutProgrammingAnything) {
    // Only the last halfword (offset 22) of the 8-byte target is non-blank. The whole span must be
    // checked before the first word is programmed.
    put_hw(S9 + 16 + 6, 0x0000);  // the last word of the target is used
    const uint16_t data[4] = {1, 2, 3, 4};
    EXPECT_NE(FLASH_Write_NotErase(S9 + 16, data, 4), 0);
    EXPECT_EQ(log_system_status, LOG_STATUS_FLASH_ERROR);
    // The first halfword stays erased and the flash is relocked, so the refusal happened before
    // any program.
    EXPECT_EQ(hw(S9 + 16), 0xFFFF);
    EXPECT_TRUE(host::internal_flash_locked());
}

TEST_F(Log, OddLastHalfwordLeavesTheUpperHalfErased) {
    // Three halfwords need two word programs; the second word carries 0x3333 low and 0xFFFF high.
    const uint16_t data[3] = {0x1111, 0x2222, 0x3333};
    EXPECT_EQ(FLASH_Write_NotErase(S9 + 16, data, 3), 0);
    EXPECT_EQ(hw(S9 + 20), 0x3333);
    EXPECT_EQ(hw(S9 + 22), 0xFFFF);
}

struct SectorOfCase {
    // Sectors 0..3 are 16 KiB, sector 4 is 64 KiB and sectors 5..11 are 128 KiB. Addresses outside
    // 0x08000000..0x080FFFFF give 0xFFFF.
    uint32_t address;
    uint16_t sector;
};

void PrintTo(const SectorOfCase& c, std::ostream* os) {
    *os << std::hex << c.address;
}

class FlashSectorMap : public LogCase, public testing::WithParamInterface<SectorOfCase> {};

TEST_P(FlashSectorMap, SectorNumberOfAnAddress) {
    EXPECT_EQ(GetFlashSector(GetParam().address), GetParam().sector);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashSectorMap,
                         testing::Values(SectorOfCase{0x08000000, 0}, SectorOfCase{0x08003FFF, 0},
                                         SectorOfCase{0x08004000, 1}, SectorOfCase{0x0800C000, 3},
                                         SectorOfCase{0x08010000, 4}, SectorOfCase{0x0801FFFF, 4},
                                         SectorOfCase{0x08020000, 5}, SectorOfCase{0x08060000, 7},
                                         SectorOfCase{0x080A0000, 9}, SectorOfCase{0x080DFFFF, 10},
                                         SectorOfCase{0x080E0000, 11}, SectorOfCase{0x080FFFFF, 11},
                                         SectorOfCase{0x08100000, 0xFFFF},
                                         SectorOfCase{0x07FFFFFF, 0xFFFF}));

// ---- failures ------------------------------------------------------------------------------

TEST_F(Log, FailedEraseAbandonsTheSwitchAndNeverWritesIntoTheOtherSector) {
    // Same layout as the switching case: sector 9 is full and active, sector 10 is closed and
    // older.
    plant(S9, 1, 8191);
    put_hw(S10, 0x5A5A);
    plant(S10, 1, 8191, 0x1701);
    LogInit();
    // Header program, then the erase of sector 10, which fails.
    host::internal_flash_fail_operation_at(2, PLATFORM_FLASH_ERROR_OPERATION);
    LogAppend(CTL_LOG_ALARM, 1, 1, 0, 0);
    LogAppend(CTL_LOG_ALARM, 2, 1, 0, 0);
    LogAppend(CTL_LOG_ALARM, 3, 1, 0, 0);
    // Three records are queued; the failure stops them all from reaching flash.
    LogWrite();
    EXPECT_EQ(log_system_status, LOG_STATUS_FLASH_ERROR);
    EXPECT_EQ(GetActiveSectorAddr(), S9);
    // The switch is abandoned, so the place stays at the end of sector 9.
    EXPECT_EQ(LogInfo.LogIndexInSector, 8191);
    // The header program succeeded before the erase failed, so sector 9 is already closed.
    EXPECT_EQ(hw(S9), 0x5A5A);
    // Sector 10 still holds exactly its old entries: nothing landed in its header or beyond.
    EXPECT_EQ(hw(S10), 0x5A5A);
    EXPECT_EQ(entry_at(S10, 1).w[0], 0x1701);
    EXPECT_EQ(entry_at(S10, 1).w[3], CTL_LOG_INTER_EVENT);
    EXPECT_EQ(entry_at(S10, 2).w[4], 2);
    EXPECT_TRUE(host::internal_flash_locked());

    // The next start repairs it: both full, sector 10 older, so it is erased and used.
    LogInit();
    EXPECT_EQ(GetActiveSectorAddr(), S10);
    // Only sector 9's 8191 entries remain; the repaired sector 10 starts empty.
    EXPECT_EQ(LogInfo.LogTotal, 8191);
}

TEST_F(Log, FailedFirstWordKeepsThePlaceSoTheEntriesStayAPrefix) {
    LogInit();
    // Operation 1 is the first word of the next entry (words 0 and 1), so nothing of record 1
    // lands in flash.
    host::internal_flash_fail_operation_at(1, PLATFORM_FLASH_ERROR_OPERATION);
    LogAppend(CTL_LOG_INTER_EVENT, 1, 0, 0, 0);  // lost
    LogAppend(CTL_LOG_INTER_EVENT, 2, 0, 0, 0);
    LogWrite();
    EXPECT_EQ(log_system_status, LOG_STATUS_FLASH_ERROR);
    // The slot was not used up, so record 2 takes slot 1 and the entries stay contiguous from slot
    // 1.
    EXPECT_EQ(LogInfo.LogIndexInSector, 1);
    EXPECT_EQ(entry_at(S9, 1).w[4], 2);
    LogInit();
    EXPECT_EQ(LogInfo.LogTotal, 1);
}

// Record 2's first word is programmed but its second program fails. The slot is still used up, so
// record 3 goes into slot 3.
TEST_F(Log, FailedLaterWordUsesUpThePlaceAndReadsAsBlank) {
    LogInit();
    LogAppend(CTL_LOG_INTER_EVENT, 1, 0, 0, 0);
    LogWrite();
    host::internal_flash_fail_operation_at(2, PLATFORM_FLASH_ERROR_OPERATION);
    LogAppend(CTL_LOG_INTER_EVENT, 2, 0, 0, 0);
    LogWrite();
    LogAppend(CTL_LOG_INTER_EVENT, 3, 0, 0, 0);
    LogWrite();
    EXPECT_EQ(LogInfo.LogTotal, 3);
    EXPECT_EQ(entry_at(S9, 3).w[4], 3);
    // The read-out runs newest first: row 0 is record 3, row 1 is the partly written slot 2, and
    // row 2 is record 1.
    ASSERT_EQ(Log_ReadToBuf(1), 0);
    EXPECT_EQ(GlobalVariable.Log.read_num, 3);
    EXPECT_EQ(LogInfo.TxBuffer[0 * 8 + 4], 3);
    // The partial entry's type word was never programmed, and the read-out gives it as eight zero
    // words rather than its half-written contents.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(LogInfo.TxBuffer[1 * 8 + i], 0) << "word " << i;
    EXPECT_EQ(LogInfo.TxBuffer[2 * 8 + 4], 1);
}

// ---- records -------------------------------------------------------------------------------

std::vector<Entry> pending() {
    // Copies each queued entry out of DataBuffer, eight halfwords per entry, in queue order.
    std::vector<Entry> v;
    for (int n = 0; n < LogInfo.DataBufferUsed; ++n) {
        Entry e{};
        std::memcpy(e.w, &LogInfo.DataBuffer[8 * n], 16);
        v.push_back(e);
    }
    return v;
}

TEST_F(Log, ParameterChangeOnlyWhenTheValueChanged) {
    LogInit();
    // Old and new values are equal, so no record is queued.
    Log_AddParamChange(81, 5, 5);
    EXPECT_TRUE(pending().empty());
    Log_AddParamChange(81, 5, 4);
    const auto p = pending();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].w[3], CTL_LOG_PARAM_SET);
    // Words 4..6 are the parameter number, the old value and the new value; word 7 is 0.
    EXPECT_EQ(p[0].w[4], 81);
    EXPECT_EQ(p[0].w[5], 5);
    EXPECT_EQ(p[0].w[6], 4);
    EXPECT_EQ(p[0].w[7], 0);
}

// The angle times 100, truncated toward zero into a signed 32-bit value, is split into `high` and
// `low` halfwords. Example: -12.34 gives -1234 = 0xFFFFFB2E; 400.0 gives 40000 = 0x9C40; 1e30
// saturates to 0x7FFFFFFF; NaN gives 0.
struct AngleCase {
    const char* name;
    float angle;
    uint16_t high, low;
};

void PrintTo(const AngleCase& c, std::ostream* os) {
    *os << c.name;
}

class AlarmAngle : public LogCase, public testing::WithParamInterface<AngleCase> {};

TEST_P(AlarmAngle, HundredthsSplitIntoTwoHalves) {
    module_reset::fresh_log_locks();
    // The T0 alarm reads Motor[0]'s angle when the record is built.
    GlobalVariable.Motor[0].ActualAngle = GetParam().angle;
    Log_AddErrorAlarm(LOG_ERR_T0_OVER_CURRENT, LOG_ERR_OCCUR);
    const auto p = pending();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].w[3], CTL_LOG_ALARM);
    EXPECT_EQ(p[0].w[4], LOG_ERR_T0_OVER_CURRENT);
    EXPECT_EQ(p[0].w[5], LOG_ERR_OCCUR);
    EXPECT_EQ(p[0].w[6], GetParam().high);
    EXPECT_EQ(p[0].w[7], GetParam().low);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlarmAngle,
    testing::Values(AngleCase{"negative", -12.34f, 0xFFFF, 0xFB2E},
                    AngleCase{"positive", 12.34f, 0x0000, 0x04D2},
                    AngleCase{"zero", 0.0f, 0x0000, 0x0000},
                    AngleCase{"above_16_bits", 400.0f, 0x0000, 0x9C40},
                    AngleCase{"truncated_toward_zero", -0.019f, 0xFFFF, 0xFFFF},
                    AngleCase{"huge", 1e30f, 0x7FFF, 0xFFFF},
                    AngleCase{"not_a_number", std::numeric_limits<float>::quiet_NaN(), 0, 0}),
    [](const testing::TestParamInfo<AngleCase>& i) { return i.param.name; });

TEST_F(Log, ModeAndInternalEventRecords) {
    LogInit();
    // Queues mode words 0x21, 0, RCV.
    Log_AddWorkModeChange(0x21, 0x00, LOG_WORK_MODE_RCV);
    // Queues a mode record with 0, 0 and LOG_WORK_MODE_SW.
    LogOperation_WorkModeChange();
    // -5 is stored as 0xFFFB, and 0x12345 keeps only its low 16 bits, 0x2345.
    Log_AddSysInterEvent(LOG_EVT_NOCOMM, -5, 2, 0x12345);
    const auto p = pending();
    ASSERT_EQ(p.size(), 3u);
    const uint16_t expect[3][5] = {{CTL_LOG_MODE_SET, 0x21, 0, LOG_WORK_MODE_RCV, 0},
                                   {CTL_LOG_MODE_SET, 0, 0, LOG_WORK_MODE_SW, 0},
                                   {CTL_LOG_INTER_EVENT, LOG_EVT_NOCOMM, 0xFFFB, 2, 0x2345}};
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 5; ++i) EXPECT_EQ(p[r].w[3 + i], expect[r][i]) << r << "/" << i;
}

TEST_F(Log, FlushWritesEverythingPendingAndEmptiesTheBuffer) {
    LogInit();
    // An empty buffer must not unlock, erase or program anything.
    Log_WriteToFlash();  // nothing pending: no flash operation
    EXPECT_EQ(host::internal_flash_operation_count(), 0u);
    for (uint16_t i = 1; i <= 5; ++i) Log_AddSysInterEvent(LOG_EVT_NOCOMM, i, 0, 0);
    Log_WriteToFlash();
    EXPECT_EQ(LogInfo.DataBufferUsed, 0);
    EXPECT_EQ(LogInfo.LogTotal, 5);
    // Each flushed record keeps its queue position: slot i holds the i-th record, its second
    // argument in word 5.
    for (uint32_t i = 1; i <= 5; ++i) EXPECT_EQ(entry_at(S9, i).w[5], i);
}

// `flags` is the latched reset-cause set; `bits` is the expected word 7. The cases map PIN to
// 0x0001, POR to 0x0002, SFT to 0x0004, IWDG to 0x0008, WWDG to 0x0010 and LPWR to 0x0020. BOR
// alone adds nothing.
struct ResetCase {
    const char* name;
    uint32_t flags;
    uint16_t bits;
};

void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << c.name;
}

class StartRecord : public LogCase, public testing::WithParamInterface<ResetCase> {};

TEST_P(StartRecord, CarriesVersionsAndResetCause) {
    module_reset::fresh_log_locks();
    // 2025-03-01 12:00:07 on the RTC should stamp 0x1903, 0x010C, 0x0007.
    host::rtc_set_seconds(host::civil_to_seconds(2025, 3, 1, 12, 0, 7));
    host::reset_flags_latch() = GetParam().flags;
    GlobalVariable.FixePara.Version1 = 28 * 256;
    GlobalVariable.FixePara.Version2 = 779;
    // Log_Init, unlike LogInit, also queues the start-up record from the RTC, the two firmware
    // version words and the reset bits.
    Log_Init();
    const auto p = pending();
    ASSERT_EQ(p.size(), 1u);
    const uint16_t expect[8] = {25 * 256 + 3,      1 * 256 + 12, 0 * 256 + 7, CTL_LOG_INTER_EVENT,
                                LOG_EVT_SYS_RESET, 28 * 256,     779,         GetParam().bits};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p[0].w[i], expect[i]) << "word " << i;
    EXPECT_EQ(platform_reset_flags(), 0u) << "the flags are cleared once reported";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, StartRecord,
    testing::Values(ResetCase{"power_on", RESET_FLAG_POR | RESET_FLAG_BOR | RESET_FLAG_PIN, 0x0003},
                    ResetCase{"software", RESET_FLAG_SFT | RESET_FLAG_PIN, 0x0005},
                    ResetCase{"external_watchdog", RESET_FLAG_PIN, 0x0001},
                    ResetCase{"independent_watchdog", RESET_FLAG_IWDG | RESET_FLAG_PIN, 0x0009},
                    ResetCase{"window_watchdog", RESET_FLAG_WWDG, 0x0010},
                    ResetCase{"low_power", RESET_FLAG_LPWR, 0x0020},
                    ResetCase{"brown_out_not_reported", RESET_FLAG_BOR, 0x0000}),
    [](const testing::TestParamInfo<ResetCase>& i) { return i.param.name; });

// Three standing faults are raised in one order; the start-up alarms must follow their own fixed
// order instead.
TEST_F(Log, StartRecordsTheStandingFaultsInOrder) {
    GlobalVariable.WarningAndFault.ConfigParaSectorError = 1;
    GlobalVariable.WarningAndFault.T0AngleSensorNoCom = 1;
    GlobalVariable.WarningAndFault.FlashError = 1;
    GlobalVariable.Motor[0].ActualAngle = 45.0f;
    Log_Init();
    const auto p = pending();
    // One start-up record followed by one alarm per standing fault.
    ASSERT_EQ(p.size(), 4u);
    const uint16_t codes[3] = {LOG_ERR_EXT_FLASH, LOG_ERR_T0_ANGLE_SENSOR_NOCOM,
                               LOG_ERR_CONFIG_PARAM_SECTOR};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(p[i + 1].w[3], CTL_LOG_ALARM);
        EXPECT_EQ(p[i + 1].w[4], codes[i]);
        EXPECT_EQ(p[i + 1].w[5], LOG_ERR_OCCUR);
        // Start-up alarms carry zero angle words even though the angle is 45.
        EXPECT_EQ(p[i + 1].w[6], 0);
        EXPECT_EQ(p[i + 1].w[7], 0);
    }
}

// ---- read-out ------------------------------------------------------------------------------

TEST_F(Log, ReadOutNewestFirstInBlocksOfTen) {
    // Number 1 is the newest entry. Log_ReadToBuf(n) copies up to ten entries, starting at number
    // n and going older. Example: n = 20 of 25 yields numbers 20..25, which are slots 6 down to 1,
    // so read_num is 6.
    plant(S9, 1, 25);
    LogInit();
    ASSERT_EQ(LogInfo.LogTotal, 25);
    EXPECT_EQ(Log_ReadToBuf(20), 0);
    EXPECT_EQ(GlobalVariable.Log.read_num, 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(LogInfo.TxBuffer[8 * i + 4], 25 - (20 + i) + 1);
    // Rows past the copied ones are zeroed, not left from a previous read.
    for (int i = 6 * 8; i < 80; ++i) EXPECT_EQ(LogInfo.TxBuffer[i], 0);

    EXPECT_EQ(Log_ReadToBuf(1), 0);
    EXPECT_EQ(GlobalVariable.Log.read_num, 10);
    EXPECT_EQ(LogInfo.TxBuffer[4], 25);
    // Starting at number 1 fills all ten rows: slot 25 down to slot 16.
    EXPECT_EQ(LogInfo.TxBuffer[9 * 8 + 4], 16);
    // The slot holds the entry exactly as stored.
    const Entry e = entry_at(S9, 25);
    EXPECT_EQ(std::memcmp(LogInfo.TxBuffer, e.w, 16), 0);
}

class ReadOutRefused : public LogCase, public testing::WithParamInterface<uint16_t> {};

TEST_P(ReadOutRefused, BadNumberChangesNothing) {
    module_reset::fresh_log_locks();
    plant(S9, 1, 25);
    LogInit();
    ASSERT_EQ(Log_ReadToBuf(20), 0);
    uint16_t before[80];
    std::memcpy(before, LogInfo.TxBuffer, sizeof before);
    // 0 is below the first number, 26 is past the 25 entries, and 0xFFFF is far past them. Each is
    // refused without touching the buffer or the count.
    EXPECT_EQ(Log_ReadToBuf(GetParam()), LOG_READ_PARAM_ERROR);
    EXPECT_EQ(GlobalVariable.Log.read_num, 6);
    EXPECT_EQ(std::memcmp(before, LogInfo.TxBuffer, sizeof before), 0);
}

INSTANTIATE_TEST_SUITE_P(Numbers, ReadOutRefused, testing::Values(0, 26, 0xFFFF));

TEST_F(Log, ReadOutOfAnEmptyLogIsRefused) {
    LogInit();
    // With no entries, even number 1 is out of range.
    EXPECT_EQ(Log_ReadToBuf(1), LOG_READ_PARAM_ERROR);
}

TEST_F(Log, ReadOutCrossesIntoTheFullSector) {
    // Sector 9 is closed with 8191 entries and sector 10 is active with 3, for a total of 8194.
    plant(S9, 1, 8191);
    put_hw(S9, 0x5A5A);
    plant(S10, 1, 3, 0x1806);
    LogInit();
    ASSERT_EQ(LogInfo.LogTotal, 8194);
    EXPECT_EQ(Log_ReadToBuf(1), 0);
    EXPECT_EQ(LogInfo.TxBuffer[0], 0x1806);
    EXPECT_EQ(LogInfo.TxBuffer[4], 3);  // number 1: active sector's entry 3
    EXPECT_EQ(LogInfo.TxBuffer[3 * 8 + 0], 0x1803);
    EXPECT_EQ(LogInfo.TxBuffer[3 * 8 + 4], 8191);  // number 4: full sector's entry 8191
    // Number 8194 is the oldest entry, slot 1 of the full sector, and nothing older follows it.
    EXPECT_EQ(Log_ReadToBuf(8194), 0);
    EXPECT_EQ(GlobalVariable.Log.read_num, 1);
    EXPECT_EQ(LogInfo.TxBuffer[4], 1);  // the oldest: full sector's entry 1
}

// ---- the mutexes under a running kernel -------------------------------------------------------

OS_STK g_stk[2][256];
// -1 means the raiser task never got that far.
int g_appended_while_held = -1;
int g_appended_after = -1;

// Takes the log mutex and keeps it for 250 ticks before releasing it, then idles.
void holder_task(void*) {
    INT8U err;
    OSMutexPend(log_mutex, 0, &err);
    OSTimeDly(250);  // longer than a raiser waits
    OSMutexPost(log_mutex);
    for (;;) OSTimeDly(1000);
}

void raiser_task(void*) {
    // This 10-tick delay lets the holder take the mutex first.
    OSTimeDly(10);
    Log_AddErrorAlarm(LOG_ERR_T0_DRIVER, LOG_ERR_OCCUR);  // waits 100 ticks, then drops it
    g_appended_while_held = LogInfo.DataBufferUsed;
    // Waits until after the holder's 250-tick hold has ended before raising again.
    OSTimeDly(300);
    Log_AddErrorAlarm(LOG_ERR_T0_DRIVER, LOG_ERR_OCCUR);
    g_appended_after = LogInfo.DataBufferUsed;
    // Ends the simulated board run once both counts are recorded.
    host::stop_board(0);
}

// Runs as the board's firmware: it readies the log, creates both tasks and starts the kernel.
int mutex_firmware() {
    module_reset::fresh_log_locks();
    LogInit();
    // The last array element is passed as each task's stack top. The raiser gets priority 29,
    // higher than the holder's 30 under uC/OS-II numbering.
    OSTaskCreate(holder_task, nullptr, &g_stk[0][255], 30);
    OSTaskCreate(raiser_task, nullptr, &g_stk[1][255], 29);
    // The reload of CORE_CLOCK_HZ / OS_TICKS_PER_SEC - 1 core cycles gives OS_TICKS_PER_SEC ticks
    // per second.
    OS_CPU_TickInit(CORE_CLOCK_HZ / OS_TICKS_PER_SEC - 1, CORE_CLOCK_HZ);
    OSStart();
}

class LogLocking : public LogCase {};

TEST_F(LogLocking, RecordIsDroppedWhenTheLogMutexStaysTaken) {
    g_appended_while_held = -1;
    g_appended_after = -1;
    host::MachineOptions o = support::board();
    support::fit_board(o, false);
    // The simulated run is capped at 5 seconds, far beyond the roughly 310 ticks the tasks need.
    o.until_us = 5000000;
    host::run_board_in_process(mutex_firmware, o);
    // The alarm raised while the mutex was held was dropped; the later one was queued.
    EXPECT_EQ(g_appended_while_held, 0);
    EXPECT_EQ(g_appended_after, 1);
}

}  // namespace
