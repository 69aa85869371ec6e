// Random frames through the frame handler with the register map live, in every state of a
// firmware transfer and with or without a relay under way. Byte 0 sets the scene:
//   bits 0-2  the transfer: 0 none, 1 erasing the staging area, 2 receiving whole packets,
//             3 receiving half packets (a first half held), 4 handing over, 5 receiving the
//             peer's image (forwarded on the data line), 6 and 7 none;
//   bit 3     a relay under way: controllers 2, 3 and 4 to poll, the first one asked, so its
//             answers (function 3 from address 2) are taken as relayed answers;
//   bit 4     a received packet waits to be programmed.
// The scene is reached through the handler's own frames where it can be (start, relay list,
// first half); the save task's steps are stood in for. Then a sequence of frames, each
// introduced by two bytes: bit 15 asks for a valid CRC at the frame's end (as the port layer
// would have checked it), bit 14 for a valid inner CRC of a scattered read, and the rest
// (modulo 301) is the frame length; the value 0x3FFF in the low bits is no frame but the save
// task's step that takes the waiting packet. Every frame goes in a buffer of exactly its own
// length, so the sanitizers catch any read past it, and every reply must leave room for its
// CRC in the 300-byte reply buffer.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FirmwareUpdate.h"
#include "GlobalDefine.h"
#include "Init.h"
#include "ProtocolAnalysis.h"
#include "Relay.h"
#include "app_tasks.h"
#include "crc16.h"
#include "log.h"
#include "log_new.h"
#include "platform.h"
#include "platform/host/machine.h"
#include "tests/module_reset.h"

namespace {

// A work-mode write of the reset code restarts the board; outside a running machine that ends
// in the board-exit hooks, from where the harness resumes with the next frame.
std::jmp_buf g_reset;
bool g_hook_registered = false;

void OnBoardExit(int) {
    g_hook_registered = false;
    std::longjmp(g_reset, 1);
}

void PutCrc(uint8_t* frame, size_t body) {
    const uint16_t crc = CRC16_Byte(frame, static_cast<uint16_t>(body));
    frame[body] = static_cast<uint8_t>(crc & 0xFF);
    frame[body + 1] = static_cast<uint8_t>(crc >> 8);
}

// The frame being handled, in a block of exactly its size. Held here rather than on the stack:
// a reset request leaves the handler by a long jump, and the block is then freed with the next
// frame instead of leaking.
uint8_t* g_frame = nullptr;

uint16_t Handle(const uint8_t* bytes, size_t len, bool with_crc) {
    std::free(g_frame);
    g_frame = static_cast<uint8_t*>(std::malloc(len == 0 ? 1 : len));
    if (len > 0) std::memcpy(g_frame, bytes, len);
    if (with_crc && len >= 2) PutCrc(g_frame, len - 2);
    uint8_t reply[PROTOCOL_BUFFER_SIZE];
    const uint16_t n = ProtocolAnalysis(g_frame, reply, static_cast<uint16_t>(len));
    if (n > PROTOCOL_BUFFER_SIZE - 2) __builtin_trap();
    // As the link task's relay step would: the first target has been asked, so its answers are
    // accepted from now on.
    if (relay_request_flag == 1 && blind_postion_totals > 0 && relay_serial_no == 0)
        relay_serial_no = 1;
    return n;
}

void ResetController() {
    std::memset(&GlobalVariable, 0, sizeof GlobalVariable);
    FixedParaInit();
    GlobalVariable.ConfigPara.ComID = 1;
    relay_request_flag = 0;
    relay_send_PDUs = 0;
    blind_postion_totals = 0;
    relay_serial_no = 0;
    std::memset(blind_postion_ids, 0, sizeof blind_postion_ids);
    UpdateReset();
    ProtocolInit();
}

void SetScene(uint8_t scene) {
    const unsigned transfer = scene & 7u;
    if (transfer >= 1 && transfer <= 5) {
        const uint16_t type = transfer == 5 ? SLAVE_FW_TYPE : GlobalVariable.FixePara.DeviceType;
        const uint8_t start[8] = {1,
                                  FC_UPDATE_START,
                                  static_cast<uint8_t>(type >> 8),
                                  static_cast<uint8_t>(type),
                                  0,
                                  0,
                                  0,
                                  0};
        Handle(start, sizeof start, true);
        // The erase step has run (all but scene 1).
        if (transfer != 1) GlobalVariable.WorkMode.SystemStatus = 2;
        if (transfer == 3) {
            std::vector<uint8_t> half(4 + UPDATE_PACKET_SIZE / 2 + 2, 0x5A);
            half[0] = 1;
            half[1] = FC_UPDATE_HALF_PACKET;
            half[2] = 0;
            half[3] = 0;
            Handle(half.data(), half.size(), true);
        }
        if (transfer == 4) {
            GlobalVariable.IAPUpdateSys.PackNumber = 1;
            GlobalVariable.WorkMode.SystemStatus = 3;
        }
    }
    if (scene & 8u) {
        const uint8_t relay[12] = {1, 0x70, 0x00, 0x00, 0x00, 0x13, 3, 2, 3, 4, 0, 0};
        Handle(relay, sizeof relay, true);
    }
    if (scene & 16u) GlobalVariable.WriteFlag.UpdatePackWrite = 1;
}

}  // namespace

// The log with a few stored entries, so that record writes and log read-outs run for real.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    module_reset::fresh_log_locks();
    LogInit();
    for (uint16_t i = 0; i < 12; ++i) LogAppend(CTL_LOG_PARAM_SET, 81, i, 0, 0);
    LogWrite();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (!g_hook_registered) {
        host::at_board_exit(OnBoardExit);
        g_hook_registered = true;
    }
    if (setjmp(g_reset) != 0) return 0;  // a reset request ends this input
    ResetController();
    LogInfo.DataBufferUsed = 0;  // pending records are never flushed here
    SetScene(data[0]);
    size_t pos = 1;
    while (pos + 2 <= size) {
        const uint16_t header = static_cast<uint16_t>((data[pos] << 8) | data[pos + 1]);
        pos += 2;
        if ((header & 0x3FFFu) == 0x3FFFu) {
            GlobalVariable.WriteFlag.UpdatePackWrite = 0;
            continue;
        }
        size_t len = (header & 0x3FFFu) % (PROTOCOL_BUFFER_SIZE + 1);
        if (len > size - pos) len = size - pos;
        uint8_t frame[PROTOCOL_BUFFER_SIZE];
        std::memcpy(frame, data + pos, len);
        pos += len;
        if ((header & 0x4000u) && len >= 6 && frame[1] == 0xA3) {
            const size_t body = 4 + 2 * static_cast<size_t>((frame[2] << 8) | frame[3]);
            if (body + 2 <= len) PutCrc(frame, body);
        }
        Handle(frame, len, (header & 0x8000u) != 0);
    }
    return 0;
}
