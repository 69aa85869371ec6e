// The external SPI flash: its driver against the chip model, through the SPI port and the chip
// select only. Each case runs one board in this process with the chip fitted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <vector>

#include "HARDWARE/SPIFLASH/W25QXX.h"
#include "platform/host/machine.h"
#include "platform/platform.h"
#include "sim/solvane_board.h"
#include "tests/support.h"

namespace {

sim::SolvaneFit g_fit{sim::FieldLink::kNone, false, false, false, false, true};
std::function<void()> g_body;

int body_main() {
    W25QXX_Init();
    g_body();
    return 0;
}

sim::SpiNorFlash& chip() {
    return sim::solvane_world().staging_flash;
}

class ExternalFlash : public ::testing::Test {
  protected:
    void SetUp() override {
        host::power_off();
        host::set_data_dir("");
        chip().set_timing(sim::SpiNorTiming{});
    }
    void run(std::function<void()> body) {
        g_body = std::move(body);
        host::MachineOptions o;
        o.world = sim::attach_solvane;
        o.world_ctx = &g_fit;
        host::run_board_in_process(body_main, o);
    }
};

TEST_F(ExternalFlash, IdentifiesItselfAsTheGigaDevicePart) {
    run([] {});
    EXPECT_EQ(W25QXX_TYPE, 0xC8471AFFu);
}

// Ten bytes across a sector boundary onto sectors that hold data: both sectors are read,
// erased and rewritten, and every other byte of them survives.
TEST_F(ExternalFlash, WriteAcrossSectorsKeepsTheRestOfEachSector) {
    std::vector<uint8_t> before(2 * 4096);
    for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<uint8_t>(i * 7 + 3);
    chip().poke(0x03D00000, before.data(), static_cast<uint32_t>(before.size()));
    const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    run([&] { W25QXX_Write(data, 0x03D00FFC, sizeof data, CS1_FLASH); });
    std::vector<uint8_t> after(before.size());
    chip().read(0x03D00000, after.data(), static_cast<uint32_t>(after.size()));
    std::vector<uint8_t> expected = before;
    std::memcpy(&expected[0xFFC], data, sizeof data);
    EXPECT_EQ(after, expected);
}

// Over erased bytes only the chunk is programmed: no erase, one page program per page touched.
TEST_F(ExternalFlash, WriteOverErasedBytesProgramsWithoutErase) {
    const uint8_t keep = 0x5A;
    chip().poke(0x03D00000, &keep, 1);
    uint64_t ops = 0;
    std::vector<uint8_t> data(300, 0x11);
    run([&] {
        W25QXX_Write(data.data(), 0x03D00100, static_cast<uint16_t>(data.size()), CS1_FLASH);
        ops = chip().operation_count();
    });
    EXPECT_EQ(ops, 2u) << "two page programs, no erase";
    EXPECT_EQ(chip().read(0x03D00000), keep);
    EXPECT_EQ(chip().read(0x03D00100), 0x11);
    EXPECT_EQ(chip().read(0x03D0022B), 0x11);
    EXPECT_EQ(chip().read(0x03D0022C), 0xFF);
}

// The chip's own rules, driven by raw commands: a page program wraps inside its page and only
// clears bits; commands without write enable do nothing; a busy chip ignores commands.
TEST_F(ExternalFlash, PageProgramWrapsInsideThePageAndOnlyClearsBits) {
    const uint8_t old = 0xF0;
    chip().poke(0x200, &old, 1);
    std::vector<uint8_t> data(8, 0x3C);
    run([&] {
        W25QXX_Write_Page(data.data(), 0x2FC, 8, CS1_FLASH);  // 4 at the end, 4 wrap to 0x200
        const uint8_t x = 0x00;
        // No write enable: nothing happens.
        W25QXX_CS(CS1_FLASH, false);
        SPI3_ReadWriteByte(W25X_PageProgram);
        for (uint8_t a : {0, 0, 4, 0}) SPI3_ReadWriteByte(a);
        SPI3_ReadWriteByte(x);
        W25QXX_CS(CS1_FLASH, true);
    });
    EXPECT_EQ(chip().read(0x2FC), 0x3C);
    EXPECT_EQ(chip().read(0x2FF), 0x3C);
    EXPECT_EQ(chip().read(0x300), 0xFF) << "the next page is not touched";
    EXPECT_EQ(chip().read(0x200), 0x30) << "0xF0 programmed with 0x3C";
    EXPECT_EQ(chip().read(0x203), 0x3C);
    EXPECT_EQ(chip().read(0x204), 0xFF);
    EXPECT_EQ(chip().read(0x400), 0xFF);
}

TEST_F(ExternalFlash, EraseTimesAreTheChipsAndTheBusyBitShowsThem) {
    struct Case {
        const char* name;
        std::function<void()> op;
        uint64_t min_us, max_us;
    };
    sim::SpiNorTiming t;
    t.chip_erase_us = 2000000;  // shortened: the polling costs host time
    chip().set_timing(t);
    const Case cases[] = {
        {"sector erase", [] { W25QXX_Erase_Sector(5, CS1_FLASH); }, 45000, 46000},
        {"page program",
         [] {
             const uint8_t b = 0;
             W25QXX_Write_Page(&b, 0, 1, CS1_FLASH);
         },
         500, 600},
        {"chip erase", [] { W25QXX_Erase_Chip(CS1_FLASH); }, 2000000, 2001000},
    };
    for (const Case& c : cases) {
        uint64_t took = 0;
        bool busy_seen = false;
        run([&] {
            const uint64_t t0 = host::now_us();
            c.op();
            took = host::now_us() - t0;
            busy_seen = chip().busy();
        });
        EXPECT_GE(took, c.min_us) << c.name;
        EXPECT_LE(took, c.max_us) << c.name;
        EXPECT_FALSE(busy_seen) << c.name << ": the driver waits for the chip";
    }
}

TEST_F(ExternalFlash, EraseRestoresOnesEverywhereItReaches) {
    std::vector<uint8_t> ones(8192, 0x00);
    chip().poke(0x1000, ones.data(), 8192);
    run([] { W25QXX_Erase_Sector(1, CS1_FLASH); });
    EXPECT_EQ(chip().read(0x1000), 0xFF);
    EXPECT_EQ(chip().read(0x1FFF), 0xFF);
    EXPECT_EQ(chip().read(0x2000), 0x00) << "only the one sector";
    sim::SpiNorTiming t;
    t.chip_erase_us = 1000;
    chip().set_timing(t);
    run([] { W25QXX_Erase_Chip(CS1_FLASH); });
    EXPECT_EQ(chip().read(0x2000), 0xFF);
}

// The store in a data directory: a sparse file holding the complement of every cell, kept
// across boards; a cut or failed operation changes nothing.
TEST_F(ExternalFlash, FileStoreIsSparseAndSurvivesCutsAndFailures) {
    support::TempDir dir;
    host::set_data_dir(dir.path().c_str());
    const uint8_t a[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    run([&] {
        W25QXX_Write(a, 0x03D00000, 4, CS1_FLASH);
        chip().fail_operation_at(1);
        W25QXX_Write(a, 0x03D00010, 4, CS1_FLASH);
    });
    const std::string path = dir.path() + "/external-flash.bin";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 << 20);
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the erased chip stays a hole";
    const std::string file = support::read_file(path);
    EXPECT_EQ(static_cast<uint8_t>(file[0x03D00000]), static_cast<uint8_t>(~0xDE));
    EXPECT_EQ(static_cast<uint8_t>(file[0x03D00010]), 0) << "the failed program left it erased";

    // A power cut at the next operation ends the board; the chip keeps what it had.
    host::MachineOptions o;
    o.world = sim::attach_solvane;
    o.world_ctx = &g_fit;
    EXPECT_EQ(host::run_board(
                  [] {
                      W25QXX_Init();
                      if (host::boot_count() == 1) {
                          sim::solvane_world().staging_flash.cut_power_at(1);
                          const uint8_t z = 0;
                          W25QXX_Write(&z, 0x03D00001, 1, CS1_FLASH);
                          return 1;
                      }
                      return 0;
                  },
                  o),
              host::BOARD_EXIT_STOP);
    EXPECT_EQ(chip().read(0x03D00001), 0xAD);
    host::set_data_dir("");
}

}  // namespace
