// The field tool without a controller: its register table and encodings, and how it fails on
// bad input and bad lines (a fake device on a pseudo-terminal or a TCP socket).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Resource/crc16.h"
#include "programs/master/crc16.h"
#include "programs/master/wire.h"
#include "programs/vanectl/field.h"
#include "programs/vanectl/link.h"
#include "programs/vanectl/records.h"
#include "programs/vanectl/registers.h"
#include "tests/support.h"

namespace {

using namespace vanectl;

// SOLVANE_BINARY_DIR must expand to a string literal, because it is joined to "/vanectl" by
// adjacent-literal concatenation and not by std::string addition.
const std::string kTool = SOLVANE_BINARY_DIR "/vanectl";

// The temporary ofstream is destroyed at the end of the statement, which flushes and closes it, so
// the file is complete on disk before the caller runs the tool on it.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Walks the whole register table once: each name may be claimed once, each register number it
// spans may be claimed once, and lookups by name and by decimal number must both land on this very
// entry.
TEST(VanectlTable, NamesAreUniqueAndEntriesDoNotOverlap) {
    std::set<std::string> names;
    std::set<int> used;
    for (const Register& r : register_table()) {
        EXPECT_TRUE(names.insert(r.name).second) << r.name;
        // A register covers width() consecutive numbers, so a two-word float at 0x2D claims 45 and
        // 46, and any later entry starting at 46 would be reported as an overlap.
        for (int k = 0; k < r.width(); ++k)
            EXPECT_TRUE(used.insert(r.number + k).second)
                << r.name << " overlaps at " << r.number + k;
        // This compares pointers, so find_register must return the address of the entry inside the
        // table and not a copy of it.
        EXPECT_EQ(find_register(r.name), &r);
        EXPECT_EQ(find_register(std::to_string(r.number)), &r);
    }
    // A hex spelling is taken as a number too: 0x2D is 45, the number longitude sits at.
    EXPECT_EQ(find_register("0x2D"), find_register("longitude"));
    EXPECT_EQ(find_register("no-such"), nullptr);
}

// One row of the encode table: the register, the text a user types, the words expected on the
// wire, and the text decode must give back for those words.
struct Case {
    const char* reg;
    const char* text;
    std::vector<uint16_t> words;  // empty: refused
    const char* shown;            // decode of the words
};

TEST(VanectlTable, EncodesAndDecodesTheWireForms) {
    // Worked rows: start-soft-limit 123 goes out in tenths as 1230, c-over-current 0.29 in
    // hundredths as 29, and 30:150 packs as high byte 0x1E and low byte 0x96. Tower-distance
    // 1234.56 in hundredths is 123456, which is 0x0001E240, sent high word first. Negative values
    // are stored as the two's complement of the scaled number, so shift-angle -89 goes out as
    // -8900.
    const Case cases[] = {
        {"longitude", "8.55", {float_high(8.55f), float_low(8.55f)}, "8.55"},
        {"over-current", "10", {0x4120, 0x0000}, "10"},
        {"over-current", "20.1", {}, nullptr},  // bounds excluded
        {"over-current", "0.19", {}, nullptr},
        {"timezone", "-12", {float_high(-12.f), float_low(-12.f)}, "-12"},
        {"timezone", "12.5", {}, nullptr},
        {"longitude", "nan", {}, nullptr},
        {"longitude", "east", {}, nullptr},
        {"battery-low-trigger", "1800", {1800}, "1800"},
        {"battery-low-trigger", "1799", {}, nullptr},
        {"battery-low-trigger", "2941", {}, nullptr},
        {"start-soft-limit", "123", {1230}, "123.0"},  // tenths on the wire
        {"start-soft-limit", "4.9", {}, nullptr},
        {"terrain-slope-evening", "-12.3", {static_cast<uint16_t>(-123)}, "-12.3"},
        {"c-terrain-slope", "-12.34", {static_cast<uint16_t>(-1234)}, "-12.34"},
        {"c-over-current", "1.5", {150}, "1.50"},
        {"c-over-current", "0.29", {29}, "0.29"},  // rounded, not truncated to 28
        {"c-facing-wind-angles", "30:150", {0x1E96}, "30:150"},
        {"c-facing-wind-angles", "29:150", {}, nullptr},
        {"c-facing-wind-angles", "30", {}, nullptr},
        {"c-year-month", "24:5", {0x1805}, "24:5"},
        {"c-year-month", "256:1", {}, nullptr},
        {"shift-angle", "-89", {static_cast<uint16_t>(-8900)}, "-89.00"},
        {"shift-angle", "89.5", {}, nullptr},
        {"tower-distance", "1234.56", {0x0001, 0xE240}, "1234.56"},
        {"address", "254", {254}, "254"},
        {"address", "255", {}, nullptr},
        {"address", "0", {}, nullptr},
        {"wind-speed", "65535", {65535}, "65535"},
        {"wind-speed", "65536", {}, nullptr},
        {"wind-speed", "-1", {}, nullptr},
        {"wind-speed", "0x10", {16}, "16"},
        {"wind-speed", "1.5", {}, nullptr},
        {"month", "12", {12}, "12"},
        {"angle", "45", {}, nullptr},     // read-only
        {"battery", "1:2", {}, nullptr},  // read-only pair
    };
    // SCOPED_TRACE tags every failure in this iteration with the register and the input text, so
    // the offending row can be found among the many cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reg) + " " + c.text);
        const Register* r = find_register(c.reg);
        ASSERT_NE(r, nullptr);
        // encode reports a refusal through an empty word list plus an error text, not through an
        // exception, so both fields are checked.
        Encoded e = encode(*r, c.text);
        if (c.words.empty()) {
            EXPECT_TRUE(e.words.empty());
            // A refusal must name the register, whether the cause is a bound, a non-number, a
            // malformed pair or a read-only register.
            EXPECT_NE(e.error.find(c.reg), std::string::npos) << e.error;
            continue;
        }
        // For accepted input the round trip must hold: the words decode to the shown text. That
        // text can differ from the input in form, as "123" coming back as "123.0".
        EXPECT_EQ(e.error, "");
        EXPECT_EQ(e.words, c.words);
        EXPECT_EQ(decode(*r, c.words), c.shown);
    }
}

