#include "programs/host/endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace host {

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
    if (text.rfind("tcp:", 0) == 0) {
        std::string rest = text.substr(4);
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
        long port = std::strtol(port_text.c_str(), &end, 10);
        if (port_text.empty() || *end != '\0' || port < 1 || port > 65535) {
            *error =
                "a tcp endpoint needs a port from 1 to 65535 (tcp:HOST:PORT), not '" + text + "'";
            return false;
        }
        in6_addr a6{};
        in_addr a4{};
        if (inet_pton(AF_INET, s.host.c_str(), &a4) != 1 &&
            inet_pton(AF_INET6, s.host.c_str(), &a6) != 1) {
            *error = "a tcp endpoint needs a numeric address, not '" + s.host + "'";
            return false;
        }
        s.kind = EndpointSpec::kTcp;
        s.port = static_cast<uint16_t>(port);
        *out = s;
        return true;
    }
    *error = "an endpoint is pty:PATH, tcp:HOST:PORT or none, not '" + text + "'";
    return false;
}

bool Endpoint::open(const EndpointSpec& spec, std::string* error) {
    close();
    if (spec.kind == EndpointSpec::kNone) return true;
    if (spec.kind == EndpointSpec::kPty) {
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
        if (lstat(spec.path.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                *error = spec.path + " exists and is not a symlink";
                ::close(s);
                ::close(m);
                return false;
            }
            unlink(spec.path.c_str());
        }
        if (symlink(name, spec.path.c_str()) != 0) {
            *error = "cannot create " + spec.path + ": " + std::strerror(errno);
            ::close(s);
            ::close(m);
            return false;
        }
        fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
        fd_ = m;
        slave_fd_ = s;
        link_ = spec.path;
        description_ = spec.path + " -> " + name;
    } else {
        bool v6 = spec.host.find(':') != std::string::npos;
        int l = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (l < 0) {
            *error = std::string("cannot create a socket: ") + std::strerror(errno);
            return false;
        }
        int one = 1;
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
        if (rc != 0 || listen(l, 1) != 0) {
            *error = "cannot listen on " + spec.host + ":" + std::to_string(spec.port) + ": " +
                     std::strerror(errno);
            ::close(l);
            return false;
        }
        listen_fd_ = l;
        description_ = "tcp " + spec.host + ":" + std::to_string(spec.port);
    }
    kind_ = spec.kind;
    return true;
}

void Endpoint::close() {
    if (fd_ >= 0) ::close(fd_);
    if (slave_fd_ >= 0) ::close(slave_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (!link_.empty()) unlink(link_.c_str());
    fd_ = slave_fd_ = listen_fd_ = -1;
    link_.clear();
    kind_ = EndpointSpec::kNone;
}

int Endpoint::read(uint8_t* buf, int max) {
    if (kind_ == EndpointSpec::kTcp && listen_fd_ >= 0) {
        for (;;) {
            int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) break;
            if (fd_ >= 0) {
                ::close(c);  // one master at a time
            } else {
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                fd_ = c;
            }
        }
    }
    if (fd_ < 0) return 0;
    ssize_t n = ::read(fd_, buf, static_cast<size_t>(max));
    if (n > 0) return static_cast<int>(n);
    if (n == 0 && kind_ == EndpointSpec::kTcp) {  // the master hung up
        ::close(fd_);
        fd_ = -1;
    }
    return 0;
}

void Endpoint::write(const uint8_t* data, int n) {
    if (fd_ < 0 || n <= 0) return;
    while (n > 0) {
        ssize_t w = ::write(fd_, data, static_cast<size_t>(n));
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && kind_ == EndpointSpec::kTcp && errno != EAGAIN) {
                ::close(fd_);
                fd_ = -1;
            }
            return;  // a master that does not read loses what it does not take
        }
        data += w;
        n -= static_cast<int>(w);
    }
}

}  // namespace host
