// End-to-end helpers: a host program started in its own process with its lines on
// pseudo-terminals, and a libmodbus master on one of those lines.
#pragma once

#include <gtest/gtest.h>
#include <modbus.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support.h"

namespace e2e {

// The program runs until stop(); its stdout and stderr go to `log`.
class RunningProgram {
  public:
    ~RunningProgram() { stop(); }
    // Starts `binary` with `args` and waits for every path in `ptys` to appear.
    void start(const std::string& binary, const std::vector<std::string>& args,
               const std::string& log, const std::vector<std::string>& ptys) {
        pid_ = fork();
        if (pid_ == 0) {
            FILE* f = std::freopen(log.c_str(), "w", stdout);
            (void)f;
            dup2(fileno(stdout), 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(binary.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(binary.c_str(), argv.data());
            _exit(127);
        }
        ASSERT_GT(pid_, 0);
        ptys_ = ptys;
        for (const std::string& p : ptys) {
            struct stat st {};
            for (int i = 0; i < 100 && lstat(p.c_str(), &st) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_EQ(lstat(p.c_str(), &st), 0) << "no line at " << p;
        }
    }
    // SIGTERM, then the program must exit by itself and take its lines with it.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status));
        for (const std::string& p : ptys_) {
            struct stat st {};
            EXPECT_NE(lstat(p.c_str(), &st), 0) << "the line " << p << " outlived the program";
        }
    }

  private:
    pid_t pid_ = -1;
    std::vector<std::string> ptys_;
};

// A libmodbus RTU master on a pseudo-terminal line.
class Master {
  public:
    ~Master() { close(); }
    void open(const std::string& path, int baud) {
        path_ = path;
        ctx_ = modbus_new_rtu(path.c_str(), baud, 'N', 8, 1);
        ASSERT_NE(ctx_, nullptr);
        modbus_set_slave(ctx_, 1);
        modbus_set_response_timeout(ctx_, 1, 500000);
        ASSERT_EQ(modbus_connect(ctx_), 0) << modbus_strerror(errno);
    }
    void close() {
        if (!ctx_) return;
        modbus_close(ctx_);
        modbus_free(ctx_);
        ctx_ = nullptr;
    }
    modbus_t* ctx() { return ctx_; }
    // Polls register 0 until the controller answers (its link task may still be starting).
    bool wait_until_answering(int tries) {
        uint16_t v = 0;
        for (int i = 0; i < tries; ++i) {
            if (modbus_read_registers(ctx_, 0, 1, &v) == 1) return true;
            modbus_flush(ctx_);
        }
        return false;
    }
    // A read right after a write that the controller saves: a request that reaches the line
    // while the save holds its interrupts off is never heard, and a master asks again.
    std::vector<uint16_t> read_after_save(int addr, int n) {
        std::vector<uint16_t> v(static_cast<size_t>(n));
        int got = -1;
        for (int attempt = 0; attempt < 3 && got != n; ++attempt) {
            got = modbus_read_registers(ctx_, addr, n, v.data());
            if (got != n) modbus_flush(ctx_);
        }
        EXPECT_EQ(got, n) << "read " << addr << "+" << n << ": " << modbus_strerror(errno);
        return v;
    }
    std::vector<uint16_t> read(int addr, int n) {
        std::vector<uint16_t> v(static_cast<size_t>(n));
        int got = modbus_read_registers(ctx_, addr, n, v.data());
        EXPECT_EQ(got, n) << "read " << addr << "+" << n << ": " << modbus_strerror(errno);
        return v;
    }
    // A request of the controller's own function codes, which libmodbus does not frame: sent
    // with its CRC on the line directly. The reply, or empty when none came within 1.5 s.
    std::vector<uint8_t> raw(std::vector<uint8_t> req) {
        modbus_close(ctx_);
        int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(fd, 0);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        tcflush(fd, TCIOFLUSH);
        req = support::with_crc(std::move(req));
        EXPECT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
        std::vector<uint8_t> reply;
        pollfd p{fd, POLLIN, 0};
        // The reply comes in one burst; a short quiet spell after it ends it.
        for (int wait_ms = 1500; poll(&p, 1, wait_ms) > 0; wait_ms = 50) {
            uint8_t buf[256];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            reply.insert(reply.end(), buf, buf + n);
        }
        ::close(fd);
        EXPECT_EQ(modbus_connect(ctx_), 0);
        return reply;
    }

  private:
    std::string path_;
    modbus_t* ctx_ = nullptr;
};

}  // namespace e2e
