// The link task. One cycle every 30 ticks; the port layer counts these polls to find the end of
// a frame, so the cycle must stay short: port-0 replies go to the DMA and the task moves on.
//
// Port 0 carries the replies, the relay's frames and the radio module's commands on one
// transmit buffer and one half-duplex line. A reply of 127 registers takes about 270 ms at
// 9600 bit/s, many cycles: a command or relay step that falls due meanwhile, or while a
// request is arriving (the receiver is off while the DMA sends), waits for a later cycle in
// which the line is free, rather than cutting the other frame short or holding the task. Free
// means free since the end of the previous cycle as well: a receiver tells frames apart only by
// the silence between them, so a command must not follow the end of a reply at once.
#include "ModbusOverLoRaTask.h"

#include "GlobalDefine.h"
#include "LoraModule.h"
#include "ProtocolAnalysis.h"
#include "MotorProtection.h"
#include "Relay.h"
#include "app_tasks.h"
#include "bsp_Uart2Init.h"
#include "log.h"
#include "platform.h"

uint8_t read_buffer[COM_BUFFER_SIZE], send_buffer[COM_BUFFER_SIZE];
uint16_t num_of_bytes = 0, reply_num_of_bytes = 0;
uint8_t read_buffer5[COM_BUFFER_SIZE], send_buffer5[COM_BUFFER_SIZE];
uint16_t num_of_bytes5 = 0, reply_num_of_bytes5 = 0;
uint8_t read_buffer2[COM_BUFFER_SIZE], send_buffer2[COM_BUFFER_SIZE];
uint16_t num_of_bytes2 = 0, reply_num_of_bytes2 = 0;
uint16_t delay_count = 0;
uint8_t NoCommStartFlag = 0;
uint16_t delay_reset_lora = 0;
uint8_t reset_lora_count = 0;
uint32_t LoraRxTxFlag = 0;
uint16_t Debug485_dalay_count = 0;
uint16_t ReadYBTLoraCnt = 0, HaveSentReadLoraParaCmdFlag = 0;
uint16_t ReadYBTBloothCnt = 0, HaveSentReadBloothParaCmdFlag = 0;

#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
void query_compass(void);
#endif

