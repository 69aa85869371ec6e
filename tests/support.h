// Helpers shared by the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/machine.h"

namespace support {

// True in the sanitizer build (gcc names it with a macro, clang with a feature test), where every
// board costs many times more: the long sweeps try a sample of their points there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// Machine options for the solvane board as the firmware's unit tests see it: its RS-485
// transceivers, and the external watchdog when asked; no modules or far ends on the lines (a
// test talks to those itself).
host::MachineOptions board(bool watchdog = true);
void fit_board(host::MachineOptions& o, bool watchdog);

struct CommandResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a shell command, capturing its standard output and error.
CommandResult run_command(const std::string& command);

std::string read_file(const std::string& path);

// A TCP port on the loopback that is free now (the system's choice), for a program a test
// starts to listen on.
int free_port();

// The largest resident set, in KiB, of any command this process has run and waited for (a
// command run through `exec` is measured itself, not the shell before it). A memory limit
// cannot stand in for it under the sanitizers, which reserve terabytes of address space.
long peak_child_rss_kib();

// A frame of the register protocol: `body` with its CRC (low byte first) appended.
std::vector<uint8_t> with_crc(std::vector<uint8_t> body);

// One line of a scripted master's log, "@SECONDS PORT DIR HEX...": a send (">") or a reply
// ("<") on a port, at the time of its first byte.
struct ScriptLine {
    double at = 0;
    std::string port, dir, hex;
};
std::vector<ScriptLine> parse_script_log(const std::string& text);

// Writes `script` to `script_path` and runs `command --script script_path`; the log is what the
// program printed.
struct ScriptRun {
    CommandResult result;
    std::vector<ScriptLine> log;
};
ScriptRun run_script(const std::string& command, const std::string& script_path,
                     const std::string& script);

// A fresh directory removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The board as a new process has it: the host machine powered off (time zero, erased flash,
// idle lines, no kernel objects, the world's models as constructed) and no data directory. Runs
// before every test (tests/support_main.cpp, which clears the shared state too). The state a
// firmware module keeps of its own is reset by the fixtures of the tests that use the module.
void fresh_board();

}  // namespace support
