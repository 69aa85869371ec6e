/*
 * Carries register reads and writes to one controller at a time over three kinds of port: a serial
 * line through libmodbus, raw RTU frames over TCP, and a Modbus TCP gateway. Link::open picks the
 * kind from the port's prefix. Each subclass supplies the descriptor and may replace exchange, the
 * register calls or the no-answer message. The public calls (read, write, read_after_write,
 * transact) wrap one exchange between await_quiet and mark_quiet, so on a field with a gap each
 * request waits for the quiet spell the previous answer started. Failures leave their message in
 * error_ through fail, and receive sets closed_ when the far end shuts the connection.
 */
#include "programs/vanectl/link.h"

#include <modbus.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace vanectl {
namespace {

using Clock = std::chrono::steady_clock;

// Modbus words are big-endian: bytes 0x12, 0x34 give 0x1234.
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x & 0xFF));
}

// A write request without its CRC: one register with `single`, several with `multiple`.
std::vector<uint8_t> write_request(int address, uint8_t single, uint8_t multiple, uint16_t start,
                                   std::span<const uint16_t> values) {
    // Layout: address, function, start, then for several values a count and a byte count, then the
    // values. For example, three values make 1+1+2+2+1+6 = 13 bytes, while a single value makes 6.
    std::vector<uint8_t> req{static_cast<uint8_t>(address)};
    req.push_back(values.size() == 1 ? single : multiple);
    put16(req, start);
    if (values.size() != 1) {
        put16(req, static_cast<uint16_t>(values.size()));
        req.push_back(static_cast<uint8_t>(2 * values.size()));
    }
    for (uint16_t v : values) put16(req, v);
    return req;
}

Clock::time_point deadline_after(double seconds) {
    return Clock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
}

// Length of a whole reply (CRC included) once enough of it is in; 0 while unknown.
size_t reply_length(const std::vector<uint8_t>& b) {
    // Three bytes are needed before any length is known. Examples: a 0x03 reply carrying 6
    // registers has byte count 12 and is 17 bytes long; a 0x67 reply needs its fourth byte too,
    // and for 4 words is 6 + 8 = 14 bytes.
    if (b.size() < 3) return 0;
    switch (b[1]) {
        case 0x03:
        case 0xA3:
        case 0x71:
            return 5u + b[2];
        case 0x67:
            return b.size() < 4 ? 0 : 6u + 2u * be16(&b[2]);
        default:
            // Address, function, two words and the CRC make 8 bytes, the size of a single write
            // echoed back or of the start and count a multiple write returns.
            return 8;  // the echoes
    }
}

// Register reads and writes go through libmodbus; frames built by hand, such as privileged writes
// and transact, go through Link::exchange on the same descriptor that fd returns.
class SerialLink : public Link {
  public:
    explicit SerialLink(LinkOptions o) : Link(std::move(o)) {}
    ~SerialLink() override {
        if (ctx_) {
            modbus_close(ctx_);
            modbus_free(ctx_);
        }
    }
    bool connect(std::string* error) {
        ctx_ = modbus_new_rtu(options_.port.c_str(), options_.baud, 'N', 8, 1);
        if (!ctx_) {
            *error = "cannot use " + options_.port + ": " + modbus_strerror(errno);
            return false;
        }
        if (modbus_connect(ctx_) != 0) {
            *error = "cannot open " + options_.port + ": " + modbus_strerror(errno);
            return false;
        }
        // The timeout is pushed into the context only once it exists; before that, timeout_changed
        // does nothing.
        timeout_changed();
        return true;
    }

