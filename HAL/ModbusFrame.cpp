// Sensor frames on the RS-485 lines. Every sensor is polled by a small state machine that
// advances one step per call of the sampling task: send a query, then wait a few steps for the
// frame to end on line silence, take it from the port's record and decode it.
#include "ModbusFrame.h"

#include <cmath>
#include <cstring>

#include "GlobalDefine.h"
#include "ModbusFrameHAL.h"
#include "bsp_Uart.h"
#include "crc16.h"
#include "platform.h"

// Indexed by MOTOR_TYPE. axis_from_encoder divides by the product of the two values, for example
// 1198 × 67 = 80266 for type 0.
const MotorParams motor_params[3] = {{1198.0f, 67.0f}, {859.0f, 54.0f}, {1198.0f, 54.0f}};
static_assert(MOTOR_TYPE >= 0 && MOTOR_TYPE <= 2, "MOTOR_TYPE selects one of three gear trains");

// Filled by the encoder pollers. In the two-encoder build, element 0 gives the elevation (pitch)
// and element 1 the azimuth (heading).
encoder_t encoder[2];
AngleCorrection_t AngleCorrection;
float raw_pitch;
float raw_heading;
// Latched from the high byte of Encoder.Set_Encoder_Cmd when a set request is seen in state 0, and
// used in state 2.
uint8_t encoder_set_cmd_functioncode;
uint16_t NeedSetCmdFlag;
// The last set frame as sent: six body bytes plus CRC.
uint8_t encoder_set_cmd_diag[8];

compass_t compass;
compass_t compass1;
compass_t RS485_tiltsensor;

namespace {

// Polls of silence after the last byte before a sensor's reply counts as complete.
constexpr uint8_t kSensorSilentPolls = 4;

// Function 3, nine registers from 0x40; send_with_crc appends the CRC. The reply then carries 18
// data bytes, 23 bytes in all.
const uint8_t kEncoderQuery[6] = {0x01, 0x03, 0x00, 0x40, 0x00, 0x09};

// Per-poller step counters of the compasses and the tilt sensor, and the alternation flags of
// the options that share a bus between two devices.
uint16_t g_compass_timeout[2];
// Idle steps of the current tilt-sensor wait, and consecutive missed replies.
uint16_t g_tilt_timeout;
uint16_t g_tilt_nocomcnt;
uint8_t g_query_flag_compasses;
uint8_t g_query_flag_compass_encoder;
uint8_t g_query_flag_tilt_encoder;

// Only the two encoder ports are started here; for any other port the frame is placed in TxBuf but
// not transmitted.
void start_send(uint8_t port_number, uint16_t n) {
    if (port_number == ENCODER0_PORT)
        UART5_Send(n);
    else if (port_number == ENCODER1_PORT)
        USART6_Send(n);
}

// Writes a frame into the port's transmit buffer and starts it; the port's reception starts
// afresh.
void send_frame(uint8_t port_number, const uint8_t* frame, uint16_t n) {
    ComParaDef& p = ComPara[port_number];
    std::memcpy(p.TxBuf, frame, n);
    // Cleared before sending, so the reply lands at RxBuf[0] with no earlier bytes in front of it.
    p.RxDataCnt = 0;
    start_send(port_number, n);
}

void send_with_crc(uint8_t port_number, const uint8_t* body, uint16_t n) {
    // The 16-byte buffer limits the body to 14 bytes. The CRC goes low byte first; callers pass
    // 6-byte bodies, which makes 8-byte frames.
    uint8_t frame[16];
    std::memcpy(frame, body, n);
    const uint16_t crc = CRC16_Byte(frame, n);
    frame[n] = static_cast<uint8_t>(crc & 0xFF);
    frame[n + 1] = static_cast<uint8_t>(crc >> 8);
    send_frame(port_number, frame, static_cast<uint16_t>(n + 2));
}

// Counts one step of a receiving port. True (with the frame copied out and the port idle)
// once the line has been silent for `polls` steps; false while the frame may still grow or
// when nothing is being received (`*receiving` tells which).
bool take_frame(uint8_t port_number, uint8_t polls, bool* receiving, uint8_t* out, uint16_t* n) {
    ComParaDef& p = ComPara[port_number];
    OS_CPU_SR cpu_sr = 0;
    // TimerEn, TimeOutCnt and RxDataCnt are shared with the receive interrupt, so they are read
    // and reset together with interrupts off.
    OS_ENTER_CRITICAL();
    *receiving = p.TimerEn == COM_RECEIVING;
    if (!*receiving) {
        OS_EXIT_CRITICAL();
        return false;
    }
    const uint8_t c = p.TimeOutCnt;
    p.TimeOutCnt = static_cast<uint8_t>(c + 1);
    // The count is compared before it is incremented. Counting from 0 with polls = 4, calls see 0,
    // 1, 2, 3 and return false; the fifth call takes the frame.
    if (c < polls) {
        OS_EXIT_CRITICAL();
        return false;
    }
    uint16_t len = p.RxDataCnt;
    // Clamped so that copying into the caller's COM_BUFFER_SIZE buffer stays in bounds.
    if (len > COM_BUFFER_SIZE) len = COM_BUFFER_SIZE;
    std::memcpy(out, p.RxBuf, len);
    p.RxDataCnt = 0;
    p.TimerEn = COM_IDLE;
    p.TimeOutCnt = 0;
    OS_EXIT_CRITICAL();
    *n = len;
    return true;
}

// Marks the bytes of a taken frame as consumed in the port's buffer.
void wipe_rx(uint8_t port_number, uint16_t n) {
    std::memset(ComPara[port_number].RxBuf, 0xFF, n);
}

bool crc_good(const uint8_t* buf, uint16_t n) {
    // A Modbus CRC run over a frame that includes its own CRC yields 0; a frame of two bytes or
    // fewer carries no data and is rejected.
    return n > 2 && CRC16_Byte(buf, n) == 0;
}

// Angle in (-0.05, 360) with the band around zero snapped to 0.
float wrap_angle(float a) {
    // fmod keeps the sign of its input. For example, -30 becomes 330, and 720.02 becomes 0.02 and
    // is then snapped to 0. A value such as -0.03 is left negative by the first test and zeroed by
    // the second; 359.98 is not snapped.
    a = std::fmod(a, 360.0f);
    if (a < -0.05f) a += 360.0f;
    if (std::fabs(a) <= 0.05f) a = 0.0f;
    return a;
}

// The stored correction that makes the present raw angle read `wanted` (hundredths; a
// negative value stores 0).
uint16_t correction_for(float wanted_plus100, float raw, int16_t fine_tenths) {
    // Example: stored 9000 (90.00°), raw 80.0, fine 5 (0.5°) gives 90 − 80 − 0.5 = 9.5, which
    // stores 950. encoder_read_angle then reads 80 + 9.50 + 0.5 = 90. A zero or negative result
    // stores 0; a result of 2^32 or more stores 0xFFFF; otherwise only the low 16 bits of the
    // truncated value are kept.
    const float target = wanted_plus100 * 0.01f;
    const float fine = static_cast<float>(fine_tenths) * 0.1f;
    const float compensation = target - raw - fine;
    const float hundredths = compensation * 100.0f;
    if (!(hundredths > 0.0f)) return 0;
    if (hundredths >= 4294967295.0f) return 0xFFFF;
    return static_cast<uint16_t>(static_cast<uint32_t>(hundredths) & 0xFFFF);
}

// The in-turn angle plus the whole turns in degrees, divided by both ratios, with the sign
// inverted. For type 0, a total of 80266° gives −1.0°.
float axis_from_encoder(const encoder_t& e) {
    const MotorParams& m = motor_params[MOTOR_TYPE];
    const float denom = m.reduction_ratio * m.slewing_ratio;
    return -(e.absolute_angle + e.circle_angle) / denom;
}

}  // namespace

