// The program's endpoints as outside masters meet them: Modbus TCP clients (mbpoll, pymodbus and
// a bare socket) through an mbtcp: gateway, a raw tcp: master and its refused rival, and
// connections that outlive a reset of the board.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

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
    const int port = free_port();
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
    const int raw = free_port(), gw = free_port();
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