TEST(VanectlTable, DecodesReadOnlyForms) {
    // The high byte is the charge (0x50 is 80) and the low byte is a signed temperature (0xFB as a
    // signed byte is -5).
    const uint16_t soc_temp[] = {0x50FB};  // 80 %, -5 C
    EXPECT_EQ(decode(*find_register("battery"), soc_temp), "charge 80 %, -5 C");
    // Motor current is signed tenths: the word for -25 decodes as -2.5.
    const uint16_t current[] = {static_cast<uint16_t>(-25)};
    EXPECT_EQ(decode(*find_register("motor-current"), current), "-2.5");
    // Two-word counters put the high word first: 1 * 65536 + 2 = 65538.
    const uint16_t count[] = {0x0001, 0x0002};
    EXPECT_EQ(decode(*find_register("reset-count"), count), "65538");
    // Version words are shown in decimal and in four-digit hex: 779 is 0x030B.
    const uint16_t version[] = {779};
    EXPECT_EQ(decode(*find_register("version2"), version), "779 (0x030B)");
    const uint16_t charger[] = {8};
    EXPECT_EQ(decode(*find_register("charge-state"), charger), "8 (Term)");
    EXPECT_EQ(warning_names(0), "none");
    // Bits 0, 5 and 31 are named in rising bit order and joined by commas; a zero mask reads
    // "none".
    EXPECT_EQ(warning_names(1u | 1u << 5 | 1u << 31),
              "elevation-over-current, axis-not-moving, time-lost");
}

// What the map says each register holds, where a master would take a number for a
// measurement: the quantities this system does not measure say so.
TEST(VanectlTable, RegistersThatMeasureNothingSaySo) {
    // Each of these registers must say in its description that the system gives it no real
    // measurement, so a master does not read a number from it as one.
    for (const char* name :
         {"battery", "c-battery", "battery-voltage", "battery-current", "reset-count",
          "motor-state", "protocol-version", "charge-state", "warning-log-count"}) {
        SCOPED_TRACE(name);
        // The description is a C string, so it is wrapped in std::string to search it.
        const std::string what = find_register(name)->description;
        EXPECT_TRUE(what.find("not measured in this system") != std::string::npos ||
                    what.find("never") != std::string::npos ||
                    what.find("nothing") != std::string::npos ||
                    what.find("not read in this system") != std::string::npos)
            << what;
    }
    EXPECT_TRUE(find_register("latitude")->writable());
    EXPECT_NE(std::string(find_register("warnings")->description).find("either axis"),
              std::string::npos);
}

