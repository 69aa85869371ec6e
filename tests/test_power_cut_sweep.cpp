// A power cut at every flash operation of a whole maintenance scenario, internal and external
// flash alike: two configuration saves (the second erases the full rescue ring and the full
// ring), two work-mode saves (the second erases the full ring), two log flushes (the second
// closes the full sector and erases the other), a firmware update staged in the SPI flash (chip
// erase, every packet, the flag sector, CRC and flag record) and the boot loader stand-in's copy
// into internal flash (every sector erase and every word) up to its clearing of the flag.
//
// The scenario runs once without a cut to count its operations N; then for every k in 1..N it
// runs again from the same flash contents with the power cut at operation k, and the board that
// comes back checks through the real start-up: the newest complete configuration and work mode
// are loaded (never the defaults; after a cut in a save into a full ring, that save's record
// may be the one), the log reads back as one gapless sequence with no torn record, and the update
// is either installed whole (SHA-256 of the image, rest of the application area erased, flag
// cleared) or absent (the old firmware untouched).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FirmwareUpdate.h"
#include "GlobalDefine.h"
#include "HAL/FlashStorageHAL.h"
#include "Init.h"
#include "RESOURCES/LOG/log.h"
#include "RESOURCES/LOG/log_new.h"
#include "User/app_tasks.h"
#include "W25QXX.h"
#include "crc16.h"
#include "platform/host/flash_model.h"
#include "platform/host/machine.h"
#include "platform/platform.h"
#include "platform/platform_flash.h"
#include "programs/solvane/boot_loader.h"
#include "programs/solvane/sha256.h"
#include "sim/solvane_board.h"
#include "tests/support.h"
#include "tests/module_reset.h"

