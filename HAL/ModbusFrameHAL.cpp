// Serial port framework. A frame has no length field and no delimiter: the receive handler
// appends bytes, and the port's one poller declares the frame complete after enough polls of
// silence. The interrupt and the poller share the counters of a port, so the poller looks at
// and takes them with interrupts held off.
//
// The communication board is served by this same layer, not by a smaller copy of it. Where its
// older port code behaved otherwise, this layer's way is kept on purpose:
// - Port 0's replies raise the RS-485 driver pin PA11 for the transfer and the end of each
//   transfer resets the port's reception state. Left low, the driver never puts a reply on a
//   wired field bus, and without the reset a reply's own echo on the line is taken for the
//   start of the next request. Both are mends.
// - The YBT module's parameter answer raises the answer flags as on the controller: the
//   board's parameter read waits for them, and without them every read ended as failed. A mend.
// - A reply waits for the port's previous transfer to end (kernel delays of 1 ms) instead of a
//   fixed busy pause. The pause did not wait for the DMA stream, which could still be reading
//   the buffer the next reply overwrote, and it held the processor from every lower task. A
//   mend.
// - Each port has its send lock. Only the link task sends on that board, so the lock is never
//   contended there; it is kept so that both boards run one send path. Not a change anyone can
//   see on the wire.
#include "ModbusFrameHAL.h"

#include <cstring>

#include "GlobalDefine.h"
#include "bsp_Debug485.h"
#include "bsp_Uart.h"
#include "bsp_Uart2Init.h"
#include "crc16.h"
#include "delay.h"
#include "platform.h"
#include "platform_uart.h"

ComParaDef ComPara[MAX_PORT_NUMBER];
ComParaDef* PortList[MAX_PORT_NUMBER];
OS_EVENT* PortSendMutex[MAX_PORT_NUMBER];

uint8_t Lora_Receive_flag = 0;
uint8_t YBTLora_Receive_flag = 0;
uint8_t YBTBlooth_Receive_flag = 0;

namespace {

constexpr uint8_t kBound = 9;  // ports 0..8 have a record

void receive_byte(uint8_t port, uint8_t byte) {
    ComParaDef* p = PortList[port];
    if (p == nullptr) return;  // not bound yet: nobody would ever take it
    p->TimeOutCnt = 0;
    p->TimerEn = COM_RECEIVING;
    if (p->RxDataCnt < COM_BUFFER_SIZE) {
        p->RxBuf[p->RxDataCnt] = byte;
        p->RxDataCnt = static_cast<uint16_t>(p->RxDataCnt + 1);
    } else {
        // A frame longer than the buffer cannot be valid: drop it and start again.
        p->TimerEn = COM_IDLE;
        p->RxDataCnt = 0;
    }
}

void send_end(uint8_t port) {
    // The transmission is over whether or not the port is bound yet.
    ComPara[port].TxDataCnt = 0;
    ComParaDef* p = PortList[port];
    if (p == nullptr) return;
    p->RxDataCnt = 0;
    p->TimeOutCnt = 0;
    p->TimerEn = COM_IDLE;
}

// Hands a frame without Modbus CRC to the reader, marking the taken bytes as consumed.
void deliver(ComParaDef* p, uint16_t n, uint8_t* ReadBuffer) {
    for (uint16_t i = 0; i < n; ++i) {
        ReadBuffer[i] = p->RxBuf[i];
        p->RxBuf[i] = 0xFF;
    }
}

// Answers of the radio and Bluetooth modules carry no Modbus CRC.
void recognise_module_answer(uint8_t port, ComParaDef* p, uint16_t n, uint8_t* ReadBuffer) {
    const uint8_t* b = p->RxBuf;
    if (n == 12 && b[0] == 0xC1 && b[1] == 0x00 && b[2] == 0x09) {
        deliver(p, n, ReadBuffer);
        Lora_Receive_flag = 1;
        YBTLora_Receive_flag = 1;
        if (GlobalVariable.WriteFlag.LoraParaWrite) GlobalVariable.WriteFlag.LoraParaWrite = 0;
        return;
    }
    if (n >= 7 && b[0] == 0xAF && b[1] == 0xAF && b[2] == 0x00) {
        if (n >= 11 && b[6] == 0x20 && b[10] == 0x2F) {
            GlobalVariable.VarFlag.Lora_Reset = 2;
        } else if (b[6] == 0x01) {
            GlobalVariable.WriteFlag.LoraParaWrite = 0;
        } else if (b[6] == 0x02) {
            Lora_Receive_flag = 1;
        }
        return;
    }
    // The Bluetooth module's address answer: "+OK=" and the six address bytes.
    if (port == BLE_PORT && n >= 10 && std::memcmp(b, "+OK=", 4) == 0) {
        deliver(p, n, ReadBuffer);
        YBTBlooth_Receive_flag = 1;
    }
}

uint16_t sending(uint8_t port) {
    // Cleared by the end-of-send interrupt.
    return static_cast<const volatile uint16_t&>(ComPara[port].TxDataCnt);
}

// Replies between the moment ModbusSend takes them and its return: a send waits inside (for the
// previous transmission, for the service line's driver to settle), and meanwhile lower tasks run.
volatile uint8_t g_sends_in_hand = 0;

}  // namespace