// Also resets the sun-tube poller, so one call returns every sensor poller to its first state.
void SensorFramesReset(void) {
    std::memset(encoder, 0, sizeof encoder);
    raw_pitch = raw_heading = 0.0f;
    encoder_set_cmd_functioncode = 0;
    NeedSetCmdFlag = 0;
    std::memset(encoder_set_cmd_diag, 0, sizeof encoder_set_cmd_diag);
    compass = compass1 = RS485_tiltsensor = compass_t{};
    g_compass_timeout[0] = g_compass_timeout[1] = 0;
    g_tilt_timeout = g_tilt_nocomcnt = 0;
    g_query_flag_compasses = g_query_flag_compass_encoder = g_query_flag_tilt_encoder = 0;
    FixSunTubeReset();
}

// ---------------------------------------------------------------------------------------------
// Encoders

float get_circle_angle(int32_t circle) {
    // Bit 17 is the sign of an 18-bit count. 0x3FFFF gives magnitude 1, so −360; a count of 3
    // gives 1080.
    if (circle & 0x20000) {
        // An 18-bit two's-complement count below zero.
        const uint32_t m = (0u - static_cast<uint32_t>(circle)) & 0x1FFFFu;
        return -static_cast<float>(m) * 360.0f;
    }
    return static_cast<float>(circle) * 360.0f;
}

void encoder_hex_to_float(const uint8_t* buf, float* f) {
    // Bytes 6 and 5 form the low 16 bits and byte 8 the bits above, at 131072 counts per turn; for
    // example, 32768 counts gives 90°.
    const uint32_t p = buf[5] * 256u + buf[6] + buf[8] * 65536u;
    *f = static_cast<float>(p * 360u) / 131072.0f;
}