namespace {

// The present silence, in minutes of the clock, and the clock reading it was last advanced to.
uint32_t silent_minutes = 0;
float silence_clock = 0.0f;
// Port 0 was sending or receiving when the previous cycle ended.
bool field_line_busy_at_cycle_end = false;

uint16_t axis0_angle_for_log() {
    float a = GlobalVariable.Motor[0].ActualAngle;
    if (!(a > 0.0f)) return 0;
    if (a >= 65535.0f) return 65535;
    return static_cast<uint16_t>(a);
}

void silent_event(uint16_t event, int32_t p2) {
    Log_AddSysInterEvent(event, axis0_angle_for_log(), p2, 0);
}

bool wired_field_bus() {
    return GlobalVariable.ConfigPara.RS485Enable == 1;
}

bool field_line_free() {
    return !field_line_busy_at_cycle_end && ModbusPortIdle(LORA_PORT) != 0;
}

void relay_step() {
    RelayStep(field_line_free(), send_buffer);
}

void link_alive() {
    VarFlagDef& f = GlobalVariable.VarFlag;
    delay_count = 0;
    NoCommStartFlag = 0;
    if (f.nocom == 1) silent_event(LOG_EVT_NOCOMM, 1);
    f.nocom = 0;
    if (f.OtherModeNoCommWaitExceeded == 1) silent_event(LOG_EVT_OTHER_MODE_NOCOMM, 1);
    if (f.AutoModeNightNoCommWaitExceeded == 1) silent_event(LOG_EVT_AUTO_MODE_NIGHT_NOCOMM, 1);
    f.OtherModeNoCommWaitExceeded = 0;
    f.AutoModeNightNoCommWaitExceeded = 0;
}

void lora_para_answer() {
    SpecialCheckDef& sc = GlobalVariable.SpecialCheck;
    if (HaveSentReadLoraParaCmdFlag != 1) return;
    if (YBTLora_Receive_flag == 1) {
        if (YBTLoraSelfAnswerCmdAnalysis(read_buffer) == 1) {
            sc.ReadYBTLoraParaEnable = SUCCESS_READ_YBTLORA_PARA_FLAG;
        } else {
            sc.ReadYBTLoraParaEnable = FAIL_READ_YBTLORA_PARA_FLAG;
            sc.RS485ReadLoraParaCmdFlag = 0;
        }
        YBTLora_Receive_flag = 0;
        HaveSentReadLoraParaCmdFlag = 0;
    } else if (ReadYBTLoraCnt++ >= MODULE_READ_TIMEOUT) {
        sc.ReadYBTLoraParaEnable = FAIL_READ_YBTLORA_PARA_FLAG;
        HaveSentReadLoraParaCmdFlag = 0;
        ReadYBTLoraCnt = 0;
        sc.RS485ReadLoraParaCmdFlag = 0;
    }
}

// The silence is measured by how far the clock has moved on since it began, so that neither
// midnight nor a clock written meanwhile can hide it. The time of day reads in whole minutes and
// moves by a minute at a time; a step of more than half a day either way is the day turning
// over (the reading falls back by about a day at midnight, or a clock set back a little across
// midnight leaps ahead), the rest a step forward or back. A step back counts nothing; a clock
// set forward counts its step, which can only bring the protection sooner.
void advance_silence(float now) {
    float step = now - silence_clock;
    silence_clock = now;
    if (step < -12.0f) {
        step += 24.0f;
    } else if (step > 12.0f) {
        step -= 24.0f;
    }
    if (!(step > 0.0f)) return;  // the same minute, or a clock set back
    const uint32_t minutes = static_cast<uint32_t>(step * 60.0f + 0.5f);
    silent_minutes = minutes > UINT32_MAX - silent_minutes ? UINT32_MAX : silent_minutes + minutes;
}

void silent_link() {
    VarFlagDef& f = GlobalVariable.VarFlag;
    const ConfigParaDef& c = GlobalVariable.ConfigPara;
    const float now = GlobalVariable.Time.TodayTime;
    if (NoCommStartFlag == 0 && now > 0.0f) {
        silence_clock = now;
        silent_minutes = 0;
        NoCommStartFlag = 1;
    }
    if (NoCommStartFlag != 0) advance_silence(now);
    const uint32_t protect_wait = c.NoCommRunProtectWaitTime;
    if (f.work == 1) {
        if (delay_count++ >= LORA_SILENT_RESET_CYCLES) {
            delay_count = 0;
            if (f.Lora_Reset == 0 && !wired_field_bus()) f.Lora_Reset = 1;
        }
        if (silent_minutes >= NOCOM_DAY_MINUTES) {
            if (c.NoComEnable != 0) {
                if (f.nocom == 0) silent_event(LOG_EVT_NOCOMM, 2);
                f.nocom = 1;
            } else {
                f.nocom = 0;
            }
        }
        if (silent_minutes >= protect_wait) {
            if (c.NoComEnable != 0) {
                if (f.OtherModeNoCommWaitExceeded == 0) silent_event(LOG_EVT_OTHER_MODE_NOCOMM, 2);
                f.OtherModeNoCommWaitExceeded = 1;
            } else {
                f.OtherModeNoCommWaitExceeded = 0;
            }
        }
    } else {
        if (silent_minutes >= protect_wait) {
            if (c.NoComEnable != 0) {
                if (f.OtherModeNoCommWaitExceeded == 0) silent_event(LOG_EVT_OTHER_MODE_NOCOMM, 2);
                f.OtherModeNoCommWaitExceeded = 1;
                if (f.AutoModeNightNoCommWaitExceeded == 0)
                    silent_event(LOG_EVT_AUTO_MODE_NIGHT_NOCOMM, 2);
                f.AutoModeNightNoCommWaitExceeded = 1;
            } else {
                f.OtherModeNoCommWaitExceeded = 0;
                f.AutoModeNightNoCommWaitExceeded = 0;
            }
        }
    }
}

void radio_reset() {
    VarFlagDef& f = GlobalVariable.VarFlag;
    if (f.Lora_Reset == 0 || wired_field_bus()) return;
    if (f.Lora_Reset == 1) {
        if (GlobalVariable.ConfigPara.Lora_manufactor == LORA_MANUFACTOR_JXYL) {
            if (delay_reset_lora < LORA_RESET_REPEAT_CYCLES) {
                ++delay_reset_lora;
            } else if (field_line_free()) {
                LoraSend(LORA_PORT, &GlobalVariable.ConfigPara.Lora_manufactor, Lora_Reset_JXYL);
                delay_reset_lora = 0;
                if (reset_lora_count++ > LORA_RESET_MAX_COMMANDS) {
                    reset_lora_count = 0;
                    f.Lora_Reset = 2;
                }
            }
        } else {
            f.Lora_Reset = 2;
        }
    }
    if (f.Lora_Reset == 2) {
        ++LoraRxTxFlag;
        reset_lora_count = 0;
        if (LoraRxTxFlag % 3 == 0 || LoraRxTxFlag <= 5)
            Log_AddSysInterEvent(LOG_EVT_LORA_NOCOMM, static_cast<int32_t>(LoraRxTxFlag & 0xFFFF),
                                 0, 0);
        delay_reset_lora = 0;
        f.Lora_Reset = 0;
    }
}

void para_write_repetition() {
    LoraParaWriteRepeat(&Debug485_dalay_count, field_line_free());
}

void ble_para_answer() {
    SpecialCheckDef& sc = GlobalVariable.SpecialCheck;
    if (HaveSentReadBloothParaCmdFlag != 1) return;
    if (YBTBlooth_Receive_flag == 1) {
        sc.ReadYBTBlueoothParaEnable = YBTBluetoothSelfAnswerCmdAnalysis(read_buffer2) == 0
                                           ? SUCCESS_READ_BLUETOOTH_PARA_FLAG
                                           : FAIL_READ_BLUETOOTH_PARA_FLAG;
        YBTBlooth_Receive_flag = 0;
        HaveSentReadBloothParaCmdFlag = 0;
        ReadYBTBloothCnt = 0;
    } else if (ReadYBTBloothCnt++ >= MODULE_READ_TIMEOUT) {
        sc.ReadYBTBlueoothParaEnable = FAIL_READ_BLUETOOTH_PARA_FLAG;
        HaveSentReadBloothParaCmdFlag = 0;
        ReadYBTBloothCnt = 0;
    }
}

}  // namespace

