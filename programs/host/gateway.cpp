#include "programs/host/gateway.h"

#include <cstdio>

#include "platform/host/machine.h"

namespace host {

namespace {

constexpr size_t kMaxLinks = 8;
constexpr uint32_t kMaxReply = 300;

// Lives with the world, not with the board process.
struct GatewayLine {
    uint32_t seq;
    uint8_t waiting;
    uint8_t broadcast;
    uint64_t deadline_us;
    uint64_t last_byte_us;
    uint32_t len;
    uint8_t reply[kMaxReply];
    uint64_t done_us;  // the last exchange ended (its answer, or its time-out)
    uint64_t sent_us;  // the request went on the line
};

Endpoint* g_endpoint[kMaxLinks];
uint64_t g_quiet_us = 0;
constexpr uint64_t kGatewayLineCharUs = 1042;

GatewayLine& line(size_t link) {
    char name[32];
    std::snprintf(name, sizeof name, "gateway-line-%zu", link);
    return persistent<GatewayLine>(name);
}

void check(void* ctx) {
    const size_t link = reinterpret_cast<uintptr_t>(ctx);
    GatewayLine& g = line(link);
    if (!g.waiting) return;
    const uint64_t now = now_us();
    if (g.len > 0) {
        if (now < g.last_byte_us + kGatewayFrameGapUs) {
            schedule_event(g.last_byte_us + kGatewayFrameGapUs, check, ctx);
            return;
        }
        g.waiting = 0;
        // The answer still runs on the lines of the devices that heard it, a character time a
        // byte at 9600 baud.
        g.done_us = now + g.len * kGatewayLineCharUs;
        g_endpoint[link]->send(ChannelKind::kReply, g.seq, g.reply, static_cast<int>(g.len));
        return;
    }
    if (now < g.deadline_us) {
        schedule_event(g.deadline_us, check, ctx);
        return;
    }
    g.waiting = 0;
    g.done_us = now;
    g_endpoint[link]->send(ChannelKind::kNoReply, g.seq, nullptr, 0);
}

void* ctx_of(size_t link) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(link));
}

}  // namespace

size_t gateway_exception(uint8_t unit, uint8_t function, uint8_t code, uint8_t* out) {
    out[0] = unit;
    out[1] = function < 0x80 ? static_cast<uint8_t>(function | 0x80) : uint8_t{0x80};
    out[2] = code;
    return 3;
}

void gateway_attach(size_t link, Endpoint* endpoint) {
    if (link >= kMaxLinks) return;
    g_endpoint[link] = endpoint;
    GatewayLine& g = line(link);
    if (!g.waiting) return;
    // What the board had begun to answer died with it; the time-out runs on.
    g.len = 0;
    schedule_event(g.deadline_us, check, ctx_of(link));
}

void set_gateway_quiet(uint64_t us) {
    g_quiet_us = us;
}

uint64_t gateway_request(size_t link, uint32_t seq, const uint8_t* frame, uint32_t n) {
    if (link >= kMaxLinks) return now_us();
    GatewayLine& g = line(link);
    const uint64_t at =
        g_quiet_us && g.done_us + g_quiet_us > now_us() ? g.done_us + g_quiet_us : now_us();
    g.seq = seq;
    g.waiting = 1;
    g.broadcast = n > 0 && frame[0] == 0;
    g.len = 0;
    g.sent_us = at;
    g.deadline_us = at + (g.broadcast ? kGatewayBroadcastDelayUs : kGatewayReplyTimeoutUs);
    schedule_event(g.deadline_us, check, ctx_of(link));
    return at;
}

void gateway_byte(size_t link, uint8_t byte) {
    if (link >= kMaxLinks) return;
    GatewayLine& g = line(link);
    // Bytes outside a request (the controller's own sends over the air, or another's before the
    // request went on the line) are not a reply.
    if (!g.waiting || g.broadcast || now_us() < g.sent_us) return;
    if (g.len == 0) schedule_event(now_us() + kGatewayFrameGapUs, check, ctx_of(link));
    if (g.len < kMaxReply) g.reply[g.len++] = byte;
    g.last_byte_us = now_us();
}

}  // namespace host