namespace {

// Phases of the scenario, for the per-phase count of cut points.
enum Phase : uint8_t {
    kConfig,
    kMode,
    kLog,
    kStaging,
    kCopy,
    kPhases,
    kAfter = kPhases,  // the check's own start-up
};
constexpr const char* kPhaseNames[kPhases] = {"configuration saves", "work-mode saves",
                                              "log flushes and sector switch", "update staging",
                                              "boot loader copy"};

constexpr uint16_t OLD = 0x21, NEW1 = 0x22, NEW2 = 0x23;
// Image size in packets: 2 in the test run, more for a longer sweep
// (POWER_CUT_SWEEP_PACKETS=N, at most what the application area takes; `make power-cut-long`).
uint16_t packets() {
    static const uint16_t n = [] {
        const char* v = std::getenv("POWER_CUT_SWEEP_PACKETS");
        const long k = v != nullptr ? std::strtol(v, nullptr, 10) : 2;
        return static_cast<uint16_t>(k < 1 ? 1 : k > 1408 ? 1408 : k);
    }();
    return n;
}
constexpr uint16_t kDeviceType = 28;
constexpr uint32_t S9 = 0x080A0000, S10 = 0x080C0000;
constexpr uint16_t kLastPlanted = 16380;  // sequence numbers 1..16380 are in the log before

// Shared by every boot of a run and the test.
struct Sweep {
    uint64_t cut_at;  // operation to cut at (both flashes, every boot), 0 = none
    uint64_t ops;     // operations started so far in this run
    uint64_t ops_before_check;
    uint64_t ops_before_finish;       // before the update's flag is written
    uint64_t ops_before_boot_loader;  // before the first copy after the scenario, 0 = none
    uint32_t boots;
    bool scenario_started;
    bool checked;
    Phase phase;
    Phase cut_phase;
    uint32_t phase_ops[kPhases + 1];
    // What the scenario completed, and what it was doing.
    uint16_t config_done, config_trying;
    bool config_erasing;
    uint16_t mode_done, mode_trying;
    bool mode_erasing;
    uint16_t log_flushed, log_appended;
    uint32_t records_being_saved_loaded;  // configuration or mode: the cut save's record
    char failure[256];
};
Sweep& sweep() {
    return host::persistent<Sweep>("test-power-cut-sweep");
}

void fail(const char* fmt, ...) {
    Sweep& s = sweep();
    if (s.failure[0] != '\0') return;  // the first failure tells
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(s.failure, sizeof s.failure, fmt, ap);
    va_end(ap);
}

// The optimised build cuts at every operation; under the sanitizers, where each board costs
// many times more, one operation in five (every phase still several times over).
constexpr uint64_t kStride = support::kSanitized ? 5 : 1;

// ---- records and images -----------------------------------------------------------------------

union Record {
    ConfigParaDef config;
    WorkModeDef work_mode;
    uint8_t bytes[sizeof(ConfigParaDef)];
};

Record make(bool config, uint16_t id) {
    Record r{};
    for (size_t i = 0; i < sizeof r.bytes; ++i) r.bytes[i] = static_cast<uint8_t>(id * 7 + i);
    if (config)
        r.config.ComID = id;
    else
        r.work_mode.WorkMode = id;
    return r;
}

uint8_t image_byte(uint32_t i) {
    return static_cast<uint8_t>((i * 131u + (i >> 8) * 7u + 5u) & 0xFF);
}
std::vector<uint8_t> new_image() {
    std::vector<uint8_t> v(packets() * 256u);
    for (uint32_t i = 0; i < v.size(); ++i) v[i] = image_byte(i);
    return v;
}
uint8_t old_firmware_byte(uint32_t i) {
    return static_cast<uint8_t>(i * 29 + 1);
}
constexpr uint32_t kOldFirmwareBytes = 0x10000;
constexpr uint32_t kAppOffset = 0x8000, kAppBytes = 0x58000;

// The flash before the scenario: both rings with one free slot left, the rescue ring full, the
// log two places short of a sector switch, the old firmware in the application area.
std::vector<uint8_t> initial_flash() {
    std::vector<uint8_t> f(PLATFORM_FLASH_SIZE, 0xFF);
    auto put = [&](uint32_t addr, const void* p, size_t n) {
        std::memcpy(&f[addr - PLATFORM_FLASH_BASE], p, n);
    };
    for (bool config : {true, false}) {
        const uint16_t hw = config ? CONFIG_PARA_HALFWORDS : WORK_MODE_HALFWORDS;
        const uint32_t base = config ? CONFIG_PARA_SECTOR_ADDR : WORK_MODE_SECTOR_ADDR;
        const uint16_t marker = config ? CONFIG_PARA_SLOT_MARKER : WORK_MODE_SLOT_MARKER;
        const Record r = make(config, OLD);
        for (uint32_t i = 0; i + 1 < ParaSlotCount(hw); ++i) {
            put(base + i * ParaSlotSize(hw), &marker, 2);
            put(base + i * ParaSlotSize(hw) + 2, r.bytes, 2u * hw);
        }
    }
    // The rescue ring full of retired copies, so that the first save into a full ring erases
    // it first.
    for (uint32_t i = 0; i < RESCUE_SLOT_COUNT; ++i) {
        const bool config = i % 2 == 0;
        const uint16_t marker =
            RescueRetired(config ? CONFIG_PARA_RESCUE_MARKER : WORK_MODE_RESCUE_MARKER);
        const uint16_t hw = config ? CONFIG_PARA_HALFWORDS : WORK_MODE_HALFWORDS;
        const Record r = make(config, OLD);
        put(RESCUE_SECTOR_ADDR + i * RESCUE_SLOT_SIZE, &marker, 2);
        put(RESCUE_SECTOR_ADDR + i * RESCUE_SLOT_SIZE + 2, &hw, 2);
        put(RESCUE_SECTOR_ADDR + i * RESCUE_SLOT_SIZE + 4, r.bytes, 2u * hw);
    }
    auto plant = [&](uint32_t sector, uint32_t index, uint16_t yymm, uint16_t seq) {
        const uint16_t w[8] = {yymm, 0x0101, 0, LOG_TYPE_TEST, seq, 0, 0, 0};
        put(sector + 16 * index, w, sizeof w);
    };
    const uint16_t full = SECTOR_HEADER_FULL;
    put(S10, &full, 2);
    for (uint16_t i = 1; i <= 8191; ++i) plant(S10, i, 0x1801, i);
    for (uint16_t i = 1; i <= kLastPlanted - 8191; ++i)
        plant(S9, i, 0x1803, static_cast<uint16_t>(8191 + i));
    for (uint32_t i = 0; i < kOldFirmwareBytes; ++i) f[kAppOffset + i] = old_firmware_byte(i);
    return f;
}

// ---- the scenario, on the first boot ------------------------------------------------------------

using support::with_crc;
bool answered(std::vector<uint8_t> body) {
    const auto f = with_crc(std::move(body));
    uint8_t reply[300] = {};
    return UpdateFrame(1, f.data(), static_cast<uint16_t>(f.size()), reply) != 0;
}

void save_config(uint16_t id, bool erasing) {
    Sweep& s = sweep();
    s.config_trying = id;
    s.config_erasing = erasing;
    const Record r = make(true, id);
    if (WriteConfigParaToFlash(reinterpret_cast<const uint16_t*>(r.bytes), CONFIG_PARA_HALFWORDS) !=
        PARA_SAVE_OK)
        fail("configuration save %#x failed", id);
    s.config_done = id;
    s.config_trying = 0;
}

void save_mode(uint16_t id, bool erasing) {
    Sweep& s = sweep();
    s.mode_trying = id;
    s.mode_erasing = erasing;
    const Record r = make(false, id);
    if (WriteWorkModeToFlash(reinterpret_cast<const uint16_t*>(r.bytes), WORK_MODE_HALFWORDS) !=
        PARA_SAVE_OK)
        fail("work-mode save %#x failed", id);
    s.mode_done = id;
    s.mode_trying = 0;
}

void flush_log(int entries) {
    Sweep& s = sweep();
    for (int n = 0; n < entries; ++n) LogAppend(LOG_TYPE_TEST, ++s.log_appended, 0, 0, 0);
    Log_WriteToFlash();
    s.log_flushed = s.log_appended;
}

void scenario() {
    Sweep& s = sweep();
    module_reset::fresh_log_locks();
    LogInit();
    W25QXX_Init();
    s.config_done = s.mode_done = OLD;
    s.log_flushed = s.log_appended = kLastPlanted;

    s.phase = kConfig;
    save_config(NEW1, false);
    save_config(NEW2, true);
    s.phase = kMode;
    save_mode(NEW1, false);
    save_mode(NEW2, true);
    s.phase = kLog;
    flush_log(2);  // fills the sector
    flush_log(2);  // closes it, erases the other, goes on there

    s.phase = kStaging;
    std::memset(&GlobalVariable, 0, sizeof GlobalVariable);
    UpdateReset();
    GlobalVariable.FixePara.DeviceType = kDeviceType;
    uint32_t& status = GlobalVariable.WorkMode.SystemStatus;
    if (!answered({1, FC_UPDATE_START, 0, kDeviceType, 0, 0})) fail("start not answered");
    SystemUpdate(&status);
    const auto img = new_image();
    for (uint16_t p = 0; p < packets(); ++p) {
        std::vector<uint8_t> f{1, FC_UPDATE_PACKET, static_cast<uint8_t>(p >> 8),
                               static_cast<uint8_t>(p)};
        f.insert(f.end(), img.begin() + 256 * p, img.begin() + 256 * (p + 1));
        if (!answered(f)) fail("packet %u not answered", p);
        SystemUpdate(&status);
    }
    if (!answered({1, FC_UPDATE_END, static_cast<uint8_t>(packets() >> 8),
                   static_cast<uint8_t>(packets())}) ||
        status != 3)
        fail("end not taken");
    s.ops_before_finish = s.ops;
    SystemUpdate(&status);  // flag and reset
    fail("no reset after the update's end");
}

// ---- the check, on the board that comes back ----------------------------------------------------

void check_record(bool config) {
    Sweep& s = sweep();
    const char* what = config ? "configuration" : "work mode";
    const uint16_t done = config ? s.config_done : s.mode_done;
    const bool into_full_ring =
        config ? (s.config_trying && s.config_erasing) : (s.mode_trying && s.mode_erasing);
    Record raw{};
    const uint16_t hw = config ? CONFIG_PARA_HALFWORDS : WORK_MODE_HALFWORDS;
    const int got =
        config
            ? ReadConfigParaFromFlash(reinterpret_cast<uint16_t*>(raw.bytes), CONFIG_PARA_HALFWORDS)
            : ReadWorkModeFromFlash(reinterpret_cast<uint16_t*>(raw.bytes), WORK_MODE_HALFWORDS);
    if (got != 0) return fail("%s: nothing loaded, newest complete was %#x", what, done);
    // A save into a full ring may come back with its own record (from the rescue ring after
    // the erase, or from the ring once its marker is in); any other save with the one before.
    uint16_t loaded = done;
    if (std::memcmp(raw.bytes, make(config, done).bytes, 2u * hw) != 0) {
        const uint16_t trying = config ? s.config_trying : s.mode_trying;
        if (!into_full_ring || std::memcmp(raw.bytes, make(config, trying).bytes, 2u * hw) != 0)
            return fail("%s: loaded record is not the newest complete one (%#x)", what, done);
        loaded = trying;
        ++s.records_being_saved_loaded;
    }
    const uint32_t live =
        config ? GlobalVariable.ConfigPara.ComID : GlobalVariable.WorkMode.WorkMode;
    if (live != loaded) fail("%s: start-up runs with %#x, not %#x", what, live, loaded);
}

void check_log() {
    Sweep& s = sweep();
    LogInit();
    std::vector<std::vector<uint16_t>> records;
    for (uint32_t n = 1; n <= LogInfo.LogTotal; n += LOG_READNUM) {
        if (Log_ReadToBuf(static_cast<uint16_t>(n)) != 0) return fail("log: read %u failed", n);
        for (int i = 0; i < GlobalVariable.Log.read_num; ++i)
            records.emplace_back(LogInfo.TxBuffer + 8 * i, LogInfo.TxBuffer + 8 * i + 8);
    }
    if (records.size() != LogInfo.LogTotal) return fail("log: %zu records read", records.size());
    size_t next = 0;
    // An entry a cut stopped half-way reads as a blank record, and only as the newest.
    if (!records.empty() && records[0] == std::vector<uint16_t>(8, 0)) ++next;
    if (next >= records.size()) return fail("log: empty");
    const uint16_t newest = records[next][4];
    if (newest < s.log_flushed || newest > s.log_appended)
        return fail("log: newest entry %u, flushed %u, appended %u", newest, s.log_flushed,
                    s.log_appended);
    for (size_t i = next; i < records.size(); ++i) {
        const auto& r = records[i];
        if (r[3] != LOG_TYPE_TEST || r[4] != newest - (i - next) || r[5] || r[6] || r[7])
            return fail("log: record %zu torn or out of sequence (type %u, seq %u)", i + 1, r[3],
                        r[4]);
    }
    const uint16_t oldest = records.back()[4];
    if (oldest != 1 && oldest != 8192) fail("log: oldest entry %u", oldest);
}

void check_update() {
    Sweep& s = sweep();
    const std::string dir = host::data_dir();
    const std::string installed = support::read_file(dir + "/" + host::INSTALLED_FILE);
    const uint8_t* app = host::internal_flash_image() + kAppOffset;
    const auto img = new_image();
    const bool flag_written_for_sure = s.cut_at == 0 || s.cut_at > s.ops_before_boot_loader;
    const bool no_flag_for_sure = s.cut_at != 0 && s.cut_at <= s.ops_before_finish;
    if (!installed.empty()) {
        if (no_flag_for_sure) return fail("update installed though cut before its flag");
        const std::string want = "length " + std::to_string(img.size()) + "\nsha256 " +
                                 host::sha256_hex(img.data(), img.size()) + "\n";
        if (installed != want) return fail("update: installed.txt says %s", installed.c_str());
        if (std::memcmp(app, img.data(), img.size()) != 0)
            return fail("update: application area differs from the image");
        for (uint32_t i = static_cast<uint32_t>(img.size()); i < kAppBytes; ++i)
            if (app[i] != 0xFF) return fail("update: old bytes left at %#x", kAppOffset + i);
        uint8_t flag[2];
        sim::solvane_world().staging_flash.read(IAP_FLAG_ADDR, flag, 2);
        if (flag[0] == 0xAA && flag[1] == 0xBB) fail("update: flag still set after install");
        return;
    }
    if (flag_written_for_sure) return fail("update: not installed though its flag was written");
    for (uint32_t i = 0; i < kAppBytes; ++i) {
        const uint8_t want = i < kOldFirmwareBytes ? old_firmware_byte(i) : 0xFF;
        if (app[i] != want) return fail("update absent, but the old firmware changed at %#x", i);
    }
}

int sweep_firmware() {
    Sweep& s = sweep();
    ++s.boots;
    if (!s.scenario_started) {
        s.scenario_started = true;
        scenario();
        return 0;
    }
    s.ops_before_check = s.ops;
    s.phase = kAfter;
    Init_Para();  // the real start-up: configuration, work mode, log
    check_record(true);
    check_record(false);
    check_log();
    check_update();
    // Whatever happened, the controller is out of any transfer and takes a new one.
    if (GlobalVariable.WorkMode.SystemStatus != 0)
        fail("restarted in update state %u", GlobalVariable.WorkMode.SystemStatus);
    const uint16_t type = GlobalVariable.FixePara.DeviceType;
    if (!answered({1, FC_UPDATE_START, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
                   0, 0}) ||
        GlobalVariable.WorkMode.SystemStatus != 1)
        fail("a new transfer is not taken after the restart");
    s.checked = true;
    return 0;
}

bool on_operation(void*) {
    Sweep& s = sweep();
    ++s.ops;
    ++s.phase_ops[s.phase];
    if (s.cut_at == 0 || s.ops != s.cut_at) return false;
    s.cut_phase = s.phase;
    return true;
}

void on_boot(void*) {
    Sweep& s = sweep();
    host::internal_flash_set_operation_hook(on_operation, nullptr);
    sim::solvane_world().staging_flash.set_operation_hook(on_operation, nullptr);
    if (!s.scenario_started) return;
    if (s.ops_before_boot_loader == 0) s.ops_before_boot_loader = s.ops;
    s.phase = kCopy;
    host::boot_loader_run(host::data_dir(), nullptr);
}

sim::SolvaneFit g_fit = [] {
    sim::SolvaneFit f = sim::SolvaneFit::bare();
    f.staging_flash = true;
    return f;
}();

class PowerCutSweep : public testing::Test {
  protected:
    static void fast_chip_erase() {
        sim::SpiNorTiming t;
        t.chip_erase_us = 2000;  // the firmware polls through the whole erase either way
        sim::solvane_world().staging_flash.set_timing(t);
    }
    void SetUp() override {
        host::power_off();
        host::set_data_dir(dir_.path().c_str());
        fast_chip_erase();
        flash_ = initial_flash();
    }
    void TearDown() override { host::set_data_dir(""); }

