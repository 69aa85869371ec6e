// Log sectors in internal flash: two 128 KB sectors used alternately, 16-byte entries stamped
// with the local time. Entries gather in a RAM buffer and the save task flushes them. When the
// active sector is full it is marked full, the other one is erased and becomes active, so the
// log always holds the newest 8191 to 16382 entries.
#pragma once

#include <cstdint>

#include "GlobalDefine.h"

#define LOG_SECTOR_COUNT 2
constexpr uint32_t LOG_SECTOR_SIZE = 0x20000u;
constexpr uint16_t LOG_BYTE_SIZE = 16;        // bytes per entry
constexpr uint16_t LOG_LEN = 8;               // halfwords per entry
constexpr uint16_t LOG_BUFNUM = 32;           // pending entries
constexpr uint16_t LOG_SECTOR_LOGNUM = 8191;  // entries per sector; index 0 is the header
constexpr uint16_t MAX_LOOP_COUNT = 1000;     // probes of the newest-entry search

#if ALGORITHMS == AUTO_ASTRONOMICAL_ALGORITHMS_BIAX_REFLECTION
constexpr uint32_t LOG_SECTOR_9_ADDR = 0x080C0000u;  // sectors 10 and 11 in this build
#else
constexpr uint32_t LOG_SECTOR_9_ADDR = 0x080A0000u;  // sectors 9 and 10
#endif
constexpr uint32_t LOG_SECTOR_10_ADDR = LOG_SECTOR_9_ADDR + LOG_SECTOR_SIZE;
constexpr uint32_t LOG_AREA_START = LOG_SECTOR_9_ADDR;
constexpr uint32_t LOG_AREA_END = LOG_SECTOR_9_ADDR + LOG_SECTOR_COUNT * LOG_SECTOR_SIZE - 1;
// Last address at which a whole entry fits.
constexpr uint32_t LOG_LAST_ENTRY_ADDR = LOG_AREA_END + 1 - LOG_BYTE_SIZE + 1;

// Sector header word 0.
constexpr uint16_t SECTOR_HEADER_AVAILABLE = 0xFFFF;
constexpr uint16_t SECTOR_HEADER_FULL = 0x5A5A;
constexpr uint16_t SECTOR_HEADER_INVALID = 0x0000;

// LogInfo.SectorActive
constexpr uint16_t LOG_SECTOR_9 = 0;
constexpr uint16_t LOG_SECTOR_10 = 1;
// LogInfo.SectorStatus
constexpr uint16_t LOG_SECTOR_STATUS_INIT = 0;      // no sector is full
constexpr uint16_t LOG_SECTOR_STATUS_SECTOR9 = 1;   // first sector active, second full
constexpr uint16_t LOG_SECTOR_STATUS_SECTOR10 = 2;  // second sector active, first full

enum LOG_SYSTEM_STATUS : uint8_t {
    LOG_STATUS_OK = 0,
    LOG_STATUS_INIT_FAILED = 1,
    LOG_STATUS_FLASH_ERROR = 2,
    LOG_STATUS_TIMEOUT = 3,
    LOG_STATUS_CORRUPTED = 4,
};

constexpr uint8_t FLASH_READ_ADDR_ERROR = 1;
constexpr uint16_t FLASH_SECTOR_INVALID = 0xFFFF;
// Entry word 3 of an entry whose programming a reset cut short (the type is programmed last).
constexpr uint16_t LOG_ENTRY_TYPE_UNWRITTEN = 0xFFFF;

struct LogInfoDef {
    uint16_t FlashBuffer[LOG_LEN];              // one entry on its way to or from flash
    uint16_t TxBuffer[10 * LOG_LEN];            // entries read out for the master
    uint16_t DataBuffer[LOG_BUFNUM * LOG_LEN];  // pending entries
    uint16_t DataBufferUsed;                    // number of pending entries
    uint16_t LogTotal;                          // entries in flash
    uint16_t LogIndexInSector;                  // newest entry of the active sector, 0 none
    uint16_t SectorActive;                      // LOG_SECTOR_9 / LOG_SECTOR_10
    uint16_t SectorStatus;                      // LOG_SECTOR_STATUS_*
};

extern LogInfoDef LogInfo;
// Last failure of a flash operation; cleared only by start-up.
extern LOG_SYSTEM_STATUS log_system_status;
extern uint8_t log_init_in_progress;
extern uint8_t log_init_completed;

// Start-up recovery of the sectors; always 1.
int LogInit();
// Appends one entry stamped with GlobalVariable.Time to the pending buffer; dropped when 32
// are pending. The caller holds the log mutex (except at start-up).
void LogAppend(uint16_t type, uint16_t data1, uint16_t data2, uint16_t data3, uint16_t data4);
// Writes every pending entry to flash in order and empties the buffer.
void LogWrite();
void LogWriteFlash(uint16_t n);
// Closes the active sector and opens the other.
void SwitchToNextSector();
// Index of the newest entry of the sector at `sector_addr`, 0 when empty.
uint16_t FindLatestLogIndex(uint32_t sector_addr);
void GetLogTotals();
uint32_t GetActiveSectorAddr();
// Word 0 of a sector's header; 0xFFFF when it cannot be read.
uint16_t ReadSectorHeader(uint32_t sector_addr);
// Reads the entry at `baseAddress` into LogInfo.FlashBuffer: 0 read, FLASH_READ_ADDR_ERROR for
// an odd address or one where no whole entry of the log area fits.
uint8_t FLASH_ReadLogEntry(uint32_t baseAddress);
// Programs `writeCount` halfwords into erased flash of the log area, as 32-bit words with
// interrupts off: 0 written, 1 refused or failed (log_system_status tells which).
int FLASH_Write_NotErase(uint32_t baseAddress, const uint16_t* writeData, uint16_t writeCount);
// Erases the log sector holding `baseAddress`: 0 erased, 1 failed (log_system_status).
int FLASH_WriteClr(uint32_t baseAddress);
// Sector number of an address in the STM32F4 map, FLASH_SECTOR_INVALID outside the flash.
uint16_t GetFlashSector(uint32_t baseAddress);
// Copies pending entry n into FlashBuffer.
void CopyLogData(uint16_t n);
void log_memcpy(void* dest, const void* src, uint32_t size);
void log_memset(void* ptr, uint8_t value, uint32_t size);
