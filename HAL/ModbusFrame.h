// Sensor frames on the RS-485 lines: the two multi-turn absolute encoders of the axes and, by
// the angle-source option, the compass and the tilt sensor; the sun tube sensor of the
// tube-sensor build.
#pragma once

#include <cstdint>

// Encoder: 17-bit position within a shaft turn, turn count beside it.
#define ENCODER_SINGLE_LOOP_RESOLUTION 131072
#define TIME_OUT_CNT 10                             // poller steps without an answer
#define MAX_CONTINUOUS_NOCOMM_TIME_TRIGGER_ALARM 5  // unanswered queries before the warning
// Registers of the encoder's set commands.
#define ENCODER_SET_BAUDRATE 0x00
#define ENCODER_SET_ID 0x01
#define ENCODER_SET_ZERO 0x22

#define ENCODER_QUERY_LEN 8
#define ENCODER_REPLY_LEN 23

#define TILTSENSOR_DEFAULT_ID 254
#define COMPASS_TIME_OUT_CNT 100

// Gear train between motor shaft and axis, by motor option: gearbox, then slewing drive.
#ifndef MOTOR_TYPE
#define MOTOR_TYPE 2
#endif
struct MotorParams {
    float reduction_ratio;
    float slewing_ratio;
};
extern const MotorParams motor_params[3];

struct encoder_t {
    uint8_t state;  // 0 query, 1 wait for the reply, 2 set command, 3 pause after it
    uint8_t nocomflag;
    uint8_t running_state;
    float absolute_angle;  // degrees within the shaft turn
    int32_t circles;       // raw turn count
    uint16_t alarm;
    float circle_angle;  // whole turns x 360
    uint16_t timeout;
    uint16_t nocomcnt;
};
extern encoder_t encoder[2];

// One-shot requests to re-zero the axis angles, set by the writes of the correction registers
// and carried out by the next angle computation.
struct AngleCorrection_t {
    int32_t EVL_Angle_Correction_Flag;
    int32_t Azimuth_Angle_Correction_Flag;
};
extern AngleCorrection_t AngleCorrection;
extern float raw_pitch;
extern float raw_heading;
extern uint8_t encoder_set_cmd_functioncode;
extern uint16_t NeedSetCmdFlag;
extern uint8_t encoder_set_cmd_diag[8];  // the last set command sent

struct compass_t {
    uint8_t state;  // 0 send, 1 wait
    uint16_t nocomflag;
    float roll;
    float pitch;
    float heading;
};
extern compass_t compass;
extern compass_t compass1;
extern compass_t RS485_tiltsensor;

// Sampling task: one polling step of the angle sources of the build.
void query_compass(void);
// Angle task: the axis angles from the latest readings (only the outputs given are written).
void compass_read_angle(float* roll, float* pitch, float* heading);

// Encoders.
void query_encoder0_encoder1(encoder_t* enc, uint8_t encoderID);
void query_encoder_select(encoder_t* enc, uint8_t encoderID);
void query_encoder(uint8_t port_number, encoder_t* enc, uint8_t encoderID,
                   const uint16_t* set_encoder_cmd);
// 0 when the frame was accepted and decoded.
int8_t encoder_reply(const uint8_t* buf, uint16_t len, uint8_t encoderID, encoder_t* enc);
void encoder_data_update(const uint8_t* buf, encoder_t* enc);
void encoder_hex_to_float(const uint8_t* buf, float* f);
float get_circle_angle(int32_t circle);
void Set_Encoder_Cmd(uint8_t port_number, uint8_t EncoderID, uint8_t FunctionCode, uint8_t Data);
void Get_Angle_encoder0_encoder1_Roll_encoder_Heading(float* roll, float* pitch, float* heading);
void encoder_read_angle(float* roll, float* pitch, float* heading);

// Compass and tilt sensor.
void query_compass0_compass1(void);
void query_compass0_encoder(encoder_t* enc, uint8_t encoderID);
void query_rs485_tiltsensor_encoder(encoder_t* enc, uint8_t encoderID);
void _query_compass(void);
void _query_compass1(void);
void compass_reply(const uint8_t* buf, uint16_t len);
void compass1_reply(const uint8_t* buf, uint16_t len);
void compass_bcd_to_float(const uint8_t* buf, float* f);
void query_rs485_tiltsensor(uint8_t port_number, uint8_t SensorID);
int8_t rs485_tiltsensor_reply(const uint8_t* buf, uint16_t len, uint8_t sensorID);
void rs485_tiltsensor_hex_to_float(const uint8_t* buf, float* f);
void _compass_read_angle(float* roll, float* pitch, float* heading);
void _compass1_read_angle(float* roll, float* pitch, float* heading);
void Get_Angle_Compass_Roll_Compass1_Heading(float* roll, float* pitch, float* heading);
void Get_Angle_Compass_Roll_Encoder_Heading(float* roll, float* pitch, float* heading);
void Get_Angle_rs485_tiltsensor_Roll_encoder_Heading(float* roll, float* pitch, float* heading);

// Forgets every reading and poller state (start of the firmware).
void SensorFramesReset(void);

// Sun tube sensor (tube-sensor build), on the Orrery data line.
enum fixSunStateDef : uint8_t {
    SEND_ANGLE_TIME = 0,
    RECEIVE_ANGLE_TIME_SUCCESS = 1,
    ASK_MOVE_METHOD = 2,
    REPLY_MOVE_METHOD = 3,
    RELAY_UPDATE = 4,
};
enum TubeCommand : uint8_t {
    TUBE_CMD_STOP = 0,
    TUBE_CMD_MOVE_UP = 1,
    TUBE_CMD_MOVE_DOWN = 2,
    TUBE_CMD_MOVE_LEFT = 3,
    TUBE_CMD_MOVE_RIGHT = 4,
    TUBE_CMD_ROTATE_BY_ANGLE = 5,
};
#define TUBE_MOVE_RESPONSE_HEADER_H 0x01
#define TUBE_MOVE_RESPONSE_HEADER_L 0x03
#define TUBE_OK_H 0x00
#define TUBE_OK_L 0x01
extern fixSunStateDef fixSunState;
extern uint32_t queryFixSunTube_dalay_count;
extern uint16_t tube_cmd_move_total_duration;

// One step of the sun tube sensor poller (tube-sensor build), called by the sun-position task
// while no firmware update is in progress.
void query_fixSunTube();
void _query_fixSunTube();
// The angle-and-time write (25 bytes) into `out`; returns its length.
uint16_t build_angle_time_frame(uint8_t* out);
uint8_t isReceiveAngleTimeSuccessful(const uint8_t* buf, uint16_t len);
// 1 when the reply was accepted (and acted on).
uint8_t replyMoveMethod(const uint8_t* buf, uint16_t len);
void motor_move_relative(uint8_t motor_id, int32_t delta_angle);
void FixSunTubeReset();
