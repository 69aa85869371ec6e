// Register map of the field protocol: the main table (registers 0..499, with the full-width
// registers and the compact sets 300..321 and 384..429), the log-control table (10000..10009)
// and the small Q table, each an array of register handlers indexed by register number.
//
// The registers are described once, in one constant table (VelaRegisterMap): the number, how
// the value is served (a field of the state read as it is, a checked configuration field, one
// half of a float pair...) and, for the few that do more, a handler of their own. The handler
// arrays the frame handler calls are filled from it.
#pragma once

#include <cstdint>

#include "ProtocolAnalysis.h"

// Who may do what with a register: a reserved place reads 0 and takes no write; a read-only
// register acknowledges and ignores a write; a write-only one reads 0.
enum class RegAccess : uint8_t { kReserved, kRead, kReadWrite, kWrite };
// A value carried by two registers, the high half in the lower-numbered one.
enum class RegPart : uint8_t { kSingle, kHigh, kLow };
// How a register is served.
enum class RegKind : uint8_t {
    kCustom,      // its own handler
    kReserved,    // nothing
    kWord,        // a 16-bit field of the state, read only
    kHalf32,      // one half of a 32-bit field (float bits or unsigned), read only
    kConfig,      // a 16-bit configuration field: range [lo, hi], record, save
    kRadio,       // as kConfig, any value, and the radio module is sent its parameters
    kFloat,       // one half of a configuration float pair: the high half stages, the low
                  // half checks the staged value and commits it
    kHundredths,  // a configuration float as hundredths: staged, checked, committed
};
// kFloat: no parameter-change record; kHundredths: the wire value is signed; kHalf32: the low
// half.
constexpr uint8_t REG_NO_RECORD = 1;
constexpr uint8_t REG_SIGNED = 2;
constexpr uint8_t REG_LOW_HALF = 4;

struct RegisterEntry;
using RegisterCustom = void (*)(const RegisterEntry& r, unsigned char R_or_RW,
                                unsigned short* value);
using RegisterCheck = bool (*)(float);

struct RegisterEntry {
    uint16_t number;
    RegKind kind;
    RegAccess access;
    RegPart part;
    uint8_t flags;
    uint16_t lo;  // kConfig: the accepted range; custom handlers may use both
    uint16_t hi;
    void* field;  // the field of GlobalVariable served (the first of a pair's field)
    union {
        RegisterCustom custom;  // kCustom
        RegisterCheck check;    // kFloat (low half), kHundredths
    };
};

// Every register of the main and log-control tables, in register order.
const RegisterEntry* VelaRegisterMap(uint16_t* count);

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
