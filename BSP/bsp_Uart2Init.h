// USART2 and the Bluetooth Low Energy module behind it (port 1): the byte sender, the module's
// reset pin, its AT set-up into transparent mode, and its address query.
#pragma once

#include <cstdint>

#define BLE_BUF_SIZE 300

struct ble_module_t {
    uint8_t rx_buf[BLE_BUF_SIZE];
    uint8_t tx_buf[BLE_BUF_SIZE];
    uint16_t rx_len;
    uint16_t tx_len;
    uint32_t ctrl_cmd;
};
extern ble_module_t ble_module;

#define STR_RESET "AT+RESET"
#define STR_ENTER_AT "+++"
#define STR_TRANMD_Q "AT+TRANMD?"
#define STR_ROLE_0 "AT+ROLE=0"
#define STR_ADV_1 "AT+ADV=1"
#define STR_TRANMD_1 "AT+TRANMD=1"
#define STR_ENTER_PASS "AT+EXIT"
#define STR_MAC_Q "AT+MAC?"

// BluetoothSend command types.
#define Bluetooth_AddrParameter 0
#define Bluetooth_Tranmd 1

// Polls of the transmit flags before the byte sender gives up.
#define BT_UART2_MAX_POLLS 65535u

void USART2_Init(void);
void USART2_IRQHandler(void);
void BT_UART2_SendByte(uint8_t data);
void BT_UART2_SendBuffer(const uint8_t* data, uint16_t len);

void BspBle_RstLow(void);
void BspBle_RstHigh(void);
void BspBle_Init(void);
void BLE_Module_Init(void);
void BleModule_SendCmd(const char* cmd, uint16_t len);
void BluetoothSend(uint8_t port_number, uint8_t flag);
uint8_t ReadYBTBluetoothParaCmd(void);
uint8_t YBTBluetoothSelfAnswerCmdAnalysis(const uint8_t* RxBuf);
