/*
 * Writes a host program's messages to stderr. print_banner prints aligned label and value lines,
 * describe_pace puts the pace into words for one of those lines, and report_board_restart prints,
 * from the second boot on, the reset cause the platform's flags show.
 */
#include "programs/host/banner.h"

#include <cstdio>

#include "platform/host/machine.h"
#include "platform/platform.h"

namespace host {

void print_banner(const char* program, const std::string& title,
                  const std::vector<BannerItem>& items) {
    size_t width = 0;
    // Each label is padded to the longest label plus two: with "data" and "calendar" the width is
    // 8, so "data" gets 6 spaces and "calendar" gets 2.
    for (const BannerItem& i : items) width = i.label.size() > width ? i.label.size() : width;
    std::string text = std::string(program) + ": " + title + "\n";
    for (const BannerItem& i : items)
        text += "  " + i.label + std::string(width + 2 - i.label.size(), ' ') + i.value + "\n";
    // Assembled first and written with one fputs, so the banner's lines come out together.
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

// A speed of 60 with until_us 3600000000 reads "60 simulated seconds per second (--speed 60), for
// 3600 simulated seconds".
std::string describe_pace(double speed, unsigned long long until_us) {
    std::string pace;
    if (speed <= 0) {
        pace = "as fast as the host allows (--speed max)";
    } else if (speed == 1.0) {
        pace = "real time (--speed 1)";
    } else {
        char b[96];
        std::snprintf(b, sizeof b, "%g simulated seconds per second (--speed %g)", speed, speed);
        pace = b;
    }
    if (until_us == 0) return pace + ", until Ctrl-C or SIGTERM";
    char b[64];
    std::snprintf(b, sizeof b, ", for %g simulated seconds", double(until_us) / 1e6);
    return pace + b;
}

void report_board_restart(const char* program) {
    // The first boot prints nothing.
    if (boot_count() <= 1) return;
    const uint32_t flags = platform_reset_flags();
    const char* cause;
    // When several flags are set, the first match in this order decides, so a power cut outranks
    // all the others.
    if (flags & (RESET_FLAG_POR | RESET_FLAG_BOR))
        cause = "power cut";
    else if (flags & RESET_FLAG_SFT)
        cause = "reset request (a master's reset, the end of a firmware update)";
    else if (flags & (RESET_FLAG_IWDG | RESET_FLAG_WWDG))
        cause = "the chip's own watchdog";
    else if (flags & RESET_FLAG_PIN)
        cause = "the external watchdog (its pulse line kept one level for more than 1.6 s)";
    else
        cause = "unknown cause";
    const uint64_t t = now_us();
    std::fprintf(stderr, "%s: [%10.1f s] the board restarts: %s\n", program, double(t) / 1e6,
                 cause);
    std::fflush(stderr);
}

}  // namespace host
