#include "programs/vanectl/relay_link.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vanectl {

namespace {

class RelayLink : public Link {
  public:
    RelayLink(std::unique_ptr<Link> inner, uint8_t relay)
        : Link(inner->options()), inner_(std::move(inner)), relay_(relay) {
        // The inner link paces the air; this one puts nothing on it of its own.
        options_.gap = 0;
    }

    bool exchange(std::vector<uint8_t> request, std::vector<uint8_t>* reply,
                  bool expect_reply) override {
        error_.clear();
        if (request.size() < 2) return fail("an empty request");
        const uint8_t target = request[0];
        if (request[1] == 0x03 && request.size() == 6) {
            const uint16_t start = static_cast<uint16_t>(request[2] << 8 | request[3]);
            const uint16_t count = static_cast<uint16_t>(request[4] << 8 | request[5]);
            for (int attempt = 0; attempt < options_.retries; ++attempt) {
                std::map<uint8_t, std::vector<uint16_t>> answers;
                if (!relay_read(*inner_, relay_, {target}, start, count, &answers))
                    return fail(inner_->error());
                auto it = answers.find(target);
                if (it == answers.end() || it->second.size() != count) continue;
                reply->assign({target, 0x03, static_cast<uint8_t>(2 * count)});
                for (uint16_t v : it->second) {
                    reply->push_back(static_cast<uint8_t>(v >> 8));
                    reply->push_back(static_cast<uint8_t>(v & 0xFF));
                }
                return true;
            }
            return fail("no answer from controller " + std::to_string(target) +
                        " through the relay of controller " + std::to_string(relay_) + " on " +
                        options_.port + " (" + std::to_string(options_.retries) + " attempts)");
        }
        // The send-on form: the relay's address, 0x70, FF FF, the frame's length with its CRC,
        // the frame without it.
        if (request.size() > 250) return fail("a frame too long for a relay to send on");
        std::vector<uint8_t> command(5 + request.size());
        command[0] = relay_;
        command[1] = 0x70;
        command[2] = command[3] = 0xFF;
        command[4] = static_cast<uint8_t>(request.size() + 2);
        std::copy(request.begin(), request.end(), command.begin() + 5);
        std::vector<uint8_t> none;
        if (!inner_->transact(command, &none, false)) return fail(inner_->error());
        // Nothing comes back this way. The relaying controller takes the command, sends the
        // frame on in its next cycle and the target echoes it: a request of the master's before
        // the air is quiet again would run into them. What the controller made of the frame is
        // read back through the relay by the caller.
        std::this_thread::sleep_for(
            std::chrono::microseconds(static_cast<int64_t>(options_.timeout * 1e6)));
        if (expect_reply)
            reply->assign(request.begin(), request.begin() + std::min<size_t>(6, request.size()));
        return true;
    }

  protected:
    int fd() const override { return -1; }

  private:
    std::unique_ptr<Link> inner_;
    uint8_t relay_;
};

}  // namespace

bool relay_read(Link& link, uint8_t relay, const std::vector<uint8_t>& targets, uint16_t start,
                uint16_t count, std::map<uint8_t, std::vector<uint16_t>>* answers) {
    std::vector<uint8_t> req{relay,
                             0x70,
                             static_cast<uint8_t>(start >> 8),
                             static_cast<uint8_t>(start & 0xFF),
                             static_cast<uint8_t>(count >> 8),
                             static_cast<uint8_t>(count & 0xFF),
                             static_cast<uint8_t>(targets.size())};
    for (uint8_t t : targets) req.push_back(t);
    std::vector<uint8_t> none;
    if (!link.transact(req, &none, false)) return false;
    const double wait =
        kRelayStepSeconds * static_cast<double>(targets.size()) + link.options().timeout;
    for (const auto& f : link.listen(0x71, wait, targets.size())) {
        if (f.size() < 3u || f.size() < 3u + f[2]) continue;
        std::vector<uint16_t> v;
        for (size_t i = 3; i + 1 < 3u + f[2]; i += 2)
            v.push_back(static_cast<uint16_t>(f[i] << 8 | f[i + 1]));
        (*answers)[f[0]] = std::move(v);
    }
    return true;
}

std::unique_ptr<Link> relay_link(std::unique_ptr<Link> link, uint8_t relay) {
    return std::make_unique<RelayLink>(std::move(link), relay);
}

}  // namespace vanectl