  protected:
    int fd() const override { return modbus_get_socket(ctx_); }
    void discard_input() override { modbus_flush(ctx_); }
    void timeout_changed() override {
        if (!ctx_) return;
        // The timeout is split into whole seconds and microseconds: 1.25 s becomes 1 s and 250000
        // µs.
        const double whole = std::floor(options_.timeout);
        modbus_set_response_timeout(ctx_, static_cast<uint32_t>(whole),
                                    static_cast<uint32_t>((options_.timeout - whole) * 1e6));
    }
    template <typename F>
    bool attempt(F&& f) {
        // The unit address is set before every call, so a changed options_.address takes effect on
        // the next request.
        modbus_set_slave(ctx_, options_.address);
        int last = 0;
        for (int i = 0; i < options_.retries; ++i) {
            // A late reply to an earlier request (one answered only after a save's deaf spell)
            // must not be taken for this one's.
            modbus_flush(ctx_);
            if (f()) return true;
            // Only the last attempt's errno decides the message.
            last = errno;
            modbus_flush(ctx_);
        }
        if (last == EMBBADCRC) return fail("replies with a bad CRC on " + options_.port);
        // Timeouts and replies libmodbus rejects as wrong or as exceptions are all reported as no
        // answer, naming the attempts and timeout.
        if (last == ETIMEDOUT || last == EMBBADDATA || last == EMBBADSLAVE || last == EMBBADEXC ||
            last == EMBXILFUN || last == EMBXILADD || last == EMBXILVAL)
            return fail(no_answer());
        return fail(std::string(modbus_strerror(last)) + " on " + options_.port);
    }
    bool read_registers(uint16_t start, uint16_t count, std::vector<uint16_t>* out) override {
        // The buffer is sized and zeroed first because libmodbus writes straight into it.
        out->assign(count, 0);
        return attempt(
            [&] { return modbus_read_registers(ctx_, start, count, out->data()) == count; });
    }
    bool write_registers(uint16_t start, std::span<const uint16_t> v) override {
        const int n = static_cast<int>(v.size());
        if (n == 1) return attempt([&] { return modbus_write_register(ctx_, start, v[0]) == 1; });
        return attempt([&] { return modbus_write_registers(ctx_, start, n, v.data()) == n; });
    }

  private:
    modbus_t* ctx_ = nullptr;
};

// A TCP connection to HOST:PORT, non-blocking, within the timeout; -1 with a message.
int connect_tcp(const std::string& host, const std::string& port, double timeout,
                std::string* error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
        *error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return -1;
    }
    std::string why = "no address";
    int out = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        // Each candidate socket is non-blocking, so connect returns at once with EINPROGRESS, and
        // poll then bounds the wait to the timeout.
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // If poll times out or fails, err stays ETIMEDOUT; otherwise SO_ERROR gives the
            // connect's real outcome.
            int err = ETIMEDOUT;
            if (poll(&p, 1, static_cast<int>(timeout * 1000)) > 0) {
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            }
            rc = err == 0 ? 0 : -1;
            errno = err;
        }
        if (rc == 0) {
            out = fd;
            break;
        }
        // The last address's error is the one reported if none of them connects.
        why = std::strerror(errno);
        ::close(fd);
    }
    freeaddrinfo(res);
    if (out < 0) *error = "cannot connect to " + host + ":" + port + ": " + why;
    return out;
}

class TcpLink : public Link {
  public:
    explicit TcpLink(LinkOptions o) : Link(std::move(o)) {}
    ~TcpLink() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connect(const std::string& host, const std::string& port, std::string* error) {
        fd_ = connect_tcp(host, port, options_.timeout, error);
        return fd_ >= 0;
    }

  protected:
    int fd() const override { return fd_; }
    std::string no_answer() const override {
        if (closed_)
            return "the other end closed the connection on " + options_.port +
                   " (tcp: carries raw RTU frames; a Modbus TCP gateway, such as solvane's "
                   "mbtcp: endpoint, is reached with --port mbtcp:HOST:PORT)";
        return Link::no_answer();
    }

  private:
    int fd_ = -1;
};

// A Modbus TCP gateway: each request goes in an MBAP header (transaction id, protocol 0,
// length, unit id = the controller's address) without the CRC, and the answer comes back under
// the same transaction id. The gateway answers every request: with the controller's reply, or
// with an exception of its own when the controller did not respond (0x0B; for the private codes
// that have bit 7 set, function byte 0x80 instead of the code) or when it is busy (0x06).
class MbtcpLink : public Link {
  public:
    explicit MbtcpLink(LinkOptions o) : Link(std::move(o)) {}
    ~MbtcpLink() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connect(const std::string& host, const std::string& port, std::string* error) {
        fd_ = connect_tcp(host, port, options_.timeout, error);
        return fd_ >= 0;
    }
    // Reports that no frames arrive on this link other than replies to its own requests.
    bool carries_unsolicited_frames() const override { return false; }

