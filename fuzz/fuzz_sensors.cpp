// Replies of the angle sensors and the sun tube sensor, as their pollers take them from the
// RS-485 lines. Byte 0 chooses the device (its value modulo 5):
//   0 encoder on UART5, 1 encoder on USART6, 2 compass pair, 3 tilt sensor, 4 sun tube sensor
//   (its two replies: the acknowledgement of the angle-and-time write, the move answer);
// byte 1 bit 0 asks for a valid Modbus CRC at the end of the reply; the rest is the reply.
// Each reply goes to its decoder in a buffer of exactly its length (so the sanitizers see any
// read past it) and through the poller's own port path (query sent, bytes received, frame
// taken after the line's silence); the angle task's step then reads the axes from it. The
// axis angles read from the encoders must always lie in [0, 360).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "GlobalDefine.h"
#include "ModbusFrame.h"
#include "ModbusFrameHAL.h"
#include "MotorProtection.h"
#include "bsp_Uart.h"
#include "crc16.h"
#include "platform.h"

namespace {

bool g_lines_up = false;

void Reset() {
    std::memset(&GlobalVariable, 0, sizeof GlobalVariable);
    if (!g_lines_up) {
        UART3_ORRCOM_RS485_Init();
        UART5_Init();
        UART6_Init();
        for (uint8_t p = 0; p <= 8; ++p) ModbusPortInit(p);
        g_lines_up = true;
    }
    for (ComParaDef& p : ComPara) {
        p.RxDataCnt = 0;
        p.TxDataCnt = 0;
        p.TimeOutCnt = 0;
        p.TimerEn = COM_IDLE;
    }
    SensorFramesReset();
}

void CheckAxis(float a) {
    if (!(a >= 0.0f && a < 360.0f)) __builtin_trap();
}

void Receive(void (*rcv)(uint8_t), const std::vector<uint8_t>& reply) {
    for (uint8_t b : reply) rcv(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Reset();
    const unsigned device = data[0] % 5u;
    std::vector<uint8_t> reply(data + 2, data + size);
    if ((data[1] & 1u) && reply.size() >= 2) {
        const size_t body = reply.size() - 2;
        const uint16_t crc = CRC16_Byte(reply.data(), static_cast<uint16_t>(body));
        reply[body] = static_cast<uint8_t>(crc & 0xFF);
        reply[body + 1] = static_cast<uint8_t>(crc >> 8);
    }
    const uint16_t n = static_cast<uint16_t>(reply.size() > 0xFFFF ? 0xFFFF : reply.size());
    float roll = 0.0f, pitch = 0.0f, heading = 0.0f;

    switch (device) {
        case 0:
        case 1: {
            const uint8_t id = static_cast<uint8_t>(device + 1);
            encoder_reply(reply.data(), n, 1, &encoder[device]);
            query_encoder0_encoder1(&encoder[device], id);  // the query
            Receive(device == 0 ? RS485_ENCODER0_RcvByte : RS485_ENCODER1_RcvByte, reply);
            for (int i = 0; i < 8; ++i) query_encoder0_encoder1(&encoder[device], id);
            encoder_read_angle(&roll, &GlobalVariable.Motor[0].ActualAngle,
                               &GlobalVariable.Motor[1].ActualAngle);
            CheckAxis(GlobalVariable.Motor[0].ActualAngle);
            CheckAxis(GlobalVariable.Motor[1].ActualAngle);
            break;
        }
        case 2:
            compass_reply(reply.data(), n);
            compass1_reply(reply.data(), n);
            for (int i = 0; i < 10; ++i) {
                query_compass0_compass1();
                if (i == 1) Receive(RS485_ENCODER0_RcvByte, reply);
                if (i == 7) Receive(RS485_ENCODER1_RcvByte, reply);
            }
            Get_Angle_Compass_Roll_Compass1_Heading(&roll, &pitch, &heading);
            GlobalVariable.Motor[0].ActualAngle = pitch;
            GlobalVariable.Motor[1].ActualAngle = heading;
            break;
        case 3:
            rs485_tiltsensor_reply(reply.data(), n, TILTSENSOR_DEFAULT_ID);
            query_rs485_tiltsensor(ENCODER0_PORT, TILTSENSOR_DEFAULT_ID);
            Receive(RS485_ENCODER0_RcvByte, reply);
            for (int i = 0; i < 8; ++i)
                query_rs485_tiltsensor(ENCODER0_PORT, TILTSENSOR_DEFAULT_ID);
            Get_Angle_rs485_tiltsensor_Roll_encoder_Heading(&roll, &pitch, &heading);
            GlobalVariable.Motor[0].ActualAngle = pitch;
            GlobalVariable.Motor[1].ActualAngle = heading;
            break;
        default: {
            isReceiveAngleTimeSuccessful(reply.data(), n);
            replyMoveMethod(reply.data(), n);
            // The poller's whole round: the angle-and-time write and its acknowledgement, then
            // the move question and its answer, both answered with these bytes.
            GlobalVariable.ConfigPara.QueryActionIntervalSecs = 0;
            for (int i = 0; i < 40; ++i) {
                const fixSunStateDef before = fixSunState;
                _query_fixSunTube();
                if (fixSunState != before &&
                    (fixSunState == RECEIVE_ANGLE_TIME_SUCCESS || fixSunState == REPLY_MOVE_METHOD))
                    Receive(RS485_OrreryData_RcvByte, reply);
            }
            break;
        }
    }
    DetectMotorSoftLimitBrake();
    return 0;
}
