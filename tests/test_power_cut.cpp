// Power cuts at every flash operation of a configuration save, a work-mode save and a log flush.
// Each cut point is a run of two boards: the first is cut at operation k (or completes and
// restarts by a reset request), the second starts through the real start-up and shows what
// survived. The newest complete record must come back, never a torn one, and the log must read
// back as one gapless sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "GlobalDefine.h"
#include "HAL/FlashStorageHAL.h"
#include "Init.h"
#include "RESOURCES/LOG/log.h"
#include "RESOURCES/LOG/log_new.h"
#include "User/app_tasks.h"
#include "platform/host/flash_model.h"
#include "platform/host/machine.h"
#include "platform/platform.h"
#include "platform/platform_flash.h"
#include "tests/support.h"
#include "tests/module_reset.h"

namespace {

// What a run's boards tell the test.
struct CutRun {
    uint32_t cut_at;  // 0 = no cut
    uint32_t boots;
    int32_t raw_result;  // the store's load on the second boot
    uint8_t raw[sizeof(ConfigParaDef)];
    uint16_t live_com_id;  // after start-up
    uint32_t live_work_mode;
    int32_t next_save;         // a save after the restart ...
    uint32_t next_round_trip;  // ... reads back exactly
    uint16_t reset_bits;       // cause bits of the start record
    uint64_t save_ops;         // flash operations of the first boot's save
};

CutRun& run() {
    return host::persistent<CutRun>("test-power-cut-run");
}

host::MachineOptions board_options() {
    host::MachineOptions o = support::board();
    support::fit_board(o, false);
    return o;
}

// ---- the parameter rings ------------------------------------------------------------------------

struct RingCase {
    const char* name;
    bool config;     // configuration, else work mode
    bool ring_full;  // the save has to erase the sector first
};

void PrintTo(const RingCase& c, std::ostream* os) {
    *os << c.name;
}

RingCase g_case;

uint16_t halfwords() {
    return g_case.config ? CONFIG_PARA_HALFWORDS : WORK_MODE_HALFWORDS;
}
uint32_t ring_base() {
    return g_case.config ? CONFIG_PARA_SECTOR_ADDR : WORK_MODE_SECTOR_ADDR;
}
int save(const void* rec) {
    auto* p = static_cast<const uint16_t*>(rec);
    return g_case.config ? WriteConfigParaToFlash(p, halfwords())
                         : WriteWorkModeToFlash(p, halfwords());
}
int load(void* rec) {
    auto* p = static_cast<uint16_t*>(rec);
    return g_case.config ? ReadConfigParaFromFlash(p, halfwords())
                         : ReadWorkModeFromFlash(p, halfwords());
}

// Records told apart by their identity field; every other byte differs too.
union Record {
    ConfigParaDef config;
    WorkModeDef work_mode;
    uint8_t bytes[sizeof(ConfigParaDef)];
};

Record make(uint16_t id) {
    Record r{};
    for (size_t i = 0; i < sizeof r.bytes; ++i) r.bytes[i] = static_cast<uint8_t>(id * 7 + i);
    if (g_case.config) {
        r.config.ComID = id;
    } else {
        r.work_mode.WorkMode = id;
    }
    return r;
}

constexpr uint16_t OLD = 0x21, NEW = 0x22, AFTER = 0x23;

int ring_firmware() {
    CutRun& r = run();
    if (++r.boots == 1) {
        host::internal_flash_cut_power_at(r.cut_at);
        const Record b = make(NEW);
        const uint64_t before = host::internal_flash_operation_count();
        save(&b);
        r.save_ops = host::internal_flash_operation_count() - before;
        platform_system_reset();  // completed: restart by a reset request
    }
    Init_Para();
    Record raw{};
    r.raw_result = load(&raw);
    std::memcpy(r.raw, raw.bytes, sizeof r.raw);
    r.live_com_id = GlobalVariable.ConfigPara.ComID;
    r.live_work_mode = GlobalVariable.WorkMode.WorkMode;
    r.reset_bits = LogInfo.DataBuffer[7];
    const Record c = make(AFTER);
    r.next_save = save(&c);
    Record back{};
    r.next_round_trip = load(&back) == 0 && std::memcmp(back.bytes, c.bytes, 2u * halfwords()) == 0;
    return 0;
}

void prepare_ring() {
    host::internal_flash_erase_all();
    const Record a = make(OLD);
    if (!g_case.ring_full) {
        ASSERT_EQ(save(&a), 0);
        return;
    }
    const uint32_t size = ParaSlotSize(halfwords());
    uint8_t* img = host::internal_flash_image();
    const uint16_t marker = g_case.config ? CONFIG_PARA_SLOT_MARKER : WORK_MODE_SLOT_MARKER;
    for (uint32_t i = 0; i < ParaSlotCount(halfwords()); ++i) {
        uint8_t* slot = img + (ring_base() - PLATFORM_FLASH_BASE) + i * size;
        std::memcpy(slot, &marker, 2);
        std::memcpy(slot + 2, a.bytes, 2u * halfwords());
    }
}

class PowerCutRing : public testing::TestWithParam<RingCase> {};

TEST_P(PowerCutRing, NewestCompleteRecordSurvivesEveryCut) {
    g_case = GetParam();
    const Record a = make(OLD), b = make(NEW);

    // An uncut save first, to count its operations.
    prepare_ring();
    run() = CutRun{};
    ASSERT_EQ(host::run_board(ring_firmware, board_options()), host::BOARD_EXIT_STOP);
    const uint64_t ops = run().save_ops;
    ASSERT_GT(ops, halfwords() + 0u);

    // A cut before the new record is complete somewhere brings back the old one; from the cut
    // on which the new one is complete (its slot's marker, or, in a full ring, its rescue copy
    // before the erase) every later cut brings back the new one. Never a torn record, never
    // the defaults.
    bool seen_new = false;
    uint32_t cut_points = 0;
    for (uint64_t k = 1; k <= ops + 1; ++k) {
        SCOPED_TRACE(testing::Message() << "cut at operation " << k << " of " << ops);
        prepare_ring();
        run() = CutRun{};
        run().cut_at = k <= ops ? k : 0;
        ASSERT_EQ(host::run_board(ring_firmware, board_options()), host::BOARD_EXIT_STOP);
        const CutRun& r = run();
        ASSERT_EQ(r.boots, 2u);
        const bool completed = k > ops;
        EXPECT_EQ(r.raw_result, 0) << "a record must come back";
        const bool is_new = std::memcmp(r.raw, b.bytes, 2u * halfwords()) == 0;
        const bool is_old = std::memcmp(r.raw, a.bytes, 2u * halfwords()) == 0;
        EXPECT_TRUE(is_new || is_old) << "never a torn record";
        if (seen_new || completed) {
            EXPECT_TRUE(is_new) << "the new record, once complete, stays";
        }
        if (!g_case.ring_full && !completed) {
            EXPECT_TRUE(is_old) << "its marker is written last";
        }
        seen_new = seen_new || is_new;
        EXPECT_EQ(r.reset_bits,
                  completed ? LOG_RESET_SFT | LOG_RESET_PIN : LOG_RESET_POR | LOG_RESET_PIN);
        const uint32_t expect_id = is_new ? NEW : OLD;
        if (g_case.config) {
            EXPECT_EQ(r.live_com_id, expect_id);
        } else {
            EXPECT_EQ(r.live_work_mode, expect_id);
        }
        EXPECT_EQ(r.next_save, 0);
        EXPECT_EQ(r.next_round_trip, 1u) << "the save after the restart lands on erased flash";
        ++cut_points;
    }
    // In a full ring the new record is complete (in its rescue copy) before the erase: cuts on
    // both sides of it were tried.
    if (g_case.ring_full) {
        EXPECT_TRUE(seen_new);
    }
    RecordProperty("cut_points", static_cast<int>(cut_points));
}

INSTANTIATE_TEST_SUITE_P(Saves, PowerCutRing,
                         testing::Values(RingCase{"configuration", true, false},
                                         RingCase{"configuration_with_erase", true, true},
                                         RingCase{"work_mode", false, false},
                                         RingCase{"work_mode_with_erase", false, true}),
                         [](const testing::TestParamInfo<RingCase>& i) { return i.param.name; });

// ---- the log flush across a sector switch ------------------------------------------------------

constexpr uint32_t S9 = 0x080A0000;
constexpr uint32_t S10 = 0x080C0000;
constexpr uint16_t FIRST_NEW_SEQ = 16381;
constexpr int NEW_ENTRIES = 4;

// Test entries carry a sequence number in data 1; the older sector holds 1..8191, the active
// one 8192..16380 (8189 entries, two places left before the switch).
void prepare_log() {
    host::internal_flash_erase_all();
    auto put = [](uint32_t addr, uint16_t v) {
        std::memcpy(host::internal_flash_image() + (addr - PLATFORM_FLASH_BASE), &v, 2);
    };
    auto plant = [&](uint32_t sector, uint32_t index, uint16_t yymm, uint16_t seq) {
        const uint16_t w[8] = {yymm, 0x0101, 0, LOG_TYPE_TEST, seq, 0, 0, 0};
        for (int i = 0; i < 8; ++i) put(sector + 16 * index + 2 * i, w[i]);
    };
    put(S10, SECTOR_HEADER_FULL);
    for (uint16_t i = 1; i <= 8191; ++i) plant(S10, i, 0x1801, i);
    for (uint16_t i = 1; i <= 8189; ++i) plant(S9, i, 0x1803, static_cast<uint16_t>(8191 + i));
}

int log_firmware() {
    CutRun& r = run();
    if (++r.boots == 1) {
        module_reset::fresh_log_locks();
        LogInit();
        for (int n = 0; n < NEW_ENTRIES; ++n)
            LogAppend(LOG_TYPE_TEST, static_cast<uint16_t>(FIRST_NEW_SEQ + n), 0, 0, 0);
        host::internal_flash_cut_power_at(r.cut_at);
        Log_WriteToFlash();
        platform_system_reset();
    }
    // The real start-up opens the log and records the start; the save task's first flush.
    Init_Para();
    OSInit();
    INT8U err = OS_ERR_NONE;
    log_mutex = OSMutexCreate(MUTEX_PRIORITY_LOG, &err);
    Log_WriteToFlash();
    return 0;
}

// Flash operations of the flush, in order: two entries of four words, the header of the full
// sector, the erase of the other one, two more entries there.
int complete_new_entries(uint32_t k) {
    const uint32_t last_op[NEW_ENTRIES] = {4, 8, 14, 18};
    int n = 0;
    for (uint32_t op : last_op)
        if (k == 0 || op < k) ++n;
    return n;
}
bool torn_entry_expected(uint32_t k) {
    const uint32_t first_op[NEW_ENTRIES] = {1, 5, 11, 15};
    for (int e = 0; e < NEW_ENTRIES; ++e)
        if (k != 0 && first_op[e] < k && k <= first_op[e] + 3) return true;
    return false;
}

TEST(PowerCutLog, FlushAcrossASectorSwitchReadsBackGapless) {
    constexpr uint32_t ops = 18;
    uint32_t cut_points = 0;
    for (uint32_t k = 1; k <= ops + 1; ++k) {
        SCOPED_TRACE(testing::Message() << "cut at operation " << k << " of " << ops);
        prepare_log();
        run() = CutRun{};
        run().cut_at = k <= ops ? k : 0;
        ASSERT_EQ(host::run_board(log_firmware, board_options()), host::BOARD_EXIT_STOP);
        ASSERT_EQ(run().boots, 2u);
        const uint32_t cut = run().cut_at;

        // Read the whole log back as the master would, newest first.
        LogInit();
        ASSERT_GT(LogInfo.LogTotal, 0);
        std::vector<std::vector<uint16_t>> records;
        for (uint32_t n = 1; n <= LogInfo.LogTotal; n += LOG_READNUM) {
            ASSERT_EQ(Log_ReadToBuf(static_cast<uint16_t>(n)), 0);
            for (int i = 0; i < GlobalVariable.Log.read_num; ++i)
                records.emplace_back(LogInfo.TxBuffer + 8 * i, LogInfo.TxBuffer + 8 * i + 8);
        }
        ASSERT_EQ(records.size(), LogInfo.LogTotal);

        // Number 1: the second boot's start record, with the cause of the restart.
        EXPECT_EQ(records[0][3], CTL_LOG_INTER_EVENT);
        EXPECT_EQ(records[0][4], LOG_EVT_SYS_RESET);
        EXPECT_EQ(records[0][7],
                  cut ? LOG_RESET_POR | LOG_RESET_PIN : LOG_RESET_SFT | LOG_RESET_PIN);
        size_t next = 1;
        // An entry the cut stopped half-way shows as a blank record, and only right there.
        if (torn_entry_expected(cut)) {
            EXPECT_EQ(records[next], std::vector<uint16_t>(8, 0));
            ++next;
        }
        ASSERT_LT(next, records.size());
        const uint16_t newest =
            static_cast<uint16_t>(FIRST_NEW_SEQ - 1 + complete_new_entries(cut));
        EXPECT_EQ(records[next][4], newest) << "the newest complete entry is there";
        for (size_t i = next; i < records.size(); ++i) {
            ASSERT_EQ(records[i][3], LOG_TYPE_TEST) << "record " << i + 1;
            ASSERT_EQ(records[i][4], newest - (i - next)) << "record " << i + 1 << ": a gap";
        }
        const uint16_t oldest = records.back()[4];
        EXPECT_TRUE(oldest == 1 || oldest == 8192) << oldest;
        ++cut_points;
    }
    RecordProperty("cut_points", static_cast<int>(cut_points));
}

}  // namespace
