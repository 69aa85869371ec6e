// The internal flash model: sector map, erased value, bit-clearing programs, controller errors,
// datasheet times in virtual time, the image file, and the power-cut hook.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>

#include "platform/host/flash_model.h"
#include "platform/host/machine.h"
#include "platform/host/machine_internal.h"
#include "platform/platform.h"
#include "platform/platform_flash.h"
#include "tests/support.h"

namespace {

uint8_t* image() {
    return host::internal_flash_image();
}

// Reads through the platform's flash window, not the raw image, and joins the two bytes low byte
// first. For example, bytes 0x34 then 0x12 give 0x1234.
uint16_t halfword_at(uint32_t addr) {
    const volatile uint8_t* p = platform_flash_address(addr);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Test addresses map to image offsets by dropping the 0x08000000 base: 0x080C0004 is offset
// 0xC0004. Any byte other than 0xFF counts as programmed.
bool all_erased(uint32_t offset, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i)
        if (image()[offset + i] != 0xFF) return false;
    return true;
}

// Before any operation the model must show an all-0xFF image, a locked controller and the data
// cache on.
TEST(InternalFlash, FreshImageIsErased) {
    EXPECT_TRUE(all_erased(0, PLATFORM_FLASH_SIZE));
    EXPECT_TRUE(host::internal_flash_locked());
    EXPECT_TRUE(host::internal_flash_data_cache_enabled());
}

// Programming only clears bits, so result is always first AND second. For example, 0xF0F0 & 0x0FF0
// = 0x00F0 and 0x5A5A & 0xA5A5 = 0x0000.
struct BitCase {
    uint16_t first;
    uint16_t second;
    uint16_t result;
};

void PrintTo(const BitCase& c, std::ostream* os) {
    *os << std::hex << c.first << "-then-" << c.second;
}

class ProgramClearsBitsOnly : public testing::TestWithParam<BitCase> {};

TEST_P(ProgramClearsBitsOnly, SecondProgramCanOnlyClear) {
    const BitCase c = GetParam();
    // The address lies in sector 9, which starts at offset 0xA0000 in the sector map below.
    const uint32_t addr = 0x080A0010;
    platform_flash_unlock();
    EXPECT_EQ(platform_flash_program_halfword(addr, c.first), PLATFORM_FLASH_COMPLETE);
    EXPECT_EQ(platform_flash_program_halfword(addr, c.second), PLATFORM_FLASH_COMPLETE);
    // Locking before the reads shows that reading does not depend on the lock.
    platform_flash_lock();
    EXPECT_EQ(halfword_at(addr), c.result);
    // Nothing around it changed.
    EXPECT_EQ(halfword_at(addr - 2), 0xFFFF);
    EXPECT_EQ(halfword_at(addr + 2), 0xFFFF);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramClearsBitsOnly,
                         testing::Values(BitCase{0x1234, 0xFFFF, 0x1234},
                                         BitCase{0xFFFF, 0xA4A4, 0xA4A4},
                                         BitCase{0xF0F0, 0x0FF0, 0x00F0},
                                         BitCase{0x0000, 0xFFFF, 0x0000},
                                         BitCase{0x5A5A, 0xA5A5, 0x0000}));

TEST(InternalFlash, WordIsProgrammedLittleEndian) {
    platform_flash_unlock();
    EXPECT_EQ(platform_flash_program_word(0x080C0004, 0x11223344), PLATFORM_FLASH_COMPLETE);
    platform_flash_lock();
    // 0x11223344 is stored least significant byte first, giving 44 33 22 11.
    const uint8_t* p = image() + 0xC0004;
    EXPECT_EQ(p[0], 0x44);
    EXPECT_EQ(p[1], 0x33);
    EXPECT_EQ(p[2], 0x22);
    EXPECT_EQ(p[3], 0x11);
}

// Each field describes one refused case. what labels the case, word chooses a word program over a
// halfword program, and unlocked says whether to unlock first. status is the error both the call
// and the controller must report.
struct RefusedCase {
    const char* what;
    bool word;
    uint32_t address;
    bool unlocked;
    PlatformFlashStatus status;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.what;
}

class RefusedProgram : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedProgram, ReportsTheErrorAndChangesNothing) {
    const RefusedCase c = GetParam();
    if (c.unlocked) platform_flash_unlock();
    // Programming 0 would clear every bit, so any partial write would show up in the all-erased
    // check.
    const PlatformFlashStatus st = c.word ? platform_flash_program_word(c.address, 0)
                                          : platform_flash_program_halfword(c.address, 0);
    EXPECT_EQ(st, c.status) << c.what;
    EXPECT_EQ(platform_flash_status(), c.status) << "the error stays pending";
    EXPECT_TRUE(all_erased(0, PLATFORM_FLASH_SIZE)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedProgram,
    testing::Values(
        RefusedCase{"locked", false, 0x08060000, false, PLATFORM_FLASH_ERROR_PGS},
        RefusedCase{"odd halfword", false, 0x08060001, true, PLATFORM_FLASH_ERROR_PGA},
        RefusedCase{"word on a halfword", true, 0x08060002, true, PLATFORM_FLASH_ERROR_PGA},
        RefusedCase{"below the flash", false, 0x07FFFFFE, true, PLATFORM_FLASH_ERROR_WRP},
        RefusedCase{"past the end", false, 0x08100000, true, PLATFORM_FLASH_ERROR_WRP},
        RefusedCase{"word over the end", true, 0x080FFFFE, true, PLATFORM_FLASH_ERROR_WRP}));

// This is the boundary counterpart of the last case: a halfword ending exactly at the end of the
// flash is accepted.
TEST(InternalFlash, LastHalfwordOfTheFlashIsProgrammable) {
    platform_flash_unlock();
    EXPECT_EQ(platform_flash_program_halfword(0x080FFFFE, 0x1234), PLATFORM_FLASH_COMPLETE);
    EXPECT_EQ(halfword_at(0x080FFFFE), 0x1234);
}

TEST(InternalFlash, PendingErrorRefusesOperationsUntilFlagsAreCleared) {
    platform_flash_unlock();
    EXPECT_EQ(platform_flash_program_halfword(0x08060001, 0), PLATFORM_FLASH_ERROR_PGA);
    // While PGA is pending, a valid program and an erase both return that same error and change
    // nothing.
    EXPECT_EQ(platform_flash_program_halfword(0x08060000, 0x1111), PLATFORM_FLASH_ERROR_PGA);
    EXPECT_EQ(platform_flash_erase_sector(7, PLATFORM_FLASH_VOLTAGE_2_7_TO_3_6, nullptr),
              PLATFORM_FLASH_ERROR_PGA);
    EXPECT_EQ(halfword_at(0x08060000), 0xFFFF);
    // Clearing the flags is the only step that brings the status back to COMPLETE here.
    platform_flash_clear_flags();
    EXPECT_EQ(platform_flash_status(), PLATFORM_FLASH_COMPLETE);
    EXPECT_EQ(platform_flash_program_halfword(0x08060000, 0x1111), PLATFORM_FLASH_COMPLETE);
    EXPECT_EQ(halfword_at(0x08060000), 0x1111);
}

struct SectorCase {
    uint16_t sector;
    uint32_t offset;
    uint32_t size;
    // Time in virtual microseconds; the test expects the virtual clock to advance by exactly this
    // amount.
    uint64_t erase_us;  // typical, 32-bit parallelism
    uint64_t worst_us;  // the datasheet's maximum
};

void PrintTo(const SectorCase& c, std::ostream* os) {
    *os << "sector " << c.sector;
}

class SectorMap : public testing::TestWithParam<SectorCase> {};

TEST_P(SectorMap, EraseClearsExactlyTheSectorInItsTime) {
    const SectorCase c = GetParam();
    // Each sector is checked twice: once with typical times and once with worst-case times.
    for (const auto& [times, us] : {std::pair{host::FlashTimes::TYPICAL, c.erase_us},
                                    std::pair{host::FlashTimes::WORST_CASE, c.worst_us}}) {
        SCOPED_TRACE(times == host::FlashTimes::TYPICAL ? "typical" : "worst case");
        host::internal_flash_set_times(times);
        // Zero-filling first makes the erase visible and lets the bytes just outside the sector
        // prove they were untouched.
        std::memset(image(), 0x00, PLATFORM_FLASH_SIZE);
        platform_flash_unlock();
        const uint64_t before = host::now_us();
        EXPECT_EQ(platform_flash_erase_sector(c.sector, PLATFORM_FLASH_VOLTAGE_2_7_TO_3_6, nullptr),
                  PLATFORM_FLASH_COMPLETE);
        EXPECT_EQ(host::now_us() - before, us);
        EXPECT_TRUE(all_erased(c.offset, c.size));
        // Guards skip the neighbour check below sector 0 and past sector 11, where there is no
        // neighbour.
        if (c.offset > 0) {
            EXPECT_EQ(image()[c.offset - 1], 0x00);
        }
        if (c.offset + c.size < PLATFORM_FLASH_SIZE) {
            EXPECT_EQ(image()[c.offset + c.size], 0x00);
        }
    }
}

// The map has four 16 KiB sectors, one 64 KiB sector and seven 128 KiB sectors, ending at
// 0x100000. Erase times grow with size, and each worst case is twice its typical time.
INSTANTIATE_TEST_SUITE_P(Sectors, SectorMap,
                         testing::Values(SectorCase{0, 0x00000, 0x4000, 250000, 500000},
                                         SectorCase{1, 0x04000, 0x4000, 250000, 500000},
                                         SectorCase{2, 0x08000, 0x4000, 250000, 500000},
                                         SectorCase{3, 0x0C000, 0x4000, 250000, 500000},
                                         SectorCase{4, 0x10000, 0x10000, 550000, 1100000},
                                         SectorCase{5, 0x20000, 0x20000, 1000000, 2000000},
                                         SectorCase{6, 0x40000, 0x20000, 1000000, 2000000},
                                         SectorCase{7, 0x60000, 0x20000, 1000000, 2000000},
                                         SectorCase{8, 0x80000, 0x20000, 1000000, 2000000},
                                         SectorCase{9, 0xA0000, 0x20000, 1000000, 2000000},
                                         SectorCase{10, 0xC0000, 0x20000, 1000000, 2000000},
                                         SectorCase{11, 0xE0000, 0x20000, 1000000, 2000000}));

// Valid sectors are 0 to 11; any number beyond them is reported as an operation error.
TEST(InternalFlash, NoSectorTwelve) {
    platform_flash_unlock();
    EXPECT_EQ(platform_flash_erase_sector(12, PLATFORM_FLASH_VOLTAGE_2_7_TO_3_6, nullptr),
              PLATFORM_FLASH_ERROR_OPERATION);
}

TEST(InternalFlash, ProgrammingTakesSixteenMicrosecondsAHundredAtWorst) {
    platform_flash_unlock();
    uint64_t before = host::now_us();
    platform_flash_program_halfword(0x08080000, 0xA3A3);
    platform_flash_program_word(0x080A0000, 0);
    // At typical times, one halfword program plus one word program take 16 + 16 = 32 µs. At worst
    // case below, they take 100 + 100 = 200 µs.
    EXPECT_EQ(host::now_us() - before, 32u);
    host::internal_flash_set_times(host::FlashTimes::WORST_CASE);
    before = host::now_us();
    platform_flash_program_halfword(0x08080002, 0xA3A3);
    platform_flash_program_word(0x080A0004, 0);
    EXPECT_EQ(host::now_us() - before, 200u);
}

// An erase stalls the processor as the board's does: the timer interrupt of a caller that left
// interrupts on is not taken until the erase has ended (then once, for the periods it missed).
int g_ticks = 0;
int g_ticks_during_erase = -1;
// Runs as firmware on an in-process board. It counts the timer callbacks seen across a sector 9
// erase, which takes a second or more of virtual time according to the map.
int erase_with_interrupts_on() {
    platform_tim2_config(840, 10, APB1_TIMER_CLOCK_HZ, [] { ++g_ticks; });
    host::set_irq_masked(false);  // as the kernel's start leaves them
    // Waiting first lets the timer tick before the erase, which the "timer ran" check depends on.
    platform_busy_wait_us(1000);
    platform_flash_unlock();
    const int before = g_ticks;
    platform_flash_erase_sector(9, PLATFORM_FLASH_VOLTAGE_2_7_TO_3_6, nullptr);
    g_ticks_during_erase = g_ticks - before;
    // Ends the run with the exit code the test expects.
    host::stop_board(host::BOARD_EXIT_STOP);
}

TEST(InternalFlash, EraseHoldsOffInterrupts) {
    host::MachineOptions o = support::board(false);
    // Bounds the virtual run at 5 s, enough for the erase plus the lead-in.
    o.until_us = 5000000;
    EXPECT_EQ(host::run_board_in_process(erase_with_interrupts_on, o), host::BOARD_EXIT_STOP);
    EXPECT_GE(g_ticks, 10) << "the timer ran before the erase";
    EXPECT_LE(g_ticks_during_erase, 1);
}

TEST(InternalFlash, InjectedFailureChangesNothing) {
    platform_flash_unlock();
    // Arms the model so the second operation fails with the given status; the first still
    // completes.
    host::internal_flash_fail_operation_at(2, PLATFORM_FLASH_ERROR_OPERATION);
    EXPECT_EQ(platform_flash_program_halfword(0x08060000, 0x0001), PLATFORM_FLASH_COMPLETE);
    EXPECT_EQ(platform_flash_program_halfword(0x08060002, 0x0002), PLATFORM_FLASH_ERROR_OPERATION);
    EXPECT_EQ(halfword_at(0x08060002), 0xFFFF);
    platform_flash_clear_flags();
    EXPECT_EQ(platform_flash_program_halfword(0x08060002, 0x0002), PLATFORM_FLASH_COMPLETE);
    // The count is 3, so the failed attempt counts as an operation too.
    EXPECT_EQ(host::internal_flash_operation_count(), 3u);
}

TEST(InternalFlash, OperationsRecordTheInterruptMask) {
    host::internal_flash_record_operations(true);
    platform_flash_unlock();
    // The critical-section macros keep the previous mask in this local; OS_EXIT_CRITICAL restores
    // it.
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    platform_flash_program_halfword(0x08060000, 0x1234);
    OS_EXIT_CRITICAL();
    platform_flash_program_word(0x080A0000, 0x5678);
    const auto& ops = host::internal_flash_operations();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].kind, host::FlashOperation::PROGRAM_HALFWORD);
    // Only the program done inside the critical section is recorded as masked.
    EXPECT_TRUE(ops[0].interrupts_masked);
    EXPECT_EQ(ops[1].kind, host::FlashOperation::PROGRAM_WORD);
    EXPECT_FALSE(ops[1].interrupts_masked);
}