uint8_t ModbusSendsUnderWay(void) {
    if (g_sends_in_hand != 0) return 1;
    return sending(LORA_PORT) != 0 || sending(BLE_PORT) != 0 || sending(ORRERY_DATA_PORT) != 0 ||
                   sending(DEBUG485_PORT) != 0
               ? 1
               : 0;
}

uint8_t ModbusPortIdle(uint8_t port_number) {
    if (port_number >= MAX_PORT_NUMBER) return 0;
    return sending(port_number) == 0 && ComPara[port_number].TimerEn != COM_RECEIVING ? 1 : 0;
}

void ModbusWaitSendEnd(uint8_t port_number) {
    if (port_number >= MAX_PORT_NUMBER) return;
    // A line that never reports the end must not silence the port for good: after the longest
    // transmission the previous one is given up.
    if (sending(port_number) == 0) return;
    for (uint16_t ms = 0; sending(port_number) != 0 && ms < COM_SEND_END_WAIT_MS; ++ms) delay_ms(1);
    delay_ms(COM_FRAME_GAP_MS);
}

void ModbusMutexInit(void) {
    for (uint8_t i = 0; i < MAX_PORT_NUMBER; ++i) {
        INT8U err = OS_ERR_NONE;
        PortSendMutex[i] = OSMutexCreate(i, &err);
    }
}

void ModbusPortInit(uint8_t port_number) {
    if (port_number >= kBound) return;
    if (port_number == LORA_PORT) {
        ModbusMutexInit();
        ComPara[0].SendByDMA = DMA2C7Send;
    }
    PortList[port_number] = &ComPara[port_number];
}

int8_t ModbusRead(uint8_t port_number, uint16_t* num_of_byte, uint8_t* ReadBuffer) {
    if (port_number >= MAX_PORT_NUMBER) return -1;
    ComParaDef* p = PortList[port_number];
    if (p == nullptr) return -1;
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    if (p->TimerEn != COM_RECEIVING) {
        p->TimeOutCnt = 0;
        p->RxDataCnt = 0;
        OS_EXIT_CRITICAL();
        return -1;
    }
    uint8_t c = p->TimeOutCnt;
    p->TimeOutCnt = static_cast<uint8_t>(c + 1);
    if (c < COM_FRAME_SILENT_POLLS) {
        OS_EXIT_CRITICAL();
        return -1;
    }
    p->TimerEn = COM_IDLE;
    p->TimeOutCnt = 0;
    uint16_t n = p->RxDataCnt;
    *num_of_byte = n;
    p->RxDataCnt = 0;
    int8_t result = -1;
    // The copy stays inside the critical section: a byte of the next frame would otherwise
    // land at index 0 while this one is still being read.
    if (n > 0 && CRC16_Byte(p->RxBuf, n) == 0) {
        deliver(p, n, ReadBuffer);
        result = 0;
    } else {
        recognise_module_answer(port_number, p, n, ReadBuffer);
    }
    OS_EXIT_CRITICAL();
    return result;
}

void ModbusSend(uint8_t port_number, uint16_t num_of_byte, const uint8_t* SendBuffer) {
    if (port_number >= MAX_PORT_NUMBER || num_of_byte == 0) return;
    ComParaDef* p = PortList[port_number];
    if (p == nullptr || SendBuffer == nullptr) return;
    // The CRC needs two bytes behind the frame.
    if (num_of_byte > COM_BUFFER_SIZE - 2) return;
    g_sends_in_hand = static_cast<uint8_t>(g_sends_in_hand + 1);
    INT8U err = OS_ERR_NONE;
    OSMutexPend(PortSendMutex[port_number], 0, &err);
    if (err != OS_ERR_NONE) {
        g_sends_in_hand = static_cast<uint8_t>(g_sends_in_hand - 1);
        return;
    }
    ModbusWaitSendEnd(port_number);
    std::memmove(p->TxBuf, SendBuffer, num_of_byte);
    uint16_t crc = CRC16_Byte(p->TxBuf, num_of_byte);
    p->TxBuf[num_of_byte] = static_cast<uint8_t>(crc & 0xFF);
    p->TxBuf[num_of_byte + 1] = static_cast<uint8_t>(crc >> 8);
    const uint16_t total = static_cast<uint16_t>(num_of_byte + 2);
    if (port_number == LORA_PORT) {
        if (p->SendByDMA) p->SendByDMA(total);
    } else if (port_number == BLE_PORT) {
        for (uint16_t i = 0; i < total; ++i) BT_UART2_SendByte(p->TxBuf[i]);
        Ble_SendEnd();
    } else if (port_number == DEBUG485_PORT) {
        UART7_RS485_SetTxMode();
        OSTimeDly(5);
        for (uint16_t i = 0; i < total; ++i) Debug_UART7_SendByte(p->TxBuf[i]);
        Debug485_SendEnd();
    }
    OSMutexPost(PortSendMutex[port_number]);
    g_sends_in_hand = static_cast<uint8_t>(g_sends_in_hand - 1);
}

