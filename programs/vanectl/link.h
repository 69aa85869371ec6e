// The line to one controller: a serial port (a USB adapter or the twin's pseudo-terminal)
// spoken through libmodbus; a TCP connection that carries the same raw RTU frames (`tcp:`,
// the twin's raw endpoint or a transparent serial server); or a Modbus TCP gateway (`mbtcp:`,
// as a SCADA reaches a field bus), whose unit id is the controller's address.
// The controller never answers with an exception frame: a refused request simply gets no
// reply, so every failure here ends as "no answer" after the attempts run out (through a
// gateway: its answer that the controller did not respond).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "programs/master/wire.h"

namespace vanectl {

using master::crc16;

struct LinkOptions {
    std::string port;  // device path, tcp:HOST:PORT (raw RTU) or mbtcp:HOST:PORT (Modbus TCP)
    int address = 1;
    int baud = 115200;
    double timeout = 1.0;  // seconds per attempt
    int retries = 3;       // attempts per request
    // The quiet the line leaves after every exchange before its next request (see Link): 0 on a
    // line to one controller, master::kFieldGapSeconds on a radio field.
    double gap = 0;
};

// A Modbus TCP gateway waits for the controller itself (the twin's 1 s); an attempt through
// one waits this long unless --timeout says otherwise.
constexpr double kGatewayTimeout = 3.0;
// After a write that saves the configuration or the work mode, the controller holds interrupts
// off while it writes its flash (from about 20 ms after its echo: a few milliseconds for a
// record, a second when a sector is erased), and a request that arrives meanwhile is lost at
// its UART, while one that came just before is answered only after it. A read-back after a
// write therefore waits kAfterWriteTimeout for its answer, and is asked again for
// kSaveDeafSeconds in all before it counts as unanswered.
constexpr double kAfterWriteTimeout = 1.6;
constexpr double kSaveDeafSeconds = 4.0;

enum class PortKind { kSerial, kRawTcp, kModbusTcp };
PortKind port_kind(const std::string& port);

// The line to a controller, and on a radio field the master's one pace: every request waits
// until the air has been quiet for `gap` seconds since the last exchange ended, and since the
// answer's time on the units' lines after it (master::line_seconds), for every unit heard that
// answer and takes the next frame only after a quiet spell. Each public request (read, write,
// read_after_write, transact) is one exchange; listen() waits for nothing and marks the frames
// it heard.
class Link {
  public:
    virtual ~Link() = default;
    // Opens the port; null with a message when it cannot.
    static std::unique_ptr<Link> open(const LinkOptions& o, std::string* error);

    bool read(uint16_t start, uint16_t count, std::vector<uint16_t>* out);
    // A read right after a write: asked again, one attempt after the other, until it is
    // answered or kSaveDeafSeconds have passed, so that the controller's deaf spell while it
    // saves what was written is waited out.
    bool read_after_write(uint16_t start, uint16_t count, std::vector<uint16_t>* out);
    // One register with 0x06 (0xA0 when privileged), several with 0x10 (0xA1).
    bool write(uint16_t start, std::span<const uint16_t> values, bool privileged);
    // A request without its CRC; the reply without its CRC, checked for address, function
    // code and CRC. `expect_reply` false: the request is sent once and nothing is awaited.
    bool transact(std::vector<uint8_t> request, std::vector<uint8_t>* reply,
                  bool expect_reply = true);
    // False when the line cannot carry the controller's own frames sent between requests
    // (a relay's answers): a Modbus TCP gateway passes only the reply to each request.
    virtual bool carries_unsolicited_frames() const { return true; }

    // CRC-checked frames of one function code that arrive within `seconds` (anything else on
    // the line is skipped); stops early once `max_frames` have come.
    std::vector<std::vector<uint8_t>> listen(uint8_t function, double seconds, size_t max_frames);

    void set_address(int a) { options_.address = a; }
    // Returns the attempts per request it replaces.
    int set_retries(int n) {
        const int old = options_.retries;
        options_.retries = n;
        return old;
    }
    // Returns the seconds per attempt it replaces.
    double set_timeout(double seconds) {
        const double old = options_.timeout;
        options_.timeout = seconds;
        timeout_changed();
        return old;
    }
    // Returns the gap it replaces.
    double set_gap(double seconds) {
        const double old = options_.gap;
        options_.gap = seconds;
        return old;
    }
    const LinkOptions& options() const { return options_; }
    const std::string& error() const { return error_; }
    // The length of the last frame received (its CRC included), 0 before any: on a radio
    // channel every unit takes that long to hear it out on its own line.
    size_t last_frame_bytes() const { return last_frame_bytes_; }

  protected:
    explicit Link(LinkOptions o) : options_(std::move(o)) {}
    // One exchange of transact(), unpaced; the lines that frame requests their own way (a
    // gateway's, a relay's) replace it.
    virtual bool exchange(std::vector<uint8_t> request, std::vector<uint8_t>* reply,
                          bool expect_reply);
    // Standard register functions; the default goes through transact().
    virtual bool read_registers(uint16_t start, uint16_t count, std::vector<uint16_t>* out);
    virtual bool write_registers(uint16_t start, std::span<const uint16_t> values);
    virtual int fd() const = 0;
    virtual void discard_input();
    virtual void timeout_changed() {}
    // Whatever arrives before `deadline`, added to `in`; false when nothing did.
    bool receive(std::chrono::steady_clock::time_point deadline, std::vector<uint8_t>* in);
    bool fail(const std::string& why);
    virtual std::string no_answer() const;

    LinkOptions options_;
    std::string error_;
    bool closed_ = false;  // the other end closed the connection
    size_t last_frame_bytes_ = 0;

  private:
    // The pace: waits out the quiet before a request; after it, the air is quiet again `gap`
    // from now, plus the answer's time on the units' lines when one came.
    void await_quiet() const;
    void mark_quiet(size_t frame_bytes_before, bool answered);
    std::chrono::steady_clock::time_point quiet_from_{};
};

}  // namespace vanectl