TEST(VanectlRecords, DecodesEachKindOfEventRecordInWords) {
    // Each record is eight words. The first three pack the time in byte pairs: 0x1806 is year 24
    // and month 6, 0x150B is day 21 and hour 11, and 0x1E05 is minute 30 and second 5. The fourth
    // word picks the kind: 1 alarm, 2 mode, 3 param, 4 event. The rest depend on the kind; for
    // example, 0xFB2E read signed is -1234, shown as -12.34 deg.
    struct {
        EventRecord r;
        const char* kind;
        const char* code;
        const char* detail;
    } cases[] = {
        {{{0x1806, 0x150B, 0x1E05, 1, 1, 1, 0xFFFF, 0xFB2E}},
         "alarm",
         "LOG_ERR_T0_OVER_CURRENT",
         "occurred: over-current of the elevation motor; elevation at -12.34 deg"},
        {{{0x1806, 0x150B, 0x1E05, 1, 33, 1, 0, 0}},
         "alarm",
         "LOG_ERR_T1_ANGLE_NO_CHANGE",
         "occurred: the azimuth does not move although driven"},
        {{{0x1806, 0x150B, 0x1E05, 2, 0x20, 0x00, 1, 0}},
         "mode",
         "AUTO_MODE",
         "set by the master: tracking (0x20), was stop (0x00)"},
        {{{0x1806, 0x150B, 0x1E05, 2, 0, 0, 2, 0}},
         "mode",
         "STOP_MODE",
         "the work mode stored (this record names no mode)"},
        {{{0x1806, 0x150B, 0x1E05, 3, 78, 1230, 1000, 0}},
         "param",
         "start-soft-limit",
         "start-soft-limit 100.0 deg -> 123.0 deg (register 78)"},
        {{{0x1806, 0x150B, 0x1E05, 3, 23, 2024, 0, 0}},
         "param",
         "year",
         "clock written: year 2024"},
        {{{0x1806, 0x150B, 0x1E05, 4, 1, 7168, 779, 3}},
         "event",
         "LOG_EVT_SYS_RESET",
         "start-up: firmware type 28, version 779 (0x030B), main configuration; reset cause: "
         "reset pin, power-on"},
        {{{0x1806, 0x150B, 0x1E05, 4, 29, 2329, 12345, 239}},
         "event",
         "LOG_EVT_ELV_AZ_ANGLE_CHANGE",
         "moved: elevation 23.29 deg, azimuth 123.45 deg, 239 s since the last check"},
        {{{0x1806, 0x150B, 0x1E05, 4, 16, 1, 0, 2}},
         "event",
         "LOG_EVT_MOTOR_REVERSE_ALARM",
         "the azimuth motor turned against its drive (driven west); stopped until a restart; "
         "motor orientation 0"},
        {{{0x1806, 0x150B, 0x1E05, 4, 200, 0, 0, 0}}, "event", "event 200", "data 0 0 0"},
    };
    // Other worked rows: the param record carries the new value 1230 and the old value 1000 of
    // register 78, in tenths. The start-up record's 7168 is 0x1C00, whose high byte 28 is the
    // firmware type. An event code with no name falls back to "event 200" with its raw data words.
    for (const auto& c : cases) {
        EXPECT_EQ(c.r.time(), "2024-06-21 11:30:05");
        EXPECT_STREQ(c.r.kind(), c.kind);
        EXPECT_EQ(c.r.code(), c.code);
        EXPECT_EQ(c.r.detail(), c.detail);
    }
    // A default-built record must count as empty, the state of an unused log slot.
    EXPECT_TRUE(EventRecord{}.empty());
}

// The two records of a float pair's change (the high half's older) make one line; a half
// whose partner is not next to it is shown as the half it is.
TEST(VanectlRecords, TheHalvesOfAFloatChangeAreJoined) {
    // As floats, 0x4120 with 0x0000 is 10.0, and 0x4124 with 0xCCCD is about 10.3. The low half,
    // register 44, comes first in the list, and its high partner, register 43, comes right after
    // it.
    const EventRecord lo{{0x1806, 0x150B, 0x1E05, 3, 44, 0xCCCD, 0x0000, 0}};
    const EventRecord hi{{0x1806, 0x150B, 0x1E05, 3, 43, 0x4124, 0x4120, 0}};
    // This record is a second older and for another register, so it stays on a line of its own.
    const EventRecord other{{0x1806, 0x150B, 0x1E04, 3, 111, 100, 90, 0}};
    // Records are numbered from 5 in list order. The joined pair uses numbers 5 and 6 and reports
    // records == 2, so the next line is number 7.
    const auto lines = describe_records({lo, hi, other}, 5);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].number, 5);
    EXPECT_EQ(lines[0].records, 2);
    EXPECT_EQ(lines[0].detail, "over-current 10 A -> 10.3 A (registers 43-44)");
    EXPECT_EQ(lines[1].number, 7);
    EXPECT_EQ(lines[1].detail, "back-angle 90 deg -> 100 deg (register 111)");
    // Only the high half is known here, so each value is the float with a zero low half: 0x40B0
    // reads as 5.5 and 0x4000 as 2.0, hence "about".
    const EventRecord zone{{0x1806, 0x150B, 0x1E05, 3, 395, 0x4000, 0x40B0, 0}};
    EXPECT_EQ(describe_records({zone}, 1)[0].detail,
              "c-timezone about 5.5 h -> about 2 h (register 395, the high half 0x40B0 -> 0x4000; "
              "its low half made no record: unchanged, refused, or a register that records "
              "none)");
}

TEST(VanectlRecords, TheLogNamesTheAxisThatDoesNotMove) {
    const EventRecord az{{0x1806, 0x150B, 0x1E05, 1, 33, 1, 0, 0}};
    const EventRecord el{{0x1806, 0x150B, 0x1E05, 1, 6, 1, 0, 0}};
    const EventRecord start{{0x1806, 0x150B, 0x1E00, 4, 1, 7168, 779, 4}};
    // The search reads from the front of the list: the first not-moving alarm found names the axis
    // (code 33 for azimuth, 6 for elevation), and a start-up record met first ends the search with
    // an empty answer.
    EXPECT_EQ(axis_not_moving({az, el}), "azimuth");
    EXPECT_EQ(axis_not_moving({el, start, az}), "elevation");
    EXPECT_EQ(axis_not_moving({start, az}), "") << "a restart cleared what came before";
}

