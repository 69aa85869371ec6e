// Helpers shared by the tests.
#pragma once

#include <string>

namespace support {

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
