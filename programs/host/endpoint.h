// Real-world ends of the board's serial links: a pseudo-terminal with a symlink for local
// tools, a listening TCP socket carrying the raw RTU stream for one master at a time, or a
// Modbus TCP gateway for several clients.
//
// They live in the program, not in the board: the program opens them before the first boot and
// hands them to a keeper process that holds the pseudo-terminals, the listening sockets and
// every connection for the whole run. The keeper passes bytes to and from whichever board
// process runs through one datagram channel per link, so a reset of the board, which ends its
// process, drops no connection, as a real line or gateway would not.
#pragma once

#include <cstdint>
#include <string>

namespace host {

struct EndpointSpec {
    enum Kind { kNone, kPty, kTcp, kMbtcp } kind = kNone;
    std::string path;  // PTY symlink
    std::string host;  // TCP listen address
    uint16_t port = 0;
};

// Parses `pty:PATH`, `tcp:[HOST:]PORT`, `mbtcp:[HOST:]PORT` or `none`. False with a message for
// anything else.
bool parse_endpoint(const std::string& text, EndpointSpec* out, std::string* error);
// Whether a tcp or mbtcp endpoint listens on a loopback address only (127.0.0.0/8, ::1), so that
// nothing from the network reaches it.
bool endpoint_is_loopback(const EndpointSpec& spec);

// How long a gateway client may send nothing, with nothing of its own waiting, before its
// connection is closed; 0 keeps idle connections for ever. Wall-clock milliseconds; set from
// the command line before the endpoints open.
constexpr uint64_t kDefaultGatewayIdleMs = 60000;
void set_gateway_idle_timeout(uint64_t ms);

// What passes on a link's channel, one datagram each: a kind byte, a 32-bit sequence number
// (gateway requests and their outcome) and the bytes.
enum class ChannelKind : uint8_t {
    kBytes = 'D',    // raw bytes, either way (pty and tcp); on tcp the sequence number is the
                     // master's (see kMaster)
    kMaster = 'M',   // keeper to board: a new master on a tcp endpoint, numbered; what the board
                     // sends is for the master of that number
    kRequest = 'Q',  // keeper to board: one RTU request frame of the gateway, CRC included
    kReply = 'R',    // board to keeper: the reply frame as it came off the line
    kNoReply = 'T',  // board to keeper: no reply within the gateway's time-out
};
constexpr int kChannelMaxBytes = 1024;

class Endpoint {
  public:
    // In the program, before the board starts: creates the pseudo-terminal or the listening
    // socket and the channel to the board. `program` and `option` name it in messages.
    bool open(const EndpointSpec& spec, std::string* error);
    // In the program at the end of the run, once the keeper has stopped: closes what is left
    // and removes the symlink.
    void close();
    bool active() const { return spec_.kind != EndpointSpec::kNone; }
    EndpointSpec::Kind kind() const { return spec_.kind; }
    // "pty PATH -> /dev/pts/N", "tcp HOST:PORT (...)", "mbtcp HOST:PORT (...)" or "none".
    const std::string& description() const { return description_; }

    // Board side. The next message from the keeper, without blocking; false when there is none.
    bool receive(ChannelKind* kind, uint32_t* seq, uint8_t* buf, int* n);
    // A message to the keeper; dropped when the keeper cannot take it.
    void send(ChannelKind kind, uint32_t seq, const uint8_t* data, int n);

  private:
    friend class EndpointKeeper;
    friend bool start_endpoint_keeper(Endpoint*, const std::string*, size_t, const char*,
                                      std::string*);
    EndpointSpec spec_;
    int fd_ = -1;         // PTY master or listening socket (the keeper's)
    int slave_fd_ = -1;   // kept open so that the PTY survives its clients
    int board_fd_ = -1;   // the board's end of the channel
    int keeper_fd_ = -1;  // the keeper's end
    std::string link_;
    std::string device_;  // the PTY's /dev/pts/N
    int watch_fd_ = -1;   // inotify on the device, set before the symlink exists (the keeper's)
    std::string description_;
};

// Starts the keeper process for `count` endpoints (nothing when none is active); `names[i]`
// is the option that gave endpoint i, for its messages on stderr. Afterwards the program holds
// only the board's ends of the channels. False with a message.
bool start_endpoint_keeper(Endpoint* endpoints, const std::string* names, size_t count,
                           const char* program, std::string* error);
// Ends the keeper (at the end of the run, before the endpoints are closed).
void stop_endpoint_keeper();

// The Modbus CRC-16 (initial 0xFFFF, reflected polynomial 0xA001), sent low byte first.
uint16_t modbus_crc16(const uint8_t* bytes, size_t n);

}  // namespace host