TEST(VanectlModes, OneSetOfNamesTheOlderOnesAndTheFirmwares) {
    // parse_mode takes the current names, older aliases, firmware names, and hex or decimal codes.
    // An unknown word yields a value that tests false.
    EXPECT_EQ(parse_mode("tracking"), 0x20);
    EXPECT_EQ(parse_mode("auto"), 0x20);
    EXPECT_EQ(parse_mode("remote"), 0x28);
    EXPECT_EQ(parse_mode("AUTO_AI_MODE"), 0x28);
    EXPECT_EQ(parse_mode("0x18"), 0x18);
    EXPECT_EQ(parse_mode("24"), 24);
    EXPECT_FALSE(parse_mode("sideways"));
    EXPECT_EQ(mode_name(0x20), "tracking");
    EXPECT_EQ(mode_label(0x25), "battery-low (0x25)");
    EXPECT_EQ(mode_firmware_name(0x25), "AUTO_BATSOCLOW_MODE");
    // A code with no name in the table is shown as its hex value.
    EXPECT_EQ(mode_name(0x33), "0x33");
    // Every entry must round-trip through both of its names, so a name added to the table without
    // parse support fails here.
    for (const Mode& m : modes()) {
        EXPECT_EQ(parse_mode(m.name), m.code) << m.name;
        EXPECT_EQ(parse_mode(m.firmware_name), m.code) << m.firmware_name;
    }
}

// The host's CRC (the masters, the endpoints, the line models) and the firmware's own are two
// codes of one rule: they agree on every frame, and a frame with its CRC comes out 0.
TEST(VanectlWire, TheHostsCrcAgreesWithTheFirmwares) {
    // Fixed frames cover the edge cases (empty, single bytes) and real request shapes;
    // pseudo-random frames are added below.
    std::vector<std::vector<uint8_t>> frames = {
        {},
        {0x00},
        {0xFF},
        {0x01, 0x06, 0x00, 0x02, 0x00, 0x20},              // a mode write
        {0x02, 0x70, 0x00, 0x05, 0x00, 0x01, 0x01, 0x03},  // a relay's list form
        {0x01, 0x03, 0x00, 0x40, 0x00, 0x09},              // an encoder's query
    };
    // A linear congruential step with fixed constants, so every run checks the same bytes.
    uint32_t x = 12345;  // a fixed sequence of frames up to the longest the link carries
    // The lengths include 259 and 300, both above 255, so a length narrowed to a byte on either
    // side would show here; CRC16_Byte takes a 16-bit length.
    for (size_t n : {2u, 37u, 255u, 259u, 300u}) {
        std::vector<uint8_t> f(n);
        for (uint8_t& b : f) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
        frames.push_back(f);
    }
    for (const auto& f : frames) {
        const uint16_t host = master::crc16(f);
        EXPECT_EQ(host, CRC16_Byte(f.data(), static_cast<uint16_t>(f.size()))) << f.size();
        std::vector<uint8_t> whole = f;
        // The CRC is appended low byte first. With this CRC, running it over the frame plus its
        // own CRC leaves a zero residue, and that is what the next check relies on.
        whole.push_back(static_cast<uint8_t>(host & 0xFF));
        whole.push_back(static_cast<uint8_t>(host >> 8));
        EXPECT_EQ(master::crc16(whole), 0) << f.size();
    }
    // As the air log shows it: 01 06 00 02 00 20, then 29 D2.
    EXPECT_EQ(master::crc16(frames[3]), 0xD229);
}

// A radio channel as its units hear it: every unit hears every answer, and a request that comes
// before the air has been quiet for a while after the last answer (and the answer's time on the
// units' lines) runs into it and is lost. The units answer at once.
class FakeAir : public Link {
  public:
    // Each fake starts with the air quiet and no requests lost; the gap under test goes into the
    // link options the base class paces by.
    FakeAir(std::set<int> units, double gap) : Link(Options(gap)), units_(std::move(units)) {}
    int lost = 0;

