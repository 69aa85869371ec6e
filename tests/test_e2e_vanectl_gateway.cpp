// End to end through the program's Modbus TCP gateway, as a plant's SCADA reaches a controller:
// the field tool over `mbtcp:`, bare Modbus TCP frames of the private codes and the gateway's
// own answer to them, the registers as the map says they read, the end of the event log, a
// site across a restart, a seized azimuth, and the tool's read-back across a save's deaf spell.
// The controller runs ten times faster than real time (the reflection build, whose every save
// erases a flash sector, in real time).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "programs/vanectl/link.h"
#include "tests/support.h"
#include "tests/vanectl_support.h"

namespace {

using namespace std::chrono_literals;

// A bare Modbus TCP client: one request (unit id and PDU) and the whole answer's PDU with its
// unit id, or empty when none came.
class Client {
  public:
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        for (int i = 0; i < 100; ++i) {
            if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
            std::this_thread::sleep_for(20ms);
        }
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() { close(fd_); }
    std::vector<uint8_t> ask(const std::vector<uint8_t>& unit_pdu) {
        const uint16_t tid = ++tid_;
        std::vector<uint8_t> adu = {uint8_t(tid >> 8),       uint8_t(tid), 0, 0, 0,
                                    uint8_t(unit_pdu.size())};
        adu.insert(adu.end(), unit_pdu.begin(), unit_pdu.end());
        if (::write(fd_, adu.data(), adu.size()) != static_cast<ssize_t>(adu.size())) return {};
        std::vector<uint8_t> in;
        uint8_t buf[512];
        while (in.size() < 6 || in.size() < 6u + (in[4] << 8 | in[5])) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return {};
            in.insert(in.end(), buf, buf + n);
        }
        EXPECT_EQ(in[0] << 8 | in[1], tid);
        return std::vector<uint8_t>(in.begin() + 6, in.end());
    }
    std::vector<uint16_t> read(uint16_t start, uint16_t count) {
        auto r = ask({1, 0x03, uint8_t(start >> 8), uint8_t(start), 0, uint8_t(count)});
        std::vector<uint16_t> v;
        if (r.size() != 3u + 2u * count || r[1] != 0x03) return v;
        for (size_t i = 3; i + 1 < r.size(); i += 2) v.push_back(uint16_t(r[i] << 8 | r[i + 1]));
        return v;
    }
    bool write(uint16_t reg, uint16_t value) {
        auto r =
            ask({1, 0x06, uint8_t(reg >> 8), uint8_t(reg), uint8_t(value >> 8), uint8_t(value)});
        return r.size() == 6 && r[1] == 0x06;
    }

  private:
    int fd_ = -1;
    uint16_t tid_ = 0;
};

// Stops the program it was given when the test ends, however it ends.
struct Stopped {
    pid_t pid;
    ~Stopped() { vanectl_support::stop_program(pid); }
};

support::CommandResult vanectl(const std::string& port, const std::string& args) {
    return support::run_command(SOLVANE_BINARY_DIR "/vanectl --port " + port + " " + args);
}

// Until the controller answers through `port` (it serves its lines about 10 s of simulated
// time after a start).
bool answers(const std::string& port) {
    for (int i = 0; i < 60; ++i) {
        if (vanectl(port, "--timeout 1 --retries 1 get device-type").exit_code == 0) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

class Gateway : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new support::TempDir;
        port_ = support::free_port();
        pid_ = vanectl_support::start_program(dir_->path(), "solvane",
                                              {"--speed", "10", "--clock", "2024-06-21T10:00:00",
                                               "--service", "mbtcp:" + std::to_string(port_)});
        up_ = answers(mbtcp());
    }
    static void TearDownTestSuite() {
        vanectl_support::stop_program(pid_);
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(up_) << "the controller does not answer"; }
    static std::string mbtcp() { return "mbtcp:127.0.0.1:" + std::to_string(port_); }
    support::CommandResult tool(const std::string& args) { return vanectl(mbtcp(), args); }

    static inline support::TempDir* dir_ = nullptr;
    static inline int port_ = 0;
    static inline pid_t pid_ = -1;
    static inline bool up_ = false;
};

// The tool speaks Modbus TCP through a gateway with every command that needs no relayed
// frames; `tcp:`, raw RTU over TCP, pointed at the gateway says what to use instead.
TEST_F(Gateway, TheToolSpeaksModbusTcpThroughTheGateway) {
    auto r = tool("status");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("firmware   type 28, version 779"), std::string::npos) << r.out;
    r = tool("set back-angle 100");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tool("get back-angle").out, "back-angle = 100 deg\n");
    r = tool("set battery-low-trigger 2100");  // the privileged write, 0xA0
    EXPECT_EQ(r.exit_code, 0) << r.err;
    r = tool("log 1 3");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("battery-low-trigger"), std::string::npos) << r.out;

    r = tool("--addr 9 get edition");  // nobody at unit 9: the gateway says so
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("no answer from controller 9"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the gateway says the controller did not respond"), std::string::npos)
        << r.err;
    r = vanectl("tcp:127.0.0.1:" + std::to_string(port_), "--timeout 1 get edition");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("--port mbtcp:HOST:PORT"), std::string::npos) << r.err;
    r = tool("relay 7 0 1");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("a Modbus TCP gateway does not pass on"), std::string::npos) << r.err;
    r = vanectl(mbtcp(), "--help");
    EXPECT_NE(r.out.find("raw RTU frames"), std::string::npos) << r.out;
}

