// Random byte streams on the controller's three field ports, polled and answered by the link
// task's own cycle with the register map live: frames of any length, with or without a valid
// CRC, split or run together, module answers, relay commands. Every reply must fit its buffer
// with its CRC, and no port record may ever count more bytes than it holds.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "GlobalDefine.h"
#include "LoraModule.h"
#include "ModbusFrameHAL.h"
#include "ModbusOverLoRaTask.h"
#include "ProtocolAnalysis.h"
#include "bsp_Debug485.h"
#include "bsp_Uart.h"
#include "bsp_Uart2Init.h"
#include "crc16.h"
#include "platform/host/machine.h"
#include "platform/platform.h"

namespace {

std::jmp_buf g_reset;
bool g_hook_registered = false;
bool g_lines_up = false;

void OnBoardExit(int) {
    g_hook_registered = false;
    std::longjmp(g_reset, 1);
}

void Start() {
    std::memset(&GlobalVariable, 0, sizeof GlobalVariable);
    GlobalVariable.ConfigPara.ComID = 1;
    if (!g_lines_up) {
        USART1_LoRA_Config();
        USART2_Init();
        UART7_DEBUG_Config();
        for (uint8_t p = 0; p <= 8; ++p) ModbusPortInit(p);
        g_lines_up = true;
    }
    ProtocolInit();
}

void Check() {
    for (int p = 0; p < MAX_PORT_NUMBER; ++p)
        if (ComPara[p].RxDataCnt > COM_BUFFER_SIZE) __builtin_trap();
    if (reply_num_of_bytes > COM_BUFFER_SIZE - 2 || reply_num_of_bytes5 > COM_BUFFER_SIZE - 2 ||
        reply_num_of_bytes2 > COM_BUFFER_SIZE - 2)
        __builtin_trap();
}

}  // namespace

// Input: a sequence of actions. Byte 0 of an action: bits 0-1 the port (0, 1, 8; 3 = run
// cycles), bit 2 append a valid CRC, bits 3-7 a count; then that many bytes of frame (or, for
// cycles, the count is the number of 30 ms cycles to run).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Start();
    size_t pos = 0;
    if (!g_hook_registered) {
        host::at_board_exit(OnBoardExit);
        g_hook_registered = true;
    }
    if (setjmp(g_reset) != 0) return 0;  // a reset request ends this input
    while (pos < size) {
        const uint8_t op = data[pos++];
        const unsigned count = op >> 3;
        const unsigned which = op & 3u;
        if (which == 3) {
            for (unsigned i = 0; i <= count; ++i) {
                ModbusOverLoRaCycle();
                platform_busy_wait_us(30000);
                Check();
            }
            continue;
        }
        size_t len = count * 10u;
        if (len > size - pos) len = size - pos;
        std::vector<uint8_t> frame(data + pos, data + pos + len);
        pos += len;
        if ((op & 4u) && len >= 2) {
            const uint16_t crc = CRC16_Byte(frame.data(), static_cast<uint16_t>(len - 2));
            frame[len - 2] = static_cast<uint8_t>(crc & 0xFF);
            frame[len - 1] = static_cast<uint8_t>(crc >> 8);
        }
        void (*rcv)(uint8_t) = which == 0   ? LoRa485_RcvByte
                               : which == 1 ? BleModule_RcvPacket
                                            : Debug485_RcvByte;
        for (uint8_t b : frame) rcv(b);
        Check();
    }
    for (int i = 0; i < 8; ++i) {
        ModbusOverLoRaCycle();
        platform_busy_wait_us(30000);
        Check();
    }
    return 0;
}