  protected:
    // Only the retry count and the pacing gap differ from the defaults, so the test isolates the
    // effect of the gap.
    static LinkOptions Options(double gap) {
        LinkOptions o;
        o.retries = 1;
        o.gap = gap;
        return o;
    }
    // Models the shared channel. A request that lands inside the quiet window is lost and counted.
    // An absent unit sends nothing, so the window is left as it was. Otherwise the answer opens a
    // new window of 0.24 s plus the answer's line time: an 8-byte write answer keeps the air busy
    // for 0.24 s plus line_seconds(8).
    bool heard(size_t answer_bytes) {
        const auto now = std::chrono::steady_clock::now();
        if (now < quiet_until_) {
            ++lost;
            return fail(no_answer());
        }
        if (!units_.count(options_.address)) return fail(no_answer());
        last_frame_bytes_ = answer_bytes;
        // Each unit hears the answer out on its line, then wants 0.24 s of quiet (seven polls
        // of 30 ms and the frame's end seen; the master's gap has a hundredth on top).
        quiet_until_ = now + std::chrono::microseconds(static_cast<int64_t>(
                                 (0.24 + master::line_seconds(answer_bytes)) * 1e6));
        return true;
    }
    // An RTU read answer is address, function, byte count, 2 bytes per word and a 2-byte CRC,
    // which is 5 + 2 * count. Each word is filled with the unit's address so a test can tell who
    // answered.
    bool read_registers(uint16_t, uint16_t count, std::vector<uint16_t>* out) override {
        if (!heard(5u + 2u * count)) return false;
        out->assign(count, static_cast<uint16_t>(options_.address));
        return true;
    }
    // A write answer echoes address, function, start and count, plus the CRC: 8 bytes.
    bool write_registers(uint16_t, std::span<const uint16_t>) override { return heard(8); }
    bool exchange(std::vector<uint8_t> request, std::vector<uint8_t>* reply,
                  bool expect_reply) override {
        if (!expect_reply) return true;  // a broadcast or a relay's command: nothing comes back
        // The request excludes its CRC, so an echo on the air is the request plus 2 bytes.
        if (!heard(request.size() + 2)) return false;
        *reply = request;
        return true;
    }
    // There is no real descriptor or input buffer to flush behind this fake.
    int fd() const override { return -1; }
    void discard_input() override {}

  private:
    std::set<int> units_;
    // Zero-initialised, so it lies in the past and the first request is always heard.
    std::chrono::steady_clock::time_point quiet_until_{};
};

// Every request the master makes on a field (a scan, a write and its read-back, a request sent
// without an answer) waits for the quiet gap after the last answer, so none runs into one.
TEST(VanectlLink, APacedLinkLeavesTheQuietGapAfterEveryAnswer) {
    // With the masters' own field gap, the scan of 1 to 5 must find exactly the units that exist;
    // address 4 stays silent without costing a loss.
    FakeAir air({1, 2, 3, 5}, master::kFieldGapSeconds);
    EXPECT_EQ(field_scan(air, {1, 2, 3, 4, 5}, true), (std::vector<uint8_t>{1, 2, 3, 5}));
    air.set_address(2);
    const uint16_t mode[1] = {0x20};
    EXPECT_TRUE(air.write(2, mode, false)) << air.error();
    std::vector<uint16_t> back;
    EXPECT_TRUE(air.read_after_write(2, 1, &back)) << air.error();
    std::vector<uint8_t> reply;
    // A relay command sent without expecting a reply takes the no-reply branch of exchange, and it
    // still must not collide with what follows it.
    EXPECT_TRUE(air.transact({2, 0x70, 0xFF, 0xFF, 8, 3, 6, 0, 2, 0, 0x20}, &reply, false));
    EXPECT_TRUE(air.transact({3, 0x06, 0x00, 0x02, 0x00, 0x20}, &reply)) << air.error();
    EXPECT_EQ(air.lost, 0);

    // The same without the gap: the fake catches the request that follows an answer at once.
    FakeAir hasty({1, 2, 3, 5}, 0);
    EXPECT_LT(field_scan(hasty, {1, 2, 3, 4, 5}, true).size(), 4u);
    EXPECT_GT(hasty.lost, 0);
}

// "1-50,60": every master reads an address list alike.
TEST(VanectlWire, AddressLists) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<uint8_t> addresses;
    };
    // Lists keep the order given and drop repeats. 0 and 255 are out of range, and a falling
    // range, an open end, an empty item or trailing text makes the whole list fail.
    const Case cases[] = {
        {"1-3,7", true, {1, 2, 3, 7}},
        {"7,1-3,2", true, {7, 1, 2, 3}},  // in the order given, each once
        {"254", true, {254}},
        {"0", false, {}},
        {"255", false, {}},
        {"3-1", false, {}},
        {"1-", false, {}},
        {"-5", false, {}},
        {"1,,2", false, {}},
        {"", false, {}},
        {"a", false, {}},
        {"1-3x", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> got;
        // The output vector is only compared when parsing succeeds; on failure its contents are
        // not part of the contract.
        EXPECT_EQ(master::parse_addresses(c.text, &got), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got, c.addresses) << c.text;
        }
    }
    // The output is sorted. The run 1,2,3 folds into 1-3, while the pair 9,10 stays listed one by
    // one.
    EXPECT_EQ(master::address_ranges({7, 1, 2, 3, 9, 10}), "1-3,7,9,10");
    EXPECT_EQ(master::address_ranges({}), "none");
}

