// The stored images of the internal flash as the firmware reads them at start-up: the
// configuration slots, the work-mode slots, the two log sectors and the rescue ring. Byte 0
// bit 0 chooses the background: erased flash, or the sectors as a controller leaves them after
// some saves and a few hundred log entries. Then patches, each
// [area][offset high][offset low][length][bytes]: area modulo 5 is the configuration sector,
// the work-mode sector, log sector 9, log sector 10 or the rescue ring's sector 11; the offset
// counts halfwords into that sector.
//
// With the patched flash the controller starts (parameters, work mode, log), its registers are
// read out whole, the log is read out at its ends and past them, entries are flushed, and a
// configuration and a work-mode save follow. Checked: every start-up range holds, the log's
// counters stay within their sectors, and a save reported done reads back as saved.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FlashStorageHAL.h"
#include "GlobalDefine.h"
#include "Init.h"
#include "ProtocolAnalysis.h"
#include "VelaProtocol.h"
#include "app_tasks.h"
#include "crc16.h"
#include "log.h"
#include "log_new.h"
#include "platform.h"
#include "platform/host/flash_model.h"
#include "tests/module_reset.h"

namespace {

constexpr uint32_t kFlashBase = 0x08000000u;
constexpr int kAreaCount = 5;
constexpr uint32_t kAreas[kAreaCount] = {CONFIG_PARA_SECTOR_ADDR, WORK_MODE_SECTOR_ADDR,
                                         LOG_SECTOR_9_ADDR, LOG_SECTOR_10_ADDR, RESCUE_SECTOR_ADDR};
constexpr uint32_t kAreaSize = PARA_SECTOR_SIZE;
static_assert(LOG_SECTOR_SIZE == kAreaSize);

std::vector<uint8_t> g_history[kAreaCount];

uint8_t* Area(int a) {
    return host::internal_flash_image() + (kAreas[a] - kFlashBase);
}

void Trap(bool bad) {
    if (bad) __builtin_trap();
}

uint16_t Request(const uint8_t* body, uint16_t n, uint8_t* reply) {
    uint8_t frame[16];
    std::memcpy(frame, body, n);
    const uint16_t crc = CRC16_Byte(frame, n);
    frame[n] = static_cast<uint8_t>(crc & 0xFF);
    frame[n + 1] = static_cast<uint8_t>(crc >> 8);
    const uint16_t len = ProtocolAnalysis(frame, reply, static_cast<uint16_t>(n + 2));
    Trap(len > PROTOCOL_BUFFER_SIZE - 2);
    return len;
}

void ReadRegisters(uint16_t start, uint16_t count) {
    const uint8_t body[6] = {1,
                             0x03,
                             static_cast<uint8_t>(start >> 8),
                             static_cast<uint8_t>(start),
                             static_cast<uint8_t>(count >> 8),
                             static_cast<uint8_t>(count)};
    uint8_t reply[PROTOCOL_BUFFER_SIZE];
    Request(body, sizeof body, reply);
}

void ReadLogFrom(uint16_t number) {
    const uint8_t body[6] = {1,
                             0x06,
                             static_cast<uint8_t>(REG_LOG_READ_NUM >> 8),
                             static_cast<uint8_t>(REG_LOG_READ_NUM & 0xFF),
                             static_cast<uint8_t>(number >> 8),
                             static_cast<uint8_t>(number)};
    uint8_t reply[PROTOCOL_BUFFER_SIZE];
    Request(body, sizeof body, reply);
    ReadRegisters(10100, 80);
}

void CheckStartupRanges() {
    const ConfigParaDef& c = GlobalVariable.ConfigPara;
    Trap(c.FacingWindStopFunction_Enable > 1);
    Trap(c.EFacingWindAngle < 30 || c.EFacingWindAngle > 150);
    Trap(c.Battery_Low_TriggerValue < 1800 || c.Battery_Low_TriggerValue > 2940);
    Trap(c.QueryActionIntervalSecs < 1 || c.QueryActionIntervalSecs > 60);
    Trap(c.NoCommRunProtectWaitTime < 15 || c.NoCommRunProtectWaitTime > 240);
    Trap(c.StartAzimuthSoftLimitAngle < 5 || c.StartAzimuthSoftLimitAngle > 355);
    Trap(c.Lora_manufactor > 1);
    Trap(GlobalVariable.WorkMode.SystemStatus != 0);
}

void CheckLogCounters() {
    Trap(LogInfo.LogIndexInSector > LOG_SECTOR_LOGNUM);
    Trap(LogInfo.LogTotal > 2 * LOG_SECTOR_LOGNUM);
    Trap(LogInfo.DataBufferUsed > LOG_BUFNUM);
}

void ResetFirmware() {
    std::memset(&GlobalVariable, 0, sizeof GlobalVariable);
    std::memset(&LogInfo, 0, sizeof LogInfo);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    module_reset::fresh_log_locks();
    // The history background: defaults saved a few times, modes saved, 300 log entries.
    host::internal_flash_erase_all();
    ResetFirmware();
    Init_Para();
    for (uint16_t i = 0; i < 5; ++i) {
        GlobalVariable.ConfigPara.ComID = static_cast<uint16_t>(1 + i);
        WriteConfigParaToFlash(reinterpret_cast<const uint16_t*>(&GlobalVariable.ConfigPara),
                               CONFIG_PARA_HALFWORDS);
        GlobalVariable.WorkMode.WorkMode = i;
        WriteWorkModeToFlash(reinterpret_cast<const uint16_t*>(&GlobalVariable.WorkMode),
                             WORK_MODE_HALFWORDS);
    }
    for (uint16_t i = 0; i < 300; ++i) {
        LogAppend(CTL_LOG_PARAM_SET, 81, i, 0, 0);
        if (LogInfo.DataBufferUsed >= LOG_BUFNUM) LogWrite();
    }
    LogWrite();
    for (int a = 0; a < kAreaCount; ++a) g_history[a].assign(Area(a), Area(a) + kAreaSize);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    for (int a = 0; a < kAreaCount; ++a) {
        if (data[0] & 1u)
            std::memcpy(Area(a), g_history[a].data(), kAreaSize);
        else
            std::memset(Area(a), 0xFF, kAreaSize);
    }
    size_t pos = 1;
    while (pos + 4 <= size) {
        const int area = data[pos] % kAreaCount;
        const uint32_t offset = 2u * ((data[pos + 1] << 8) | data[pos + 2]);
        size_t len = data[pos + 3];
        pos += 4;
        if (len > size - pos) len = size - pos;
        if (len > kAreaSize - offset) len = kAreaSize - offset;
        std::memcpy(Area(area) + offset, data + pos, len);
        pos += len;
    }

    ResetFirmware();
    Init_Para();
    CheckStartupRanges();
    CheckLogCounters();

    ProtocolInit();
    for (uint16_t start = 0; start < VELA_REGISTER_COUNT; start += 125)
        ReadRegisters(start, static_cast<uint16_t>(VELA_REGISTER_COUNT - start < 125
                                                       ? VELA_REGISTER_COUNT - start
                                                       : 125));
    ReadRegisters(VELA_L_REGISTER_BASE, 6);
    const uint16_t total = LogInfo.LogTotal;
    const uint16_t numbers[] = {1,
                                static_cast<uint16_t>(total > 9 ? total - 9 : 1),
                                total,
                                static_cast<uint16_t>(total + 1),
                                LOG_SECTOR_LOGNUM,
                                static_cast<uint16_t>(LOG_SECTOR_LOGNUM + 1)};
    for (uint16_t n : numbers) ReadLogFrom(n);

    for (uint16_t i = 0; i < 3; ++i) LogAppend(CTL_LOG_PARAM_SET, 82, i, 0, 0);
    LogWrite();
    CheckLogCounters();

    ConfigParaDef saved = GlobalVariable.ConfigPara;
    if (WriteConfigParaToFlash(reinterpret_cast<const uint16_t*>(&saved), CONFIG_PARA_HALFWORDS) ==
        PARA_SAVE_OK) {
        ConfigParaDef back{};
        Trap(ReadConfigParaFromFlash(reinterpret_cast<uint16_t*>(&back), CONFIG_PARA_HALFWORDS) !=
                 0 ||
             std::memcmp(&back, &saved, sizeof saved) != 0);
    }
    WorkModeDef mode = GlobalVariable.WorkMode;
    if (WriteWorkModeToFlash(reinterpret_cast<const uint16_t*>(&mode), WORK_MODE_HALFWORDS) ==
        PARA_SAVE_OK) {
        WorkModeDef back{};
        Trap(ReadWorkModeFromFlash(reinterpret_cast<uint16_t*>(&back), WORK_MODE_HALFWORDS) != 0 ||
             std::memcmp(&back, &mode, sizeof mode) != 0);
    }
    return 0;
}
