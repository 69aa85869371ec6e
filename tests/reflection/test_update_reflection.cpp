// Firmware update of the biaxial-reflection build, staged in internal flash: sectors 6 and 7
// only, one erased per save pass, the flag record at the top of sector 7. The configuration
// (sector 8), the work-mode entries (sector 9) and the event log (sectors 10 and 11) come
// through a whole transfer and the boot loader's install byte for byte, and the log writing
// through its sectors leaves a staged image alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FirmwareUpdate.h"
#include "GlobalDefine.h"
#include "RESOURCES/LOG/log_new.h"
#include "crc16.h"
#include "platform/host/flash_model.h"
#include "platform/host/machine.h"
#include "platform/platform.h"
#include "platform/platform_flash.h"
#include "programs/solvane/boot_loader.h"
#include "programs/solvane/sha256.h"
#include "sim/solvane_board.h"
#include "tests/support.h"

static_assert(ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION);

namespace {

constexpr uint32_t kKept = 0x08080000;  // sectors 8 to 11: configuration, modes, log
constexpr uint32_t kKeptEnd = 0x08100000;
constexpr uint32_t kApp = 0x08008000;
constexpr uint16_t kDeviceType = 28;

uint32_t off(uint32_t address) {
    return address - PLATFORM_FLASH_BASE;
}

uint8_t image_byte(uint32_t i) {
    return static_cast<uint8_t>((i * 131u + (i >> 8) * 7u + 5u) & 0xFF);
}

// Flash with every kept sector full of recognisable bytes (the log's second sector written to
// its last entry, across the place the flag record has in the other builds) and an old
// firmware.
std::vector<uint8_t> initial_flash() {
    std::vector<uint8_t> f(PLATFORM_FLASH_SIZE, 0xFF);
    for (uint32_t a = kKept; a < kKeptEnd; ++a) f[off(a)] = static_cast<uint8_t>(a * 13 + 7);
    for (uint32_t i = 0; i < 0x10000; ++i) f[off(kApp) + i] = static_cast<uint8_t>(i * 29 + 1);
    return f;
}

using support::with_crc;
size_t ask(std::vector<uint8_t> body) {
    const auto f = with_crc(std::move(body));
    uint8_t reply[300] = {};
    return UpdateFrame(1, f.data(), static_cast<uint16_t>(f.size()), reply);
}
std::vector<uint8_t> packet(uint16_t p) {
    std::vector<uint8_t> f{1, FC_UPDATE_PACKET, static_cast<uint8_t>(p >> 8),
                           static_cast<uint8_t>(p)};
    for (uint32_t i = 0; i < 256; ++i) f.push_back(image_byte(p * 256u + i));
    return f;
}

struct Seen {
    uint16_t packets;
    uint32_t boots;
    uint32_t status_after_first_erase_pass;
    uint32_t status_after_second_erase_pass;
    uint8_t flag[12];
    int boot_result[3];
    // Power cuts: operation to cut at (0 none), operations so far, and before the boot
    // loader's first look after the transfer.
    uint64_t cut_at, ops, ops_before_boot_loader;
};
Seen& seen() {
    return host::persistent<Seen>("test-update-reflection");
}

int transfer() {
    Seen& s = seen();
    if (s.boots++ > 0) return 0;  // after the install: nothing more to do
    std::memset(&GlobalVariable, 0, sizeof GlobalVariable);
    UpdateReset();
    GlobalVariable.FixePara.DeviceType = kDeviceType;
    uint32_t& status = GlobalVariable.WorkMode.SystemStatus;
    if (ask({1, FC_UPDATE_START, 0, kDeviceType, 0, 0}) != 6) return 1;
    SystemUpdate(&status);
    s.status_after_first_erase_pass = status;
    SystemUpdate(&status);
    s.status_after_second_erase_pass = status;
    for (uint16_t p = 0; p < s.packets; ++p) {
        if (ask(packet(p)) != 6) return 2;
        SystemUpdate(&status);
    }
    if (ask({1, FC_UPDATE_END, static_cast<uint8_t>(s.packets >> 8),
             static_cast<uint8_t>(s.packets)}) != 6 ||
        status != 3)
        return 3;
    SystemUpdate(&status);
    return 4;  // never here: the flag step restarts the board
}

bool on_operation(void*) {
    Seen& s = seen();
    ++s.ops;
    return s.cut_at != 0 && s.ops == s.cut_at;
}

void on_boot(void*) {
    Seen& s = seen();
    host::internal_flash_set_operation_hook(on_operation, nullptr);
    if (s.boots >= 1 && s.ops_before_boot_loader == 0) s.ops_before_boot_loader = s.ops;
    if (s.boots < 3) {
        // What the boot loader finds, before it clears the flag.
        if (s.boots == 1) std::memcpy(s.flag, host::internal_flash_image() + off(0x0807F000), 12);
        s.boot_result[s.boots] = static_cast<int>(host::boot_loader_run(host::data_dir(), nullptr));
    }
}

sim::SolvaneFit g_fit = sim::SolvaneFit::bare();

class ReflectionUpdate : public testing::Test {
  protected:
    void SetUp() override {
        before_ = initial_flash();
        reset();
    }
    // The flash as before the transfer, nothing installed, the board never run.
    void reset() {
        host::power_off();
        host::set_data_dir(dir_.path().c_str());
        ::unlink((dir_.path() + "/installed.txt").c_str());
        const int fd = ::open((dir_.path() + "/internal-flash.bin").c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, before_.data(), before_.size()),
                  static_cast<ssize_t>(before_.size()));
        ::close(fd);
        seen() = Seen{};
    }
    void TearDown() override { host::set_data_dir(""); }
    int run() {
        host::MachineOptions o;
        o.world = sim::attach_solvane;
        o.world_ctx = &g_fit;
        o.until_us = 600000000;
        return host::run_board(transfer, o, on_boot, nullptr);
    }
    std::string flash() const { return support::read_file(dir_.path() + "/internal-flash.bin"); }
    support::TempDir dir_;
    std::vector<uint8_t> before_;
};