// One table for every master: the command line, the console and the field's status line name
// and count a mode alike. The names a script written for the older tools used still work.
TEST(VanectlModes, OneTableNamesAndClassesEveryMode) {
    using master::ModeClass;
    struct Case {
        uint16_t code;
        const char* name;
        const char* alias;  // an older name still taken, or none
        ModeClass mode_class;
    };
    // Each row pins the code, canonical name, optional older alias and the class the status line
    // counts it under.
    const Case cases[] = {
        {0x00, "stop", nullptr, ModeClass::kStopped},
        {0x20, "tracking", "auto", ModeClass::kTracking},
        {0x28, "remote-target", "remote", ModeClass::kTracking},
        {0x21, "rain", nullptr, ModeClass::kRain},
        {0x24, "wind", nullptr, ModeClass::kWind},
        {0x23, "flood", nullptr, ModeClass::kProtective},
        {0x25, "battery-low", nullptr, ModeClass::kProtective},
        {0x70, "hail", nullptr, ModeClass::kProtective},
        {0x90, "emergency", "stow", ModeClass::kProtective},
        {0x40, "maintenance", nullptr, ModeClass::kService},
        {0x60, "cleaning", "clean", ModeClass::kService},
        {0x80, "angle-calibration", "calibration", ModeClass::kService},
        {0x10, "manual", nullptr, ModeClass::kManual},
        {0x1B, "manual-horizontal", nullptr, ModeClass::kManual},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mode_name(c.code), c.name);
        EXPECT_EQ(parse_mode(c.name), c.code) << c.name;
        if (c.alias) {
            EXPECT_EQ(parse_mode(c.alias), c.code) << c.alias;
        }
        EXPECT_EQ(master::mode_class(c.code), c.mode_class) << c.name;
    }
    // The controller reads the low byte only, and turns a code of no mode into stop.
    EXPECT_EQ(master::mode_class(0x0124), ModeClass::kWind);
    // Codes with no mode, such as 0x35 and 0x26, fall into the stopped class, as the controller
    // treats them as stop.
    EXPECT_EQ(master::mode_class(0x35), ModeClass::kStopped);
    EXPECT_EQ(master::mode_class(0x26), ModeClass::kStopped);
}

// A device at the far end of a pseudo-terminal, answering in one of a few ways.
class FakeDevice {
  public:
    enum Behaviour { kSilent, kBadCrc, kGood, kOtherAddress };
    // The pty is put in raw mode so no byte of a binary frame is translated or held back. The
    // server thread starts only after path_ is set.
    explicit FakeDevice(Behaviour b) : behaviour_(b) {
        char name[256];
        termios t{};
        cfmakeraw(&t);
        EXPECT_EQ(openpty(&master_, &slave_, name, &t, nullptr), 0);
        path_ = name;
        thread_ = std::thread([this] { serve(); });
    }
    // Setting stop_ lets the serve loop notice within one 20 ms poll. The join comes before the
    // close calls, so the thread never polls a descriptor that has already been closed.
    ~FakeDevice() {
        stop_ = true;
        thread_.join();
        close(master_);
        close(slave_);
    }
    const std::string& path() const { return path_; }
    int requests() const { return requests_; }

    // Answers one request of `in` (CRC included) the way the behaviour says; empty for none.
    static std::vector<uint8_t> answer(Behaviour b, const std::vector<uint8_t>& in) {
        // Anything shorter than 8 bytes, the smallest request plus its CRC, gets no answer.
        if (b == kSilent || in.size() < 8) return {};
        std::vector<uint8_t> out;
        // Relay request layout: bytes 2-3 are the start register, 4-5 the word count, 6 the number
        // of targets, and from 7 the target addresses. The relay branch returns early, so the
        // wrong-address and bad-CRC behaviours apply only to direct requests.
        if (in[1] == 0x70) {
            // A relay: each target's request goes out on the air, and each target but 9 answers.
            auto frame = [&](std::vector<uint8_t> f) {
                const uint16_t crc = crc16(f);
                f.push_back(static_cast<uint8_t>(crc & 0xFF));
                f.push_back(static_cast<uint8_t>(crc >> 8));
                out.insert(out.end(), f.begin(), f.end());
            };
            const int n = in[4] << 8 | in[5];
            for (int t = 0; t < in[6]; ++t) {
                const uint8_t id = in[7 + t];
                // Each target's own query is echoed onto the line first, then its 0x71 answer.
                // Each word has the target in its high byte and the index in its low byte, so
                // target 7 reading 2 words gives 0x0700 and 0x0701, which are 1792 and 1793.
                frame({id, 0x03, in[2], in[3], in[4], in[5]});
                if (id == 9) continue;
                std::vector<uint8_t> reply{id, 0x71, static_cast<uint8_t>(2 * n)};
                for (int i = 0; i < n; ++i) {
                    reply.push_back(id);
                    reply.push_back(static_cast<uint8_t>(i));
                }
                frame(reply);
            }
            return out;
        }
        // A direct read answers words with 0x12 in the high byte and the index in the low byte, so
        // the first word is always 0x1200, which is 4608.
        if (in[1] == 0x03) {
            const int n = in[4] << 8 | in[5];
            out = {in[0], 0x03, static_cast<uint8_t>(2 * n)};
            for (int i = 0; i < n; ++i) {
                out.push_back(0x12);
                out.push_back(static_cast<uint8_t>(i));
            }
        } else {
            // Any other function is answered by echoing the first six bytes, the shape of a
            // single-register write reply.
            out.assign(in.begin(), in.begin() + 6);
        }
        if (b == kOtherAddress) out[0] = static_cast<uint8_t>(out[0] + 1);
        const uint16_t crc = crc16(out);
        out.push_back(static_cast<uint8_t>(crc & 0xFF));
        // A bad CRC is made by flipping bits of the CRC's high byte only, so the frame is
        // otherwise well formed.
        out.push_back(static_cast<uint8_t>((crc >> 8) ^ (b == kBadCrc ? 0x5A : 0)));
        return out;
    }

