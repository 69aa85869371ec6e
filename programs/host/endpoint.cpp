/*
 * Parses endpoint options into specs and opens the real-world end of each serial link: a
 * pseudo-terminal published through a symlink, or a listening TCP socket. Each opened endpoint
 * also gets a seqpacket socket pair, the board's end and the keeper's end, on which every message
 * is a kind byte, a little-endian 32-bit sequence number and up to kChannelMaxBytes of data.
 * receive and send do nothing until open has succeeded. close releases every descriptor and
 * removes the symlink, and open calls it first, so an Endpoint can be opened again.
 */
#include "programs/host/endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "programs/master/crc16.h"

namespace host {

// *out is written only on success and *error only on failure.
bool parse_endpoint(const std::string& text, EndpointSpec* out, std::string* error) {
    EndpointSpec s;
    if (text == "none") {
        *out = s;
        return true;
    }
    if (text.rfind("pty:", 0) == 0) {
        s.kind = EndpointSpec::kPty;
        s.path = text.substr(4);
        if (s.path.empty()) {
            *error = "a pty endpoint needs a path (pty:PATH)";
            return false;
        }
        *out = s;
        return true;
    }
    const bool mbtcp = text.rfind("mbtcp:", 0) == 0;
    if (mbtcp || text.rfind("tcp:", 0) == 0) {
        const char* kind = mbtcp ? "an mbtcp" : "a tcp";
        const char* form = mbtcp ? "mbtcp:HOST:PORT" : "tcp:HOST:PORT";
        std::string rest = text.substr(mbtcp ? 6 : 4);
        std::string port_text = rest;
        s.host = "127.0.0.1";
        auto colon = rest.rfind(':');
        if (colon != std::string::npos) {
            s.host = rest.substr(0, colon);
            port_text = rest.substr(colon + 1);
            if (s.host.size() >= 2 && s.host.front() == '[' && s.host.back() == ']')
                s.host = s.host.substr(1, s.host.size() - 2);
            if (s.host == "localhost" || s.host.empty()) s.host = "127.0.0.1";
        }
        char* end = nullptr;
        // The end check refuses trailing text: for "50x", end stops at 'x'. An empty port text is
        // refused whatever strtol returns.
        long port = std::strtol(port_text.c_str(), &end, 10);
        if (port_text.empty() || *end != '\0' || port < 1 || port > 65535) {
            *error = std::string(kind) + " endpoint needs a port from 1 to 65535 (" + form +
                     "), not '" + text + "'";
            return false;
        }
        // Only numeric addresses pass, apart from localhost mapped above; no name is resolved.
        in6_addr a6{};
        in_addr a4{};
        if (inet_pton(AF_INET, s.host.c_str(), &a4) != 1 &&
            inet_pton(AF_INET6, s.host.c_str(), &a6) != 1) {
            *error = std::string(kind) + " endpoint needs a numeric address, not '" + s.host + "'";
            return false;
        }
        s.kind = mbtcp ? EndpointSpec::kMbtcp : EndpointSpec::kTcp;
        s.port = static_cast<uint16_t>(port);
        *out = s;
        return true;
    }
    *error = "an endpoint is pty:PATH, tcp:HOST:PORT, mbtcp:HOST:PORT or none, not '" + text + "'";
    return false;
}

// IPv4 is loopback when its first octet is 127. For IPv6 that means ::1 or an IPv4-mapped
// ::ffff:127.x.x.x, whose byte 12 is the first IPv4 octet. A host that parses as neither, such as
// a pty spec's empty host, is not loopback.
bool endpoint_is_loopback(const EndpointSpec& spec) {
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, spec.host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, spec.host.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

bool Endpoint::open(const EndpointSpec& spec, std::string* error) {
    // Closing first drops the descriptors and symlink of an earlier open.
    close();
    description_ = "none";
    if (spec.kind == EndpointSpec::kNone) return true;
    if (spec.kind == EndpointSpec::kPty) {
        // The slave cannot be opened until grantpt and unlockpt have run. The slave end is then
        // held in slave_fd_ so the master does not see a hang-up when clients close it. Raw mode
        // passes bytes unchanged, with no echo or line editing.
        int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
            *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
            if (m >= 0) ::close(m);
            return false;
        }
        const char* name = ptsname(m);
        int s = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (s < 0) {
            *error = std::string("cannot open the pseudo-terminal: ") + std::strerror(errno);
            ::close(m);
            return false;
        }
        termios t{};
        tcgetattr(s, &t);
        cfmakeraw(&t);
        tcsetattr(s, TCSANOW, &t);
        struct stat st {};
        // lstat looks at the link itself rather than its target. Only a symlink already at the
        // path is replaced; any other file there is refused and left in place.
        if (lstat(spec.path.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                *error = spec.path + " exists and is not a symlink";
                ::close(s);
                ::close(m);
                return false;
            }
            unlink(spec.path.c_str());
        }
        // Every open of the device is seen from before the first client can find it.
        watch_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // A watch that cannot be set is not an error; watch_fd_ just stays -1.
        if (watch_fd_ >= 0 &&
            inotify_add_watch(watch_fd_, name, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
            ::close(watch_fd_);
            watch_fd_ = -1;
        }
        if (symlink(name, spec.path.c_str()) != 0) {
            *error = "cannot create " + spec.path + ": " + std::strerror(errno);
            ::close(s);
            ::close(m);
            return false;
        }
        // Only the keeper's master end is made non-blocking.
        fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
        fd_ = m;
        slave_fd_ = s;
        device_ = name;
        link_ = spec.path;
        description_ = "pty " + spec.path + " -> " + name;
    } else {
        // A colon in the host can only mean IPv6, since parse_endpoint accepts only numeric
        // addresses and has already stripped any brackets.
        bool v6 = spec.host.find(':') != std::string::npos;
        int l = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (l < 0) {
            *error = std::string("cannot create a socket: ") + std::strerror(errno);
            return false;
        }
        int one = 1;
        // Lets a restarted program bind the port again while connections from its last run are
        // still in TIME_WAIT.
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(spec.port);
            inet_pton(AF_INET6, spec.host.c_str(), &a.sin6_addr);
            rc = bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(spec.port);
            inet_pton(AF_INET, spec.host.c_str(), &a.sin_addr);
            rc = bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // A deep backlog: masters that connect in a burst wait in it for the keeper rather
        // than have their connection attempts dropped and retried a second later.
        if (rc != 0 || listen(l, SOMAXCONN) != 0) {
            *error = "cannot listen on " + spec.host + ":" + std::to_string(spec.port) + ": " +
                     std::strerror(errno);
            ::close(l);
            return false;
        }
        fd_ = l;
        const std::string where =
            (v6 ? "[" + spec.host + "]" : spec.host) + ":" + std::to_string(spec.port);
        description_ = spec.kind == EndpointSpec::kTcp
                           ? "tcp " + where + " (raw RTU frames, one master at a time)"
                           : "mbtcp " + where +
                                 " (Modbus TCP gateway: unit id = address, several clients, "
                                 "one request at a time)";
    }
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so each recv returns exactly one message. If this
    // fails, close releases the pty or socket and removes the symlink just made.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        *error = std::string("cannot create the link's channel: ") + std::strerror(errno);
        spec_ = spec;
        close();
        return false;
    }
    board_fd_ = pair[0];
    keeper_fd_ = pair[1];
    spec_ = spec;
    return true;
}

void Endpoint::close() {
    for (int* fd : {&fd_, &slave_fd_, &board_fd_, &keeper_fd_, &watch_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    if (!link_.empty()) unlink(link_.c_str());
    link_.clear();
    device_.clear();
    spec_ = EndpointSpec{};
}

// Never blocks. A datagram shorter than the 5-byte header counts as no message. buf must hold
// kChannelMaxBytes. Header bytes 01 00 00 00 give seq 1.
bool Endpoint::receive(ChannelKind* kind, uint32_t* seq, uint8_t* buf, int* n) {
    if (board_fd_ < 0) return false;
    uint8_t msg[5 + kChannelMaxBytes];
    const ssize_t got = recv(board_fd_, msg, sizeof msg, MSG_DONTWAIT);
    if (got < 5) return false;
    *kind = static_cast<ChannelKind>(msg[0]);
    *seq =
        uint32_t{msg[1]} | uint32_t{msg[2]} << 8 | uint32_t{msg[3]} << 16 | uint32_t{msg[4]} << 24;
    *n = static_cast<int>(got - 5);
    std::memcpy(buf, msg + 5, static_cast<size_t>(*n));
    return true;
}

// Data longer than kChannelMaxBytes goes as several messages with the same kind and seq: n = 2500
// sends 1024, 1024 and 452 bytes. n = 0 sends one header-only message, since the loop runs once
// with part 0. With MSG_NOSIGNAL, a gone keeper raises no SIGPIPE.
void Endpoint::send(ChannelKind kind, uint32_t seq, const uint8_t* data, int n) {
    if (board_fd_ < 0 || n < 0) return;
    while (n >= 0) {
        const int part = n > kChannelMaxBytes ? kChannelMaxBytes : n;
        uint8_t msg[5 + kChannelMaxBytes];
        msg[0] = static_cast<uint8_t>(kind);
        for (int k = 0; k < 4; ++k) msg[1 + k] = static_cast<uint8_t>(seq >> (8 * k));
        if (part > 0) std::memcpy(msg + 5, data, static_cast<size_t>(part));
        ::send(board_fd_, msg, static_cast<size_t>(5 + part), MSG_DONTWAIT | MSG_NOSIGNAL);
        data += part;
        n -= part;
        if (n == 0) break;
    }
}

// Delegates to master::crc16, so both sides compute the checksum the same way.
uint16_t modbus_crc16(const uint8_t* b, size_t n) {
    return master::crc16(b, n);
}

}  // namespace host
