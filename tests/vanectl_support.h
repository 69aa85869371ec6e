// What the field tool's end-to-end tests share: the controller program started with its
// service line on a pseudo-terminal, and stopped.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace vanectl_support {

// Runs `program` (solvane, solvane-reflection, ...) with `args` after its data directory
// DIR/data, its output in DIR/run.log; returns at once.
inline pid_t start_program(const std::string& dir, const std::string& program,
                           const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string log = dir + "/run.log";
        FILE* f = std::freopen(log.c_str(), "w", stdout);
        (void)f;
        dup2(fileno(stdout), 2);
        const std::string path = std::string(SOLVANE_BINARY_DIR) + "/" + program;
        std::vector<std::string> all = {path, "--data", dir + "/data"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Runs solvane on the data directory DIR/data at `speed`, its service line a PTY at `service`,
// its output in DIR/run.log; returns once the PTY is there (the ports answer about 10 s of
// simulated time later).
inline pid_t start_solvane(const std::string& dir, const std::string& service, const char* speed) {
    const pid_t pid = start_program(
        dir, "solvane",
        {"--speed", speed, "--clock", "2024-06-21T10:00:00", "--service", "pty:" + service});
    struct stat st {};
    for (int i = 0; i < 100 && lstat(service.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pid;
}

inline void stop_program(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace vanectl_support