  private:
    // Bytes are gathered until the line has been quiet for one 20 ms poll; that gap ends a
    // request, which is then counted and answered. A write error ends the thread.
    void serve() {
        std::vector<uint8_t> in;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                // A quiet spell ends a request.
                if (!in.empty()) {
                    ++requests_;
                    auto out = answer(behaviour_, in);
                    if (!out.empty() && write(master_, out.data(), out.size()) < 0) return;
                    in.clear();
                }
                continue;
            }
            uint8_t buf[256];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) in.insert(in.end(), buf, buf + n);
        }
    }

    Behaviour behaviour_;
    int master_ = -1, slave_ = -1;
    std::string path_;
    std::thread thread_;
    // Atomic because the destructor sets it on the test thread while serve reads it on its own
    // thread.
    std::atomic<bool> stop_{false};
    // Counted on the server thread and read by the test through requests().
    std::atomic<int> requests_{0};
};

// One command-line run: the device behaviour, the arguments after the port, and the expected exit
// code and stderr fragment.
struct RunCase {
    const char* what;
    FakeDevice::Behaviour device;
    std::string args;  // after --port
    int exit_code;
    const char* message;
};

TEST(VanectlErrors, EachFailureIsOneLineAndAnExitCodeWithinTheTimeBudget) {
    support::TempDir dir;
    const std::string small = dir.path() + "/small.bin", big = dir.path() + "/big.bin",
                      orrery = dir.path() + "/orrery.bin", empty = dir.path() + "/empty.bin";
    write_file(small, std::string(300, 'x'));
    // 0x58000 is 360448, the size the error message quotes.
    write_file(big, std::string(0x58000 + 1, 'x'));  // one byte past the application area
    // 1500 * 256 is 384000, the limit quoted for type 26, plus one byte to exceed it.
    write_file(orrery, std::string(1500 * 256 + 1, 'x'));
    write_file(empty, "");
    // A state file path that is never created, so a resume finds no record and a fresh update
    // leaves none behind.
    const std::string no_record = " --state-file " + dir.path() + "/none ";
    const RunCase cases[] = {
        {"unknown register", FakeDevice::kGood, "get no-such", 2, "unknown register 'no-such'"},
        {"out of range", FakeDevice::kGood, "set longitude 181", 2, "out of range"},
        {"not a number", FakeDevice::kGood, "set longitude east", 2, "not a number"},
        {"read-only", FakeDevice::kGood, "set angle 3", 2, "read-only"},
        {"unknown mode", FakeDevice::kGood, "mode sideways", 2, "unknown mode"},
        {"controller-only mode", FakeDevice::kGood, "mode battery-low", 2, "controller only"},
        {"bad date", FakeDevice::kGood, "time 2024-13-45", 2, "not sync nor a date"},
        {"bad option", FakeDevice::kGood, "--addr 300 get angle", 2, ""},
        {"no answer", FakeDevice::kSilent, "--timeout 0.3 --retries 2 get angle", 1,
         "no answer from controller 1"},
        {"no answer, raw path", FakeDevice::kSilent,
         "--timeout 0.3 --retries 2 set battery-low-trigger 2000", 1, "no answer"},
        {"wrong CRC", FakeDevice::kBadCrc, "--timeout 0.3 --retries 2 get angle", 1, "bad CRC"},
        {"wrong CRC, raw path", FakeDevice::kBadCrc,
         "--timeout 0.3 --retries 2 set battery-low-trigger 2000", 1, "bad CRC"},
        {"another address", FakeDevice::kOtherAddress, "--timeout 0.3 --retries 2 get angle", 1,
         "no answer"},
        {"relay targets", FakeDevice::kGood, "relay 7,x 0 1", 2, "not a list of addresses"},
        {"relay to address 255", FakeDevice::kGood, "relay 250-255 0 1", 2, "not a list"},
        {"refused write", FakeDevice::kGood, "set wind-speed 7", 1, "refused 7 and keeps"},
        {"image missing", FakeDevice::kGood, "update " + dir.path() + "/nothing.bin", 2,
         "no image file"},
        {"image a directory", FakeDevice::kGood, "update " + dir.path(), 2, "no image file"},
        {"image empty", FakeDevice::kGood, "update " + empty, 2, "is empty"},
        {"image too large", FakeDevice::kGood, "update " + big, 2, "at most 360448 fit"},
        {"image too large for the device on the data line", FakeDevice::kGood,
         "update --type 26 " + orrery, 2, "at most 384000 fit"},
        {"resume without a record", FakeDevice::kGood, "update --resume" + no_record + small, 2,
         "start it without --resume"},
        {"update, no answer", FakeDevice::kSilent, "--timeout 0.3 --retries 2 update " + small, 1,
         "no answer"},
        {"update start, no answer", FakeDevice::kSilent,
         "--timeout 0.3 --retries 2 update --type 28" + no_record + small, 1,
         "update: the controller: no answer"},
        {"update start, wrong CRC", FakeDevice::kBadCrc,
         "--timeout 0.3 --retries 2 update --type 28" + no_record + small, 1, "bad CRC"},
        {"plot, no trace", FakeDevice::kGood, "plot " + dir.path() + "/none.csv -o x.png", 2,
         "cannot read"},
        {"plot, not a trace", FakeDevice::kGood, "plot " + small + " -o x.png", 2,
         "has no column sim_s"},
    };
    // Each case gets a fresh device, so request counts and leftover bytes do not carry from one
    // run into the next.
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDevice dev(c.device);
        const auto start = std::chrono::steady_clock::now();
        auto r = support::run_command(kTool + " --port " + dev.path() + " " + c.args);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Exactly one newline: each failure is reported as a single line on stderr.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Never past the attempts it was given (0.6 s here), with room for a slow machine.
        EXPECT_LT(took, 3.0);
        // Exit code 2 marks bad input, which must be refused before anything is written to the
        // line.
        if (c.exit_code == 2) {
            EXPECT_EQ(dev.requests(), 0) << "bad input reached the line";
        }
    }
}

