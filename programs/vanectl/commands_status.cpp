/*
 * Shows the controller status once. With a positive watch interval it instead redraws the status
 * until SIGINT or SIGTERM sets g_stop.
 */
#include "programs/vanectl/commands.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "programs/vanectl/status.h"

namespace vanectl {

namespace {

// Written only from the signal handlers; volatile sig_atomic_t is the type a handler may set.
volatile sig_atomic_t g_stop = 0;

}  // namespace

int cmd_status(Session& s, double watch) {
    if (!s.open()) return refused(s.error);
    if (watch <= 0) {
        Status st;
        if (!read_status(*s.link, &st)) return refused("status: " + s.link->error());
        std::fputs(render_status(st, s.options).c_str(), stdout);
        return kDone;
    }
    signal(SIGINT, [](int) { g_stop = 1; });
    signal(SIGTERM, [](int) { g_stop = 1; });
    const bool tty = isatty(STDOUT_FILENO);
    while (!g_stop) {
        Status st;
        // A failed read prints its error as the page and the loop goes on, so one lost reply does
        // not end the watch.
        std::string page = read_status(*s.link, &st) ? render_status(st, s.options)
                                                     : "status: " + s.link->error() + "\n";
        // In place on a terminal; one page after the other into a file or a pipe.
        std::fputs(tty ? ("\033[H\033[2J" + page).c_str() : (page + "\n").c_str(), stdout);
        std::fflush(stdout);
        // The interval is waited out in 50 ms steps so a signal ends the wait promptly; a watch of
        // 2.5 waits 2500 ms.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(static_cast<int64_t>(watch * 1000));
        while (!g_stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return kDone;
}

}  // namespace vanectl