  protected:
    bool exchange(std::vector<uint8_t> request, std::vector<uint8_t>* reply,
                  bool expect_reply) override {
        bool gateway_said = false, busy = false;
        uint8_t exception = 0;
        // Each attempt sends a fresh transaction id, so a late answer to an earlier attempt is
        // recognised and dropped.
        for (int attempt = 0; attempt < options_.retries; ++attempt) {
            discard_input();
            const uint16_t tid = ++transaction_;
            // Bytes 2 and 3 (protocol id) stay zero from the vector's initialisation. The length
            // field counts the request as built, starting at the unit id, because this exchange
            // appends no CRC.
            std::vector<uint8_t> adu(6 + request.size());
            adu[0] = static_cast<uint8_t>(tid >> 8);
            adu[1] = static_cast<uint8_t>(tid);
            adu[4] = static_cast<uint8_t>(request.size() >> 8);
            adu[5] = static_cast<uint8_t>(request.size());
            for (size_t i = 0; i < request.size(); ++i) adu[6 + i] = request[i];
            if (::send(fd(), adu.data(), adu.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(adu.size()))
                return fail("cannot write to " + options_.port + ": " + std::strerror(errno));
            if (!expect_reply) return true;
            const auto deadline = deadline_after(options_.timeout);
            std::vector<uint8_t> in;
            // Answers to earlier attempts may still come: only this transaction's counts.
            for (;;) {
                // Seven bytes give the header and the unit id; a frame is taken off only once all
                // 6 + len bytes are in.
                while (in.size() >= 7) {
                    const size_t len = static_cast<size_t>(in[4] << 8 | in[5]);
                    if (in.size() < 6 + len) break;
                    const uint16_t got = be16(&in[0]);
                    std::vector<uint8_t> pdu(in.begin() + 6,
                                             in.begin() + 6 + static_cast<long>(len));
                    in.erase(in.begin(), in.begin() + 6 + static_cast<long>(len));
                    if (got != tid || pdu.size() < 2) continue;
                    // A three-byte answer counts as the gateway's own exception when its function
                    // is 0x80, or the request's code with bit 7 set if the request's code was
                    // below 0x80. For example, 0x83 answers a 0x03 request.
                    const bool gateway_exception =
                        pdu.size() == 3 &&
                        (pdu[1] == 0x80 || (pdu[1] == (request[1] | 0x80) && request[1] < 0x80));
                    if (gateway_exception) {
                        gateway_said = true;
                        exception = pdu[2];
                        busy = busy || pdu[2] == 0x06;
                        // The jump skips the closed-connection check and goes straight to the next
                        // attempt with a new id.
                        goto next_attempt;
                    }
                    // The answer must name the same unit and function; requests with function 0x70
                    // accept any function back.
                    if (pdu[0] != request[0] || (pdu[1] != request[1] && request[1] != 0x70))
                        continue;
                    *reply = std::move(pdu);
                    return true;
                }
                if (!receive(deadline, &in)) break;
            }
            if (closed_) return fail(no_answer());
        next_attempt:;
        }
        if (gateway_said && busy) return fail("the gateway on " + options_.port + " is busy");
        // Exceptions 0x0B and 0x0A fall through to the no-answer message; any other is shown in
        // hex, for example exception 0x02 reads "answered with exception 0x02".
        if (gateway_said && exception != 0x0B && exception != 0x0A) {
            char b[8];
            std::snprintf(b, sizeof b, "0x%02X", exception);
            return fail("the gateway on " + options_.port + " answered with exception " + b);
        }
        return fail(no_answer());
    }

    int fd() const override { return fd_; }
    std::string no_answer() const override {
        if (closed_) return "the gateway closed the connection on " + options_.port;
        std::string s = Link::no_answer();
        return s +
               "; the gateway says the controller did not respond, or nothing answered "
               "(a port that carries raw RTU frames, such as solvane's tcp: endpoint, is "
               "reached with --port tcp:HOST:PORT)";
    }

  private:
    int fd_ = -1;
    uint16_t transaction_ = 0;
};

}  // namespace

PortKind port_kind(const std::string& port) {
    // rfind at position 0 is a prefix test, so only ports that begin with "tcp:" or "mbtcp:" are
    // network ports; everything else is a serial device name.
    if (port.rfind("tcp:", 0) == 0) return PortKind::kRawTcp;
    if (port.rfind("mbtcp:", 0) == 0) return PortKind::kModbusTcp;
    return PortKind::kSerial;
}

std::unique_ptr<Link> Link::open(const LinkOptions& o, std::string* error) {
    const PortKind kind = port_kind(o.port);
    if (kind != PortKind::kSerial) {
        const std::string scheme = kind == PortKind::kRawTcp ? "tcp:" : "mbtcp:";
        std::string rest = o.port.substr(scheme.size());
        // The last colon splits host from port, so IPv6 hosts work. For example, "mbtcp:[::1]:502"
        // leaves "[::1]:502", splits at 5, and the brackets are then stripped to "::1". An empty
        // host or port is rejected.
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) {
            *error = "bad port '" + o.port + "': expected " + scheme + "HOST:PORT";
            return nullptr;
        }
        std::string host = rest.substr(0, colon);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        if (kind == PortKind::kRawTcp) {
            auto link = std::make_unique<TcpLink>(o);
            if (!link->connect(host, rest.substr(colon + 1), error)) return nullptr;
            return link;
        }
        auto link = std::make_unique<MbtcpLink>(o);
        if (!link->connect(host, rest.substr(colon + 1), error)) return nullptr;
        return link;
    }
    auto link = std::make_unique<SerialLink>(o);
    if (!link->connect(error)) return nullptr;
    return link;
}

