// Stand-ins for the frame handler and the warning refresh until their modules land: the frame
// handler answers only what the link and relay need (address check, relay command, the relayed
// target's answer, and a read of zeros).
#include "GlobalDefine.h"
#include "ProtocolPending.h"
#include "Relay.h"

void ProtocolInit(void) {}

uint16_t ProtocolAnalysis(uint8_t* read_buffer, uint8_t* send_buffer, uint16_t n) {
    if (n < 4) return 0;
    const uint8_t addr = read_buffer[0];
    const uint8_t code = read_buffer[1];
    if (code == 0x03 && RelayAwaitedTarget() == addr && addr != GlobalVariable.ConfigPara.ComID)
        return RelayAnswerFromTarget(read_buffer, n, send_buffer);
    if (addr != GlobalVariable.ConfigPara.ComID && addr != 0) return 0;
    uint16_t reply = 0;
    if (code == 0x70) {
        reply = RelayParseCommand(read_buffer, n, send_buffer);
    } else if (code == 0x03 && n == 8) {
        uint16_t count = static_cast<uint16_t>(read_buffer[4] << 8 | read_buffer[5]);
        if (count == 0 || count > 125) return 0;
        send_buffer[0] = addr;
        send_buffer[1] = 0x03;
        send_buffer[2] = static_cast<uint8_t>(count * 2);
        for (uint16_t i = 0; i < count * 2; ++i) send_buffer[3 + i] = 0;
        reply = static_cast<uint16_t>(3 + count * 2);
    }
    return addr == 0 ? 0 : reply;
}

void UpdateWarningDealFromRawWarning(void) {}

#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
void query_compass(void) {}
#endif
