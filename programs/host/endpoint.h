// Real-world ends of the board's serial links: a pseudo-terminal with a symlink for local
// tools, or a listening TCP socket for one master at a time. They are opened by the host
// program before the board starts, so their descriptors outlive every reset of the board.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct EndpointSpec {
    enum Kind { kNone, kPty, kTcp } kind = kNone;
    std::string path;  // PTY symlink
    std::string host;  // TCP listen address
    uint16_t port = 0;
};

// Parses `pty:PATH`, `tcp:[HOST:]PORT` or `none`. False with a message for anything else.
bool parse_endpoint(const std::string& text, EndpointSpec* out, std::string* error);

class Endpoint {
  public:
    bool open(const EndpointSpec& spec, std::string* error);
    void close();
    bool active() const { return kind_ != EndpointSpec::kNone; }
    // Bytes the master has sent, without blocking; 0 when there are none. Accepts a waiting
    // TCP master when none is connected (one at a time; others are turned away).
    int read(uint8_t* buf, int max);
    void write(const uint8_t* data, int n);
    const std::string& description() const { return description_; }

  private:
    EndpointSpec::Kind kind_ = EndpointSpec::kNone;
    int fd_ = -1;        // PTY master or connected TCP master
    int slave_fd_ = -1;  // kept open so that the PTY survives its clients
    int listen_fd_ = -1;
    std::string link_;
    std::string description_;
};

}  // namespace host