TEST(VanectlErrors, APortThatDoesNotExist) {
    // These cover a missing device node, a loopback port with nothing listening, and a TCP form
    // with no port number.
    for (const char* port : {"/dev/no-such-tty", "tcp:127.0.0.1:1", "tcp:nohostport"}) {
        SCOPED_TRACE(port);
        auto r = support::run_command(kTool + " --port " + port + " --timeout 0.5 get angle");
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("vanectl: "), std::string::npos);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(VanectlErrors, HelpDocumentsTheExitCodes) {
    for (const char* cmd : {"--help", "get --help", "set --help", "log --help", "mode --help",
                            "update --help", "plot --help"}) {
        auto r = support::run_command(kTool + " " + cmd);
        EXPECT_EQ(r.exit_code, 0) << cmd;
        EXPECT_NE(r.out.find("Exit codes: 0 done"), std::string::npos) << cmd << r.out;
    }
    // Running with no command is a usage error.
    EXPECT_EQ(support::run_command(kTool).exit_code, 2);
}

TEST(VanectlErrors, TheRegisterListNeedsNoPort) {
    auto r = support::run_command(kTool + " registers battery-low-trigger");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("53     battery-low-trigger"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("RW,P"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1800 to 2940"), std::string::npos) << r.out;
    // Three lines: the heading plus the two entries the query matches, 53 and 425.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;  // heading, 53, 425
    // Commands that do need a port exit 2 when none is given.
    EXPECT_EQ(support::run_command(kTool + " get angle").exit_code, 2);
}

TEST(VanectlRelay, OneLinePerTargetAndTheSilentOnesCounted) {
    FakeDevice dev(FakeDevice::kGood);
    // Targets 7 and 8 reading 2 words from register 0 give 0x0700 and 0x0701, then 0x0800 and
    // 0x0801, in decimal.
    auto r = support::run_command(kTool + " --port " + dev.path() + " relay 7,8 0 2");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "7: 1792 1793\n8: 2048 2049\n");
    // The fake never answers target 9, so its line reads "no answer" and the run exits 1, while
    // target 7's answer is still printed.
    r = support::run_command(kTool + " --port " + dev.path() + " --timeout 0.3 relay 7,9 5 1");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "7: 1792\n9: no answer\n");
    EXPECT_NE(r.err.find("1 of 2 targets did not answer"), std::string::npos) << r.err;
}

// The TCP endpoint carries the same RTU frames; a fake listener answers them.
TEST(VanectlTcp, RawRtuFramesOverASocket) {
    // Binding port 0 on loopback lets the kernel choose a free port, which getsockname then reads
    // back.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    // The server accepts one connection and frames requests by a 50 ms quiet spell, as the pty
    // device does. It ends when read returns 0 because the tool has closed its socket.
    std::thread server([lfd] {
        int c = accept(lfd, nullptr, nullptr);
        std::vector<uint8_t> in;
        for (;;) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                if (in.empty()) continue;
                auto out = FakeDevice::answer(FakeDevice::kGood, in);
                if (write(c, out.data(), out.size()) < 0) break;
                in.clear();
                continue;
            }
            uint8_t buf[256];
            const ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            in.insert(in.end(), buf, buf + n);
        }
        close(c);
    });
    auto r = support::run_command(kTool + " --port tcp:127.0.0.1:" + std::to_string(port) +
                                  " get --raw edition battery-low-trigger");
    // The join comes after the tool has exited, since only the tool's close lets the server's read
    // return 0.
    server.join();
    close(lfd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The raw form shows the decoded value, then each word's index and hex: edition's first word
    // is the fake's 0x1200.
    EXPECT_NE(r.out.find("edition = 4608 (0x1200)  [0: 0x1200]"), std::string::npos) << r.out;
}

}  // namespace
