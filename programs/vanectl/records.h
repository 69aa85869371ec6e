// Names the controller's numbers stand for: work modes, warning bits and event records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vanectl {

struct ModeName {
    const char* name;  // for the command line: "auto", "manual-east", ...
    uint16_t code;
    bool writable;  // the controller takes it from a master
    const char* what;
};
const std::vector<ModeName>& mode_names();
// "auto", "AUTO_MODE", "0x20" or "32"; empty when it is none of them.
std::optional<uint16_t> parse_mode(std::string_view text);
// The firmware's own name of a mode code ("AUTO_MODE"), or the code in hex.
std::string mode_name(uint16_t code);

// The names of the set bits of the reported warning word (bits 31-0), "none" when clear.
std::string warning_names(uint32_t word);

// One event record as the log read-out shows it: eight words.
struct EventRecord {
    std::array<uint16_t, 8> w{};
    bool empty() const;
    std::string time() const;  // "2024-06-21 11:30:05"
    const char* kind() const;  // "alarm", "mode", "param", "event"
    std::string code() const;  // the code's name
    std::string detail() const;
};

}  // namespace vanectl
