// The serial links of a hosted board as a master sees them: each link has a name (used by the
// script), an endpoint (pty:PATH, tcp:HOST:PORT, tcp:PORT or none) and the model that takes the
// master's bytes into the world. The board's bytes come back through serial_link_sink, set as
// the sink of the model at the board's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace host {

constexpr size_t kMaxSerialLinks = 8;

struct SerialLink {
    std::string name;      // in scripts and their logs
    std::string option;    // the option that gave the endpoint, for messages
    std::string endpoint;  // pty:PATH, tcp:HOST:PORT, tcp:PORT or none
    void (*to_board)(const uint8_t* bytes, uint32_t n);
};

// A model's sink for the board's bytes on link `serial_link_ctx(index)`.
void serial_link_sink(void* ctx, uint8_t byte);
void* serial_link_ctx(size_t index);

// What a program's world accepts in its script as `@SECONDS world WORDS`: `parse` checks the
// words and keeps what it needs under an id, `apply` acts on the world. World actions are
// state: at every boot the ones before that instant are applied again, so that the world
// stands as they left it.
struct ScriptWorld {
    bool (*parse)(const std::string& words, uint32_t* id, std::string* error);
    void (*apply)(uint32_t id);
    const char* usage;
    // Other first words the world takes besides `world`, space-separated; for these `parse`
    // gets the line's words from that first word on (`unit 17 power cut`).
    const char* verbs = nullptr;
};

// In the host program, before the board starts: opens the endpoints and reads the script
// (one action per line, `@SECONDS NAME HEX... [nocrc] [expect PATTERN|none]`, the CRC
// appended unless `nocrc`, or `@SECONDS world WORDS` where `world` is given). `expect` checks
// the first reply on the link within 1 s: PATTERN is its first bytes, `??` for any byte;
// `none` wants no reply. False with a one-line message for anything unusable.
bool serial_links_open(const std::vector<SerialLink>& links, const std::string& script_path,
                       const std::string& script_log_path, std::string* error,
                       const ScriptWorld* world = nullptr);
// On every boot of the board, after the world is attached: the endpoint polling, the script.
void serial_links_attach();
// When the run is over: closes the endpoints and removes their symlinks.
void serial_links_close();
// Once open: the script's world actions in the order they run, each with its instant and the id
// `parse` gave it.
std::vector<std::pair<uint64_t, uint32_t>> script_world_actions();
// After the run: whether the script has `expect` words, and how many were checked and failed.
bool script_expectations(uint32_t* checked, uint32_t* failed);
// The program's exit code after a run that ended with `code`: 1 when a run that ended well had
// failed expectations (said on stderr).
int script_outcome(const char* program, int code);
// Once open: each link's name and what its endpoint is ("pty PATH -> /dev/pts/N", "tcp
// HOST:PORT (...)", "mbtcp HOST:PORT (...)" or "none"), in the order given.
std::vector<std::pair<std::string, std::string>> serial_link_descriptions();

}  // namespace host