// The private codes 0xA0, 0xA1 and 0xA3 have bit 7 set, as a Modbus exception has: their
// replies pass as the controller sends them, and the gateway's own answer when the controller
// is silent carries the function byte 0x80, which no reply of the controller does.
TEST_F(Gateway, ThePrivateCodesPassAndTheGatewaysNoResponseIsTold) {
    Client c(port_);
    auto r = c.ask({1, 0xA3, 0, 2, 0, 5, 0, 87});  // registers 5 and 87
    EXPECT_EQ(r, (std::vector<uint8_t>{1, 0xA3, 4, 0, 28, 0x03, 0x0B}));
    r = c.ask({9, 0xA3, 0, 1, 0, 5});  // nobody at unit 9
    EXPECT_EQ(r, (std::vector<uint8_t>{9, 0x80, 0x0B}));
    r = c.ask({1, 0xA0, 0, 111, 0, 90});  // not a protected register: refused, unanswered
    EXPECT_EQ(r, (std::vector<uint8_t>{1, 0x80, 0x0B}));
    r = c.ask({1, 0xA0, 0, 53, 0x08, 0x34});  // protected: written, echoed
    EXPECT_EQ(r, (std::vector<uint8_t>{1, 0xA0, 0, 53, 0x08, 0x34}));
    r = c.ask({9, 0x03, 0, 5, 0, 1});  // a standard code: bit 7 set as usual
    EXPECT_EQ(r, (std::vector<uint8_t>{9, 0x83, 0x0B}));
}

// What the registers hold is what the map (`vanectl registers`, the README's table) says:
// quantities this system does not measure read as it says, the firmware's identity decodes.
TEST_F(Gateway, RegistersReadAsTheMapSays) {
    Client c(port_);
    struct Case {
        uint16_t reg;
        uint16_t value;
        const char* what;
    } cases[] = {
        {0, 768, "edition: version2's high byte"},
        {29, 0, "protocol version: never set"},
        {57, 0x0019, "battery charge not measured (0 %), temperature fixed at 25 C"},
        {58, 250, "battery voltage not measured: 25.0"},
        {59, 0, "battery current not measured"},
        {56, 8, "charger state: only Term"},
        {86, 7168, "version1: the type times 256"},
        {87, 779, "version2: the main configuration"},
        {97, 0, "motor state: nothing sets it"},
        {307, 0x0019, "compact battery"},
        {10000, 0, "restart counter, high"},
        {10001, 0, "restart counter, low"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const auto v = c.read(k.reg, 1);
        ASSERT_EQ(v.size(), 1u) << k.reg;
        EXPECT_EQ(v[0], k.value) << k.reg;
    }
    const auto supply = c.read(55, 1);
    ASSERT_EQ(supply.size(), 1u);
    EXPECT_NEAR(supply[0] / 10.0, 26.0, 0.3) << "the 24 V AC input";
    // The latitude pair takes writes like the longitude's; the main build keeps its plant's.
    auto r = tool("set latitude 47.37");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("refused 47.37 and keeps 31.2317"), std::string::npos) << r.err;

    // The README's register table is the tool's, word for word.
    r = support::run_command(SOLVANE_BINARY_DIR "/vanectl registers --markdown");
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(support::read_file(SOLVANE_SOURCE_DIR "/docs/registers.md"),
              "# The register map\n\n"
              "Generated by `vanectl registers --markdown`; the README's table of what each "
              "register holds.\n\n" +
                  r.out);
}