TEST_F(ReflectionUpdate, WholeTransferIsInstalledAndKeepsConfigurationModesAndLog) {
    constexpr uint16_t kPackets = 300;  // 75 KB: into sector 7
    seen().packets = kPackets;
    ASSERT_EQ(run(), host::BOARD_EXIT_STOP);
    const Seen& s = seen();
    EXPECT_EQ(s.status_after_first_erase_pass, 1u) << "one 128 KB erase per save pass";
    EXPECT_EQ(s.status_after_second_erase_pass, 2u);
    ASSERT_EQ(s.boots, 2u) << "the flag step restarts the board";
    EXPECT_EQ(s.boot_result[1], static_cast<int>(host::BootResult::kInstalled));

    std::vector<uint8_t> img(kPackets * 256u);
    for (uint32_t i = 0; i < img.size(); ++i) img[i] = image_byte(i);
    // The flag record as the firmware left it: marker, size in halfwords + 10, CRC-32.
    const uint32_t size = kPackets * 128u + 10u;
    const uint32_t crc = UpdateCrc32(0, img.data(), static_cast<uint32_t>(img.size()));
    const uint8_t want_flag[12] = {
        0xAA, 0xAA, uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24),
        0xFF, 0xFF, uint8_t(crc),  uint8_t(crc >> 8),  uint8_t(crc >> 16),  uint8_t(crc >> 24)};
    EXPECT_EQ(std::memcmp(s.flag, want_flag, sizeof want_flag), 0);

    const std::string f = flash();
    ASSERT_EQ(f.size(), PLATFORM_FLASH_SIZE);
    EXPECT_TRUE(f.compare(off(kKept), kKeptEnd - kKept,
                          std::string(before_.begin() + off(kKept), before_.end())) == 0)
        << "configuration, work modes and log untouched";
    EXPECT_EQ(f.substr(off(kApp), img.size()), std::string(img.begin(), img.end()));
    EXPECT_EQ(f.substr(off(kApp) + img.size(), IAP_INTERNAL_APPLICATION_END - kApp - img.size()),
              std::string(IAP_INTERNAL_APPLICATION_END - kApp - img.size(), '\xFF'))
        << "the rest of the application area erased";
    EXPECT_EQ(f.substr(off(IAP_INTERNAL_FLAG_ADDR), 2), std::string(2, '\0')) << "flag cleared";
    EXPECT_EQ(support::read_file(dir_.path() + "/installed.txt"),
              "length " + std::to_string(img.size()) + "\nsha256 " +
                  host::sha256_hex(img.data(), img.size()) + "\n");
}