// ---- the image file in the data directory ------------------------------------------------

TEST(InternalFlashFile, CreatedErasedAndWrittenThrough) {
    support::TempDir dir;
    // Points the model at the empty directory; opening then creates the image file.
    host::set_data_dir(dir.path().c_str());
    std::string error;
    ASSERT_TRUE(host::internal_flash_open(&error)) << error;
    const std::string path = dir.path() + "/internal-flash.bin";
    std::string content = support::read_file(path);
    ASSERT_EQ(content.size(), PLATFORM_FLASH_SIZE);
    // The new file holds exactly PLATFORM_FLASH_SIZE bytes, all 0xFF.
    EXPECT_EQ(content.find_first_not_of('\xFF'), std::string::npos);

    platform_flash_unlock();
    platform_flash_program_halfword(0x08060000, 0xA4A4);
    platform_flash_lock();
    content = support::read_file(path);
    // Re-reading the file right after the program shows the halfword at offset 0x60000, so each
    // write reaches the file at once.
    EXPECT_EQ(static_cast<uint8_t>(content[0x60000]), 0xA4);
    EXPECT_EQ(static_cast<uint8_t>(content[0x60001]), 0xA4);
}

TEST(InternalFlashFile, ExistingImageIsUsedAsItStands) {
    support::TempDir dir;
    std::string data(PLATFORM_FLASH_SIZE, '\xFF');
    data[0x80000] = '\xA3';
    std::ofstream(dir.path() + "/internal-flash.bin", std::ios::binary) << data;
    host::set_data_dir(dir.path().c_str());
    // An image already in the directory is read as it is; this test never calls
    // internal_flash_open.
    EXPECT_EQ(*platform_flash_address(0x08080000), 0xA3);
}

