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
};

Endpoint* g_endpoint[kMaxLinks];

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
        g_endpoint[link]->send(ChannelKind::kReply, g.seq, g.reply, static_cast<int>(g.len));
        return;
    }
    if (now < g.deadline_us) {
        schedule_event(g.deadline_us, check, ctx);
        return;
    }
    g.waiting = 0;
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

void gateway_request(size_t link, uint32_t seq, const uint8_t* frame, uint32_t n) {
    if (link >= kMaxLinks) return;
    GatewayLine& g = line(link);
    g.seq = seq;
    g.waiting = 1;
    g.broadcast = n > 0 && frame[0] == 0;
    g.len = 0;
    g.deadline_us = now_us() + (g.broadcast ? kGatewayBroadcastDelayUs : kGatewayReplyTimeoutUs);
    schedule_event(g.deadline_us, check, ctx_of(link));
}

void gateway_byte(size_t link, uint8_t byte) {
    if (link >= kMaxLinks) return;
    GatewayLine& g = line(link);
    // Bytes outside a request (the controller's own sends over the air) are not a reply.
    if (!g.waiting || g.broadcast) return;
    if (g.len == 0) schedule_event(now_us() + kGatewayFrameGapUs, check, ctx_of(link));
    if (g.len < kMaxReply) g.reply[g.len++] = byte;
    g.last_byte_us = now_us();
}

}  // namespace host