// A power cut at every program and erase of a two-packet transfer (both sector erases, every
// halfword of the packets, the flag record) and of the boot loader's copy (four sector erases,
// every word, the flag's clearing): afterwards the old firmware is there untouched or the new
// one whole, and the configuration, work modes and log never change.
TEST_F(ReflectionUpdate, PowerCutAtEveryStagingAndCopyStep) {
    constexpr uint16_t kPackets = 2;
    seen().packets = kPackets;
    ASSERT_EQ(run(), host::BOARD_EXIT_STOP);
    const uint64_t n = seen().ops;
    ASSERT_EQ(seen().boot_result[1], static_cast<int>(host::BootResult::kInstalled));
    std::vector<uint8_t> img(kPackets * 256u);
    for (uint32_t i = 0; i < img.size(); ++i) img[i] = image_byte(i);
    const std::string want_app =
        std::string(img.begin(), img.end()) +
        std::string(IAP_INTERNAL_APPLICATION_END - kApp - img.size(), '\xFF');
    const std::string old_app(before_.begin() + off(kApp),
                              before_.begin() + off(IAP_INTERNAL_APPLICATION_END));
    const std::string kept(before_.begin() + off(kKept), before_.end());
    constexpr uint64_t kStride = support::kSanitized ? 5 : 1;
    uint32_t installed = 0, absent = 0;
    for (uint64_t k = 1; k <= n; k += kStride) {
        reset();
        seen().packets = kPackets;
        seen().cut_at = k;
        ASSERT_EQ(run(), host::BOARD_EXIT_STOP) << "cut at " << k;
        const Seen& s = seen();
        const std::string f = flash();
        const std::string app = f.substr(off(kApp), IAP_INTERNAL_APPLICATION_END - kApp);
        const bool copied = support::read_file(dir_.path() + "/installed.txt").size() != 0;
        EXPECT_TRUE(f.compare(off(kKept), kept.size(), kept) == 0) << "cut at " << k;
        if (copied) {
            ++installed;
            EXPECT_TRUE(app == want_app) << "cut at " << k << ": installed, but not whole";
            EXPECT_EQ(f.substr(off(IAP_INTERNAL_FLAG_ADDR), 2), std::string(2, '\0'));
        } else {
            ++absent;
            EXPECT_TRUE(app == old_app) << "cut at " << k << ": the old firmware changed";
        }
        EXPECT_EQ(copied, k > s.ops_before_boot_loader) << "cut at " << k << " of " << n;
    }
    std::printf("reflection staging and copy: %llu cut points, %u installed, %u absent\n",
                static_cast<unsigned long long>(n), installed, absent);
    RecordProperty("cut_points", static_cast<int>(n));
}

