// The line side of an mbtcp endpoint's gateway, in the board process: it puts each request
// frame the keeper passes on the line, frames the reply by line silence in simulated time and
// hands it back, or says that none came.
//
// A reply is waited for kGatewayReplyTimeoutUs after the request was put on the line (the
// controller answers about 0.25 s after a request ends, after its seven silent polls of 30 ms);
// it ends after kGatewayFrameGapUs without a byte, longer than the gap the line's 3.5 character
// times ask for at 9600 baud (3.6 ms), so that a frame passed on whole by the radio module or
// sent byte by byte on a wired line ends the same way. A broadcast (address 0) has no reply:
// the line is given kGatewayBroadcastDelayUs before the next request.
//
// The gateway is outside the board: a request on the line when the board resets keeps its
// time-out, and is answered as unanswered when it runs out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "programs/host/endpoint.h"

namespace host {

constexpr uint64_t kGatewayReplyTimeoutUs = 1000000;
constexpr uint64_t kGatewayFrameGapUs = 5000;
constexpr uint64_t kGatewayBroadcastDelayUs = 100000;

// An exception answer of the gateway's own: unit id, function byte, exception code (0x0B when
// the controller did not respond or its reply did not check out, 0x06 when the client has too
// many requests waiting). For a standard function the function byte is the function with bit 7
// set. The controller's private codes 0xA0, 0xA1 and 0xA3 have bit 7 set already, so that form
// would be the code itself followed by the exception code, which a client cannot tell from a
// reply; for them, and any code from 0x80 up, the function byte is 0x80 alone, which no reply
// of the controller carries. Returns the PDU's length (3).
constexpr uint8_t kGatewayNoResponse = 0x0B;
constexpr uint8_t kGatewayBusy = 0x06;
size_t gateway_exception(uint8_t unit, uint8_t function, uint8_t code, uint8_t* out);

// On a line many devices share (a radio channel where every unit hears every frame and takes
// a frame only after a quiet spell), the gateway leaves this much quiet after an answer or a
// time-out before it puts the next request on the line. 0 (the default) sends at once.
void set_gateway_quiet(uint64_t us);

// At every boot of the board, for each mbtcp link.
void gateway_attach(size_t link, Endpoint* endpoint);
// A request from the keeper: returns the instant it goes on the line (now, or once the line
// has been quiet long enough), from which its time-out runs.
uint64_t gateway_request(size_t link, uint32_t seq, const uint8_t* frame, uint32_t n);
// A byte the board sent on the link.
void gateway_byte(size_t link, uint8_t byte);

}  // namespace host
