// The LoRa radio module. Register frames pass through it unchanged; its own configuration
// frames are built here. A JXYL frame is a fixed head, command, length, body, an 8-bit sum of
// everything before it, and CR LF.
#include "LoraModule.h"

#include <cstddef>
#include <cstring>

#include "GlobalDefine.h"
#include "ModbusFrameHAL.h"
#include "ModbusOverLoRaTask.h"
#include "platform.h"
#include "platform_uart.h"

namespace {

// Positions of the module parameters after Lora_manufactor, in ConfigParaDef order.
enum : int {
    // Indexes into the halfword array that LoraSend receives, which starts at the field
    // Lora_manufactor and follows ConfigParaDef order. The static_assert below checks only the
    // distance to Lora_jxyl_power, so a field moved inside that range compiles but sends the wrong
    // byte.
    kManufactor = 0,
    kDeviceIdH,
    kDeviceIdL,
    kNetId,
    kYbtAdd3,
    kYbtAdd4,
    kYbtChannel,
    kYbtAdd6,
    kYbtKeyH,
    kYbtKeyL,
    kJxylBaudrate,
    kJxylParity,
    kJxylFq1,
    kJxylFq2,
    kJxylFq3,
    kJxylFactor,
    kJxylMode,
    kJxylBw,
    kJxylPower,
};
static_assert(offsetof(ConfigParaDef, Lora_jxyl_power) - offsetof(ConfigParaDef, Lora_manufactor) ==
              kJxylPower * sizeof(uint16_t));

constexpr uint8_t kJxylHead[6] = {0xAF, 0xAF, 0x00, 0x00, 0xAF, 0x80};

uint8_t lo(const uint16_t* data, int i) {
    return static_cast<uint8_t>(data[i] & 0xFF);
}

// Lays out head, command at byte 6, length at byte 7, then the body from byte 8. The sum covers
// every byte written so far, and CR LF closes the frame. The frame is body_len + 11 bytes: a
// 12-byte body fills 0..19, puts the sum at 20 and CR LF at 21..22, and returns 23. `len` is
// written as passed, so callers must give the body's real length (0x0C with 12 bytes, 0x02 with
// 2).
uint16_t jxyl_frame(uint8_t* out, uint8_t cmd, uint8_t len, const uint8_t* body,
                    uint16_t body_len) {
    std::memcpy(out, kJxylHead, sizeof kJxylHead);
    out[6] = cmd;
    out[7] = len;
    std::memcpy(out + 8, body, body_len);
    uint16_t n = static_cast<uint16_t>(8 + body_len);
    uint8_t sum = 0;
    for (uint16_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + out[i]);
    out[n++] = sum;
    out[n++] = 0x0D;
    out[n++] = 0x0A;
    return n;
}

// A three-byte write head, then the nine parameter bytes, with no checksum; the result is always
// 12 bytes.
uint16_t ybt_write(uint8_t* out, const uint8_t params[9]) {
    out[0] = 0xC0;
    out[1] = 0x00;
    out[2] = 0x09;
    std::memcpy(out + 3, params, 9);
    return 12;
}

}  // namespace

// The direction pin is driven low (receive) before the UART starts, so the transceiver is not
// driving the line while the port comes up. The transmit stream is disabled before it is set up.
void USART1_LoRA_Config(void) {
    platform_gpio_clock_enable(GPIO_A);
    platform_gpio_clock_enable(GPIO_E);
    platform_gpio_config_output(LORA_RS485_DIR_PORT, LORA_RS485_DIR_PIN);
    platform_gpio_write(LORA_RS485_DIR_PORT, LORA_RS485_DIR_PIN, false);
    platform_gpio_config_output(LORA_POWERON_PORT, LORA_POWERON_PIN);
    platform_gpio_write(LORA_POWERON_PORT, LORA_POWERON_PIN, true);
    platform_uart_init(UART_1, 9600, 0, 0, USART1_IRQHandler);
    platform_uart_rx_irq_enable(UART_1, true);
    // DMA2 stream 7, channel 4: fixed to the port-0 transmit buffer.
    platform_uart_dma_enable(UART_1, false);
    platform_uart_dma_init(UART_1, ComPara[LORA_PORT].TxBuf, 2, 0, DMA2_Stream7_IRQHandler);
    platform_uart_dma_clear_flags(UART_1);
}

// A received byte takes precedence; a pending transmit-complete is served on a later interrupt.
// Transmit-complete is handled only once its interrupt has been enabled by the DMA handler, so an
// idle TC flag does not flip the direction pin.
void USART1_IRQHandler(void) {
    if (platform_uart_rx_ready(UART_1)) {
        LoRa485_RcvByte(platform_uart_read(UART_1));
    } else if (platform_uart_tx_complete(UART_1) && platform_uart_tc_irq_enabled(UART_1)) {
        platform_uart_clear_tx_complete(UART_1);
        LoRa485_SendEnd();
        platform_gpio_write(LORA_RS485_DIR_PORT, LORA_RS485_DIR_PIN, false);
    }
}

// The end of the DMA transfer only means the last byte has reached the UART. The line is therefore
// not released here: the transmit-complete interrupt is enabled, and USART1_IRQHandler lowers the
// direction pin once that byte has left the wire.
void DMA2_Stream7_IRQHandler(void) {
    if (!platform_uart_dma_transfer_complete(UART_1)) return;
    platform_uart_dma_clear_flags(UART_1);
    platform_uart_dma_enable(UART_1, false);
    platform_uart_dma_request_enable(UART_1, false);
    platform_uart_rx_irq_enable(UART_1, true);
    platform_uart_tc_irq_enable(UART_1, true);
}