void encoder_data_update(const uint8_t* buf, encoder_t* enc) {
    enc->running_state = buf[4];
    encoder_hex_to_float(buf, &enc->absolute_angle);
    // Bytes 11 and 12 form the low half of the turn count and bytes 13 and 14 the high half.
    const uint32_t turns = (buf[11] * 256u + buf[12]) + (buf[13] * 16777216u + buf[14] * 65536u);
    enc->circles = static_cast<int32_t>(turns);
    enc->circle_angle = get_circle_angle(enc->circles);
    enc->alarm = static_cast<uint16_t>(buf[15] * 256u + buf[16]);
}

int8_t encoder_reply(const uint8_t* buf, uint16_t len, uint8_t encoderID, encoder_t* enc) {
    // The declared byte count plus 5 (address, function, count, CRC) must equal the received
    // length: 18 data bytes require exactly 23. A short, foreign or corrupt reply leaves the
    // encoder record unchanged.
    if (len < 5 || buf[0] != encoderID || buf[1] != 0x03) return -1;
    if (len != buf[2] + 5u || len < ENCODER_REPLY_LEN) return -1;
    if (!crc_good(buf, len)) return -1;
    encoder_data_update(buf, enc);
    return 0;
}

// Function 6 writes the value Data into register FunctionCode.
void Set_Encoder_Cmd(uint8_t port_number, uint8_t EncoderID, uint8_t FunctionCode, uint8_t Data) {
    const uint8_t body[6] = {EncoderID, 0x06, 0x00, FunctionCode, 0x00, Data};
    send_with_crc(port_number, body, sizeof body);
    std::memcpy(encoder_set_cmd_diag, ComPara[port_number].TxBuf, 8);
    ComPara[port_number].RxDataCnt = 0;
}

void query_encoder(uint8_t port_number, encoder_t* enc, uint8_t encoderID,
                   const uint16_t* set_encoder_cmd) {
    // State 0 issues a query or takes up a set request, state 1 waits for the reply, state 2 sends
    // the set command, and state 3 pauses before polling resumes. With SetFlag holding any other
    // value, state 0 does nothing and stays at 0.
    switch (enc->state) {
        case 0: {
            const uint16_t flag = GlobalVariable.Encoder.SetFlag;
            if (flag == 0) {
                send_with_crc(port_number, kEncoderQuery, sizeof kEncoderQuery);
                enc->timeout = 0;
                enc->state = 1;
            } else if (flag == 5 || flag == 0x50) {
                enc->state = 2;
                encoder_set_cmd_functioncode = static_cast<uint8_t>(*set_encoder_cmd >> 8);
                NeedSetCmdFlag = flag;
            }
            break;
        }
        case 1: {
            uint8_t frame[COM_BUFFER_SIZE];
            uint16_t n = 0;
            bool receiving = false;
            if (take_frame(port_number, kSensorSilentPolls, &receiving, frame, &n)) {
                // Any CRC-good frame clears the miss counters; encoder_reply then checks address,
                // function and length before the record is updated. A frame with a bad CRC ends
                // the transaction without counting a miss.
                if (crc_good(frame, n)) {
                    enc->nocomflag = 0;
                    enc->timeout = 0;
                    enc->nocomcnt = 0;
                    encoder_reply(frame, n, encoderID, enc);
                    wipe_rx(port_number, n);
                }
                enc->state = 0;
                break;
            }
            // Bytes are still arriving, so the wait is not counted.
            if (receiving) break;
            // Once more than TIME_OUT_CNT idle steps have passed, one miss is counted. nocomcnt
            // stops at the alarm threshold, and nocomflag is raised as soon as it reaches it.
            if (++enc->timeout <= TIME_OUT_CNT) break;
            enc->timeout = TIME_OUT_CNT;
            if (enc->nocomcnt < MAX_CONTINUOUS_NOCOMM_TIME_TRIGGER_ALARM) ++enc->nocomcnt;
            if (enc->nocomcnt >= MAX_CONTINUOUS_NOCOMM_TIME_TRIGGER_ALARM) enc->nocomflag = 1;
            enc->state = 0;
            break;
        }
        case 2: {
            const uint8_t fc = encoder_set_cmd_functioncode;
            // Only these three function codes are sent and then cleared. For any other code
            // SetFlag stays set, so the next state 0 enters state 2 again.
            if (fc == ENCODER_SET_ZERO || fc == 0x23 || fc == 0x24) {
                // Only flag 5 sends the command, always to address 1 on ENCODER0_PORT whatever
                // port is being polled; flag 0x50 clears the request without sending.
                if (NeedSetCmdFlag == 5) Set_Encoder_Cmd(ENCODER0_PORT, 1, fc, 1);
                GlobalVariable.Encoder.SetFlag = 0;
                NeedSetCmdFlag = 0;
            }
            enc->timeout = 0;
            enc->nocomcnt = 0;
            // State 3 lets TIME_OUT_CNT + 1 steps pass with nothing sent. The encoder's answer to
            // the write is never read, and the next query's send_frame discards it.
            enc->state = 3;
            break;
        }
        case 3:
            if (++enc->timeout > TIME_OUT_CNT) {
                enc->timeout = 0;
                enc->state = 0;
            }
            break;
        default:
            enc->state = 0;
            break;
    }
}

