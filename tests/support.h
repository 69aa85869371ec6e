// Helpers shared by the tests.
#pragma once

#include <string>

#include "platform/host/machine.h"

namespace support {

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

}  // namespace support