// Images that would not fit the application area are refused packet by packet.
TEST(ReflectionUpdateFrames, PacketsBeyondTheStagingAreaGetNoReply) {
    host::power_off();
    host::set_data_dir("");
    host::internal_flash_erase_all();
    sim::SolvaneFit fit = sim::SolvaneFit::bare();
    host::MachineOptions o;
    o.world = sim::attach_solvane;
    o.world_ctx = &fit;
    host::run_board_in_process(
        [] {
            std::memset(&GlobalVariable, 0, sizeof GlobalVariable);
            UpdateReset();
            GlobalVariable.FixePara.DeviceType = kDeviceType;
            uint32_t& status = GlobalVariable.WorkMode.SystemStatus;
            EXPECT_EQ(ask({1, FC_UPDATE_START, 0, kDeviceType, 0, 0}), 6u);
            SystemUpdate(&status);
            SystemUpdate(&status);
            EXPECT_EQ(status, 2u);
            constexpr uint16_t kLast = IAP_INTERNAL_MAX_BYTES / 256 - 1;  // 895
            EXPECT_EQ(ask(packet(kLast)), 6u);
            SystemUpdate(&status);
            EXPECT_EQ(ask(packet(kLast + 1)), 0u);
            std::vector<uint8_t> half{1, FC_UPDATE_HALF_PACKET, 0x07, 0x00};  // half 1792
            half.resize(4 + 128, 0x11);
            EXPECT_EQ(ask(half), 0u);
            EXPECT_EQ(ask({1, FC_UPDATE_END, 0x03, 0x81}), 0u) << "897 packets";
            EXPECT_EQ(ask({1, FC_UPDATE_END, 0x03, 0x80}), 6u) << "896: echoed, gaps remain";
            EXPECT_EQ(status, 2u);
            // Packet 895 sits at the end of the staging area, below the flag record.
            EXPECT_EQ(platform_flash_read_halfword(IAP_INTERNAL_STAGING_ADDR + 256u * kLast),
                      image_byte(kLast * 256u) | image_byte(kLast * 256u + 1) << 8);
            EXPECT_EQ(platform_flash_read_halfword(IAP_INTERNAL_FLAG_ADDR), 0xFFFF);
            return 0;
        },
        o);
}

// The log switching into its second sector erases it; a staged image and its flag in sectors
// 6 and 7 are not touched by that, nor by entries written anywhere in the log.
TEST(ReflectionUpdateFrames, LogSectorSwitchLeavesAStagedImageAlone) {
    host::power_off();
    host::set_data_dir("");
    host::internal_flash_erase_all();
    uint8_t* img = host::internal_flash_image();
    for (uint32_t a = IAP_INTERNAL_STAGING_ADDR; a < 0x08080000; ++a)
        img[off(a)] = static_cast<uint8_t>(a * 3);
    const std::string staged(reinterpret_cast<char*>(img) + off(IAP_INTERNAL_STAGING_ADDR),
                             0x40000);
    // First log sector full and active, second sector closed: the next entry switches.
    const uint16_t full = SECTOR_HEADER_FULL;
    std::memcpy(img + off(LOG_SECTOR_10_ADDR), &full, 2);
    for (uint32_t i = 1; i <= LOG_SECTOR_LOGNUM; ++i) {
        const uint16_t w[8] = {0x1805, 1, 0, 99, static_cast<uint16_t>(i), 0, 0, 0};
        std::memcpy(img + off(LOG_SECTOR_9_ADDR) + 16 * i, w, sizeof w);
        std::memcpy(img + off(LOG_SECTOR_10_ADDR) + 16 * i, w, sizeof w);
    }
    host::MachineOptions o;
    host::run_board_in_process(
        [] {
            LogInit();
            for (int n = 0; n < 3; ++n) LogAppend(99, 50000, 0, 0, 0);
            LogWrite();
            EXPECT_EQ(LogInfo.SectorActive, LOG_SECTOR_10);
            EXPECT_EQ(LogInfo.LogIndexInSector, 3);
            return 0;
        },
        o);
    const std::string after(
        reinterpret_cast<char*>(host::internal_flash_image()) + off(IAP_INTERNAL_STAGING_ADDR),
        0x40000);
    EXPECT_TRUE(after == staged)
        << "first difference at staging offset "
        << std::mismatch(after.begin(), after.end(), staged.begin()).first - after.begin();
}

}  // namespace