void query_encoder_select(encoder_t* enc, uint8_t encoderID) {
    uint8_t port;
    if (encoderID == 1)
        port = ENCODER0_PORT;
    else if (encoderID == 2)
        port = ENCODER1_PORT;
    else
        return;
    // Both encoders are addressed as 1 and told apart only by their port; an ID other than 1 or 2
    // does nothing.
    query_encoder(port, enc, 1, &GlobalVariable.Encoder.Set_Encoder_Cmd);
}

void query_encoder0_encoder1(encoder_t* enc, uint8_t encoderID) {
    query_encoder_select(enc, encoderID);
}

// roll is never written. A raised correction flag is served once: the value in the correction
// field is taken as the wanted angle in hundredths, replaced by the computed correction, and
// marked for saving.
void encoder_read_angle(float* roll, float* pitch, float* heading) {
    (void)roll;
    ConfigParaDef& cfg = GlobalVariable.ConfigPara;
    raw_pitch = axis_from_encoder(encoder[0]);
    raw_heading = axis_from_encoder(encoder[1]);
    if (AngleCorrection.Azimuth_Angle_Correction_Flag == 1) {
        cfg.AzimuthAngleCorrectionValue =
            correction_for(static_cast<float>(cfg.AzimuthAngleCorrectionValue), raw_heading,
                           cfg.AzimuthAngleFineAdjustCmd);
        GlobalVariable.WriteFlag.ConfigParaWrite = 1;
        AngleCorrection.Azimuth_Angle_Correction_Flag = 0;
    }
    if (AngleCorrection.EVL_Angle_Correction_Flag == 1) {
        cfg.ELVAngleCorrectionValue =
            correction_for(static_cast<float>(cfg.ELVAngleCorrectionValue), raw_pitch,
                           cfg.ElevationAngleFineAdjustCmd);
        GlobalVariable.WriteFlag.ConfigParaWrite = 1;
        AngleCorrection.EVL_Angle_Correction_Flag = 0;
    }
    // The reported angle is the raw angle plus the correction in hundredths of a degree plus the
    // fine adjustment in tenths, then wrapped.
    const float h = raw_heading + static_cast<float>(cfg.AzimuthAngleCorrectionValue) * 0.01f +
                    static_cast<float>(cfg.AzimuthAngleFineAdjustCmd) * 0.1f;
    const float p = raw_pitch + static_cast<float>(cfg.ELVAngleCorrectionValue) * 0.01f +
                    static_cast<float>(cfg.ElevationAngleFineAdjustCmd) * 0.1f;
    if (pitch) *pitch = wrap_angle(p);
    if (heading) *heading = wrap_angle(h);
}

void Get_Angle_encoder0_encoder1_Roll_encoder_Heading(float* roll, float* pitch, float* heading) {
    encoder_read_angle(roll, pitch, heading);
}

// ---------------------------------------------------------------------------------------------
// Compass and tilt sensor

void compass_bcd_to_float(const uint8_t* buf, float* f) {
    // Three BCD bytes: the high nibble of the first is the sign (0 positive), its low nibble the
    // hundreds, the second byte tens and units, the third two decimals. For example, 0x10 0x12
    // 0x34 gives −12.34.
    const float whole =
        static_cast<float>((buf[0] & 0x0F) * 100 + (buf[1] >> 4) * 10 + (buf[1] & 0x0F));
    const float frac = static_cast<float>((buf[2] >> 4) * 10 + (buf[2] & 0x0F));
    // The decimal text converted as a whole, as the sensor's digits read.
    const float v = (whole * 100.0f + frac) / 100.0f;
    *f = (buf[0] >> 4) == 0 ? v : -v;
}

