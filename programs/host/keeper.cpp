// The endpoint keeper: a process of the program, started before the first boot, that holds the
// outside ends of the links for the whole run and speaks to whichever board process is running
// through the links' channels.
//
// A pseudo-terminal and a `tcp:` endpoint carry the raw RTU stream both ways. A `tcp:` endpoint
// serves one master: a second one is told so in one line and closed, and the program says so on
// stderr. A terminal cannot turn a second program away; the keeper watches its device for
// opens and says on stderr when a second program opens it while one has it open. An `mbtcp:`
// endpoint is a Modbus TCP to RTU gateway as fitted in the field: it takes several clients, reads
// their requests (MBAP header: transaction id, protocol 0, length, unit id), queues them in the
// order they came and passes one at a time to the line as an RTU frame (the unit id as address, the
// CRC added), any function code, the private ones included. The reply frame, framed by line silence
// on the board's side, is checked (CRC, address) and goes back to the client that asked with its
// transaction id and without the CRC; no reply, or a reply that does not check out, is answered
// with exception 0x0B (gateway target device failed to respond). Requests to unit 0 are broadcasts:
// sent, never answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "programs/host/endpoint.h"

namespace host {

namespace {

// A gateway serves this many clients at once; it closes further connections.
constexpr size_t kMaxGatewayClients = 16;
// Requests waiting for the line; a client that sends more is told the gateway is busy.
constexpr size_t kMaxQueuedRequests = 64;
// The longest RTU frame the controller takes, CRC included, less the CRC: unit id and PDU.
constexpr size_t kMaxUnitAndPdu = 298;

pid_t g_keeper = 0;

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

}  // namespace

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
    struct Client {
        int fd;
        uint32_t id;
        std::string peer;
        std::vector<uint8_t> in;
    };
    struct Request {
        uint32_t client;
        uint16_t transaction;
        std::vector<uint8_t> unit_and_pdu;
    };
    struct Link {
        Endpoint* ep = nullptr;
        std::string name;
        int raw_client = -1;  // tcp: the one master
        int watch = -1;       // pty: an inotify descriptor on the device, for its opens and closes
        int opens = 0;        // pty: programs that have the terminal open
        std::vector<Client> clients;  // mbtcp
        std::deque<Request> queue;
        bool in_flight = false;
        uint32_t seq = 0;
    };

    void say(const Link& l, const std::string& what) {
        std::fprintf(stderr, "%s: %s: %s\n", program_, l.name.c_str(), what.c_str());
    }
    void to_board(Link& l, ChannelKind kind, uint32_t seq, const uint8_t* data, size_t n) {
        uint8_t msg[5 + kChannelMaxBytes];
        msg[0] = static_cast<uint8_t>(kind);
        for (int k = 0; k < 4; ++k) msg[1 + k] = static_cast<uint8_t>(seq >> (8 * k));
        if (n > kChannelMaxBytes) n = kChannelMaxBytes;
        std::memcpy(msg + 5, data, n);
        // Blocking: a board that is being restarted takes the bytes when it runs again.
        ::send(l.ep->keeper_fd_, msg, 5 + n, MSG_NOSIGNAL);
    }
    void watch_opens(Link& l);
    void accept_on(Link& l);
    void from_channel(Link& l);
    void from_client(Link& l, size_t index);
    void drop_client(Link& l, size_t index);
    void next_request(Link& l);
    void answer(Link& l, const uint8_t* reply, size_t n, bool replied);

    const char* program_;
    std::vector<Link> links_;
    uint32_t next_client_id_ = 1;
};