void UartAloneSend(uint8_t port_number, uint16_t num_of_byte, const uint8_t* SendBuffer) {
    if (port_number >= MAX_PORT_NUMBER || num_of_byte == 0 || SendBuffer == nullptr) return;
    ComParaDef* p = PortList[port_number];
    if (p == nullptr) return;
    if (num_of_byte > COM_BUFFER_SIZE) num_of_byte = COM_BUFFER_SIZE;
    // Let the module settle after whatever came before (two counting loops of 50 000 passes).
    platform_busy_wait_cycles(2u * 50000u * 7u);
    ModbusWaitSendEnd(port_number);
    std::memmove(p->TxBuf, SendBuffer, num_of_byte);
    if (port_number == LORA_PORT) {
        if (p->SendByDMA) p->SendByDMA(num_of_byte);
    } else if (port_number == BLE_PORT) {
        for (uint16_t i = 0; i < num_of_byte; ++i) BT_UART2_SendByte(p->TxBuf[i]);
    }
}

void SendToOrrery(const uint8_t* data, uint16_t length) {
    if (data == nullptr || length == 0 || length > COM_BUFFER_SIZE) return;
    ComParaDef* p = PortList[ORRERY_DATA_PORT];
    if (p == nullptr) return;
    ModbusWaitSendEnd(ORRERY_DATA_PORT);
    std::memmove(p->TxBuf, data, length);
    USART3_Send(length);
}

// ---------------------------------------------------------------------------------------------

void LoRa485_RcvByte(uint8_t byte) {
    receive_byte(LORA_PORT, byte);
}
void BleModule_RcvPacket(uint8_t byte) {
    receive_byte(BLE_PORT, byte);
}
void RS485_OrreryData_RcvByte(uint8_t byte) {
    receive_byte(ORRERY_DATA_PORT, byte);
}
void RS485_OrreryDebug_RcvByte(uint8_t byte) {
    receive_byte(ORRERY_DEBUG_PORT, byte);
}
void RS485_ENCODER0_RcvByte(uint8_t byte) {
    receive_byte(ENCODER0_PORT, byte);
}
void RS485_ENCODER1_RcvByte(uint8_t byte) {
    receive_byte(ENCODER1_PORT, byte);
}
void Debug485_RcvByte(uint8_t byte) {
    receive_byte(DEBUG485_PORT, byte);
}
// Port 9 has no record bound: its bytes are discarded.
void RS485_RESERVE0_RcvByte(uint8_t byte) {
    receive_byte(RESERVE0_PORT, byte);
}

void LoRa485_SendEnd(void) {
    send_end(LORA_PORT);
}
void Ble_SendEnd(void) {
    send_end(BLE_PORT);
}
void RS485_OrreryData_SendEnd(void) {
    send_end(ORRERY_DATA_PORT);
}
void RS485_OrreryDebug_SendEnd(void) {
    send_end(ORRERY_DEBUG_PORT);
}
void RS485_ENCODER0_SendEnd(void) {
    send_end(ENCODER0_PORT);
}
void RS485_ENCODER1_SendEnd(void) {
    send_end(ENCODER1_PORT);
}
void Debug485_SendEnd(void) {
    send_end(DEBUG485_PORT);
    UART7_RS485_SetRxMode();
}
void RS485_RESERVE0_SendEnd(void) {
    send_end(RESERVE0_PORT);
}

void DMA2C7Send(uint16_t data_size) {
    if (data_size == 0) return;  // no transfer would ever complete
    ComPara[LORA_PORT].TxDataCnt = data_size;
    platform_gpio_write(GPIO_A, 11, true);
    platform_uart_rx_irq_enable(UART_1, false);
    platform_uart_dma_enable(UART_1, false);
    platform_uart_dma_request_enable(UART_1, true);
    platform_uart_dma_set_count(UART_1, data_size);
    platform_uart_dma_enable(UART_1, true);
}
