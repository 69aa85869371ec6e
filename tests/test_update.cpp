// Firmware update end to end: a test master sends the transfer's raw frames on the service
// line of a running controller (the whole firmware, its tasks and the chip model on SPI3),
// drops some packets, asks for the missing list, resends, ends; the board restarts and the
// boot loader stand-in installs the image. Power cuts at chosen flash operations, the stalled
// transfer, a start during a transfer and the Orrery's forwarding run the same way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FirmwareUpdate.h"
#include "GlobalDefine.h"
#include "W25QXX.h"
#include "crc16.h"
#include "platform/host/flash_model.h"
#include "platform/host/machine.h"
#include "platform/platform.h"
#include "programs/solvane/boot_loader.h"
#include "programs/solvane/sha256.h"
#include "sim/solvane_board.h"
#include "tests/support.h"

namespace {

constexpr uint64_t kMasterStartUs = 12000000;  // the ports are served from about 10 s
constexpr uint64_t kPollUs = 20000;
constexpr uint64_t kReplyTimeoutUs = 600000;
constexpr uint64_t kTurnaroundUs = 250000;

// What the master does, and what it saw; shared by every boot of a run and the test.
struct Plan {
    uint16_t type;        // 0 = the controller's own device type
    uint16_t packets;     // image size in packets
    uint16_t drop[8];     // packet numbers not sent in the first round (0xFFFF ends)
    bool half_packets;    // the image travels in 128-byte halves
    bool stall_after;     // stop sending after the first round (the time-out case)
    bool restart_mid;     // a second start after the first round
    uint64_t cut_at_op;   // external flash power cut at this operation of the first boot
    uint64_t stop_at_us;  // ends the run at this virtual time
    bool radio;           // over the radio module on the field link at 9600 bit/s
    // Seen:
    uint32_t boots;
    int boot_result[4];
    uint32_t missing_rounds;
    uint32_t missing_first[16];
    uint32_t missing_first_count;
    uint32_t resends;
    bool end_echoed;
    uint64_t start_us, end_us;
    uint32_t status_max;
    uint64_t status_zero_us;  // first time the state went back to 0 after a transfer began
    bool done;
    uint32_t requests;                                         // frames the master sent
    uint32_t kept_sectors_crc_before, kept_sectors_crc_after;  // around the boot loader
};
Plan& plan() {
    return host::persistent<Plan>("test-update-plan");
}

uint8_t image_byte(uint32_t i) {
    return static_cast<uint8_t>((i * 131u + (i >> 8) * 7u + 5u) & 0xFF);
}
std::vector<uint8_t> image(uint16_t packets) {
    std::vector<uint8_t> v(packets * 256u);
    for (uint32_t i = 0; i < v.size(); ++i) v[i] = image_byte(i);
    return v;
}

using support::with_crc;

// ---- the master, in the board process --------------------------------------------------------

enum class Step { kStart, kWaitErase, kSend, kMissing, kEnd, kIdle };

struct Master {
    Step step = Step::kStart;
    uint16_t next = 0;
    std::vector<uint16_t> queue;  // packet (or half) numbers still to send this round
    std::vector<uint8_t> rx;
    uint64_t last_rx_us = 0;
    uint64_t sent_us = 0;
    bool waiting = false;
    std::vector<uint8_t> reply;
    bool restarted = false;
};
Master g_master;

void on_byte(void*, uint8_t b) {
    g_master.rx.push_back(b);
    g_master.last_rx_us = host::now_us();
}

uint16_t own_type() {
    return plan().type ? plan().type : GlobalVariable.FixePara.DeviceType;
}
uint16_t units() {
    return plan().half_packets ? 2 * plan().packets : plan().packets;
}

void send(std::vector<uint8_t> body) {
    const auto f = with_crc(std::move(body));
    if (plan().radio)
        sim::solvane_world().radio.from_air(f.data(), static_cast<uint32_t>(f.size()));
    else
        sim::solvane_world().service.send(f.data(), static_cast<uint32_t>(f.size()));
    ++plan().requests;
    g_master.sent_us = host::now_us();
    g_master.waiting = true;
    g_master.rx.clear();
    g_master.reply.clear();
}

void send_start() {
    const uint16_t t = own_type();
    send({1, FC_UPDATE_START, static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t), 0, 0});
}
void send_unit(uint16_t u) {
    const uint32_t size = plan().half_packets ? 128 : 256;
    std::vector<uint8_t> f{1, plan().half_packets ? FC_UPDATE_HALF_PACKET : FC_UPDATE_PACKET,
                           static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
    for (uint32_t i = 0; i < size; ++i) f.push_back(image_byte(u * size + i));
    send(f);
}
void send_count(uint8_t fc) {
    const uint16_t n = units();
    send({1, fc, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
}

// A reply is complete after 5 ms of silence; a request without one times out.
bool reply_ready(bool* timed_out) {
    *timed_out = false;
    if (!g_master.waiting) return true;
    const uint64_t now = host::now_us();
    if (!g_master.rx.empty() && now - g_master.last_rx_us > 5000) {
        g_master.reply = g_master.rx;
        g_master.waiting = false;
        return true;
    }
    if (now - g_master.sent_us > kReplyTimeoutUs) {
        g_master.waiting = false;
        *timed_out = true;
        return true;
    }
    return false;
}

void first_round_queue() {
    g_master.queue.clear();
    for (uint16_t u = 0; u < units(); ++u) {
        bool dropped = false;
        for (uint16_t d : plan().drop)
            if (d == u) dropped = true;
        if (!dropped) g_master.queue.push_back(u);
    }
    g_master.next = 0;
}

void master_poll(void*) {
    Plan& p = plan();
    const uint32_t st = GlobalVariable.WorkMode.SystemStatus;
    if (st > p.status_max) p.status_max = st;
    if (p.start_us && !p.status_zero_us && p.status_max && st == 0)
        p.status_zero_us = host::now_us();
    if (host::now_us() >= p.stop_at_us) host::stop_board(host::BOARD_EXIT_STOP);

    host::schedule_event(host::now_us() + kPollUs, master_poll, nullptr);
    if (p.boots > 1 || p.done) return;  // after a restart the master only watches
    bool timed_out = false;
    if (!reply_ready(&timed_out)) return;
    if (g_master.step == Step::kEnd) {  // the restart follows the echo at once
        p.end_echoed = g_master.reply.size() == 8 && g_master.reply[1] == FC_UPDATE_END;
        p.end_us = host::now_us();
        if (p.type == SLAVE_FW_TYPE) p.done = true;
        g_master.step = Step::kIdle;
        return;
    }
    // The controller hears its own reply on the RS-485 line and takes a frame only after
    // 7 link cycles of silence: a request sent sooner would run into the echo.
    if (!g_master.reply.empty() && host::now_us() - g_master.last_rx_us < kTurnaroundUs) return;
    switch (g_master.step) {
        case Step::kStart:
            p.start_us = host::now_us();
            send_start();
            g_master.step = Step::kWaitErase;
            break;
        case Step::kWaitErase:
            if (st != 2) return;
            first_round_queue();
            if (g_master.restarted) g_master.queue.clear();  // straight to the missing list
            g_master.step = Step::kSend;
            [[fallthrough]];
        case Step::kSend:
            if (g_master.next < g_master.queue.size()) {
                send_unit(g_master.queue[g_master.next++]);
                return;
            }
            if (p.stall_after) {
                p.done = true;
                return;
            }
            if (p.restart_mid && !g_master.restarted) {
                g_master.restarted = true;
                send_start();
                g_master.step = Step::kWaitErase;
                return;
            }
            send_count(FC_UPDATE_MISSING);
            g_master.step = Step::kMissing;
            break;
        case Step::kMissing: {
            const auto& r = g_master.reply;
            if (r.size() < 6) {  // no answer: ask again
                send_count(FC_UPDATE_MISSING);
                return;
            }
            const uint16_t k = static_cast<uint16_t>(r[2] << 8 | r[3]);
            ++p.missing_rounds;
            g_master.queue.clear();
            for (uint16_t i = 0; i < k && 4u + 2u * i + 1 < r.size(); ++i)
                g_master.queue.push_back(static_cast<uint16_t>(r[4 + 2 * i] << 8 | r[5 + 2 * i]));
            if (p.missing_rounds == 1) {
                p.missing_first_count = k;
                for (uint16_t i = 0; i < k && i < 16; ++i) p.missing_first[i] = g_master.queue[i];
            }
            g_master.next = 0;
            if (k == 0) {
                send_count(FC_UPDATE_END);
                g_master.step = Step::kEnd;
            } else {
                p.resends += k;
                g_master.step = Step::kSend;
                send_unit(g_master.queue[g_master.next++]);
            }
            break;
        }
        case Step::kEnd:
        case Step::kIdle:
            break;
    }
}

// The configuration, work-mode and log sectors (7 to 10), as a checksum.
uint32_t kept_sectors_crc() {
    const uint8_t* f = host::internal_flash_image();
    return UpdateCrc32(0, f + 0x60000, 0x80000);
}

void on_boot(void*) {
    Plan& p = plan();
    const uint32_t boot = p.boots++;
    if (boot == 1) p.kept_sectors_crc_before = kept_sectors_crc();
    if (boot < 4)
        p.boot_result[boot] = static_cast<int>(host::boot_loader_run(host::data_dir(), nullptr));
    if (boot == 1) p.kept_sectors_crc_after = kept_sectors_crc();
    if (boot == 0 && p.cut_at_op) sim::solvane_world().staging_flash.cut_power_at(p.cut_at_op);
    g_master = Master{};
    sim::solvane_world().service.set_sink(on_byte, nullptr);
    sim::solvane_world().radio.set_air(on_byte, nullptr);
    host::schedule_event(kMasterStartUs, master_poll, nullptr);
}

sim::SolvaneFit g_fit{sim::FieldLink::kNone, false, true, true, false, true};
sim::SolvaneFit g_radio_fit{sim::FieldLink::kYbt, false, true, true, false, true};

class Update : public testing::Test {
  protected:
    void SetUp() override {
        host::power_off();
        host::set_data_dir(dir_.path().c_str());
        sim::SpiNorTiming t;
        t.chip_erase_us = 3000000;  // shortened: the firmware polls through the whole erase
        sim::solvane_world().staging_flash.set_timing(t);
        plan() = Plan{};
        for (uint16_t& d : plan().drop) d = 0xFFFF;
    }
    void TearDown() override { host::set_data_dir(""); }
    int run(uint64_t until_s) {
        plan().stop_at_us = until_s * 1000000ull;
        host::MachineOptions o;
        o.world = sim::attach_solvane;
        o.world_ctx = plan().radio ? &g_radio_fit : &g_fit;
        o.until_us = until_s * 1000000ull + 1000000;
        return host::run_board(FIRMWARE_MAIN, o, on_boot, nullptr);
    }
    std::string file(const char* name) const {
        return support::read_file(dir_.path() + "/" + name);
    }
    bool exists(const char* name) const {
        struct stat st {};
        return ::stat((dir_.path() + "/" + name).c_str(), &st) == 0;
    }
    std::string app_area() const { return file("internal-flash.bin").substr(0x8000, 0x58000); }
    support::TempDir dir_;
};

TEST_F(Update, WholeTransferWithDropsIsInstalledByTheBootLoader) {
    plan().packets = 40;
    const uint16_t drops[] = {3, 17, 39};
    std::memcpy(plan().drop, drops, sizeof drops);
    run(120);
    const Plan& p = plan();
    EXPECT_EQ(p.missing_first_count, 3u);
    EXPECT_EQ(p.missing_first[0], 3u);
    EXPECT_EQ(p.missing_first[1], 17u);
    EXPECT_EQ(p.missing_first[2], 39u);
    EXPECT_TRUE(p.end_echoed);
    ASSERT_GE(p.boots, 2u) << "the controller restarts after the end";
    EXPECT_EQ(p.boot_result[1], static_cast<int>(host::BootResult::kInstalled));
    const auto img = image(40);
    std::ostringstream want;
    want << "length " << img.size() << "\nsha256 " << host::sha256_hex(img.data(), img.size())
         << "\n";
    EXPECT_EQ(file("installed.txt"), want.str());
    EXPECT_EQ(app_area().substr(0, img.size()), std::string(img.begin(), img.end()));
    std::printf("transfer of %zu bytes: start at %.3f s, end echoed at %.3f s (%.3f s simulated)\n",
                img.size(), p.start_us / 1e6, p.end_us / 1e6, (p.end_us - p.start_us) / 1e6);
}

// 300 KB over the radio module at 9600 bit/s with the chip's real erase time: three packets
// dropped on the first round come back through the missing list; the image is installed whole
// and the boot loader leaves the configuration, work-mode and log sectors as they were.
TEST_F(Update, ThreeHundredKilobytesOverTheRadio) {
    sim::solvane_world().staging_flash.set_timing(sim::SpiNorTiming{});
    constexpr uint16_t kPackets = 1200;
    plan().packets = kPackets;
    plan().radio = true;
    const uint16_t drops[] = {7, 600, 1199};
    std::memcpy(plan().drop, drops, sizeof drops);
    run(1600);
    const Plan& p = plan();
    ASSERT_EQ(p.missing_first_count, 3u);
    EXPECT_EQ(p.missing_first[0], 7u);
    EXPECT_EQ(p.missing_first[1], 600u);
    EXPECT_EQ(p.missing_first[2], 1199u);
    EXPECT_EQ(p.resends, 3u);
    EXPECT_EQ(p.status_max, 3u);
    EXPECT_TRUE(p.end_echoed);
    ASSERT_GE(p.boots, 2u);
    EXPECT_EQ(p.boot_result[1], static_cast<int>(host::BootResult::kInstalled));
    EXPECT_EQ(p.kept_sectors_crc_before, p.kept_sectors_crc_after);
    const auto img = image(kPackets);
    EXPECT_EQ(file("installed.txt"), "length " + std::to_string(img.size()) + "\nsha256 " +
                                         host::sha256_hex(img.data(), img.size()) + "\n");
    EXPECT_EQ(app_area().substr(0, img.size()), std::string(img.begin(), img.end()));
    std::printf(
        "%zu bytes over the radio: %u requests, start at %.3f s, end echoed at %.3f s "
        "(%.1f s simulated)\n",
        img.size(), p.requests, p.start_us / 1e6, p.end_us / 1e6, (p.end_us - p.start_us) / 1e6);
}

TEST_F(Update, HalfPacketTransferInstallsTheSameImage) {
    plan().packets = 12;
    plan().half_packets = true;
    const uint16_t drops[] = {4, 9};  // an even half and an odd half
    std::memcpy(plan().drop, drops, sizeof drops);
    run(80);
    const Plan& p = plan();
    EXPECT_TRUE(p.end_echoed);
    ASSERT_GE(p.boots, 2u);
    EXPECT_EQ(p.boot_result[1], static_cast<int>(host::BootResult::kInstalled));
    const auto img = image(12);
    EXPECT_EQ(file("installed.txt"),
              "length 3072\nsha256 " + host::sha256_hex(img.data(), img.size()) + "\n");
}

// A cut at a chosen external-flash operation of the first board: afterwards either nothing
// is installed and the old application area is untouched, or the whole image is.
TEST_F(Update, PowerCutLeavesTheOldFirmwareOrTheWholeNewOne) {
    constexpr uint16_t kPackets = 10;
    struct Case {
        const char* name;
        uint64_t op;  // 1 chip erase, 2..11 the packets, 12 flag sector erase, 13 CRC, 14 flag
    };
    const Case cases[] = {{"during the erase", 1},
                          {"during a page program", 5},
                          {"between the last packet and the flag", 12},
                          {"during the flag write", 14}};
    for (const Case& c : cases) {
        SetUp();
        plan().packets = kPackets;
        plan().cut_at_op = c.op;
        // The old firmware in the application area.
        std::string flash(1 << 20, '\xFF');
        for (uint32_t i = 0; i < 0x10000; ++i) flash[0x8000 + i] = static_cast<char>(i * 29 + 1);
        std::ofstream(dir_.path() + "/internal-flash.bin", std::ios::binary) << flash;
        const std::string before = app_area();
        run(60);
        EXPECT_GE(plan().boots, 2u) << c.name;
        EXPECT_FALSE(exists("installed.txt")) << c.name;
        EXPECT_TRUE(app_area() == before) << c.name << ": the old firmware is untouched";
        EXPECT_NE(plan().boot_result[1], static_cast<int>(host::BootResult::kInstalled)) << c.name;
        std::remove((dir_.path() + "/external-flash.bin").c_str());
        std::remove((dir_.path() + "/internal-flash.bin").c_str());
    }
}

TEST_F(Update, StalledTransferIsAbandonedAfterItsTimeOut) {
    plan().packets = 3;
    plan().stall_after = true;
    run(2400);
    const Plan& p = plan();
    EXPECT_EQ(p.status_max, 2u);
    ASSERT_NE(p.status_zero_us, 0u);
    const double after_s = (p.status_zero_us - p.start_us) / 1e6;
    // 75000 save passes of 30 ticks and a little: at least 37.5 minutes.
    EXPECT_GT(after_s, 2250.0);
    EXPECT_LT(after_s, 2400.0);
    EXPECT_EQ(p.boots, 1u) << "no restart";
}

TEST_F(Update, StartDuringATransferBeginsAgain) {
    plan().packets = 6;
    plan().restart_mid = true;
    run(80);
    const Plan& p = plan();
    // The second start cleared every flag: the first missing list names all packets.
    EXPECT_EQ(p.missing_first_count, 6u);
    EXPECT_TRUE(p.end_echoed);
    EXPECT_EQ(p.boot_result[1], static_cast<int>(host::BootResult::kInstalled));
}

TEST_F(Update, OrreryImageIsForwardedUnchangedWithoutRestart) {
    plan().packets = 5;
    plan().type = SLAVE_FW_TYPE;
    const uint16_t drops[] = {2};
    std::memcpy(plan().drop, drops, sizeof drops);
    run(60);
    const Plan& p = plan();
    EXPECT_TRUE(p.end_echoed);
    EXPECT_EQ(p.boots, 1u) << "no restart for a relayed image";
    EXPECT_FALSE(exists("installed.txt"));
    // Every start, packet and end frame, as sent: start, packets 0 1 3 4, packet 2, end.
    std::vector<std::vector<uint8_t>> want;
    want.push_back(with_crc({1, FC_UPDATE_START, 0, SLAVE_FW_TYPE, 0, 0}));
    for (uint16_t u : {0, 1, 3, 4, 2}) {
        std::vector<uint8_t> f{1, FC_UPDATE_PACKET, 0, static_cast<uint8_t>(u)};
        for (uint32_t i = 0; i < 256; ++i) f.push_back(image_byte(u * 256 + i));
        want.push_back(with_crc(f));
    }
    want.push_back(with_crc({1, FC_UPDATE_END, 0, 5}));
    std::istringstream log(file("orrery.log"));
    std::vector<std::vector<uint8_t>> got;
    for (std::string line; std::getline(log, line);) {
        std::istringstream in(line);
        std::string at;
        in >> at;
        std::vector<uint8_t> f;
        for (std::string hex; in >> hex;)
            f.push_back(static_cast<uint8_t>(std::stoul(hex, nullptr, 16)));
        got.push_back(f);
    }
    EXPECT_EQ(got, want);
}

}  // namespace

// ---- the frame handler and the staging step, driven directly ---------------------------------

namespace {

sim::SolvaneFit g_chip_only{sim::FieldLink::kNone, false, false, false, false, true};
void (*g_direct_body)() = nullptr;

int direct_main() {
    W25QXX_Init();
    g_direct_body();
    return 0;
}

sim::SpiNorFlash& chip() {
    return sim::solvane_world().staging_flash;
}

using Frame = std::vector<uint8_t>;
constexpr uint8_t OWN = 1;

Frame ask(Frame body) {
    const Frame f = with_crc(std::move(body));
    uint8_t reply[300] = {};
    const uint16_t n = UpdateFrame(OWN, f.data(), static_cast<uint16_t>(f.size()), reply);
    return Frame(reply, reply + n);
}
Frame packet(uint16_t p, uint8_t fill, uint8_t fc = FC_UPDATE_PACKET) {
    Frame f{OWN, fc, static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
    f.resize(4 + (fc == FC_UPDATE_PACKET ? 256 : 128), fill);
    return f;
}
Frame count(uint8_t fc, uint16_t n) {
    return {OWN, fc, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}
uint32_t& status() {
    return GlobalVariable.WorkMode.SystemStatus;
}
uint8_t flag(uint16_t p) {
    return GlobalVariable.IAPUpdateSys.PackNo[p];
}

class UpdateSteps : public testing::Test {
  protected:
    void SetUp() override {
        host::power_off();
        host::set_data_dir("");
        sim::SpiNorTiming t;
        t.chip_erase_us = 1000;
        chip().set_timing(t);
    }
    // Runs `body` on a board with the chip, after a start frame and the erase step.
    void run(void (*body)()) {
        g_direct_body = body;
        host::MachineOptions o;
        o.world = sim::attach_solvane;
        o.world_ctx = &g_chip_only;
        host::run_board_in_process(
            [] {
                std::memset(&GlobalVariable, 0, sizeof GlobalVariable);
                UpdateReset();
                GlobalVariable.FixePara.DeviceType = 28;
                return direct_main();
            },
            o);
    }
    static void begin() {
        ASSERT_EQ(ask({OWN, FC_UPDATE_START, 0, 28, 0, 0}).size(), 6u);
        EXPECT_EQ(status(), 1u);
        SystemUpdate(&status());
        ASSERT_EQ(status(), 2u);
    }
};

TEST_F(UpdateSteps, PacketWhileThePreviousWaitsIsRefusedUnflagged) {
    run([] {
        begin();
        EXPECT_EQ(ask(packet(0, 0x11)).size(), 6u);
        EXPECT_TRUE(ask(packet(1, 0x22)).empty()) << "the previous packet is not programmed yet";
        EXPECT_EQ(flag(1), 0);
        SystemUpdate(&status());
        EXPECT_EQ(ask(packet(1, 0x22)).size(), 6u);
        SystemUpdate(&status());
        EXPECT_EQ(chip().read(IAP_COMBOXStartAddress), 0x11);
        EXPECT_EQ(chip().read(IAP_COMBOXStartAddress + 256), 0x22);
    });
}

TEST_F(UpdateSteps, NumbersAndCountsOutsideTheFlagTableGetNoReply) {
    run([] {
        begin();
        struct Case {
            const char* name;
            Frame frame;
            size_t reply;
        };
        const Case cases[] = {
            {"packet 1500", packet(1500, 0), 0},
            {"packet 65535", packet(65535, 0), 0},
            {"half 1500", packet(1500, 0, FC_UPDATE_HALF_PACKET), 0},
            {"end 1501", count(FC_UPDATE_END, 1501), 0},
            {"missing 1501", count(FC_UPDATE_MISSING, 1501), 0},
        };
        for (const Case& c : cases) EXPECT_EQ(ask(c.frame).size(), c.reply) << c.name;
        EXPECT_EQ(status(), 2u);
    });
}

// The application area holds 1408 packets. An image that fills it is taken and handed to the
// boot loader whole; a packet or an end frame beyond it is refused like a number outside the
// flag table, so a transfer of a larger image never completes (the boot loader would refuse it
// after the restart, with the master told the transfer had completed).
TEST_F(UpdateSteps, ImageFillingTheApplicationAreaIsTakenAndNoPacketMore) {
    run([] {
        begin();
        {  // the restart at the end leaves this body without unwinding it
            struct Case {
                const char* name;
                Frame frame;
            };
            const Case beyond[] = {
                {"packet 1408", packet(1408, 0)},
                {"packet 1499", packet(1499, 0)},
                {"end 1409", count(FC_UPDATE_END, 1409)},
                {"end 1500", count(FC_UPDATE_END, 1500)},
            };
            for (const Case& c : beyond) EXPECT_TRUE(ask(c.frame).empty()) << c.name;
        }
        EXPECT_EQ(flag(1408), 0);
        EXPECT_EQ(flag(1499), 0);
        for (uint16_t p = 0; p < 1408; ++p) {
            ASSERT_EQ(ask(packet(p, static_cast<uint8_t>(p * 7))).size(), 6u) << p;
            SystemUpdate(&status());
        }
        EXPECT_EQ(ask(count(FC_UPDATE_END, 1409)).size(), 0u);
        EXPECT_EQ(status(), 2u);
        EXPECT_EQ(ask(count(FC_UPDATE_END, 1408)).size(), 6u);
        ASSERT_EQ(status(), 3u);
        SystemUpdate(&status());  // the flag, then the restart ends this run
        ADD_FAILURE() << "no restart";
    });
    uint8_t rec[6];
    chip().read(IAP_FLAG_ADDR, rec, 6);
    EXPECT_EQ(Frame(rec, rec + 6), Frame({0xAA, 0xBB, 0x00, 0x80, 0x05, 0x00}));  // 360448
    EXPECT_EQ(chip().read(IAP_COMBOXStartAddress + 1407 * 256), static_cast<uint8_t>(1407 * 7));
}

TEST_F(UpdateSteps, MissingListCarriesWhatFitsTheReplyBuffer) {
    run([] {
        begin();
        const Frame r = ask(count(FC_UPDATE_MISSING, 1500));
        ASSERT_EQ(r.size(), 4u + 2u * 147u);
        EXPECT_EQ(r[2] << 8 | r[3], 147);
        EXPECT_EQ(r[4 + 2 * 146] << 8 | r[5 + 2 * 146], 146);
        EXPECT_EQ(ask(count(FC_UPDATE_MISSING, 0)).size(), 4u);
    });
}

// A packet that does not read back as sent is asked for again; a staged image found damaged at
// the end is not handed over and the transfer stays open.
TEST_F(UpdateSteps, BadReadBackMarksThePacketMissingAndHoldsTheFlag) {
    run([] {
        begin();
        ask(packet(0, 0x11));
        chip().fail_operation_at(1);
        SystemUpdate(&status());
        EXPECT_EQ(flag(0), 0) << "the program did not take";
        ask(packet(0, 0x11));
        SystemUpdate(&status());
        ask(packet(1, 0x22));
        SystemUpdate(&status());
        EXPECT_EQ(ask(count(FC_UPDATE_END, 2)).size(), 6u);
        ASSERT_EQ(status(), 3u);
        const uint8_t damage = 0x20;
        chip().poke(IAP_COMBOXStartAddress + 256 + 9, &damage, 1);
        SystemUpdate(&status());  // would reset the board if it handed the image over
        EXPECT_EQ(status(), 2u);
        EXPECT_EQ(flag(1), 0);
        EXPECT_EQ(flag(0), 1);
        EXPECT_EQ(chip().read(IAP_FLAG_ADDR), 0xFF) << "no flag";
        const Frame r = ask(count(FC_UPDATE_MISSING, 2));
        EXPECT_EQ(r, Frame({OWN, FC_UPDATE_MISSING, 0, 1, 0, 1}));
    });
}

TEST_F(UpdateSteps, OddHalfWithoutItsFirstHalfIsRefusedAndTheFirstAskedAgain) {
    run([] {
        begin();
        EXPECT_EQ(ask(packet(2, 0xAA, FC_UPDATE_HALF_PACKET)).size(), 6u);
        EXPECT_EQ(ask(packet(4, 0xBB, FC_UPDATE_HALF_PACKET)).size(), 6u);  // half 3 lost
        EXPECT_TRUE(ask(packet(3, 0xCC, FC_UPDATE_HALF_PACKET)).empty());
        EXPECT_EQ(flag(2), 0) << "packet 1 must be sent whole again";
        EXPECT_EQ(GlobalVariable.WriteFlag.UpdatePackWrite, 0u);
        EXPECT_EQ(ask(packet(5, 0xDD, FC_UPDATE_HALF_PACKET)).size(), 6u);
        EXPECT_EQ(GlobalVariable.IAPUpdateSys.PackNumber, 2);
        SystemUpdate(&status());
        EXPECT_EQ(chip().read(IAP_COMBOXStartAddress + 512), 0xBB);
        EXPECT_EQ(chip().read(IAP_COMBOXStartAddress + 512 + 128), 0xDD);
        // An end over an odd number of halves, or over nothing, completes nothing.
        EXPECT_EQ(ask(count(FC_UPDATE_END, 0)).size(), 6u);
        EXPECT_EQ(status(), 2u);
    });
}

TEST_F(UpdateSteps, FlagRecordCarriesTheLengthLittleEndian) {
    run([] { WriteIAPFlagToFlashExt(1000 * 256); });
    uint8_t rec[6];
    chip().read(IAP_FLAG_ADDR, rec, 6);
    EXPECT_EQ(Frame(rec, rec + 6), Frame({0xAA, 0xBB, 0x00, 0xE8, 0x03, 0x00}));
}

TEST(BootLoader, ImageThatDoesNotCheckOutIsRefusedAndTheFlagCleared) {
    support::TempDir dir;
    host::set_data_dir(dir.path().c_str());
    host::power_off();
    struct Case {
        const char* name;
        uint32_t length;
        bool good_crc;
    };
    const Case cases[] = {{"CRC mismatch", 512, false},
                          {"length not whole packets", 300, true},
                          {"longer than the application area", 0x58100, true},
                          {"empty", 0, true}};
    const std::string internal = dir.path() + "/internal-flash.bin";
    std::ofstream(internal, std::ios::binary) << std::string(1 << 20, '\xFF');
    for (const Case& c : cases) {
        std::vector<uint8_t> img(c.length, 0x5A);
        uint32_t crc = UpdateCrc32(0, img.data(), static_cast<uint32_t>(img.size()));
        if (!c.good_crc) crc ^= 1;
        const uint8_t rec[12] = {uint8_t(crc),
                                 uint8_t(crc >> 8),
                                 uint8_t(crc >> 16),
                                 uint8_t(crc >> 24),
                                 0xFF,
                                 0xFF,
                                 0xAA,
                                 0xBB,
                                 uint8_t(c.length),
                                 uint8_t(c.length >> 8),
                                 uint8_t(c.length >> 16),
                                 uint8_t(c.length >> 24)};
        chip().poke(IAP_CRC_ADDR, rec, sizeof rec);
        if (!img.empty()) chip().poke(IAP_COMBOXStartAddress, img.data(), c.length);
        std::string message;
        EXPECT_EQ(host::boot_loader_run(dir.path(), &message), host::BootResult::kRefused)
            << c.name;
        EXPECT_EQ(chip().read(IAP_FLAG_ADDR), 0xFF) << c.name;
        EXPECT_EQ(host::boot_loader_run(dir.path(), &message), host::BootResult::kNothing)
            << c.name;
    }
    EXPECT_EQ(support::read_file(internal), std::string(1 << 20, '\xFF'));
    host::set_data_dir("");
}

}  // namespace