namespace {

void compass_decode(const uint8_t* buf, uint16_t len, compass_t* c) {
    // Frames shorter than 13 bytes, or without 0x68 at byte 0 and 0x84 at byte 3, are ignored and
    // leave the last values in place. No checksum is checked.
    if (len < 13 || buf[0] != 0x68 || buf[3] != 0x84) return;
    compass_bcd_to_float(buf + 4, &c->roll);
    compass_bcd_to_float(buf + 7, &c->pitch);
    compass_bcd_to_float(buf + 10, &c->heading);
}

void compass_step(uint8_t port_number, uint8_t address, compass_t* c, uint16_t* timeout,
                  void (*reply)(const uint8_t*, uint16_t)) {
    if (c->state == 0) {
        // The last byte is the sum of bytes 1 to 3; for address 1 it is 0x09.
        const uint8_t request[5] = {0x68, 0x04, address, 0x04,
                                    static_cast<uint8_t>(0x04 + address + 0x04)};
        send_frame(port_number, request, sizeof request);
        *timeout = 0;
        c->state = 1;
        return;
    }
    uint8_t frame[COM_BUFFER_SIZE];
    uint16_t n = 0;
    bool receiving = false;
    if (take_frame(port_number, kSensorSilentPolls, &receiving, frame, &n)) {
        reply(frame, n);
        c->state = 0;
        return;
    }
    // A timeout only restarts the poll; the compasses keep no miss count or alarm flag.
    if (!receiving && ++*timeout > COMPASS_TIME_OUT_CNT) c->state = 0;
}

}  // namespace

void compass_reply(const uint8_t* buf, uint16_t len) {
    compass_decode(buf, len, &compass);
}

void compass1_reply(const uint8_t* buf, uint16_t len) {
    compass_decode(buf, len, &compass1);
}

void _query_compass(void) {
    compass_step(ENCODER0_PORT, 0x00, &compass, &g_compass_timeout[0], compass_reply);
}

void _query_compass1(void) {
    compass_step(ENCODER1_PORT, 0x01, &compass1, &g_compass_timeout[1], compass1_reply);
}

void rs485_tiltsensor_hex_to_float(const uint8_t* buf, float* f) {
    *f = static_cast<float>(buf[3] * 256u + buf[4]) * 0.01f;
}

int8_t rs485_tiltsensor_reply(const uint8_t* buf, uint16_t len, uint8_t sensorID) {
    // Only pitch is set. The length check ensures bytes 3 and 4 exist.
    if (len < 7 || buf[0] != sensorID || buf[1] != 0x03) return -1;
    rs485_tiltsensor_hex_to_float(buf, &RS485_tiltsensor.pitch);
    return 0;
}

void query_rs485_tiltsensor(uint8_t port_number, uint8_t SensorID) {
    compass_t& t = RS485_tiltsensor;
    if (t.state == 0) {
        // Function 3, one register at 0x0001.
        const uint8_t body[6] = {SensorID, 0x03, 0x00, 0x01, 0x00, 0x01};
        send_with_crc(port_number, body, sizeof body);
        g_tilt_timeout = 0;
        t.state = 1;
        return;
    }
    uint8_t frame[COM_BUFFER_SIZE];
    uint16_t n = 0;
    bool receiving = false;
    if (take_frame(port_number, kSensorSilentPolls, &receiving, frame, &n)) {
        if (crc_good(frame, n)) {
            g_tilt_nocomcnt = 0;
            t.nocomflag = 0;
            rs485_tiltsensor_reply(frame, n, SensorID);
            wipe_rx(port_number, n);
        }
        t.state = 0;
        return;
    }
    // The no-communication flag is raised on the fifth consecutive miss; the counter stops at
    // 0xFFFF.
    if (receiving || ++g_tilt_timeout <= TIME_OUT_CNT) return;
    if (g_tilt_nocomcnt < 0xFFFF) ++g_tilt_nocomcnt;
    if (g_tilt_nocomcnt > 4) t.nocomflag = 1;
    t.state = 0;
}

// Two devices on one bus take turns by whole transactions, so that one device's reply can
// never be taken for the other's: the turn passes only when the active poller is back at its
// first state.
void query_compass0_compass1(void) {
    if (g_query_flag_compasses == 0) {
        _query_compass();
        if (compass.state == 0) g_query_flag_compasses = 1;
    } else {
        _query_compass1();
        if (compass1.state == 0) g_query_flag_compasses = 0;
    }
}

void query_compass0_encoder(encoder_t* enc, uint8_t encoderID) {
    // In encoder state 0 with SetFlag holding none of the handled values, the encoder stays at 0,
    // so the turn goes back to the compass after each step.
    if (g_query_flag_compass_encoder == 0) {
        _query_compass();
        if (compass.state == 0) g_query_flag_compass_encoder = 1;
    } else {
        query_encoder0_encoder1(enc, encoderID);
        if (enc->state == 0) g_query_flag_compass_encoder = 0;
    }
}

void query_rs485_tiltsensor_encoder(encoder_t* enc, uint8_t encoderID) {
    if (g_query_flag_tilt_encoder == 0) {
        query_rs485_tiltsensor(ENCODER0_PORT, TILTSENSOR_DEFAULT_ID);
        if (RS485_tiltsensor.state == 0) g_query_flag_tilt_encoder = 1;
    } else {
        query_encoder0_encoder1(enc, encoderID);
        if (enc->state == 0) g_query_flag_tilt_encoder = 0;
    }
}

