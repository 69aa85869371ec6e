// USART2 and the Bluetooth module. The module is put into peripheral role, advertising and
// transparent mode once per start; its answers are not evaluated (a module that misses a step
// simply stays silent on port 1).
#include "bsp_Uart2Init.h"

#include <cstring>

#include "GlobalDefine.h"
#include "ModbusFrameHAL.h"
#include "platform.h"
#include "platform_uart.h"

// BleModule_SendCmd copies each command into tx_buf and zeroes rx_buf after it has been sent;
// rx_len, tx_len and ctrl_cmd are not touched in this file.
ble_module_t ble_module;

namespace {

constexpr GpioPort kRstPort = GPIO_G;  // BT_RST_Pin PG12: low = reset
constexpr uint8_t kRstPin = 12;

// One poll of a UART flag takes about a microsecond of core time.
bool poll_flag(bool (*flag)(PlatformUart)) {
    for (uint32_t polls = 0; polls < BT_UART2_MAX_POLLS; ++polls) {
        if (flag(UART_2)) return true;
        platform_busy_wait_us(1);
    }
    return flag(UART_2);
}

}  // namespace

void USART2_Init(void) {
    platform_gpio_clock_enable(GPIO_D);
    platform_gpio_clock_enable(GPIO_G);
    platform_gpio_config_output(kRstPort, kRstPin);
    // Driven high before the UART starts, so the module runs out of reset from here on.
    platform_gpio_write(kRstPort, kRstPin, true);
    platform_gpio_config_input(GPIO_D, 3);  // module link indicator
    platform_gpio_config_input(GPIO_D, 4);  // module data indicator
    platform_uart_init(UART_2, 115200, 1, 0, USART2_IRQHandler);
    platform_uart_rx_irq_enable(UART_2, true);
}

void USART2_IRQHandler(void) {
    if (platform_uart_rx_ready(UART_2)) BleModule_RcvPacket(platform_uart_read(UART_2));
}

// Gives up silently when the data register never empties; otherwise it also waits for transmit
// complete, so the byte has left before the next one is written, and a timeout on that wait is
// ignored.
void BT_UART2_SendByte(uint8_t data) {
    if (!poll_flag(platform_uart_tx_empty)) return;
    platform_uart_write(UART_2, data);
    poll_flag(platform_uart_tx_complete);
}

void BT_UART2_SendBuffer(const uint8_t* data, uint16_t len) {
    if (data == nullptr || len == 0) return;
    for (uint16_t i = 0; i < len; ++i) BT_UART2_SendByte(data[i]);
}

void BspBle_RstLow(void) {
    platform_gpio_write(kRstPort, kRstPin, false);
}
void BspBle_RstHigh(void) {
    platform_gpio_write(kRstPort, kRstPin, true);
}

void BspBle_Init(void) {
    BspBle_RstLow();
    OSTimeDly(100);
    BspBle_RstHigh();
    OSTimeDly(100);
}

// len is clipped to BLE_BUF_SIZE (300) so the copy cannot overrun tx_buf; cmd must hold at least
// len bytes.
void BleModule_SendCmd(const char* cmd, uint16_t len) {
    if (len > BLE_BUF_SIZE) len = BLE_BUF_SIZE;
    std::memcpy(ble_module.tx_buf, cmd, len);
    BT_UART2_SendBuffer(ble_module.tx_buf, len);
    std::memset(ble_module.rx_buf, 0, sizeof ble_module.rx_buf);
}

// At the 1 ms tick this takes 100 + 100 + 1000 + 7 * 1000 = 8200 ticks, about 8.2 s, and it blocks
// the calling task throughout.
void BLE_Module_Init(void) {
    static const char* const kSequence[] = {STR_RESET, STR_ENTER_AT, STR_TRANMD_Q,  STR_ROLE_0,
                                            STR_ADV_1, STR_TRANMD_1, STR_ENTER_PASS};
    BspBle_Init();
    OSTimeDly(1000);
    for (const char* cmd : kSequence) {
        BleModule_SendCmd(cmd, static_cast<uint16_t>(std::strlen(cmd)));
        OSTimeDly(1000);
    }
}

// Any other flag sends nothing; the 20-byte buffer holds both commands, of 7 and 11 bytes.
void BluetoothSend(uint8_t port_number, uint8_t flag) {
    uint8_t buf[20] = {};
    uint16_t len = 0;
    if (flag == Bluetooth_AddrParameter) {
        len = static_cast<uint16_t>(std::strlen(STR_MAC_Q));
        std::memcpy(buf, STR_MAC_Q, len);
    } else if (flag == Bluetooth_Tranmd) {
        len = static_cast<uint16_t>(std::strlen(STR_TRANMD_1));
        std::memcpy(buf, STR_TRANMD_1, len);
    } else {
        return;
    }
    UartAloneSend(port_number, len, buf);
}

// Only sends the address query, and the answer is not read here; it always returns 0.
uint8_t ReadYBTBluetoothParaCmd(void) {
    BluetoothSend(BLE_PORT, Bluetooth_AddrParameter);
    return 0;
}

// Returns 1 for a null pointer or a reply that does not begin with +OK=; otherwise bytes 4 to 9
// become the six address bytes, first into add6, so RxBuf must hold at least 10 bytes.
uint8_t YBTBluetoothSelfAnswerCmdAnalysis(const uint8_t* RxBuf) {
    if (RxBuf == nullptr || std::memcmp(RxBuf, "+OK=", 4) != 0) return 1;
    ConfigParaDef& c = GlobalVariable.ConfigPara;
    c.Bluetooth_YBT_add6 = RxBuf[4];
    c.Bluetooth_YBT_add5 = RxBuf[5];
    c.Bluetooth_YBT_add4 = RxBuf[6];
    c.Bluetooth_YBT_add3 = RxBuf[7];
    c.Bluetooth_YBT_add2 = RxBuf[8];
    c.Bluetooth_YBT_add1 = RxBuf[9];
    return 0;
}
