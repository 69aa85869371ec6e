// The controller's register map as the field tool sees it: one entry per quantity, with the
// register(s) that carry it, how its value travels on the wire, who may write it and in what
// unit. Everything the tool decodes or encodes goes through this table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vanectl {

// The event log's read-out, which no register of the map describes: a record number (1 the
// newest) into 10009, then the ten records from it, eight words each, from 10100.
constexpr uint16_t kLogReadRegister = 10009;
constexpr uint16_t kLogWindowRegister = 10100;
constexpr uint16_t kLogWindowWords = 80;

enum class Encoding {
    kU16,      // the 16 bits as they are
    kS16,      // two's complement
    kByte,     // low byte only
    kF32,      // IEEE-754 single over two registers, bits 31-16 in the first
    kU32,      // unsigned 32-bit over two registers, bits 31-16 in the first
    kScaled,   // a real number times `scale`, truncated; signed or not as `is_signed`
    kBytes,    // two 8-bit quantities, "HI:LO"
    kSocTemp,  // battery state of charge (high byte, percent) and temperature (low byte, s8)
    kId,       // an identity number, shown in decimal and hex ("779 (0x030B)")
    kCharger,  // the charger's state bits, named
};

enum class Access { kRead, kReadWrite, kWrite };

struct Register {
    const char* name;
    uint16_t number;
    Encoding encoding;
    Access access;
    bool is_protected;  // written only with the privileged function codes
    const char* unit;
    double scale;  // kScaled: wire value = value × scale
    bool is_signed;
    // Values the controller accepts (it acknowledges and drops anything else); when min > max
    // only the encoding's own range applies. `open` excludes the bounds.
    double min;
    double max;
    bool open;
    // A read after a write shows the written value (false for commands and for registers that
    // read a different field from the one they write).
    bool reads_back;
    const char* description;

    int width() const;  // registers carried: 1 or 2
    bool readable() const { return access != Access::kWrite; }
    bool writable() const { return access != Access::kRead; }
};

std::span<const Register> register_table();

// By name (exact) or by number (decimal or 0x hex; the entry whose first register it is).
const Register* find_register(std::string_view name_or_number);
const Register* find_by_number(uint16_t number);

// The value of an entry from its wire words, for people ("8.55", "30:150", "soc 80 %, 21 C").
std::string decode(const Register& r, std::span<const uint16_t> words);
// As a number when the entry has one (everything except byte pairs and the battery pair).
std::optional<double> decode_number(const Register& r, std::span<const uint16_t> words);

// The wire words for a value typed by a person, or an error message that names what is wrong.
struct Encoded {
    std::vector<uint16_t> words;
    std::string error;
};
Encoded encode(const Register& r, std::string_view text);

const char* encoding_name(const Register& r);
// The values the controller accepts ("1800 to 2940"), empty when it checks none.
std::string accepted(const Register& r);
const char* access_name(const Register& r);

// Floats of the wire, split into and joined from their two registers.
uint16_t float_high(float f);
uint16_t float_low(float f);
float float_from(uint16_t high, uint16_t low);

}  // namespace vanectl