void ModbusOverLoRaStart(void) {
    for (uint8_t port = 0; port <= DEBUG485_PORT; ++port) ModbusPortInit(port);
    ProtocolInit();
    BLE_Module_Init();
    // Ask the freshly set-up Bluetooth module for its address once, so that the stored address
    // is the fitted module's.
    GlobalVariable.SpecialCheck.ReadYBTBlueoothParaEnable = FISRT_GETCMD_READ_BLUETOOTH_PARA_FLAG;
}

void ModbusOverLoRaCycle(void) {
    SpecialCheckDef& sc = GlobalVariable.SpecialCheck;
    if (sc.ReadYBTLoraParaEnable == FISRT_GETCMD_READ_YBTLORA_PARA_FLAG &&
        HaveSentReadLoraParaCmdFlag == 0 && field_line_free()) {
        ReadYBTLoraParaCmd();
        ReadYBTLoraCnt = 0;
        HaveSentReadLoraParaCmdFlag = 1;
        sc.RS485ReadLoraParaCmdFlag = 1;
        sc.ReadYBTLoraParaEnable = HAVE_GETCMD_READ_YBTLORA_PARA_FLAG;
    }
    if (sc.ReadYBTBlueoothParaEnable == FISRT_GETCMD_READ_BLUETOOTH_PARA_FLAG &&
        HaveSentReadBloothParaCmdFlag == 0) {
        ReadYBTBluetoothParaCmd();
        ReadYBTBloothCnt = 0;
        HaveSentReadBloothParaCmdFlag = 1;
        sc.ReadYBTBlueoothParaEnable = HAVE_GETCMD_READ_BLUETOOTH_PARA_FLAG;
    }

    relay_step();
    UpdateWarningDealFromRawWarning();

    if (ModbusRead(LORA_PORT, &num_of_bytes, read_buffer) == 0) {
        const uint16_t own = GlobalVariable.ConfigPara.ComID;
        if (read_buffer[1] == RELAY_CMD && (read_buffer[0] == own || read_buffer[0] == 0)) {
            RelayTake(read_buffer, num_of_bytes);
            reply_num_of_bytes = 0;
        } else {
            reply_num_of_bytes = ProtocolAnalysis(read_buffer, send_buffer, num_of_bytes);
        }
        ModbusSend(LORA_PORT, reply_num_of_bytes, send_buffer);
        link_alive();
    } else {
        lora_para_answer();
        silent_link();
        radio_reset();
    }

#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
    query_compass();
#endif

    if (ModbusRead(DEBUG485_PORT, &num_of_bytes5, read_buffer5) == 0) {
        reply_num_of_bytes5 = ProtocolAnalysis(read_buffer5, send_buffer5, num_of_bytes5);
        ModbusSend(DEBUG485_PORT, reply_num_of_bytes5, send_buffer5);
    } else {
        para_write_repetition();
    }

    if (ModbusRead(BLE_PORT, &num_of_bytes2, read_buffer2) == 0) {
        reply_num_of_bytes2 = ProtocolAnalysis(read_buffer2, send_buffer2, num_of_bytes2);
        ModbusSend(BLE_PORT, reply_num_of_bytes2, send_buffer2);
    } else {
        ble_para_answer();
        para_write_repetition();
    }

    field_line_busy_at_cycle_end = ModbusPortIdle(LORA_PORT) == 0;
}

void ModbusOverLoRaTask(void*) {
    ModbusOverLoRaStart();
    for (;;) {
        ModbusOverLoRaCycle();
        OSTimeDly(MODBUS_OVER_LORA_PERIOD);
    }
}