TEST(InternalFlashFile, WrongSizeImageIsRefusedUntouched) {
    support::TempDir dir;
    const std::string path = dir.path() + "/internal-flash.bin";
    std::ofstream(path, std::ios::binary) << "short";
    host::set_data_dir(dir.path().c_str());
    std::string error;
    // A file of the wrong size makes the open fail. The error names the file on a single line, and
    // the check below confirms the file keeps its bytes.
    EXPECT_FALSE(host::internal_flash_open(&error));
    EXPECT_NE(error.find("internal-flash.bin"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(support::read_file(path), "short");
}

// ---- power cut -----------------------------------------------------------------------------

struct CutRun {
    // These counters are kept in host::persistent storage under "test-cut-run", so they carry over
    // from one boot to the next.
    uint32_t boots_seen;
    uint32_t reset_flags_second_boot;
};

int cut_firmware() {
    auto& run = host::persistent<CutRun>("test-cut-run");
    ++run.boots_seen;
    if (run.boots_seen == 1) {
        // Arms the power cut for the third flash operation. Programs 1 and 2 store 0 and 1, and
        // the third, at 0x08060004, never happens.
        host::internal_flash_cut_power_at(3);
        platform_flash_unlock();
        for (uint32_t i = 0; i < 5; ++i)
            platform_flash_program_halfword(0x08060000 + 2 * i, static_cast<uint16_t>(i));
        return 1;  // not reached: the third program cuts the power
    }
    // The second boot only records why it reset.
    run.reset_flags_second_boot = platform_reset_flags();
    return 0;
}

TEST(InternalFlashPowerCut, BoardRestartsWithTheFlashAsItStands) {
    host::MachineOptions o = support::board();
    support::fit_board(o, false);
    EXPECT_EQ(host::run_board(cut_firmware, o), host::BOARD_EXIT_STOP);
    const auto& run = host::persistent<CutRun>("test-cut-run");
    EXPECT_EQ(run.boots_seen, 2u);
    // A power cut reads as power-on plus reset pin, never as a software reset.
    EXPECT_TRUE(run.reset_flags_second_boot & RESET_FLAG_POR);
    EXPECT_TRUE(run.reset_flags_second_boot & RESET_FLAG_PIN);
    EXPECT_FALSE(run.reset_flags_second_boot & RESET_FLAG_SFT);
    EXPECT_EQ(halfword_at(0x08060000), 0);
    EXPECT_EQ(halfword_at(0x08060002), 1);
    EXPECT_EQ(halfword_at(0x08060004), 0xFFFF);  // the cut operation never happened
    EXPECT_EQ(halfword_at(0x08060006), 0xFFFF);
}

}  // namespace

namespace {

uint16_t g_seen = 0;
bool g_locked_at_boot = false;

// Returns with the controller still unlocked, so the next boot shows whether reset locks it again.
int program_and_leave_unlocked() {
    platform_flash_unlock();
    platform_flash_program_halfword(0x08060000, 0x1234);
    return 0;
}

// Stores into globals, which the test reads after each in-process run.
int look() {
    g_locked_at_boot = host::internal_flash_locked();
    g_seen = halfword_at(0x08060000);
    return 0;
}

TEST(InternalFlashLifeCycle, ResetKeepsTheContentPowerOffForgetsTheBoard) {
    host::MachineOptions o = support::board();
    support::fit_board(o, false);
    host::run_board_in_process(program_and_leave_unlocked, o);
    // A second run with the same options keeps the image: the halfword is still 0x1234.
    host::run_board_in_process(look, o);
    EXPECT_EQ(g_seen, 0x1234);
    EXPECT_TRUE(g_locked_at_boot) << "the controller comes out of reset locked";
    // After power_off the next run sees the halfword back at 0xFFFF.
    host::power_off();
    host::run_board_in_process(look, o);
    EXPECT_EQ(g_seen, 0xFFFF);
}

}  // namespace
