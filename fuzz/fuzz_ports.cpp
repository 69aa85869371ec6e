// Random byte streams on the controller's three field ports, polled and answered by the link
// task's own cycle with the register map live: frames of any length, with or without a valid
// CRC, split or run together, radio-module and Bluetooth-module answers, relay commands and
// the relayed controllers' answers. Every reply must fit its buffer with its CRC, and no port
// record may ever count more bytes than it holds.
//
// Byte 0 sets the scene: bit 0 the radio module's parameters have been asked for (its answer
// is awaited on port 0), bit 1 the Bluetooth module's address has been asked for (port 1),
// bit 2 a wired bus instead of the radio, bit 3 a JXYL radio module instead of a YBT one,
// bit 4 radio parameters wait to be sent to the module. Then a sequence of actions, each an
// operation byte and a count byte: operation bits 0-1 the port (0, 1, 8; 3 = run count + 1
// link cycles of 30 ms), bit 2 turns the frame's last two bytes into its CRC; for a port, the
// count bytes of frame follow. Frames sent without cycles between them run together.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "GlobalDefine.h"
#include "LoraModule.h"
#include "ModbusFrameHAL.h"
#include "ModbusOverLoRaTask.h"
#include "ProtocolAnalysis.h"
#include "Relay.h"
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

void Start(uint8_t scene) {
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
    RelayClear();
    relay_send_PDUs = 0;
    SpecialCheckDef& sc = GlobalVariable.SpecialCheck;
    HaveSentReadLoraParaCmdFlag = 0;
    HaveSentReadBloothParaCmdFlag = 0;
    if (scene & 1u) sc.ReadYBTLoraParaEnable = FISRT_GETCMD_READ_YBTLORA_PARA_FLAG;
    if (scene & 2u) sc.ReadYBTBlueoothParaEnable = FISRT_GETCMD_READ_BLUETOOTH_PARA_FLAG;
    GlobalVariable.ConfigPara.RS485Enable = (scene & 4u) ? 1 : 0;
    GlobalVariable.ConfigPara.Lora_manufactor =
        (scene & 8u) ? LORA_MANUFACTOR_JXYL : LORA_MANUFACTOR_YBT;
    GlobalVariable.WriteFlag.LoraParaWrite = (scene & 16u) ? 1 : 0;
}

void Check() {
    for (int p = 0; p < MAX_PORT_NUMBER; ++p)
        if (ComPara[p].RxDataCnt > COM_BUFFER_SIZE) __builtin_trap();
    if (reply_num_of_bytes > COM_BUFFER_SIZE - 2 || reply_num_of_bytes5 > COM_BUFFER_SIZE - 2 ||
        reply_num_of_bytes2 > COM_BUFFER_SIZE - 2)
        __builtin_trap();
}

void Cycle() {
    ModbusOverLoRaCycle();
    platform_busy_wait_us(30000);
    Check();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (!g_hook_registered) {
        host::at_board_exit(OnBoardExit);
        g_hook_registered = true;
    }
    // A reset request ends this input (nothing here lives on the heap across it).
    if (setjmp(g_reset) != 0) return 0;
    Start(data[0]);
    size_t pos = 1;
    while (pos + 2 <= size) {
        const uint8_t op = data[pos];
        const unsigned count = data[pos + 1];
        pos += 2;
        const unsigned which = op & 3u;
        if (which == 3) {
            for (unsigned i = 0; i <= count; ++i) Cycle();
            continue;
        }
        size_t len = count;
        if (len > size - pos) len = size - pos;
        uint8_t frame[256];
        std::memcpy(frame, data + pos, len);
        pos += len;
        if ((op & 4u) && len >= 2) {
            const uint16_t crc = CRC16_Byte(frame, static_cast<uint16_t>(len - 2));
            frame[len - 2] = static_cast<uint8_t>(crc & 0xFF);
            frame[len - 1] = static_cast<uint8_t>(crc >> 8);
        }
        void (*rcv)(uint8_t) = which == 0   ? LoRa485_RcvByte
                               : which == 1 ? BleModule_RcvPacket
                                            : Debug485_RcvByte;
        for (size_t i = 0; i < len; ++i) rcv(frame[i]);
        Check();
    }
    for (int i = 0; i < 8; ++i) Cycle();
    return 0;
}