bool Link::fail(const std::string& why) {
    error_ = why;
    return false;
}

// %g drops trailing zeros, so a 1.0 s timeout with 3 retries reads "(3 attempts of 1 s)".
std::string Link::no_answer() const {
    char t[32];
    std::snprintf(t, sizeof t, "%g", options_.timeout);
    return "no answer from controller " + std::to_string(options_.address) + " on " +
           options_.port + " (" + std::to_string(options_.retries) + " attempt" +
           (options_.retries == 1 ? "" : "s") + " of " + t + " s)";
}

void Link::discard_input() {
    uint8_t buf[256];
    pollfd p{fd(), POLLIN, 0};
    // Reads are taken only while poll reports data pending, so this empties what is already
    // buffered and never blocks.
    while (poll(&p, 1, 0) > 0 && ::read(fd(), buf, sizeof buf) > 0) {
    }
}

bool Link::receive(std::chrono::steady_clock::time_point deadline, std::vector<uint8_t>* in) {
    // The wait is bounded by what is left until the deadline; once it has passed, nothing is read.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    uint8_t buf[300];
    const ssize_t n = ::read(fd(), buf, sizeof buf);
    // On a socket a zero-byte read means the other end closed, which callers report through
    // no_answer.
    if (n == 0) closed_ = true;
    if (n <= 0) return false;
    in->insert(in->end(), buf, buf + n);
    return true;
}

void Link::await_quiet() const {
    if (quiet_from_ > Clock::now()) std::this_thread::sleep_until(quiet_from_);
}

void Link::mark_quiet(size_t frame_bytes_before, bool answered) {
    // A gap of zero or less leaves quiet_from_ untouched, so await_quiet never waits.
    if (options_.gap <= 0) return;
    // The quiet spell is the gap, plus the line time of the last frame when an answer came or a
    // new frame was noted. For example, with `--gap 0.5` and an answer, the next request waits 0.5
    // s plus that frame's line time.
    quiet_from_ =
        Clock::now() + std::chrono::microseconds(static_cast<int64_t>(options_.gap * 1e6));
    // Every unit hears the answer out on its own line before it takes the next frame.
    if (answered || last_frame_bytes_ != frame_bytes_before)
        quiet_from_ += std::chrono::microseconds(
            static_cast<int64_t>(master::line_seconds(last_frame_bytes_) * 1e6));
}

bool Link::transact(std::vector<uint8_t> request, std::vector<uint8_t>* reply, bool expect_reply) {
    await_quiet();
    // The frame size before the exchange lets mark_quiet tell whether this exchange noted a new
    // frame.
    const size_t before = last_frame_bytes_;
    const bool ok = exchange(std::move(request), reply, expect_reply);
    mark_quiet(before, ok && expect_reply);
    return ok;
}