void _compass_read_angle(float* roll, float* pitch, float* heading) {
    if (roll) *roll = compass.roll;
    // Pitch is derived from the compass's roll plus 90; the decoded pitch field is not used.
    if (pitch) *pitch = compass.roll + 90.0f;
    if (heading) *heading = compass.heading;
}

void _compass1_read_angle(float* roll, float* pitch, float* heading) {
    if (roll) *roll = compass1.roll;
    if (pitch) *pitch = compass1.roll + 90.0f;
    if (heading) {
        // The second compass is mounted turned by 200 degrees.
        float h = compass1.heading - 200.0f;
        // For example, a heading of 150 becomes −50 and then 310.
        if (h < 0.0f) h += 360.0f;
        *heading = h;
    }
}

void Get_Angle_Compass_Roll_Compass1_Heading(float* roll, float* pitch, float* heading) {
    _compass_read_angle(roll, pitch, nullptr);
    _compass1_read_angle(nullptr, nullptr, heading);
}

// Under the options with one encoder, that encoder is the one polled: encoder 0 on the UART5
// bus gives the azimuth.
void Get_Angle_Compass_Roll_Encoder_Heading(float* roll, float* pitch, float* heading) {
    _compass_read_angle(roll, pitch, nullptr);
    if (heading) {
        const ConfigParaDef& cfg = GlobalVariable.ConfigPara;
        // raw_heading is shared with encoder_read_angle. This path only reads the correction
        // values and never serves the correction flags.
        raw_heading = axis_from_encoder(encoder[0]);
        *heading =
            wrap_angle(raw_heading + static_cast<float>(cfg.AzimuthAngleCorrectionValue) * 0.01f +
                       static_cast<float>(cfg.AzimuthAngleFineAdjustCmd) * 0.1f);
    }
}

void Get_Angle_rs485_tiltsensor_Roll_encoder_Heading(float* roll, float* pitch, float* heading) {
    if (roll) *roll = compass.roll;
    // Pitch comes from the tilt sensor; the heading follows the same encoder path as the compass
    // option.
    if (pitch) *pitch = RS485_tiltsensor.pitch;
    Get_Angle_Compass_Roll_Encoder_Heading(nullptr, nullptr, heading);
}

// ---------------------------------------------------------------------------------------------
// The angle source of the build

void query_compass(void) {
#if GET_ACTUAL_ANGLE_FLAG == ACTUAL_ELV_ANGLE_FROM_COMPASS0_AZIMUTH_ANGLE_FROM_COMPASS1
    // Each build compiles exactly one poller. The two-encoder build polls both on every call,
    // since they sit on separate ports, and raises one combined no-communication flag.
    query_compass0_compass1();
#elif GET_ACTUAL_ANGLE_FLAG == ACTUAL_ELV_ANGLE_FROM_COMPASS0_AZIMUTH_ANGLE_FROM_ENCODER
    query_compass0_encoder(&encoder[0], 1);
#elif GET_ACTUAL_ANGLE_FLAG == ACTUAL_ELV_ANGLE_FROM_RS485_TILTSENSOR_AZIMUTH_ANGLE_FROM_ENCODER
    query_rs485_tiltsensor_encoder(&encoder[0], 1);
#elif GET_ACTUAL_ANGLE_FLAG == ACTUAL_ELV_ANGLE_FROM_ENCODER0_AZIMUTH_ANGLE_FROM_ENCODER1
    query_encoder0_encoder1(&encoder[0], 1);
    query_encoder0_encoder1(&encoder[1], 2);
    GlobalVariable.WarningAndFault.T0AngleSensorNoCom =
        (encoder[0].nocomflag | encoder[1].nocomflag) ? 1 : 0;
#else
#error "GET_ACTUAL_ANGLE_FLAG names an unknown angle source"
#endif
}

void compass_read_angle(float* roll, float* pitch, float* heading) {
#if GET_ACTUAL_ANGLE_FLAG == ACTUAL_ELV_ANGLE_FROM_COMPASS0_AZIMUTH_ANGLE_FROM_COMPASS1
    Get_Angle_Compass_Roll_Compass1_Heading(roll, pitch, heading);
#elif GET_ACTUAL_ANGLE_FLAG == ACTUAL_ELV_ANGLE_FROM_COMPASS0_AZIMUTH_ANGLE_FROM_ENCODER
    Get_Angle_Compass_Roll_Encoder_Heading(roll, pitch, heading);
#elif GET_ACTUAL_ANGLE_FLAG == ACTUAL_ELV_ANGLE_FROM_RS485_TILTSENSOR_AZIMUTH_ANGLE_FROM_ENCODER
    Get_Angle_rs485_tiltsensor_Roll_encoder_Heading(roll, pitch, heading);
#else
    Get_Angle_encoder0_encoder1_Roll_encoder_Heading(roll, pitch, heading);
#endif
}

