// Frame builders and a fixture for driving the frame handler the way the link task does.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "GlobalDefine.h"
#include "ProtocolAnalysis.h"
#include "crc16.h"
#include "log.h"
#include "log_new.h"
#include "app_tasks.h"
#include "platform.h"
#include "tests/module_reset.h"

namespace proto_test {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t OWN = 5;

inline Bytes WithCrc(Bytes body) {
    const uint16_t crc = CRC16_Byte(body.data(), static_cast<uint16_t>(body.size()));
    body.push_back(static_cast<uint8_t>(crc & 0xFF));
    body.push_back(static_cast<uint8_t>(crc >> 8));
    return body;
}

inline void Put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

inline uint16_t Get16(const Bytes& b, size_t offset) {
    return static_cast<uint16_t>((b.at(offset) << 8) | b.at(offset + 1));
}

inline Bytes Read(uint16_t start, uint16_t count, uint8_t address = OWN) {
    Bytes b{address, 0x03};
    Put16(b, start);
    Put16(b, count);
    return WithCrc(b);
}

inline Bytes WriteOne(uint16_t reg, uint16_t value, uint8_t fc = 0x06, uint8_t address = OWN) {
    Bytes b{address, fc};
    Put16(b, reg);
    Put16(b, value);
    return WithCrc(b);
}

// Multiple write; `count` defaults to the number of values given.
inline Bytes WriteMany(uint16_t start, std::initializer_list<uint16_t> values, uint8_t fc = 0x10,
                       int count = -1, uint8_t address = OWN) {
    Bytes b{address, fc};
    Put16(b, start);
    Put16(b, static_cast<uint16_t>(count < 0 ? values.size() : count));
    b.push_back(static_cast<uint8_t>(2 * values.size()));
    for (uint16_t v : values) Put16(b, v);
    return WithCrc(b);
}

// Scattered read: the register list is followed by its own CRC, and the frame by another.
inline Bytes ScatteredRead(const std::vector<uint16_t>& regs, uint8_t address = OWN) {
    Bytes b{address, 0xA3};
    Put16(b, static_cast<uint16_t>(regs.size()));
    for (uint16_t r : regs) Put16(b, r);
    return WithCrc(b);
}

// The frame handler's reply (empty when nothing is to be sent). The request is handed over in a
// buffer of exactly its own length, so a sanitizer build catches any read past the frame.
inline Bytes Handle(const Bytes& frame) {
    std::vector<uint8_t> in(frame);
    std::array<uint8_t, PROTOCOL_BUFFER_SIZE> out{};
    const uint16_t n = ProtocolAnalysis(in.data(), out.data(), static_cast<uint16_t>(in.size()));
    EXPECT_LE(n, PROTOCOL_BUFFER_SIZE - 2) << "no room left for the CRC";
    return Bytes(out.begin(), out.begin() + n);
}

inline Bytes Echo(const Bytes& request) {
    return Bytes(request.begin(), request.begin() + 6);
}

// Values of a read reply.
inline std::vector<uint16_t> Values(const Bytes& reply) {
    std::vector<uint16_t> v;
    for (size_t i = 3; i + 1 < reply.size(); i += 2) v.push_back(Get16(reply, i));
    return v;
}

// Event records waiting in the log's buffer, by type (entry word 3); data words 4 to 7.
struct ParamRecord {
    uint16_t reg;
    uint16_t new_value;
    uint16_t old_value;
    bool operator==(const ParamRecord&) const = default;
};

inline std::vector<ParamRecord> ParamRecords() {
    std::vector<ParamRecord> out;
    for (uint16_t i = 0; i < LogInfo.DataBufferUsed; ++i) {
        const uint16_t* e = &LogInfo.DataBuffer[i * LOG_LEN];
        if (e[3] == CTL_LOG_PARAM_SET) out.push_back({e[4], e[5], e[6]});
    }
    return out;
}

inline int WorkModeRecords() {
    int count = 0;
    for (uint16_t i = 0; i < LogInfo.DataBufferUsed; ++i) {
        count += LogInfo.DataBuffer[i * LOG_LEN + 3] == CTL_LOG_MODE_SET;
    }
    return count;
}

inline uint16_t FloatHi(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return static_cast<uint16_t>(u >> 16);
}
inline uint16_t FloatLo(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return static_cast<uint16_t>(u);
}

// A controller at address OWN with its register tables in place.
class Protocol : public testing::Test {
  protected:
    void SetUp() override {
        module_reset::log();
        module_reset::relay();
        module_reset::frame_handler();
        std::memset(&GlobalVariable, 0, sizeof GlobalVariable);
        GlobalVariable.ConfigPara.ComID = OWN;
        // The log's locks exist, free, as they are once the start task has run.
        module_reset::fresh_log_locks();
        ProtocolInit();
    }
    ConfigParaDef& cfg() { return GlobalVariable.ConfigPara; }
};

}  // namespace proto_test