bool Link::exchange(std::vector<uint8_t> request, std::vector<uint8_t>* reply, bool expect_reply) {
    const uint16_t crc = crc16(request);
    // The CRC goes low byte first, as read back from replies below.
    request.push_back(static_cast<uint8_t>(crc & 0xFF));
    request.push_back(static_cast<uint8_t>(crc >> 8));
    bool bad_crc = false;
    for (int attempt = 0; attempt < options_.retries; ++attempt) {
        discard_input();
        if (::write(fd(), request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return fail("cannot write to " + options_.port + ": " + std::strerror(errno));
        if (!expect_reply) return true;
        std::vector<uint8_t> in;
        const auto deadline = deadline_after(options_.timeout);
        size_t want = 0;
        while ((want == 0 || in.size() < want) && receive(deadline, &in)) want = reply_length(in);
        if (closed_) return fail(no_answer());
        // An incomplete reply counts as a failed attempt, not an error.
        if (want == 0 || in.size() < want) continue;
        in.resize(want);
        const uint16_t got = static_cast<uint16_t>(in[want - 2] | in[want - 1] << 8);
        if (crc16(std::span(in).first(want - 2)) != got) {
            // A bad CRC is remembered but retried; it is reported only if no attempt succeeds.
            bad_crc = true;
            continue;
        }
        // Another controller's frame or an answer to something else: not ours.
        if (in[0] != (options_.address & 0xFF) || (in[1] != request[1] && request[1] != 0x70))
            continue;
        // The frame's size, CRC included, feeds the quiet spell mark_quiet adds after it.
        last_frame_bytes_ = want;
        in.resize(want - 2);
        *reply = std::move(in);
        return true;
    }
    return fail(bad_crc ? "replies with a bad CRC on " + options_.port : no_answer());
}

std::vector<std::vector<uint8_t>> Link::listen(uint8_t function, double seconds,
                                               size_t max_frames) {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> in;
    const auto deadline = deadline_after(seconds);
    while (frames.size() < max_frames) {
        // Take every whole frame of the wanted code off the front; slide past anything else.
        while (in.size() >= 3) {
            // Bytes are dropped one at a time until a frame with the wanted function code is at
            // the front, which also lets the scan resynchronise after noise.
            if (in[1] != function) {
                in.erase(in.begin());
                continue;
            }
            const size_t want = reply_length(in);
            if (want == 0 || in.size() < want) break;
            const uint16_t got = static_cast<uint16_t>(in[want - 2] | in[want - 1] << 8);
            if (crc16(std::span(in).first(want - 2)) == got) {
                frames.emplace_back(in.begin(), in.begin() + static_cast<long>(want) - 2);
                last_frame_bytes_ = want;
                in.erase(in.begin(), in.begin() + static_cast<long>(want));
            } else {
                // A bad CRC drops only the first byte, so a real frame that starts inside the
                // rejected bytes can still be found.
                in.erase(in.begin());
            }
        }
        if (frames.size() >= max_frames || !receive(deadline, &in)) break;
    }
    // Frames heard count as an answer, so the next request waits out the gap after them.
    if (!frames.empty()) mark_quiet(0, true);
    return frames;
}

bool Link::read_registers(uint16_t start, uint16_t count, std::vector<uint16_t>* out) {
    std::vector<uint8_t> req{static_cast<uint8_t>(options_.address), 0x03};
    put16(req, start);
    put16(req, count);
    std::vector<uint8_t> reply;
    if (!exchange(req, &reply, true)) return false;
    // After the CRC is stripped, a reply holds address, function, byte count and two bytes per
    // register: 15 bytes for 6 registers.
    if (reply.size() != 3u + 2u * count) return fail("short reply from " + options_.port);
    out->resize(count);
    for (uint16_t i = 0; i < count; ++i) (*out)[i] = be16(&reply[3 + 2 * i]);
    return true;
}

bool Link::write_registers(uint16_t start, std::span<const uint16_t> values) {
    std::vector<uint8_t> reply;
    return exchange(write_request(options_.address, 0x06, 0x10, start, values), &reply, true);
}

bool Link::read(uint16_t start, uint16_t count, std::vector<uint16_t>* out) {
    // error_ is cleared first, so after success it does not carry an earlier call's message.
    error_.clear();
    await_quiet();
    const size_t before = last_frame_bytes_;
    const bool ok = read_registers(start, count, out);
    mark_quiet(before, ok);
    return ok;
}

bool Link::read_after_write(uint16_t start, uint16_t count, std::vector<uint16_t>* out) {
    // The whole retry window lasts at least kSaveDeafSeconds, or the timeout if that is longer,
    // however many single attempts fit in it.
    const auto until = deadline_after(std::max(kSaveDeafSeconds, options_.timeout));
    // The values that set_retries and set_timeout hand back are put back after the loop, so only
    // this read uses one attempt and the longer timeout.
    const int retries = set_retries(1);
    const double timeout = set_timeout(std::max(kAfterWriteTimeout, options_.timeout));
    // One exchange on the air: its attempts follow each other as the deaf spell allows.
    await_quiet();
    const size_t before = last_frame_bytes_;
    bool ok = false;
    int attempts = 0;
    do {
        error_.clear();
        ok = read_registers(start, count, out);
        ++attempts;
    } while (!ok && !closed_ && Clock::now() < until);
    set_timeout(timeout);
    set_retries(retries);
    mark_quiet(before, ok);
    if (ok && attempts > 1) {
        // An earlier attempt may be answered still: its reply is not left on the line for
        // whatever comes next.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        discard_input();
    }
    return ok;
}

// An empty write succeeds without touching the line or waiting for quiet.
bool Link::write(uint16_t start, std::span<const uint16_t> values, bool privileged) {
    error_.clear();
    if (values.empty()) return true;
    await_quiet();
    const size_t before = last_frame_bytes_;
    std::vector<uint8_t> reply;
    const bool ok =
        privileged
            ? exchange(write_request(options_.address, 0xA0, 0xA1, start, values), &reply, true)
            : write_registers(start, values);
    mark_quiet(before, ok);
    return ok;
}

}  // namespace vanectl