// ---------------------------------------------------------------------------------------------
// Sun tube sensor. The poller tells the sensor where the axes stand and what time it is, then
// asks it, every configured interval, which way the mirror should move; the answer becomes the
// tube targets that the target step turns into axis targets.

fixSunStateDef fixSunState = ASK_MOVE_METHOD;
// Steps spent in ASK_MOVE_METHOD since the last query.
uint32_t queryFixSunTube_dalay_count;
// The v1 value of the last move command.
uint16_t tube_cmd_move_total_duration;

namespace {

// Asks the sensor which way to move: read four registers from 0x0A.
const uint8_t FIXED_QUERY_MSG[8] = {0x01, 0x03, 0x00, 0x0A, 0x00, 0x04, 0x64, 0x0B};
// Idle steps allowed for either tube reply before the exchange is dropped.
constexpr uint8_t kTubeTimeOutSteps = 10;
// Address, function, byte count (3), four registers (8), CRC (2).
constexpr uint16_t kMoveReplyLen = 13;  // header, four registers, CRC
uint16_t g_tube_timeout;

void tube_send(const uint8_t* frame, uint16_t n) {
    ComParaDef& p = ComPara[ORRERY_DATA_PORT];
    std::memcpy(p.TxBuf, frame, n);
    p.RxDataCnt = 0;
    // Resets the wait count for whichever receive state follows.
    g_tube_timeout = 0;
    USART3_Send(n);
}

void put16(uint8_t* b, int32_t v) {
    // Big-endian low 16 bits, so a negative value goes out in two's complement: −5 becomes 0xFF
    // 0xFB.
    b[0] = static_cast<uint8_t>((static_cast<uint32_t>(v) >> 8) & 0xFF);
    b[1] = static_cast<uint8_t>(static_cast<uint32_t>(v) & 0xFF);
}

}  // namespace

uint16_t build_angle_time_frame(uint8_t* out) {
    // Function 0x10 writes 8 registers (16 bytes) from 0x0001. The angles are rounded to tenths,
    // for example 45.26° to 453. That makes 23 bytes plus the CRC, so `out` must hold 25.
    const uint8_t head[7] = {0x01, 0x10, 0x00, 0x01, 0x00, 0x08, 0x10};
    std::memcpy(out, head, sizeof head);
    const TimeDef& t = GlobalVariable.Time;
    const int32_t values[8] = {
        static_cast<int32_t>(std::lround(GlobalVariable.Motor[0].ActualAngle * 10.0f)),
        static_cast<int32_t>(std::lround(GlobalVariable.Motor[1].ActualAngle * 10.0f)),
        t.Year,
        t.Month,
        t.Day,
        t.Hour,
        t.Minute,
        t.Second,
    };
    for (int i = 0; i < 8; ++i) put16(out + 7 + 2 * i, values[i]);
    const uint16_t crc = CRC16_Byte(out, 23);
    out[23] = static_cast<uint8_t>(crc & 0xFF);
    out[24] = static_cast<uint8_t>(crc >> 8);
    return 25;
}

uint8_t isReceiveAngleTimeSuccessful(const uint8_t* buf, uint16_t len) {
    // The acknowledgement to function 0x10 is 8 bytes. Its result is not used: the poller moves on
    // either way.
    return len == 8 && buf[0] == 0x01 && buf[1] == 0x10 && CRC16_Byte(buf, len) == 0 ? 1 : 0;
}

void motor_move_relative(uint8_t motor_id, int32_t delta_angle) {
    // The new target is the actual angle plus the delta, cut toward zero to whole degrees: 30.7 +
    // 5 gives 35, and −2.6 gives −2.
    if (motor_id > 1) return;
    const float moved =
        GlobalVariable.Motor[motor_id].ActualAngle + static_cast<float>(delta_angle);
    const int16_t whole = static_cast<int16_t>(static_cast<int32_t>(moved));
    if (motor_id == 0)
        GlobalVariable.FixSunTubePara.tubeElevationAngle = static_cast<float>(whole);
    else
        GlobalVariable.FixSunTubePara.tubeAzimuthAngle = static_cast<float>(whole);
}

