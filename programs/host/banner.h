// What a host program says on stderr about itself: the start-up banner (what runs, where its
// state and its links are, at what pace) and a line at every restart of the board with its
// cause.
#pragma once

#include <string>
#include <vector>

namespace host {

struct BannerItem {
    std::string label;  // "data", "calendar", "field", "pace", ...
    std::string value;
};

// "PROGRAM: TITLE" and then one indented "LABEL  VALUE" line per item.
void print_banner(const char* program, const std::string& title,
                  const std::vector<BannerItem>& items);

// The pace in words, for the banner: speed 0 is as fast as the host allows; until_us 0 is
// until a signal.
std::string describe_pace(double speed, unsigned long long until_us);

// At every boot of the board, before its firmware runs: from the second boot on, a line on
// stderr with the simulated time and the cause the reset flags show.
void report_board_restart(const char* program);

}  // namespace host
