// Helpers shared by the tests.
#include "tests/support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sim/solvane_board.h"

namespace support {

// The fits are function-local statics so the pointer stored in world_ctx stays valid after this
// returns, and every caller asking for the same variant shares one object.
void fit_board(host::MachineOptions& o, bool watchdog) {
    static sim::SolvaneFit with_watchdog = sim::SolvaneFit::watchdog_only();
    static sim::SolvaneFit bare = sim::SolvaneFit::bare();
    o.world = sim::attach_solvane;
    o.world_ctx = watchdog ? &with_watchdog : &bare;
}

host::MachineOptions board(bool watchdog) {
    host::MachineOptions o;
    fit_board(o, watchdog);
    return o;
}

CommandResult run_command(const std::string& command) {
    char err_path[] = "/tmp/solvane-test-err-XXXXXX";
    // mkstemp creates the file and fills in the XXXXXX; only the path is needed for the shell
    // redirect, so the descriptor is closed at once.
    int fd = mkstemp(err_path);
    if (fd >= 0) close(fd);
    CommandResult r;
    // Stdout comes back through the pipe while stderr goes to the temp file, keeping the two
    // streams apart.
    std::string full = command + " 2>" + err_path;
    FILE* p = popen(full.c_str(), "r");
    // If popen fails, the default-constructed result is returned.
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    // A child ended by a signal gets exit_code -1.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = read_file(err_path);
    unlink(err_path);
    return r;
}

long peak_child_rss_kib() {
    struct rusage u {};
    getrusage(RUSAGE_CHILDREN, &u);
    // The value is the peak resident size among terminated children that have been waited for.
    return u.ru_maxrss;
}

// Reflected CRC-16 with start value 0xFFFF and polynomial 0xA001, appended low byte first: a CRC
// of 0x1234 appends 0x34 then 0x12.
std::vector<uint8_t> with_crc(std::vector<uint8_t> body) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : body) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<ScriptLine> parse_script_log(const std::string& text) {
    std::vector<ScriptLine> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) {
        ScriptLine x;
        std::istringstream f(l);
        char at;
        // The leading character is read and discarded. A line that fails to parse is still pushed
        // with whatever fields were filled.
        f >> at >> x.at >> x.port >> x.dir;
        std::getline(f, x.hex);
        if (!x.hex.empty() && x.hex[0] == ' ') x.hex.erase(0, 1);
        out.push_back(x);
    }
    return out;
}

ScriptRun run_script(const std::string& command, const std::string& script_path,
                     const std::string& script) {
    // The temporary stream is flushed and closed at the end of this statement, before the command
    // reads the script.
    std::ofstream(script_path) << script;
    ScriptRun run;
    run.result = run_command(command + " --script " + script_path);
    run.log = parse_script_log(run.result.out);
    return run;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/solvane-test-XXXXXX";
    const char* p = mkdtemp(tmpl);
    // On failure the path falls back to /tmp, which the destructor then leaves undeleted.
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    if (path_ != "/tmp") std::system(("rm -rf '" + path_ + "'").c_str());
}

void fresh_board() {
    host::power_off();
    host::set_data_dir("");
}

int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the kernel pick an unused loopback port, which getsockname reports;
    // -1 means any step failed.
    const bool ok = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (s >= 0) close(s);
    return ok ? ntohs(a.sin_port) : -1;
}

}  // namespace support