uint8_t replyMoveMethod(const uint8_t* buf, uint16_t len) {
    // The four registers must be there: a shorter frame would be read past its end.
    if (len < kMoveReplyLen) return 0;
    if (buf[0] != TUBE_MOVE_RESPONSE_HEADER_H || buf[1] != TUBE_MOVE_RESPONSE_HEADER_L ||
        buf[2] != 0x08 || buf[3] != TUBE_OK_H || buf[4] != TUBE_OK_L)
        return 0;
    // The CRC is taken as the last two received bytes, computed over everything before them, so a
    // frame longer than 13 bytes passes if its tail holds a matching CRC.
    const uint16_t crc = CRC16_Byte(buf, static_cast<uint16_t>(len - 2));
    if (buf[len - 2] != (crc & 0xFF) || buf[len - 1] != (crc >> 8)) return 0;
    const uint8_t cmd = buf[6];
    const uint16_t v1 = static_cast<uint16_t>(buf[7] << 8 | buf[8]);
    const uint16_t v2 = static_cast<uint16_t>(buf[9] << 8 | buf[10]);
    FixSunTubeParaDef& tube = GlobalVariable.FixSunTubePara;
    // v1 scaled and cut toward zero: 100 gives 14.
    const int32_t step = static_cast<int32_t>(static_cast<float>(v1) * 0.143f);
    switch (cmd) {
        case TUBE_CMD_STOP:
            tube.tubeElevationAngle = GlobalVariable.Motor[0].ActualAngle;
            tube.tubeAzimuthAngle = GlobalVariable.Motor[1].ActualAngle;
            break;
        case TUBE_CMD_MOVE_UP:
            tube_cmd_move_total_duration = v1;
            motor_move_relative(0, step);
            break;
        case TUBE_CMD_MOVE_DOWN:
            tube_cmd_move_total_duration = v1;
            motor_move_relative(0, -step);
            break;
        case TUBE_CMD_MOVE_LEFT:
            tube_cmd_move_total_duration = v1;
            motor_move_relative(1, step);
            break;
        case TUBE_CMD_MOVE_RIGHT:
            tube_cmd_move_total_duration = v1;
            motor_move_relative(1, -step);
            break;
        case TUBE_CMD_ROTATE_BY_ANGLE:
            // Both values are in tenths of a degree: v1 = 1805 puts the azimuth target at 180.5.
            tube.tubeElevationAngle = static_cast<float>(v2) / 10.0f;
            tube.tubeAzimuthAngle = static_cast<float>(v1) / 10.0f;
            break;
        default:
            break;
    }
    // Any valid frame returns 1, including one with an unknown command that changes nothing.
    return 1;
}

void _query_fixSunTube() {
    uint8_t frame[COM_BUFFER_SIZE];
    uint16_t n = 0;
    bool receiving = false;
    switch (fixSunState) {
        case SEND_ANGLE_TIME: {
            uint8_t out[25];
            tube_send(out, build_angle_time_frame(out));
            fixSunState = RECEIVE_ANGLE_TIME_SUCCESS;
            break;
        }
        case RECEIVE_ANGLE_TIME_SUCCESS:
            if (take_frame(ORRERY_DATA_PORT, 4, &receiving, frame, &n)) {
                isReceiveAngleTimeSuccessful(frame, n);
                fixSunState = ASK_MOVE_METHOD;
            } else if (!receiving && ++g_tube_timeout > kTubeTimeOutSteps) {
                fixSunState = ASK_MOVE_METHOD;
            }
            break;
        case ASK_MOVE_METHOD: {
            // The wait in steps: an interval of 60 gives 60000 / 300 + 5 = 205. The counter is
            // compared before it is incremented, so the query goes out on the 206th step.
            const uint32_t due =
                GlobalVariable.ConfigPara.QueryActionIntervalSecs * 1000u / 300u + 5u;
            if (queryFixSunTube_dalay_count++ >= due) {
                queryFixSunTube_dalay_count = 0;
                tube_send(FIXED_QUERY_MSG, sizeof FIXED_QUERY_MSG);
                fixSunState = REPLY_MOVE_METHOD;
            }
            break;
        }
        case REPLY_MOVE_METHOD:
            if (take_frame(ORRERY_DATA_PORT, 3, &receiving, frame, &n)) {
                replyMoveMethod(frame, n);
                // After a move answer, the next step reports the axis angles and time, then the
                // poller goes back to waiting. A timeout here skips that report.
                fixSunState = SEND_ANGLE_TIME;
            } else if (!receiving && ++g_tube_timeout > kTubeTimeOutSteps) {
                fixSunState = ASK_MOVE_METHOD;
            }
            break;
        default:
            fixSunState = ASK_MOVE_METHOD;
            break;
    }
}

void query_fixSunTube() {
#if ALGORITHMS == TUBE_SENSOR
    // The sensor is polled only while SystemStatus is 0; otherwise the state machine holds where
    // it is.
    if (GlobalVariable.WorkMode.SystemStatus == 0) _query_fixSunTube();
#endif
}

// Returns the poller to its waiting state with the interval count restarted; the port's own record
// is not touched.
void FixSunTubeReset() {
    fixSunState = ASK_MOVE_METHOD;
    queryFixSunTube_dalay_count = 0;
    tube_cmd_move_total_duration = 0;
    g_tube_timeout = 0;
}