// Returns 0, with nothing sent, for a bad port, a port without a record, null data on a write, an
// unknown manufacturer, an unknown flag, or a port without SendByDMA.
uint16_t LoraSend(uint8_t port_number, const uint16_t* data, uint8_t flag) {
    if (port_number >= MAX_PORT_NUMBER) return 0;
    ComParaDef* p = PortList[port_number];
    if (p == nullptr) return 0;
    // The command is built in the buffer the stream may still be sending from.
    ModbusWaitSendEnd(port_number);
    uint8_t* out = p->TxBuf;
    uint16_t n = 0;
    switch (flag) {
        case Lora_WriteParameter:
            if (data == nullptr) return 0;
            // The nine YBT bytes are the low bytes of nine consecutive fields, kDeviceIdH (1)
            // through kYbtKeyL (9).
            if (data[kManufactor] == LORA_MANUFACTOR_YBT) {
                uint8_t params[9];
                for (int i = 0; i < 9; ++i) params[i] = lo(data, kDeviceIdH + i);
                n = ybt_write(out, params);
            } else if (data[kManufactor] == LORA_MANUFACTOR_JXYL) {
                // JXYL order differs from storage order: radio settings first, then device id and
                // net id, and power last.
                const uint8_t body[12] = {
                    lo(data, kJxylBaudrate), lo(data, kJxylParity), lo(data, kJxylFq1),
                    lo(data, kJxylFq2),      lo(data, kJxylFq3),    lo(data, kJxylFactor),
                    lo(data, kJxylMode),     lo(data, kJxylBw),     lo(data, kDeviceIdH),
                    lo(data, kDeviceIdL),    lo(data, kNetId),      lo(data, kJxylPower)};
                n = jxyl_frame(out, 0x01, 0x0C, body, sizeof body);
            }
            break;
        // The YBT read request is the three-byte head alone.
        case Lora_AskParameter_YBT:
            out[0] = 0xC1;
            out[1] = 0x00;
            out[2] = 0x09;
            n = 3;
            break;
        case Lora_AskParameter_JXYL: {
            const uint8_t body[12] = {};
            n = jxyl_frame(out, 0x02, 0x0C, body, sizeof body);
            break;
        }
        case Lora_WriteParameter_Default:
            if (data == nullptr) return 0;
            if (data[kManufactor] == LORA_MANUFACTOR_YBT) {
                // A fixed image; of the stored parameters only the manufacturer field is read.
                const uint8_t params[9] = {0x00,
                                           0x00,
                                           0x00,
                                           0x66,
                                           0x00,
                                           0x00,
                                           0x03,
                                           LORA_YBT_DEFAULT_KEY_H,
                                           LORA_YBT_DEFAULT_KEY_L};
                n = ybt_write(out, params);
            } else if (data[kManufactor] == LORA_MANUFACTOR_JXYL) {
                const uint8_t body[12] = {0x04, 0x00, 0x6C, 0x40, 0x12, 0x07,
                                          0x00, 0x09, 0x00, 0x00, 0x00, 0x07};
                n = jxyl_frame(out, 0x01, 0x0C, body, sizeof body);
            }
            break;
        case Lora_Reset_JXYL: {
            const uint8_t body[2] = {0x00, 0x00};
            n = jxyl_frame(out, 0x20, 0x02, body, sizeof body);
            break;
        }
        default:
            break;
    }
    // n is still 0 here when the flag or the manufacturer matched no case.
    if (n == 0 || p->SendByDMA == nullptr) return 0;
    p->SendByDMA(n);
    return n;
}

// Returns 1 whether or not LoraSend actually sent the request.
uint8_t ReadYBTLoraParaCmd(void) {
    // The module acknowledges every parameter write with the frame it answers a read with: a
    // mark left by an earlier acknowledgement is no answer to this read.
    YBTLora_Receive_flag = 0;
    LoraSend(LORA_PORT, nullptr, Lora_AskParameter_YBT);
    return 1;
}

uint8_t YBTLoraSelfAnswerCmdAnalysis(const uint8_t* RxBuf) {
    // The answer is recognised only by its three head bytes, so RxBuf must hold at least 12 bytes.
    // The nine following bytes are copied in order into the YBT fields of ConfigPara; nothing here
    // marks the configuration for saving.
    if (RxBuf == nullptr || RxBuf[0] != 0xC1 || RxBuf[1] != 0x00 || RxBuf[2] != 0x09) return 0;
    ConfigParaDef& c = GlobalVariable.ConfigPara;
    c.Lora_deviceIDH = RxBuf[3];
    c.Lora_deviceIDL = RxBuf[4];
    c.Lora_deviceNetID = RxBuf[5];
    c.Lora_ybt_add3 = RxBuf[6];
    c.Lora_ybt_add4 = RxBuf[7];
    c.Lora_ybt_channel = RxBuf[8];
    c.Lora_ybt_add6 = RxBuf[9];
    c.Lora_ybt_keyH = RxBuf[10];
    c.Lora_ybt_keyL = RxBuf[11];
    return 1;
}

// Does nothing when RS485Enable is 1 or no write is pending. The counter climbs to
// LORA_PARA_WRITE_REPEAT and then waits there while the line is busy, so the resend happens at the
// first free poll. With a limit of 3, the counter goes 0, 1, 2, 3 over three calls; the fourth
// call sends if the line is free and resets the counter to 0.
void LoraParaWriteRepeat(uint16_t* polls, bool line_free) {
    if (GlobalVariable.ConfigPara.RS485Enable == 1 || !GlobalVariable.WriteFlag.LoraParaWrite)
        return;
    if (*polls < LORA_PARA_WRITE_REPEAT) {
        ++*polls;
    } else if (line_free) {
        LoraSend(LORA_PORT, &GlobalVariable.ConfigPara.Lora_manufactor, Lora_WriteParameter);
        *polls = 0;
    }
}
