// The program's endpoints as outside masters meet them: Modbus TCP clients (mbpoll, pymodbus and
// a bare socket) through an mbtcp: gateway, a raw tcp: master and its refused rival, and
// connections that outlive a reset of the board; and as careless or hostile ones do: idle
// connections that fill the gateway, a client that floods it, masters that leave mid-frame,
// bursts of connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support.h"

namespace {

using support::read_file;
using support::run_command;
using support::TempDir;

const std::string kSolvane = std::string(SOLVANE_BINARY_DIR) + "/solvane";

int connect_to(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < 200; ++i) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            timeval tv{5, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            return c;
        }
        close(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// The running program, its stdout and stderr in files; stopped with SIGTERM at the end.
class Running {
  public:
    Running(const TempDir& dir, const std::vector<std::string>& args) : dir_(dir) {
        pid_ = fork();
        if (pid_ == 0) {
            const std::string out = dir.path() + "/out.txt", err = dir.path() + "/err.txt";
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<std::string> all = {kSolvane, "--data", dir.path() + "/d"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(kSolvane.c_str(), argv.data());
            _exit(127);
        }
    }
    ~Running() { stop(); }
    int stop() {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        waitpid(pid_, &status_, 0);
        pid_ = 0;
        return status_;
    }
    std::string err() const { return read_file(dir_.path() + "/err.txt"); }
    pid_t pid() const { return pid_; }

  private:
    const TempDir& dir_;
    pid_t pid_ = 0;
    int status_ = 0;
};

uint16_t crc16(const std::vector<uint8_t>& b) {
    uint16_t crc = 0xFFFF;
    for (uint8_t x : b) {
        crc ^= x;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// One Modbus TCP request on a bare socket; the whole reply ADU, or empty.
std::vector<uint8_t> mbtcp_request(int fd, uint16_t tid, const std::vector<uint8_t>& unit_pdu) {
    std::vector<uint8_t> adu = {uint8_t(tid >> 8), uint8_t(tid), 0, 0, 0, uint8_t(unit_pdu.size())};
    adu.insert(adu.end(), unit_pdu.begin(), unit_pdu.end());
    if (write(fd, adu.data(), adu.size()) != static_cast<ssize_t>(adu.size())) return {};
    std::vector<uint8_t> in;
    uint8_t buf[512];
    while (in.size() < 6 || in.size() < 6u + (in[4] << 8 | in[5])) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return {};
        in.insert(in.end(), buf, buf + n);
    }
    return in;
}

// A raw RTU request (CRC added) and the reply's first `want` bytes, or fewer on a time-out.
std::vector<uint8_t> rtu_request(int fd, std::vector<uint8_t> frame, size_t want) {
    const uint16_t crc = crc16(frame);
    frame.push_back(uint8_t(crc));
    frame.push_back(uint8_t(crc >> 8));
    if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return {};
    std::vector<uint8_t> in;
    uint8_t buf[512];
    while (in.size() < want) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.insert(in.end(), buf, buf + n);
    }
    return in;
}

// Waits until the controller serves its ports (about 10 s of simulated time after a boot):
// until a read of the device type through the gateway on `fd` is answered. Meanwhile the
// gateway answers each request with exception 0x0B after its time-out.
bool served(int fd) {
    for (int i = 0; i < 60; ++i) {
        auto r = mbtcp_request(fd, 0x5000, {1, 0x03, 0, 5, 0, 1});
        if (r.size() == 11 && r[7] == 0x03) return true;
        if (r.empty()) return false;
    }
    return false;
}

TEST(ProgramGateway, ModbusTcpClientsReadAndWriteThroughTheGateway) {
    TempDir dir;
    const int port = support::free_port();
    Running p(dir, {"--speed", "4", "--service", "mbtcp:" + std::to_string(port)});
    const int a = connect_to(port);
    const int b = connect_to(port);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(served(a));
    const std::string at = " -m tcp -p " + std::to_string(port) + " -a 1 -0 -1 -o 3 127.0.0.1";

    // mbpoll writes the back angle and reads it and the device type back.
    auto w = run_command("mbpoll" + at + " -r 111 100");
    EXPECT_EQ(w.exit_code, 0) << w.out << w.err;
    auto r = run_command("mbpoll" + at + " -r 111 -c 1");
    EXPECT_NE(r.out.find("[111]: \t100"), std::string::npos) << r.out << r.err;
    r = run_command("mbpoll" + at + " -r 5 -c 1");
    EXPECT_NE(r.out.find("[5]: \t28"), std::string::npos) << r.out << r.err;

    // pymodbus's TCP client: the same, and an absent unit answered by the gateway.
    const std::string py = dir.path() + "/client.py";
    std::ofstream(py) << "from pymodbus.client import ModbusTcpClient\n"
                         "c = ModbusTcpClient('127.0.0.1', port="
                      << port
                      << ", timeout=3)\n"
                         "assert c.connect()\n"
                         "print('write', c.write_register(111, 90, slave=1).isError())\n"
                         "print('back', c.read_holding_registers(111, 1, slave=1).registers[0])\n"
                         "print('type', c.read_holding_registers(5, 1, slave=1).registers[0])\n"
                         "e = c.read_holding_registers(5, 1, slave=9)\n"
                         "print('absent', e.isError(), getattr(e, 'exception_code', None))\n";
    r = run_command("/usr/bin/python3 " + py);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("write False\nback 90\ntype 28\nabsent True 11\n"), std::string::npos)
        << r.out << r.err;

    // Two clients at once, each answered under its own transaction id; a private function code
    // (the scattered read 0xA3 of registers 5 and 111) goes through like any other.
    std::thread other([&] {
        auto x = mbtcp_request(b, 0xBEEF, {1, 0x03, 0, 5, 0, 1});
        ASSERT_EQ(x.size(), 11u);
        EXPECT_EQ(x[0] << 8 | x[1], 0xBEEF);
        EXPECT_EQ(x[10], 28);
    });
    auto y = mbtcp_request(a, 0x1234, {1, 0x03, 0, 111, 0, 1});
    other.join();
    ASSERT_EQ(y.size(), 11u);
    EXPECT_EQ(y[0] << 8 | y[1], 0x1234);
    EXPECT_EQ(y[10], 90);
    auto z = mbtcp_request(a, 7, {1, 0xA3, 0, 2, 0, 5, 0, 111});
    ASSERT_EQ(z.size(), 13u) << "a private code passes both ways";
    EXPECT_EQ(z[7], 0xA3);
    EXPECT_EQ(z[8], 4);
    EXPECT_EQ(z[10], 28);
    EXPECT_EQ(z[12], 90);
    close(a);
    close(b);
}

TEST(ProgramGateway, ConnectionsSurviveAResetOfTheBoardAndASecondRawMasterIsRefused) {
    TempDir dir;
    const int raw = support::free_port(), gw = support::free_port();
    Running p(dir, {"--speed", "4", "--radio", "none", "--field", "tcp:" + std::to_string(raw),
                    "--service", "mbtcp:" + std::to_string(gw)});
    const int m = connect_to(raw);
    const int g = connect_to(gw);
    ASSERT_GE(m, 0);
    ASSERT_GE(g, 0);
    ASSERT_TRUE(served(g));
    EXPECT_EQ(rtu_request(m, {1, 0x03, 0, 5, 0, 1}, 7).size(), 7u);

    // A second raw master is told why in a line and closed; the program says so on stderr.
    const int second = connect_to(raw);
    ASSERT_GE(second, 0);
    char text[256] = {};
    ssize_t n = read(second, text, sizeof text - 1);
    EXPECT_GT(n, 0);
    EXPECT_NE(std::string(text).find("one master"), std::string::npos) << text;
    EXPECT_EQ(read(second, text, sizeof text), 0);
    close(second);

    // The master's reset request (work mode 0xFF) restarts the board.
    rtu_request(m, {1, 0x06, 0, 2, 0, 0xFF}, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // A request on the line while the board starts again: the gateway answers it with
    // exception 0x0B once its time-out has run out.
    auto early = mbtcp_request(g, 1, {1, 0x03, 0, 5, 0, 1});
    ASSERT_EQ(early.size(), 9u);
    EXPECT_EQ(early[7], 0x83);
    EXPECT_EQ(early[8], 0x0B);
    ASSERT_TRUE(served(g));
    // Both connections are still there and served by the new boot.
    auto again = rtu_request(m, {1, 0x03, 0, 5, 0, 1}, 7);
    ASSERT_EQ(again.size(), 7u);
    EXPECT_EQ(again[4], 28);
    auto through = mbtcp_request(g, 2, {1, 0x03, 0, 5, 0, 1});
    ASSERT_EQ(through.size(), 11u);
    EXPECT_EQ(through[10], 28);
    close(m);
    close(g);
    p.stop();
    const std::string err = p.err();
    EXPECT_NE(err.find("refused a second master"), std::string::npos) << err;
    EXPECT_NE(err.find("the board restarts: reset request"), std::string::npos) << err;
}

// The program's endpoint keeper: the child of `program` named so, else its first child (the
// keeper is forked before the first board).
pid_t keeper_of(pid_t program) {
    pid_t named = -1, first = -1;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        const std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != program)
            continue;
        if (stat.substr(open + 1, close - open - 1) == "endpoint-keeper") named = pid;
        if (first < 0 || pid < first) first = pid;
    }
    if (d) closedir(d);
    return named > 0 ? named : first;
}

// Every place of the gateway taken by a client that sends nothing: a new master is served at
// once, the longest idle client giving way, and idle clients are closed after the time-out.
TEST(ProgramGateway, IdleClientsGiveWayToANewMasterAndAreClosedAfterTheTimeOut) {
    TempDir dir;
    const int port = support::free_port();
    Running p(
        dir, {"--speed", "4", "--idle-timeout", "3", "--service", "mbtcp:" + std::to_string(port)});
    std::vector<int> idle;
    for (int i = 0; i < 16; ++i) {
        idle.push_back(connect_to(port));
        ASSERT_GE(idle.back(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int fresh = connect_to(port);
    ASSERT_GE(fresh, 0);
    // Unit 9 is nobody: the gateway answers for it once the line's time-out has run.
    auto r = mbtcp_request(fresh, 0x0917, {9, 0x03, 0, 5, 0, 1});
    ASSERT_EQ(r.size(), 9u) << "the new master was not served";
    EXPECT_EQ(r[0] << 8 | r[1], 0x0917);
    EXPECT_EQ(r[7], 0x83);
    EXPECT_EQ(r[8], 0x0B);
    // The first to come, idle the longest, gave way; the others are still there.
    uint8_t b;
    EXPECT_EQ(read(idle.front(), &b, 1), 0);
    pollfd still{idle.back(), POLLIN, 0};
    EXPECT_EQ(poll(&still, 1, 0), 0);
    // After the time-out every idle one is closed (read returns 0 before the 5 s receive
    // time-out of connect_to).
    for (size_t i = 1; i < idle.size(); ++i) EXPECT_EQ(read(idle[i], &b, 1), 0) << i;
    // The one served is closed as well once it has been idle as long.
    EXPECT_EQ(read(fresh, &b, 1), 0);
    for (int fd : idle) close(fd);
    close(fresh);
    p.stop();
    const std::string err = p.err();
    EXPECT_NE(err.find(", for a new client from 127.0.0.1:"), std::string::npos) << err;
    EXPECT_NE(err.find("(--idle-timeout)"), std::string::npos) << err;
}

// A client that floods the gateway with requests to a unit that never answers has them served
// in turn with the others': another client's request goes on the line next, and its answer
// comes while the flood's are still waiting.
TEST(ProgramGateway, AFloodingClientTakesTurnsWithTheOthers) {
    TempDir dir;
    const int port = support::free_port();
    Running p(dir, {"--speed", "4", "--service", "mbtcp:" + std::to_string(port)});
    const int flood = connect_to(port), other = connect_to(port);
    ASSERT_GE(flood, 0);
    ASSERT_GE(other, 0);
    std::vector<uint8_t> burst;
    for (uint16_t t = 0; t < 60; ++t)
        burst.insert(burst.end(), {uint8_t(t >> 8), uint8_t(t), 0, 0, 0, 6, 9, 0x03, 0, 5, 0, 1});
    ASSERT_EQ(write(flood, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Each request to unit 9 holds the line for its 1 s time-out (a quarter of a second here).
    auto r = mbtcp_request(other, 0xABCD, {9, 0x03, 0, 5, 0, 1});
    ASSERT_EQ(r.size(), 9u) << "no answer within the 5 s receive time-out";
    EXPECT_EQ(r[0] << 8 | r[1], 0xABCD);
    EXPECT_EQ(r[8], 0x0B) << "answered from the line, not turned away as busy";
    // What the flooding client has been answered so far: those beyond its share at once
    // (exception 0x06, busy), from the line at most the one before the other's and one more.
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    for (ssize_t n; (n = recv(flood, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        got.insert(got.end(), buf, buf + n);
    ASSERT_EQ(got.size() % 9, 0u);
    size_t busy = 0, from_line = 0;
    for (size_t at = 0; at < got.size(); at += 9) (got[at + 8] == 0x06 ? busy : from_line)++;
    EXPECT_LE(from_line, 2u);
    EXPECT_GE(busy, 40u);
    close(flood);
    close(other);
}

// A master on the raw tcp: endpoint that leaves mid-frame, or before its reply, and the next
// one that comes at once: the next is taken, its line is clean, and nothing meant for the one
// that left reaches it.
TEST(ProgramGateway, ARawMasterThatLeavesHandsOverACleanLine) {
    TempDir dir;
    const int port = support::free_port();
    Running p(dir, {"--speed", "4", "--radio", "none", "--service", "none", "--field",
                    "tcp:" + std::to_string(port)});
    std::vector<uint8_t> req = {1, 0x03, 0, 5, 0, 1};
    const uint16_t crc = crc16(req);
    req.push_back(uint8_t(crc));
    req.push_back(uint8_t(crc >> 8));
    // Until the controller answers (about 10 s of simulated time after the start).
    const int first = connect_to(port);
    ASSERT_GE(first, 0);
    bool up = false;
    for (int i = 0; i < 40 && !up; ++i) {
        timeval tv{0, 400000};
        setsockopt(first, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        up = rtu_request(first, {1, 0x03, 0, 5, 0, 1}, 7).size() == 7;
    }
    ASSERT_TRUE(up);
    close(first);
    // The device type, 28, with its CRC.
    std::vector<uint8_t> want = {1, 0x03, 2, 0, 28};
    const uint16_t reply_crc = crc16(want);
    want.push_back(uint8_t(reply_crc));
    want.push_back(uint8_t(reply_crc >> 8));
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const bool half = round % 2 == 0;
        // Half a frame, or a whole request whose reply it does not wait for.
        const int gone = connect_to(port);
        ASSERT_GE(gone, 0);
        ASSERT_EQ(write(gone, req.data(), half ? 4 : req.size()), half ? 4 : 8);
        close(gone);
        const int next = connect_to(port);
        ASSERT_GE(next, 0);
        if (!half) {
            // The reply to the one that left comes meanwhile; none of it reaches this one.
            pollfd in{next, POLLIN, 0};
            EXPECT_EQ(poll(&in, 1, 400), 0);
        }
        auto r = rtu_request(next, {1, 0x03, 0, 5, 0, 1}, 7);
        EXPECT_EQ(r, want) << std::string(r.begin(), r.end());
        close(next);
    }
    p.stop();
    EXPECT_EQ(p.err().find("refused"), std::string::npos) << p.err();
}

// A burst of connections while the keeper is busy waits in the listen queue; a burst of refused
// masters is told on stderr in a line a second with a count, not a line each.
TEST(ProgramGateway, BurstsOfConnectionsAreQueuedAndTheirRefusalsCounted) {
    TempDir dir;
    const int raw = support::free_port(), gw = support::free_port();
    pid_t pid = 0;
    {
        Running p(dir, {"--speed", "4", "--field", "tcp:" + std::to_string(raw), "--service",
                        "mbtcp:" + std::to_string(gw)});
        const int master = connect_to(raw);
        ASSERT_GE(master, 0);
        for (int i = 0; i < 300; ++i) {
            const int c = connect_to(raw);
            ASSERT_GE(c, 0);
            char line[256];
            EXPECT_GT(read(c, line, sizeof line), 0);
            close(c);
        }
        // The keeper stopped as if busy: 64 masters knock on the gateway at once.
        pid = keeper_of(p.pid());
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        std::vector<pollfd> knocks;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(gw));
        for (int i = 0; i < 64; ++i) {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
            knocks.push_back({s, POLLOUT, 0});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        poll(knocks.data(), knocks.size(), 0);
        int taken = 0;
        for (const pollfd& k : knocks) {
            int e = -1;
            socklen_t len = sizeof e;
            getsockopt(k.fd, SOL_SOCKET, SO_ERROR, &e, &len);
            if ((k.revents & POLLOUT) && e == 0) ++taken;
            close(k.fd);
        }
        kill(pid, SIGCONT);
        EXPECT_EQ(taken, 64);
        close(master);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        p.stop();
        const std::string err = p.err();
        size_t lines = 0;
        for (size_t at = 0; (at = err.find("--field: ", at)) != std::string::npos; ++at) ++lines;
        EXPECT_GE(lines, 1u) << err;
        EXPECT_LE(lines, 6u) << err;
        EXPECT_NE(err.find("more connections refused since the line before"), std::string::npos)
            << err;
    }
}

// A terminal cannot turn a second program away; the program says on stderr when one opens it
// while another has it open, once per such open.
TEST(ProgramGateway, ASecondProgramOnTheTerminalIsToldOfOnStderr) {
    TempDir dir;
    Running p(dir, {"--speed", "4"});
    const std::string link = dir.path() + "/d/service";
    for (int i = 0; i < 200 && access(link.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int first = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(first, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(p.err().find("a second program"), std::string::npos) << "one program is alone";
    int second = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(second, 0);
    close(second);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    second = open(link.c_str(), O_RDWR | O_NOCTTY);
    close(second);
    close(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    p.stop();
    const std::string err = p.err();
    size_t told = 0;
    for (size_t at = 0; (at = err.find("a second program opened " + link, at)) != std::string::npos;
         ++at)
        ++told;
    EXPECT_EQ(told, 2u) << err;
}

}  // namespace
