// Random frames through the frame handler with the register map live. The input is a sequence
// of frames, each introduced by two bytes: bit 15 asks for a valid CRC at the frame's end (as
// the port layer would have checked it), bit 14 for a valid inner CRC of a scattered read, and
// the rest (modulo 301) is the frame length. Every frame goes in a buffer of exactly its own
// length, so the sanitizers catch any read past it, and every reply must leave room for its CRC
// in the 300-byte reply buffer.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "GlobalDefine.h"
#include "ProtocolAnalysis.h"
#include "app_tasks.h"
#include "crc16.h"
#include "log.h"
#include "log_new.h"
#include "platform.h"
#include "platform/host/machine.h"
#include "proto_pending.h"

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

void ResetController() {
    std::memset(&GlobalVariable, 0, sizeof GlobalVariable);
    GlobalVariable.ConfigPara.ComID = 1;
    relay_request_flag = 0;
    relay_send_PDUs = 0;
    blind_postion_totals = 0;
    relay_serial_no = 0;
    std::memset(blind_postion_ids, 0, sizeof blind_postion_ids);
    ProtocolInit();
}

}  // namespace

// The log with a few stored entries, so that record writes and log read-outs run for real.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    OSInit();
    INT8U err = OS_ERR_NONE;
    log_mutex = OSMutexCreate(MUTEX_PRIORITY_LOG, &err);
    rtc_mutex = OSMutexCreate(MUTEX_PRIORITY_RTC, &err);
    LogInit();
    for (uint16_t i = 0; i < 12; ++i) LogAppend(CTL_LOG_PARAM_SET, 81, i, 0, 0);
    LogWrite();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ResetController();
    LogInfo.DataBufferUsed = 0;  // pending records are never flushed here
    size_t pos = 0;
    while (pos + 2 <= size) {
        const uint16_t header = static_cast<uint16_t>((data[pos] << 8) | data[pos + 1]);
        pos += 2;
        size_t len = (header & 0x3FFFu) % (PROTOCOL_BUFFER_SIZE + 1);
        if (len > size - pos) len = size - pos;
        std::vector<uint8_t> frame(data + pos, data + pos + len);
        pos += len;
        if ((header & 0x4000u) && len >= 6 && frame[1] == 0xA3) {
            const size_t body = 4 + 2 * static_cast<size_t>((frame[2] << 8) | frame[3]);
            if (body + 2 <= len) PutCrc(frame.data(), body);
        }
        if ((header & 0x8000u) && len >= 2) PutCrc(frame.data(), len - 2);

        uint8_t reply[PROTOCOL_BUFFER_SIZE];
        if (!g_hook_registered) {
            host::at_board_exit(OnBoardExit);
            g_hook_registered = true;
        }
        if (setjmp(g_reset) == 0) {
            const uint16_t n =
                ProtocolAnalysis(frame.data(), reply, static_cast<uint16_t>(frame.size()));
            if (n > PROTOCOL_BUFFER_SIZE - 2) __builtin_trap();
            // As the link task's relay step would: the first target has been asked, so its
            // answers are accepted from now on.
            if (relay_request_flag == 1 && blind_postion_totals > 0) relay_serial_no = 1;
        } else {
            ResetController();
        }
    }
    return 0;
}
