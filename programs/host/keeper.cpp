// The endpoint keeper: a process of the program, started before the first boot, that holds the
// outside ends of the links for the whole run and speaks to whichever board process is running
// through the links' channels.
//
// A pseudo-terminal and a `tcp:` endpoint carry the raw RTU stream both ways. A `tcp:` endpoint
// serves one master: a second one is told so in one line and closed, and the program says so on
// stderr. A master that has gone (its connection closed) gives way at once to the next, which
// starts on a clean line: the numbered master of each message on the channel lets the board
// drop what the departed master left and the keeper drop replies meant for it. A terminal
// cannot turn a second program away; the keeper watches its device for opens and says on
// stderr when a second program opens it while one has it open.
//
// An `mbtcp:` endpoint is a Modbus TCP to RTU gateway as fitted in the field: it takes several
// clients, reads their requests (MBAP header: transaction id, protocol 0, length, unit id), keeps
// a queue per client and passes one request at a time to the line, the clients taking turns,
// so that a client with many requests waiting cannot keep the others from the line. Each goes as
// an RTU frame (the unit id as address, the CRC added), any function code, the private ones
// included. The reply frame, framed by line silence on the board's side, is checked (CRC,
// address) and goes back to the client that asked with its transaction id and without the CRC;
// no reply, or a reply that does not check out, is answered with exception 0x0B (gateway target
// device failed to respond; for the private codes from 0x80 up with the function byte 0x80,
// see gateway_exception). Requests to unit 0 are broadcasts: sent, never answered. A client
// that sends nothing for the idle time-out, with nothing of its own waiting, is closed, and when
// every place is taken the longest idle client gives way to a new one.
//
// What the keeper says about connections (refused, closed) goes to stderr at most once a second,
// with a count of what was not said, so that a flood of connections cannot flood the log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "programs/host/endpoint.h"
#include "programs/host/gateway.h"