// The log's window and the walk the README gives to find its end: the newest record always
// exists, each next window starts at the last record of the one before, the first window with
// fewer than ten records is the last; a number past the end leaves the window as it was, and
// the window's unused slots and its last ten registers read 0.
TEST_F(Gateway, TheEndOfTheLogIsFoundAsTheReadmeSays) {
    Client c(port_);
    // More records than one window holds, whatever ran before: each change of the link-loss
    // switch (register 98) leaves a parameter record.
    // A write that lands in the deaf spell of the save before it goes unanswered: asked again.
    for (int i = 0; i < 12; ++i) {
        bool done = false;
        for (int attempt = 0; attempt < 4 && !done; ++attempt) {
            done = c.write(98, static_cast<uint16_t>(1 - i % 2));
            if (!done) std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(done) << "write " << i;
    }
    auto window = [&](uint16_t n) {
        EXPECT_TRUE(c.write(10009, n));
        return c.read(10100, 80);
    };
    // The save task writes pending records to flash a pass or two later: the walk starts once
    // the newest window holds still.
    std::vector<uint16_t> w = window(1);
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(300ms);
        const std::vector<uint16_t> again = window(1);
        if (again == w) break;
        w = again;
    }
    ASSERT_EQ(w.size(), 80u);
    auto records = [](const std::vector<uint16_t>& v) {
        int k = 0;
        while (k < 10 && !std::all_of(v.begin() + 8 * k, v.begin() + 8 * k + 8,
                                      [](uint16_t x) { return x == 0; }))
            ++k;
        return k;
    };
    int first = 1, total = 0;
    for (;;) {
        const int k = records(w);
        if (k < 10) {
            total = first + k - 1;
            break;
        }
        const std::vector<uint16_t> last(w.begin() + 72, w.end());
        first += 9;
        w = window(static_cast<uint16_t>(first));
        ASSERT_EQ(w.size(), 80u);
        EXPECT_EQ(std::vector<uint16_t>(w.begin(), w.begin() + 8), last) << "overlap";
    }
    ASSERT_GT(total, 12);
    const std::vector<uint16_t> before = w;
    EXPECT_EQ(window(static_cast<uint16_t>(total + 1)), before) << "past the end: unchanged";
    EXPECT_EQ(c.read(10180, 10), std::vector<uint16_t>(10, 0));
    // The tool walks the same way: every record, the oldest the start-up.
    auto r = tool("log 1 60000 --csv");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), total + 1) << r.out;
    EXPECT_NE(r.out.find("LOG_EVT_SYS_RESET"), std::string::npos) << r.out;
}

// What `vanectl site` says the controller kept is what it has after a restart.
TEST_F(Gateway, TheSiteTheToolReportsIsTheOneAfterARestart) {
    auto r = tool("site 47.37 8.55 1");
    EXPECT_EQ(r.exit_code, 1);
    const std::string said = r.out;
    EXPECT_NE(said.find("latitude 31.231707, longitude 121.47264, time zone UTC+1"),
              std::string::npos)
        << said;
    EXPECT_NE(r.err.find("what it kept (above) holds across a restart"), std::string::npos);
    std::this_thread::sleep_for(500ms);  // the save (a few ms of simulated time)
    r = tool("mode reset");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(answers(mbtcp()));
    r = tool("site");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, said);
    EXPECT_EQ(tool("site 31.231707 121.47264 8").exit_code, 0);
}

// A seized azimuth sets the no-movement bit both axes share in the reported word; the tool,
// reading that word through the gateway, names the azimuth from the log.
TEST(GatewayAxes, ASeizedAzimuthIsNamedFromTheLog) {
    support::TempDir dir;
    const int port = support::free_port();
    {
        std::ofstream(dir.path() + "/s.txt") << "@11 world seize azimuth on\n"
                                                "@12 field 01 06 00 02 00 20\n";
    }
    const pid_t pid = vanectl_support::start_program(
        dir.path(), "solvane",
        {"--speed", "10", "--clock", "2024-06-21T10:00:00", "--service",
         "mbtcp:" + std::to_string(port), "--script", dir.path() + "/s.txt", "--script-log",
         dir.path() + "/script.log"});
    const Stopped stopped{pid};
    const std::string at = "mbtcp:127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(answers(at));
    support::CommandResult r;
    for (int i = 0; i < 40; ++i) {  // the 45 s window of the detector, simulated
        r = vanectl(at, "status");
        if (r.out.find("does not move") != std::string::npos) break;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_NE(r.out.find("warnings   the azimuth does not move although driven (named by the "
                         "log)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("elevation does not move"), std::string::npos) << r.out;
}

// The reflection build erases a flash sector at every configuration save, deaf for about a
// second with interrupts off: the tool's read-back after each write waits that out, so writes
// one after the other through the gateway all take and read back, even with one attempt per
// request.
TEST(GatewaySaves, ReadBacksWaitOutTheDeafSpellOfEachSave) {
    support::TempDir dir;
    const int port = support::free_port();
    const pid_t pid =
        vanectl_support::start_program(dir.path(), "solvane-reflection",
                                       {"--speed", "1", "--clock", "2024-06-21T10:00:00",
                                        "--service", "mbtcp:" + std::to_string(port)});
    const Stopped stopped{pid};
    const std::string at = "mbtcp:127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(answers(at));
    for (const char* write :
         {"back-angle 100", "dock-angle 120", "back-angle 95", "log-enable 0", "dock-angle 110"}) {
        SCOPED_TRACE(write);
        auto r = vanectl(at, std::string("--retries 1 set ") + write);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    }
}

}  // namespace