void EndpointKeeper::accept_on(Link& l) {
    const int c = accept4(l.ep->fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string peer = peer_name(c);
    if (l.ep->kind() == EndpointSpec::kTcp) {
        if (l.raw_client >= 0) {
            // The raw stream has no way to tell two masters' frames apart.
            const std::string text = std::string(program_) + ": " + l.name +
                                     " carries one master's RTU stream and one is connected; "
                                     "this connection is refused\r\n";
            send_all(c, reinterpret_cast<const uint8_t*>(text.data()), text.size());
            ::close(c);
            say(l, "refused a second master from " + peer +
                       " (tcp: takes one at a time; mbtcp: takes several)");
            return;
        }
        l.raw_client = c;
        return;
    }
    if (l.clients.size() >= kMaxGatewayClients) {
        ::close(c);
        say(l, "refused a client from " + peer + ": the gateway serves " +
                   std::to_string(kMaxGatewayClients) + " at once");
        return;
    }
    l.clients.push_back(Client{c, next_client_id_++, peer, {}});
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

void EndpointKeeper::drop_client(Link& l, size_t index) {
    const uint32_t id = l.clients[index].id;
    ::close(l.clients[index].fd);
    l.clients.erase(l.clients.begin() + static_cast<long>(index));
    // Its queued requests go with it; one on the line is finished and its answer dropped.
    for (auto it = l.queue.begin(); it != l.queue.end();)
        it = (it->client == id && !(l.in_flight && it == l.queue.begin())) ? l.queue.erase(it)
                                                                           : it + 1;
}

void EndpointKeeper::from_client(Link& l, size_t index) {
    Client& c = l.clients[index];
    uint8_t buf[1024];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n <= 0) {
        drop_client(l, index);
        return;
    }
    c.in.insert(c.in.end(), buf, buf + n);
    while (c.in.size() >= 7) {
        const uint16_t transaction = static_cast<uint16_t>(c.in[0] << 8 | c.in[1]);
        const uint16_t protocol = static_cast<uint16_t>(c.in[2] << 8 | c.in[3]);
        const size_t length = static_cast<size_t>(c.in[4] << 8 | c.in[5]);
        if (protocol != 0 || length < 2 || length > kMaxUnitAndPdu) {
            say(l, "closed the connection of " + c.peer + ": not a Modbus TCP request (protocol " +
                       std::to_string(protocol) + ", length " + std::to_string(length) + ")");
            drop_client(l, index);
            return;
        }
        if (c.in.size() < 6 + length) return;
        Request r{
            c.id, transaction,
            std::vector<uint8_t>(c.in.begin() + 6, c.in.begin() + 6 + static_cast<long>(length))};
        c.in.erase(c.in.begin(), c.in.begin() + 6 + static_cast<long>(length));
        if (l.queue.size() >= kMaxQueuedRequests) {
            // Exception 0x06: server device busy.
            const uint8_t busy[] = {static_cast<uint8_t>(transaction >> 8),
                                    static_cast<uint8_t>(transaction),
                                    0,
                                    0,
                                    0,
                                    3,
                                    r.unit_and_pdu[0],
                                    static_cast<uint8_t>(r.unit_and_pdu[1] | 0x80),
                                    0x06};
            send_all(c.fd, busy, sizeof busy);
            continue;
        }
        l.queue.push_back(std::move(r));
        if (!l.in_flight) next_request(l);
    }
}

void EndpointKeeper::next_request(Link& l) {
    if (l.in_flight || l.queue.empty()) return;
    const Request& r = l.queue.front();
    std::vector<uint8_t> frame = r.unit_and_pdu;
    const uint16_t crc = modbus_crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    l.in_flight = true;
    ++l.seq;
    to_board(l, ChannelKind::kRequest, l.seq, frame.data(), frame.size());
}

void EndpointKeeper::answer(Link& l, const uint8_t* reply, size_t n, bool replied) {
    const Request r = l.queue.front();
    l.queue.pop_front();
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
        out = {unit, static_cast<uint8_t>(function | 0x80), 0x0B};
    }
    if (!out.empty()) {
        for (Client& c : l.clients) {
            if (c.id != r.client) continue;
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
            if (l.raw_client >= 0) send_all(l.raw_client, data, n);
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

void EndpointKeeper::run() {
    for (Link& l : links_) l.watch = l.ep->watch_fd_;
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, int>> who;  // link, -1 channel / -2 pty or listen / -3 raw
                                              // client / client index
    uint8_t buf[1024];
    for (;;) {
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
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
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
                    to_board(l, ChannelKind::kBytes, 0, buf, static_cast<size_t>(n));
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