namespace host {

namespace {

// A gateway serves this many clients at once; when all places are taken, the longest idle
// client gives way to a new one.
constexpr size_t kMaxGatewayClients = 16;
// Requests a client may have waiting for the line; more are answered with "busy".
constexpr size_t kMaxQueuedPerClient = 16;
// The longest RTU frame the controller takes, CRC included, less the CRC: unit id and PDU.
constexpr size_t kMaxUnitAndPdu = 298;
// At most one line a second on stderr about connections.
constexpr int64_t kNoticeIntervalMs = 1000;
// A departed raw master's bytes read at the moment a new one knocks: read at most this much.
constexpr size_t kMaxDrain = 65536;

pid_t g_keeper = 0;
uint64_t g_idle_timeout_ms = kDefaultGatewayIdleMs;

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

std::string peer_name(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
    char host[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (a.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    port = ntohs(v6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// A client that does not read loses what it does not take; one that is gone is noticed by its
// reader.
void send_all(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        data += w;
        n -= static_cast<size_t>(w);
    }
}

std::string seconds(int64_t ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f s", static_cast<double>(ms) / 1000.0);
    return b;
}

}  // namespace

void set_gateway_idle_timeout(uint64_t ms) {
    g_idle_timeout_ms = ms;
}

class EndpointKeeper {
  public:
    EndpointKeeper(Endpoint* endpoints, const std::string* names, size_t count, const char* program)
        : program_(program) {
        for (size_t i = 0; i < count; ++i)
            if (endpoints[i].active()) {
                Link l;
                l.ep = &endpoints[i];
                l.name = names[i];
                links_.push_back(std::move(l));
            }
    }
    [[noreturn]] void run();

  private:
    struct Request {
        uint16_t transaction = 0;
        std::vector<uint8_t> unit_and_pdu;
    };
    struct Client {
        int fd;
        uint32_t id;
        std::string peer;
        std::vector<uint8_t> in;
        std::deque<Request> queue;  // waiting for the line
        int64_t last_heard_ms;      // its last bytes, or the last answer it was sent
    };
    // Connection notices: one line a second at most, the rest counted.
    struct Notices {
        int64_t last_ms = INT64_MIN / 2;
        uint32_t refused = 0;  // not told since the last line
        uint32_t closed = 0;
    };
    enum class Notice { kRefused, kClosed };
    struct Link {
        Endpoint* ep = nullptr;
        std::string name;
        int raw_client = -1;      // tcp: the one master
        uint32_t raw_master = 0;  // tcp: the number of the present (or last) master
        int watch = -1;  // pty: an inotify descriptor on the device, for its opens and closes
        int opens = 0;   // pty: programs that have the terminal open
        std::vector<Client> clients;  // mbtcp, in the order they came (rising ids)
        bool in_flight = false;
        uint32_t in_flight_client = 0;
        Request current;
        uint32_t last_served = 0;  // the client whose request went last; the next one's turn
        uint32_t seq = 0;
        Notices notices;
    };

    void say(const Link& l, const std::string& what) {
        std::fprintf(stderr, "%s: %s: %s\n", program_, l.name.c_str(), what.c_str());
    }
    void notice(Link& l, Notice kind, const std::string& what);
    void notices_due(Link& l, int64_t now);
    void to_board(Link& l, ChannelKind kind, uint32_t seq, const uint8_t* data, size_t n) {
        uint8_t msg[5 + kChannelMaxBytes];
        msg[0] = static_cast<uint8_t>(kind);
        for (int k = 0; k < 4; ++k) msg[1 + k] = static_cast<uint8_t>(seq >> (8 * k));
        if (n > kChannelMaxBytes) n = kChannelMaxBytes;
        if (n > 0) std::memcpy(msg + 5, data, n);
        // Blocking: a board that is being restarted takes the bytes when it runs again.
        ::send(l.ep->keeper_fd_, msg, 5 + n, MSG_NOSIGNAL);
    }
    void watch_opens(Link& l);
    void accept_on(Link& l);
    bool raw_master_gone(Link& l);
    void from_channel(Link& l);
    void from_client(Link& l, size_t index);
    void drop_client(Link& l, size_t index);
    void close_idle(Link& l, int64_t now);
    void next_request(Link& l);
    void answer(Link& l, const uint8_t* reply, size_t n, bool replied);
    int poll_timeout_ms(int64_t now) const;

    const char* program_;
    std::vector<Link> links_;
    uint32_t next_client_id_ = 1;
};

void EndpointKeeper::notice(Link& l, Notice kind, const std::string& what) {
    const int64_t now = now_ms();
    if (now - l.notices.last_ms >= kNoticeIntervalMs) {
        say(l, what);
        l.notices.last_ms = now;
        return;
    }
    ++(kind == Notice::kRefused ? l.notices.refused : l.notices.closed);
}

// Once a second has passed since the last line, what was not told is counted in one.
void EndpointKeeper::notices_due(Link& l, int64_t now) {
    Notices& n = l.notices;
    if ((n.refused == 0 && n.closed == 0) || now - n.last_ms < kNoticeIntervalMs) return;
    std::string what;
    if (n.refused) what = std::to_string(n.refused) + " more connections refused";
    if (n.closed) what += (what.empty() ? "" : ", ") + std::to_string(n.closed) + " more closed";
    say(l, what + " since the line before (one line a second at most)");
    n = Notices{};
    n.last_ms = now;
}

// A new master knocks while the last one is connected: whether the last one has in fact gone,
// its end of the connection closed behind the bytes it sent last, which go with it.
bool EndpointKeeper::raw_master_gone(Link& l) {
    std::vector<uint8_t> pending;
    uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::recv(l.raw_client, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(l.raw_client);
            l.raw_client = -1;
            return true;
        }
        if (n > 0) pending.insert(pending.end(), buf, buf + n);
        if (n < 0 || pending.size() >= kMaxDrain) break;
    }
    // Still there: what it sent goes to the line as usual.
    for (size_t at = 0; at < pending.size(); at += kChannelMaxBytes)
        to_board(l, ChannelKind::kBytes, l.raw_master, pending.data() + at,
                 std::min(pending.size() - at, static_cast<size_t>(kChannelMaxBytes)));
    return false;
}

void EndpointKeeper::accept_on(Link& l) {
    const int c = accept4(l.ep->fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string peer = peer_name(c);
    if (l.ep->kind() == EndpointSpec::kTcp) {
        if (l.raw_client >= 0 && !raw_master_gone(l)) {
            // The raw stream has no way to tell two masters' frames apart.
            const std::string text = std::string(program_) + ": " + l.name +
                                     " carries one master's RTU stream and one is connected; "
                                     "this connection is refused\r\n";
            send_all(c, reinterpret_cast<const uint8_t*>(text.data()), text.size());
            ::close(c);
            notice(l, Notice::kRefused,
                   "refused a second master from " + peer +
                       " (tcp: takes one at a time; mbtcp: takes several)");
            return;
        }
        l.raw_client = c;
        // The board starts the new master on a clean line.
        ++l.raw_master;
        to_board(l, ChannelKind::kMaster, l.raw_master, nullptr, 0);
        return;
    }
    const int64_t now = now_ms();
    if (l.clients.size() >= kMaxGatewayClients) {
        // The longest idle client with nothing waiting gives way.
        size_t idle = l.clients.size();
        for (size_t i = 0; i < l.clients.size(); ++i) {
            const Client& k = l.clients[i];
            if (!k.queue.empty() || (l.in_flight && l.in_flight_client == k.id)) continue;
            if (idle == l.clients.size() || k.last_heard_ms < l.clients[idle].last_heard_ms)
                idle = i;
        }
        if (idle == l.clients.size()) {
            ::close(c);
            notice(l, Notice::kRefused,
                   "refused a client from " + peer + ": the gateway serves " +
                       std::to_string(kMaxGatewayClients) + " at once, all with requests waiting");
            return;
        }
        notice(l, Notice::kClosed,
               "closed the connection of " + l.clients[idle].peer + ", idle for " +
                   seconds(now - l.clients[idle].last_heard_ms) + ", for a new client from " +
                   peer + " (the gateway serves " + std::to_string(kMaxGatewayClients) +
                   " at once)");
        drop_client(l, idle);
    }
    l.clients.push_back(Client{c, next_client_id_++, peer, {}, {}, now});
}

void EndpointKeeper::watch_opens(Link& l) {
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(l.watch, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->mask & IN_OPEN) {
            if (++l.opens == 2)
                say(l, "a second program opened " + l.ep->link_ +
                           " while another has it open: a terminal cannot turn it away, and "
                           "both now share one master's line (close one; tcp: refuses a second "
                           "master, mbtcp: serves several)");
        } else if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
            if (l.opens > 0) --l.opens;
        }
    }
}

// Its requests go with it; one on the line is finished and its answer dropped.
void EndpointKeeper::drop_client(Link& l, size_t index) {
    ::close(l.clients[index].fd);
    l.clients.erase(l.clients.begin() + static_cast<long>(index));
}

void EndpointKeeper::close_idle(Link& l, int64_t now) {
    if (g_idle_timeout_ms == 0) return;
    for (size_t i = l.clients.size(); i-- > 0;) {
        const Client& c = l.clients[i];
        if (!c.queue.empty() || (l.in_flight && l.in_flight_client == c.id)) continue;
        if (now - c.last_heard_ms < static_cast<int64_t>(g_idle_timeout_ms)) continue;
        notice(l, Notice::kClosed,
               "closed the connection of " + c.peer + ": nothing from it for " +
                   seconds(now - c.last_heard_ms) + " (--idle-timeout)");
        drop_client(l, i);
    }
}

void EndpointKeeper::from_client(Link& l, size_t index) {
    Client& c = l.clients[index];
    uint8_t buf[1024];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) {
        drop_client(l, index);
        return;
    }
    c.last_heard_ms = now_ms();
    c.in.insert(c.in.end(), buf, buf + n);
    size_t used = 0;
    while (c.in.size() - used >= 7) {
        const uint8_t* h = c.in.data() + used;
        const uint16_t transaction = static_cast<uint16_t>(h[0] << 8 | h[1]);
        const uint16_t protocol = static_cast<uint16_t>(h[2] << 8 | h[3]);
        const size_t length = static_cast<size_t>(h[4] << 8 | h[5]);
        if (protocol != 0 || length < 2 || length > kMaxUnitAndPdu) {
            notice(l, Notice::kClosed,
                   "closed the connection of " + c.peer + ": not a Modbus TCP request (protocol " +
                       std::to_string(protocol) + ", length " + std::to_string(length) + ")");
            drop_client(l, index);
            return;
        }
        if (c.in.size() - used < 6 + length) break;
        Request r{transaction, std::vector<uint8_t>(h + 6, h + 6 + length)};
        used += 6 + length;
        if (c.queue.size() >= kMaxQueuedPerClient) {
            // Exception 0x06: server device busy.
            uint8_t busy[9] = {static_cast<uint8_t>(transaction >> 8),
                               static_cast<uint8_t>(transaction),
                               0,
                               0,
                               0,
                               3};
            gateway_exception(r.unit_and_pdu[0], r.unit_and_pdu[1], kGatewayBusy, busy + 6);
            send_all(c.fd, busy, sizeof busy);
            continue;
        }
        c.queue.push_back(std::move(r));
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(used));
    next_request(l);
}

// The clients take turns: the next request is the first waiting one of the client after the one
// served last, in the order the clients came, round and round.
void EndpointKeeper::next_request(Link& l) {
    if (l.in_flight || l.clients.empty()) return;
    const size_t n = l.clients.size();
    size_t start = 0;
    while (start < n && l.clients[start].id <= l.last_served) ++start;
    for (size_t k = 0; k < n; ++k) {
        Client& c = l.clients[(start + k) % n];
        if (c.queue.empty()) continue;
        l.current = std::move(c.queue.front());
        c.queue.pop_front();
        l.in_flight = true;
        l.in_flight_client = c.id;
        l.last_served = c.id;
        std::vector<uint8_t> frame = l.current.unit_and_pdu;
        const uint16_t crc = modbus_crc16(frame.data(), frame.size());
        frame.push_back(static_cast<uint8_t>(crc & 0xFF));
        frame.push_back(static_cast<uint8_t>(crc >> 8));
        ++l.seq;
        to_board(l, ChannelKind::kRequest, l.seq, frame.data(), frame.size());
        return;
    }
}

void EndpointKeeper::answer(Link& l, const uint8_t* reply, size_t n, bool replied) {
    const Request r = std::move(l.current);
    const uint32_t client = l.in_flight_client;
    l.in_flight = false;
    const uint8_t unit = r.unit_and_pdu[0];
    const uint8_t function = r.unit_and_pdu[1];
    std::vector<uint8_t> out;
    const bool good = replied && n >= 4 && modbus_crc16(reply, n) == 0 && reply[0] == unit &&
                      (reply[1] & 0x7F) == (function & 0x7F);
    if (good) {
        out.assign(reply, reply + n - 2);
    } else if (unit != 0) {
        if (replied)
            say(l,
                "a reply that does not check out (CRC, address or function) was answered "
                "with exception 0x0B");
        uint8_t pdu[3];
        out.assign(pdu, pdu + gateway_exception(unit, function, kGatewayNoResponse, pdu));
    }
    for (Client& c : l.clients) {
        if (c.id != client) continue;
        c.last_heard_ms = now_ms();
        if (out.empty()) break;
        uint8_t adu[6 + 2 * kMaxUnitAndPdu];
        const size_t len = out.size() < 2 * kMaxUnitAndPdu ? out.size() : 2 * kMaxUnitAndPdu;
        adu[0] = static_cast<uint8_t>(r.transaction >> 8);
        adu[1] = static_cast<uint8_t>(r.transaction);
        adu[2] = adu[3] = 0;
        adu[4] = static_cast<uint8_t>(len >> 8);
        adu[5] = static_cast<uint8_t>(len);
        std::memcpy(adu + 6, out.data(), len);
        send_all(c.fd, adu, 6 + len);
    }
    next_request(l);
}

void EndpointKeeper::from_channel(Link& l) {
    uint8_t msg[5 + kChannelMaxBytes];
    const ssize_t got = ::recv(l.ep->keeper_fd_, msg, sizeof msg, MSG_DONTWAIT);
    if (got < 5) return;
    const auto kind = static_cast<ChannelKind>(msg[0]);
    const uint32_t seq =
        uint32_t{msg[1]} | uint32_t{msg[2]} << 8 | uint32_t{msg[3]} << 16 | uint32_t{msg[4]} << 24;
    const uint8_t* data = msg + 5;
    const size_t n = static_cast<size_t>(got - 5);
    switch (l.ep->kind()) {
        case EndpointSpec::kPty: {
            // A terminal nobody reads fills up and loses the rest, as a line would.
            size_t done = 0;
            while (done < n) {
                const ssize_t w = ::write(l.ep->fd_, data + done, n - done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                done += static_cast<size_t>(w);
            }
            break;
        }
        case EndpointSpec::kTcp:
            // Bytes for a master that has gone do not reach the next one.
            if (l.raw_client >= 0 && kind == ChannelKind::kBytes && seq == l.raw_master)
                send_all(l.raw_client, data, n);
            break;
        case EndpointSpec::kMbtcp:
            if (l.in_flight && seq == l.seq &&
                (kind == ChannelKind::kReply || kind == ChannelKind::kNoReply))
                answer(l, data, n, kind == ChannelKind::kReply);
            break;
        case EndpointSpec::kNone:
            break;
    }
}

// Until the next idle client runs out of time or the next count of untold notices is due.
int EndpointKeeper::poll_timeout_ms(int64_t now) const {
    int64_t due = INT64_MAX;
    for (const Link& l : links_) {
        if (l.notices.refused || l.notices.closed)
            due = std::min(due, l.notices.last_ms + kNoticeIntervalMs);
        if (g_idle_timeout_ms == 0) continue;
        for (const Client& c : l.clients)
            if (c.queue.empty() && !(l.in_flight && l.in_flight_client == c.id))
                due = std::min(due, c.last_heard_ms + static_cast<int64_t>(g_idle_timeout_ms));
    }
    if (due == INT64_MAX) return -1;
    return static_cast<int>(std::clamp<int64_t>(due - now, 0, 60000));
}

void EndpointKeeper::run() {
    for (Link& l : links_) l.watch = l.ep->watch_fd_;
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, int>> who;  // link, -1 channel / -2 pty or listen / -3 raw
                                              // client / client index
    uint8_t buf[1024];
    for (;;) {
        const int64_t now = now_ms();
        for (Link& l : links_) {
            close_idle(l, now);
            notices_due(l, now);
        }
        fds.clear();
        who.clear();
        for (size_t i = 0; i < links_.size(); ++i) {
            Link& l = links_[i];
            fds.push_back({l.ep->keeper_fd_, POLLIN, 0});
            who.emplace_back(i, -1);
            fds.push_back({l.ep->fd_, POLLIN, 0});
            who.emplace_back(i, -2);
            if (l.watch >= 0) {
                fds.push_back({l.watch, POLLIN, 0});
                who.emplace_back(i, -4);
            }
            if (l.raw_client >= 0) {
                fds.push_back({l.raw_client, POLLIN, 0});
                who.emplace_back(i, -3);
            }
            for (size_t c = 0; c < l.clients.size(); ++c) {
                fds.push_back({l.clients[c].fd, POLLIN, 0});
                who.emplace_back(i, static_cast<int>(c));
            }
        }
        if (poll(fds.data(), fds.size(), poll_timeout_ms(now)) <= 0) continue;
        // Clients are served from the highest index down, so that dropping one leaves the
        // indices still to be served in place.
        for (size_t k = fds.size(); k-- > 0;) {
            if (fds[k].revents == 0) continue;
            Link& l = links_[who[k].first];
            const int role = who[k].second;
            if (role == -1) {
                from_channel(l);
            } else if (role == -2) {
                if (l.ep->kind() == EndpointSpec::kPty) {
                    const ssize_t n = ::read(l.ep->fd_, buf, sizeof buf);
                    if (n > 0) to_board(l, ChannelKind::kBytes, 0, buf, static_cast<size_t>(n));
                } else {
                    accept_on(l);
                }
            } else if (role == -4) {
                watch_opens(l);
            } else if (role == -3) {
                const ssize_t n = ::recv(l.raw_client, buf, sizeof buf, 0);
                if (n > 0) {
                    to_board(l, ChannelKind::kBytes, l.raw_master, buf, static_cast<size_t>(n));
                } else {
                    ::close(l.raw_client);  // the master hung up
                    l.raw_client = -1;
                }
            } else if (static_cast<size_t>(role) < l.clients.size()) {
                from_client(l, static_cast<size_t>(role));
            }
        }
    }
}

bool start_endpoint_keeper(Endpoint* endpoints, const std::string* names, size_t count,
                           const char* program, std::string* error) {
    bool any = false;
    for (size_t i = 0; i < count; ++i) any = any || endpoints[i].active();
    if (!any) return true;
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("cannot start the endpoint keeper: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // It goes with the program, however the program ends; Ctrl-C on the terminal is the
        // program's to handle, which then ends the keeper itself.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        prctl(PR_SET_NAME, "endpoint-keeper");
        if (getppid() != parent) _exit(0);
        signal(SIGINT, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        for (size_t i = 0; i < count; ++i) {
            if (endpoints[i].board_fd_ >= 0) ::close(endpoints[i].board_fd_);
            endpoints[i].board_fd_ = -1;
        }
        EndpointKeeper(endpoints, names, count, program).run();
    }
    g_keeper = pid;
    // The program keeps only the board's ends: the boards it forks hold no socket or terminal,
    // and a client's connection ends only with the keeper.
    for (size_t i = 0; i < count; ++i) {
        Endpoint& e = endpoints[i];
        for (int* fd : {&e.fd_, &e.slave_fd_, &e.keeper_fd_, &e.watch_fd_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
    return true;
}

void stop_endpoint_keeper() {
    if (g_keeper <= 0) return;
    kill(g_keeper, SIGTERM);
    int status = 0;
    while (waitpid(g_keeper, &status, 0) < 0 && errno == EINTR) {
    }
    g_keeper = 0;
}

}  // namespace host
