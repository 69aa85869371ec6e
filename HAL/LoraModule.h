// The LoRa radio module on USART1 (port 0): line set-up, module power, and the module's own
// command frames (no Modbus CRC) for the YBT and JXYL families.
#pragma once

#include <cstdint>

// LoraSend command types.
#define Lora_WriteParameter 0
#define Lora_AskParameter_YBT 1
#define Lora_AskParameter_JXYL 2
#define Lora_WriteParameter_Default 3
#define Lora_Reset_JXYL 4

// Module families (ConfigPara.Lora_manufactor).
#define LORA_MANUFACTOR_YBT 0
#define LORA_MANUFACTOR_JXYL 1

// Network key of the YBT default write.
#define LORA_YBT_DEFAULT_KEY_H 0x00
#define LORA_YBT_DEFAULT_KEY_L 0x00

// Pins: RS-485 direction (high = transmit) and module power (high = on).
#define LORA_RS485_DIR_PORT GPIO_A
#define LORA_RS485_DIR_PIN 11
#define LORA_POWERON_PORT GPIO_E
#define LORA_POWERON_PIN 3

void USART1_LoRA_Config(void);
void USART1_IRQHandler(void);
void DMA2_Stream7_IRQHandler(void);

// Builds the command `flag` from the module parameters starting at `data` (the field
// Lora_manufactor) in the port's TxBuf and starts its transmission. Returns the bytes sent.
uint16_t LoraSend(uint8_t port_number, const uint16_t* data, uint8_t flag);
uint8_t ReadYBTLoraParaCmd(void);
// Idle-poll step of a pending parameter write (a radio module on the field line only): the
// parameters are sent again every LORA_PARA_WRITE_REPEAT polls, when the line is free, until
// the module's acknowledgement clears WriteFlag.LoraParaWrite.
void LoraParaWriteRepeat(uint16_t* polls, bool line_free);
uint8_t YBTLoraSelfAnswerCmdAnalysis(const uint8_t* RxBuf);
