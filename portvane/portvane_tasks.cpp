// The link task of the communication board. It has no clock, motors or log: nothing here
// watches for a silent link or records events; it answers the master, runs the relay and the
// radio module's parameter read and write, and exercises the test lines.
#include "portvane_tasks.h"

#include "GlobalDefine.h"
#include "LoraModule.h"
#include "ModbusFrameHAL.h"
#include "ModbusOverLoRaTask.h"
#include "ProtocolAnalysis.h"
#include "Relay.h"
#include "bsp_TestLines.h"
#include "bsp_led.h"
#include "platform.h"

namespace {

uint8_t field_read[COM_BUFFER_SIZE], field_send[COM_BUFFER_SIZE];
uint8_t service_read[COM_BUFFER_SIZE], service_send[COM_BUFFER_SIZE];
uint16_t read_cnt = 0;     // cycles since a parameter read was asked, then idle polls
uint16_t write_polls = 0;  // idle polls of a pending parameter write
bool read_sent = false;    // the parameter read command is out, its answer awaited

void request_parameter_read() {
    SpecialCheckDef& sc = GlobalVariable.SpecialCheck;
    if (sc.ReadYBTLoraParaEnable != FISRT_GETCMD_READ_YBTLORA_PARA_FLAG) return;
    if (read_cnt++ != PORTVANE_MODULE_READ_DELAY) return;
    ReadYBTLoraParaCmd();
    read_cnt = 0;
    read_sent = true;
    sc.ReadYBTLoraParaEnable = HAVE_GETCMD_READ_YBTLORA_PARA_FLAG;
}

// Polls while an answer is arriving do not count: a frame needs seven of them to end, more than
// the whole wait, so counting them would fail every answered read.
bool answer_wait_over() {
    return ModbusPortIdle(LORA_PORT) != 0 && read_cnt++ >= PORTVANE_MODULE_READ_TIMEOUT;
}

void parameter_answer() {
    SpecialCheckDef& sc = GlobalVariable.SpecialCheck;
    if (!read_sent) return;
    if (YBTLora_Receive_flag == 1) {
        sc.ReadYBTLoraParaEnable = YBTLoraSelfAnswerCmdAnalysis(field_read) == 1
                                       ? SUCCESS_READ_YBTLORA_PARA_FLAG
                                       : FAIL_READ_YBTLORA_PARA_FLAG;
        YBTLora_Receive_flag = 0;
        read_sent = false;
    } else if (answer_wait_over()) {
        sc.ReadYBTLoraParaEnable = FAIL_READ_YBTLORA_PARA_FLAG;
        read_sent = false;
        read_cnt = 0;
    }
}

void field_frame(uint16_t n) {
    const uint16_t own = GlobalVariable.ConfigPara.ComID;
    uint16_t reply = 0;
    if (field_read[1] == RELAY_CMD && (field_read[0] == own || field_read[0] == 0))
        RelayTake(field_read, n);
    else
        reply = ProtocolAnalysis(field_read, field_send, n);
    ModbusSend(LORA_PORT, reply, field_send);
    GlobalVariable.VarFlag.Lora_Reset = 0;
    GlobalVariable.VarFlag.nocom = 0;
}

}  // namespace

void SysLedHardwareWatchDogTask(void*) {
    for (;;) {
        BspSysLedClose();
        BspWatchDogClose();
        OSTimeDly(PORTVANE_LED_HALF_PERIOD);
        BspSysLedOpen();
        BspWatchDogOpen();
        OSTimeDly(PORTVANE_LED_HALF_PERIOD);
    }
}

void PortvaneLinkStart(void) {
    ModbusPortInit(DEBUG485_PORT);
    ModbusPortInit(LORA_PORT);
    ProtocolInit();
}

void PortvaneLinkCycle(void) {
    EchoTestLines();
    request_parameter_read();
    RelayStep(ModbusPortIdle(LORA_PORT) != 0, field_send);

    uint16_t n = 0;
    if (ModbusRead(LORA_PORT, &n, field_read) == 0) {
        field_frame(n);
    } else {
        parameter_answer();
        // A JXYL module acknowledged its reset; nothing on this board asks for one.
        if (GlobalVariable.VarFlag.Lora_Reset == 2) GlobalVariable.VarFlag.Lora_Reset = 0;
    }

    if (ModbusRead(DEBUG485_PORT, &n, service_read) == 0)
        ModbusSend(DEBUG485_PORT, ProtocolAnalysis(service_read, service_send, n), service_send);
    else
        LoraParaWriteRepeat(&write_polls, ModbusPortIdle(LORA_PORT) != 0);
}

void ModbusOverLoRaTask(void*) {
    PortvaneLinkStart();
    for (;;) {
        PortvaneLinkCycle();
        OSTimeDly(1);
    }
}
