// The process supervisor: every boot of the board is a fresh forked process (its RAM starts
// at zero, as the chip's does after a reset), while the supervisor holds the run together,
// passes a stop on to the board that runs and starts the next boot after a reset.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/host/machine.h"
#include "platform/host/machine_internal.h"

namespace host {

namespace {
char g_data_dir[4096] = "";
}  // namespace

const char* data_dir() {
    return g_data_dir;
}

void set_data_dir(const char* path) {
    std::snprintf(g_data_dir, sizeof g_data_dir, "%s", path);
}

namespace {
volatile pid_t g_child = 0;
volatile std::sig_atomic_t g_supervisor_stop = 0;

void supervisor_signal(int sig) {
    g_supervisor_stop = 1;
    if (g_child > 0) kill(g_child, sig);
}
void board_signal(int) {
    request_stop_async();
}
}  // namespace

int run_board(FirmwareMain firmware_main, const MachineOptions& opts, BootHook on_boot, void* ctx) {
    map_arena();
    struct sigaction sa {};
    sa.sa_handler = supervisor_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    const pid_t supervisor = getpid();
    for (;;) {
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            std::fprintf(stderr, "solvane: cannot start the board: %s\n", std::strerror(errno));
            return 70;
        }
        if (pid == 0) {
            // The board dies with the program, however the program ends (a SIGKILL is the
            // host's power cut): it must not go on answering on the links or holding files.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != supervisor) _exit(BOARD_EXIT_STOP);
            struct sigaction bs {};
            bs.sa_handler = board_signal;
            sigemptyset(&bs.sa_mask);
            sigaction(SIGINT, &bs, nullptr);
            sigaction(SIGTERM, &bs, nullptr);
            if (g_supervisor_stop) request_stop_async();
            int code = boot_once(firmware_main, opts, on_boot, ctx);
            std::fflush(nullptr);
            _exit(code);
        }
        g_child = pid;
        // A stop asked for while the board was being forked found no board to pass it to.
        if (g_supervisor_stop) kill(pid, SIGTERM);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        g_child = 0;
        if (WIFSIGNALED(status)) {
            std::fprintf(stderr, "solvane: the board process died of signal %d\n",
                         WTERMSIG(status));
            return 70;
        }
        int code = WEXITSTATUS(status);
        set_supervisor_time(saved_now_us());  // its view of the board's time
        if (code != BOARD_EXIT_RESET || g_supervisor_stop) return code;
    }
}

}  // namespace host
