// The link task: polls the field link (port 0), the service line (port 8) and the Bluetooth
// port (port 1), answers every complete request, runs the relay, watches for a silent field
// link, and looks after the radio and Bluetooth modules.
#pragma once

#include <cstdint>

#include "ModbusFrameHAL.h"
#include "Relay.h"

// Handshake values of the module parameter reads (SpecialCheck).
#define FISRT_GETCMD_READ_YBTLORA_PARA_FLAG 0x6A6A
#define HAVE_GETCMD_READ_YBTLORA_PARA_FLAG 0x5A5A
#define SUCCESS_READ_YBTLORA_PARA_FLAG 0x7A7A
#define FAIL_READ_YBTLORA_PARA_FLAG 0x3A3A
#define FISRT_GETCMD_READ_BLUETOOTH_PARA_FLAG 0x6B6B
#define HAVE_GETCMD_READ_BLUETOOTH_PARA_FLAG 0x5B5B
#define SUCCESS_READ_BLUETOOTH_PARA_FLAG 0x7B7B
#define FAIL_READ_BLUETOOTH_PARA_FLAG 0x3B3B

#define MODBUS_OVER_LORA_PERIOD 30      // ticks per cycle
#define LORA_SILENT_RESET_CYCLES 30000  // daytime cycles without a port-0 frame
#define NOCOM_DAY_MINUTES 15            // silence by day before the link-loss position
#define LORA_RESET_REPEAT_CYCLES 1000   // cycles between reset commands to a JXYL module
#define LORA_RESET_MAX_COMMANDS 5       // the seventh unanswered command ends the attempt
#define LORA_PARA_WRITE_REPEAT 200      // idle polls between parameter write repetitions
#define MODULE_READ_TIMEOUT 500         // idle polls a module parameter read waits

// Task state (one instance; touched only by the link task).
extern uint8_t read_buffer[COM_BUFFER_SIZE], send_buffer[COM_BUFFER_SIZE];
extern uint16_t num_of_bytes, reply_num_of_bytes;
extern uint8_t read_buffer5[COM_BUFFER_SIZE], send_buffer5[COM_BUFFER_SIZE];
extern uint16_t num_of_bytes5, reply_num_of_bytes5;
extern uint8_t read_buffer2[COM_BUFFER_SIZE], send_buffer2[COM_BUFFER_SIZE];
extern uint16_t num_of_bytes2, reply_num_of_bytes2;
extern uint16_t delay_count;
extern uint8_t NoCommStartFlag;
extern uint16_t delay_reset_lora;
extern uint8_t reset_lora_count;
extern uint32_t LoraRxTxFlag;
extern uint16_t Debug485_dalay_count;
extern uint16_t ReadYBTLoraCnt, HaveSentReadLoraParaCmdFlag;
extern uint16_t ReadYBTBloothCnt, HaveSentReadBloothParaCmdFlag;
extern uint8_t relay_requested, retried_relay2send_times;
extern uint16_t relay_receive_timeout, relay_last_receive_timeout;
extern uint8_t relay_temp_read_buffer[COM_BUFFER_SIZE];

void ModbusOverLoRaTask(void* p_arg);

// The task's start (ports, protocol tables, Bluetooth set-up) and one cycle without its delay.
void ModbusOverLoRaStart(void);
void ModbusOverLoRaCycle(void);