    // One run from the initial flash with the power cut at operation k (0: none).
    void run(uint64_t k) {
        const std::string d = dir_.path();
        const int fd = ::open((d + "/internal-flash.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, flash_.data(), flash_.size(), 0),
                  static_cast<ssize_t>(flash_.size()));
        ::close(fd);
        ::unlink((d + "/external-flash.bin").c_str());
        ::unlink((d + "/" + host::INSTALLED_FILE).c_str());
        host::power_off();  // which also returns the chip to its data-sheet timing
        fast_chip_erase();
        sweep() = Sweep{};
        sweep().cut_at = k;
        sweep().ops_before_finish = UINT64_MAX;
        host::MachineOptions o;
        o.world = sim::attach_solvane;
        o.world_ctx = &g_fit;
        o.until_us = 600000000;
        ASSERT_EQ(host::run_board(sweep_firmware, o, on_boot, nullptr), host::BOARD_EXIT_STOP);
    }

    support::TempDir dir_;
    std::vector<uint8_t> flash_;
};

TEST_F(PowerCutSweep, EveryOperationOfAWholeScenarioLeavesNewestDataAndWholeOrNoUpdate) {
    run(0);
    const Sweep counted = sweep();
    ASSERT_TRUE(counted.checked);
    ASSERT_STREQ(counted.failure, "") << "without a cut";
    const uint64_t n = counted.ops_before_check;
    uint32_t per_phase[kPhases];
    std::memcpy(per_phase, counted.phase_ops, sizeof per_phase);
    for (int p = 0; p < kPhases; ++p) ASSERT_GT(per_phase[p], 0u) << kPhaseNames[p];

    uint32_t tried[kPhases + 1] = {}, passed[kPhases + 1] = {};
    uint32_t being_saved_loaded = 0;
    for (uint64_t k = 1; k <= n; k += kStride) {
        run(k);
        const Sweep& s = sweep();
        ++tried[s.cut_phase];
        EXPECT_TRUE(s.checked) << "cut at " << k << ": the board did not come back to check";
        EXPECT_STREQ(s.failure, "")
            << "cut at operation " << k << " of " << n << " (" << kPhaseNames[s.cut_phase] << ")";
        if (s.checked && s.failure[0] == '\0') ++passed[s.cut_phase];
        being_saved_loaded += s.records_being_saved_loaded;
        if (HasFatalFailure()) return;
    }
    uint32_t all_tried = 0, all_passed = 0;
    for (int p = 0; p < kPhases; ++p) {
        if (kStride == 1) {
            EXPECT_EQ(tried[p], per_phase[p]) << kPhaseNames[p];
        }
        std::printf("%-32s cut points tried %5u, passed %5u\n", kPhaseNames[p], tried[p],
                    passed[p]);
        RecordProperty(std::string("cut_points_") + std::to_string(p), static_cast<int>(tried[p]));
        all_tried += tried[p];
        all_passed += passed[p];
    }
    std::printf("%-32s cut points tried %5u, passed %5u\n", "whole scenario", all_tried,
                all_passed);
    std::printf(
        "of these, %u restarted with the record of a save into a full ring that the cut "
        "stopped (rescue copy or new slot 0); none with the defaults\n",
        being_saved_loaded);
    RecordProperty("cut_points", static_cast<int>(all_tried));
    RecordProperty("cut_points_passed", static_cast<int>(all_passed));
}

}  // namespace
