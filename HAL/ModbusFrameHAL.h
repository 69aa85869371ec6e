// Serial port framework: one record per numbered port with its receive and transmit buffers,
// frame completion by line silence counted in polls, the Modbus CRC check, sends under a
// per-port lock, and the receive and end-of-send handlers the UART drivers call.
#pragma once

#include <cstdint>

#include "platform.h"

#define MAX_PORT_NUMBER 12
#define COM_BUFFER_SIZE 300

// Reception states of TimerEn.
#define COM_RECEIVING 0xAB
#define COM_IDLE 0x56

// Polls of silence after the last byte before a frame counts as complete (on the seventh).
#define COM_FRAME_SILENT_POLLS 6

// Longest wait for a transmission in progress to end: a full buffer on the slowest line
// (300 bytes at 9600 bit/s) takes about 313 ms.
#define COM_SEND_END_WAIT_MS 400
// Silence kept between two frames sent back to back: more than 3.5 characters at 9600 bit/s.
#define COM_FRAME_GAP_MS 4

// Port numbers.
#define LORA_PORT 0
#define BLE_PORT 1
#define ORRERY_DATA_PORT 2
#define ORRERY_DEBUG_PORT 3
#define ENCODER0_PORT 4
#define ENCODER1_PORT 5
// The wired service line: port 8 on the heliostat controller; the communication board serves
// the protocol on two ports only and numbers the service line 2.
#if defined(PORTVANE)
#define DEBUG485_PORT 2
#else
#define DEBUG485_PORT 8
#endif
#define RESERVE0_PORT 9

struct ComParaDef {
    uint16_t RxDataCnt;
    // Bytes of the DMA transmission in progress, 0 once the last stop bit has left the line.
    // The stream reads TxBuf until then: nothing may refill TxBuf or restart the stream before.
    uint16_t TxDataCnt;
    uint8_t TimerEn;
    uint8_t TimeOutCnt;
    uint8_t RxBuf[COM_BUFFER_SIZE];
    uint8_t TxBuf[COM_BUFFER_SIZE];
    void (*SendByDMA)(uint16_t data_size);
};

extern ComParaDef ComPara[MAX_PORT_NUMBER];
extern ComParaDef* PortList[MAX_PORT_NUMBER];
extern OS_EVENT* PortSendMutex[MAX_PORT_NUMBER];

// Module answers recognised on a port (the link task consumes them).
extern uint8_t Lora_Receive_flag;
extern uint8_t YBTLora_Receive_flag;
extern uint8_t YBTBlooth_Receive_flag;

void ModbusPortInit(uint8_t port_number);
void ModbusMutexInit(void);
int8_t ModbusRead(uint8_t port_number, uint16_t* num_of_byte, uint8_t* ReadBuffer);
void ModbusSend(uint8_t port_number, uint16_t num_of_byte, const uint8_t* SendBuffer);
void UartAloneSend(uint8_t port_number, uint16_t num_of_byte, const uint8_t* SendBuffer);
void SendToOrrery(const uint8_t* data, uint16_t length);

// 1 when the port's line is free: no transmission of the port in progress and no frame
// arriving. A sender that need not talk at once (a module command, a relay step) waits for this
// to come back in a later cycle instead of holding its task.
uint8_t ModbusPortIdle(uint8_t port_number);
// 1 while a reply to a master (ports 0, 1 and the service line) or a frame for the Orrery is
// being sent: from the moment its sender takes it in hand, through the waits inside the send,
// until the port reports the end of the transmission. Work that holds interrupts off for long
// (the staging flash's erase) waits for this to clear first, so that the reply that asked for
// the work has left the board and the line's driver is released.
uint8_t ModbusSendsUnderWay(void);
// Waits, in kernel delays of 1 ms (busy before the kernel runs), until the transmission in
// progress on the port has ended (at most COM_SEND_END_WAIT_MS) and then COM_FRAME_GAP_MS more,
// so that the receiver still sees two frames; returns at once when nothing is being sent.
// Every sender calls it before it fills the port's TxBuf.
void ModbusWaitSendEnd(uint8_t port_number);

// Receive handlers (UART interrupts).
void LoRa485_RcvByte(uint8_t byte);
void BleModule_RcvPacket(uint8_t byte);
void RS485_OrreryData_RcvByte(uint8_t byte);
void RS485_OrreryDebug_RcvByte(uint8_t byte);
void RS485_ENCODER0_RcvByte(uint8_t byte);
void RS485_ENCODER1_RcvByte(uint8_t byte);
void Debug485_RcvByte(uint8_t byte);
void RS485_RESERVE0_RcvByte(uint8_t byte);

// End-of-send handlers (transmission complete).
void LoRa485_SendEnd(void);
void Ble_SendEnd(void);
void RS485_OrreryData_SendEnd(void);
void RS485_OrreryDebug_SendEnd(void);
void RS485_ENCODER0_SendEnd(void);
void RS485_ENCODER1_SendEnd(void);
void Debug485_SendEnd(void);
void RS485_RESERVE0_SendEnd(void);

// DMA transmission of port 0 (the SendByDMA entry of port 0); the caller has waited for the end
// of the previous one (ModbusWaitSendEnd) before filling TxBuf.
void DMA2C7Send(uint16_t data_size);
