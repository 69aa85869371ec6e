// Register map of the field protocol: the main table (registers 0..499, with the full-width
// registers and the compact sets 300..321 and 384..429), the log-control table (10000..10009)
// and the small Q table, each an array of register handlers indexed by register number.
#pragma once

#include "ProtocolAnalysis.h"

constexpr uint16_t VELA_REGISTER_COUNT = 500;
constexpr uint16_t VELA_L_REGISTER_COUNT = 10;
constexpr uint16_t VELA_L_REGISTER_BASE = 10000;
constexpr uint16_t VELA_Q_REGISTER_COUNT = 5;

// Register numbers the link task and the frame handler refer to.
#define REG_WORK_MODE_LOW 2
#define REG_COM_ID 81
#define REG_YBT_KEY_H 208
#define REG_YBT_KEY_L 209
#define REG_QUERY_ACTION_INTERVAL_SEC 140
#define REG_ENCODER_SET_CMD 154
#define REG_LOG_READ_NUM 10009

void VelaProtocolInit(void);
RegisterHandler* GetVelaProtocl(void);
void VelaLProtocolInit(void);
RegisterHandler* GetVelaLProtocl(void);
void VelaQProtocolInit(void);
RegisterHandler* GetVelaQProtocl(void);

// Bounds of the checked configuration writes.
#define CURRENT_PROTECT_MIN 0.19
#define CURRENT_PROTECT_MAX 20.1
#define LONGITUDE_MIN (-180.0)
#define LONGITUDE_MAX 180.0
#define LATITUDE_MIN (-90.0)
#define LATITUDE_MAX 90.0
#define TIMEZONE_MIN (-12.0)
#define TIMEZONE_MAX 12.0
