#include "log_new.h"

#include "bsp_led.h"
#include "platform.h"
#include "platform_flash.h"

LogInfoDef LogInfo;
LOG_SYSTEM_STATUS log_system_status = LOG_STATUS_OK;
uint8_t log_init_in_progress = 0;
uint8_t log_init_completed = 0;

static_assert(sizeof(LogInfo.DataBuffer) == 512, "32 pending entries of 8 halfwords");
static_assert(sizeof(LogInfo.TxBuffer) == 160, "10 entries read out");
static_assert(LOG_SECTOR_LOGNUM == LOG_SECTOR_SIZE / LOG_BYTE_SIZE - 1, "header + entries");

namespace {

uint16_t ReadHalfword(uint32_t addr) {
    return platform_flash_read_halfword(addr);
}

uint32_t ReadWord(uint32_t addr) {
    return ReadHalfword(addr) | (static_cast<uint32_t>(ReadHalfword(addr + 2)) << 16);
}

uint32_t OtherSectorAddr() {
    return LogInfo.SectorActive == LOG_SECTOR_9 ? LOG_SECTOR_10_ADDR : LOG_SECTOR_9_ADDR;
}

uint32_t EntryAddr(uint32_t sector_addr, uint32_t index) {
    return sector_addr + static_cast<uint32_t>(LOG_BYTE_SIZE) * index;
}

bool InLogArea(uint32_t addr, uint32_t bytes) {
    return addr >= LOG_AREA_START && addr <= LOG_AREA_END && bytes <= LOG_AREA_END - addr + 1;
}

// Word order of an entry's programming: the time stamp first, so the entry takes its place in
// the used prefix at once, and the word with the type last. An entry that a reset cut short
// therefore always reads with type 0xFFFF, which no record has.
constexpr uint8_t ENTRY_WORD_ORDER[LOG_LEN / 2] = {0, 2, 3, 1};

// Programs `count` halfwords as words, in the given word order, into erased flash; checks every
// destination word before the first is programmed, so a refusal changes nothing.
int ProgramWords(uint32_t base, const uint16_t* data, uint16_t count, const uint8_t* order) {
    if (data == nullptr || count == 0 || base % 4 != 0 || !InLogArea(base, 2u * count)) {
        log_system_status = LOG_STATUS_FLASH_ERROR;
        return 1;
    }
    const uint16_t words = static_cast<uint16_t>((count + 1) / 2);
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    platform_flash_unlock();
    platform_flash_clear_flags();
    int result = 0;
    for (uint16_t w = 0; w < words && result == 0; ++w) {
        if (ReadWord(base + 4u * w) != 0xFFFFFFFFu) result = 1;
    }
    for (uint16_t i = 0; i < words && result == 0; ++i) {
        const uint16_t w = order != nullptr ? order[i] : i;
        const uint16_t lo = data[2 * w];
        // An odd last halfword goes out as a word whose upper half stays erased.
        const uint16_t hi = 2 * w + 1 < count ? data[2 * w + 1] : 0xFFFF;
        const uint32_t value = lo | (static_cast<uint32_t>(hi) << 16);
        if (platform_flash_program_word(base + 4u * w, value) != PLATFORM_FLASH_COMPLETE)
            result = 1;
    }
    platform_flash_lock();
    OS_EXIT_CRITICAL();
    if (result != 0) log_system_status = LOG_STATUS_FLASH_ERROR;
    return result;
}

// Oldest time stamp of a full sector (words 0 to 2 of entry 1) as one comparable number.
uint64_t OldestStamp(uint32_t sector_addr) {
    const uint32_t entry = EntryAddr(sector_addr, 1);
    return (static_cast<uint64_t>(ReadHalfword(entry)) << 32) |
           (static_cast<uint64_t>(ReadHalfword(entry + 2)) << 16) | ReadHalfword(entry + 4);
}

}  // namespace

void log_memcpy(void* dest, const void* src, uint32_t size) {
    auto* d = static_cast<uint8_t*>(dest);
    const auto* s = static_cast<const uint8_t*>(src);
    for (uint32_t i = 0; i < size; ++i) d[i] = s[i];
}

void log_memset(void* ptr, uint8_t value, uint32_t size) {
    auto* p = static_cast<uint8_t*>(ptr);
    for (uint32_t i = 0; i < size; ++i) p[i] = value;
}

uint16_t GetFlashSector(uint32_t baseAddress) {
    const uint16_t sector = platform_flash_sector_of(baseAddress);
    return sector < PLATFORM_FLASH_SECTOR_COUNT ? sector : FLASH_SECTOR_INVALID;
}

uint32_t GetActiveSectorAddr() {
    return LogInfo.SectorActive == LOG_SECTOR_9 ? LOG_SECTOR_9_ADDR : LOG_SECTOR_10_ADDR;
}

uint16_t ReadSectorHeader(uint32_t sector_addr) {
    if (!InLogArea(sector_addr, 2) || sector_addr % 2 != 0) return SECTOR_HEADER_AVAILABLE;
    return ReadHalfword(sector_addr);
}

uint8_t FLASH_ReadLogEntry(uint32_t baseAddress) {
    if (baseAddress % 2 != 0 || baseAddress < LOG_AREA_START || baseAddress > LOG_LAST_ENTRY_ADDR)
        return FLASH_READ_ADDR_ERROR;
    for (uint16_t i = 0; i < LOG_LEN; ++i)
        LogInfo.FlashBuffer[i] = ReadHalfword(baseAddress + 2u * i);
    return 0;
}

uint16_t FindLatestLogIndex(uint32_t sector_addr) {
    uint16_t lo = 1;
    uint16_t hi = LOG_SECTOR_LOGNUM;
    uint16_t result = 0;
    for (uint16_t probes = 0; lo <= hi && probes < MAX_LOOP_COUNT; ++probes) {
        const uint16_t mid = static_cast<uint16_t>(lo + (hi - lo) / 2);
        const uint32_t addr = EntryAddr(sector_addr, mid);
        if (!InLogArea(addr, LOG_BYTE_SIZE)) break;
        if (FLASH_ReadLogEntry(addr) != 0 || LogInfo.FlashBuffer[0] == 0xFFFF) {
            hi = static_cast<uint16_t>(mid - 1);
        } else {
            result = mid;
            lo = static_cast<uint16_t>(mid + 1);
        }
    }
    return result;
}

void GetLogTotals() {
    LogInfo.LogTotal = LogInfo.SectorStatus == LOG_SECTOR_STATUS_INIT
                           ? LogInfo.LogIndexInSector
                           : static_cast<uint16_t>(LogInfo.LogIndexInSector + LOG_SECTOR_LOGNUM);
}

int FLASH_Write_NotErase(uint32_t baseAddress, const uint16_t* writeData, uint16_t writeCount) {
    return ProgramWords(baseAddress, writeData, writeCount, nullptr);
}

int FLASH_WriteClr(uint32_t baseAddress) {
    if (!InLogArea(baseAddress, 1)) return 0;
    const uint16_t sector = GetFlashSector(baseAddress);
    if (sector == FLASH_SECTOR_INVALID) {
        log_system_status = LOG_STATUS_FLASH_ERROR;
        return 1;
    }
    const uint32_t sector_addr = baseAddress - (baseAddress - LOG_AREA_START) % LOG_SECTOR_SIZE;
    platform_flash_unlock();
    platform_flash_clear_flags();
    // The erase stalls the processor, the watchdog's timer interrupt with it: it pulses the
    // watchdog line itself.
    PlatformFlashStatus st = platform_flash_erase_sector(sector, PLATFORM_FLASH_VOLTAGE_2_7_TO_3_6,
                                                         &WATCHDOG_ERASE_PULSE);
    for (uint32_t polls = 0; st == PLATFORM_FLASH_BUSY && polls < 0xFFFF; ++polls)
        st = platform_flash_status();
    int result = 0;
    if (st == PLATFORM_FLASH_BUSY) {
        log_system_status = LOG_STATUS_TIMEOUT;
        result = 1;
    } else if (st != PLATFORM_FLASH_COMPLETE) {
        log_system_status = LOG_STATUS_FLASH_ERROR;
        result = 1;
    } else if (ReadWord(sector_addr) != 0xFFFFFFFFu) {
        log_system_status = LOG_STATUS_CORRUPTED;
        result = 1;
    }
    platform_flash_lock();
    return result;
}

void SwitchToNextSector() {
    const uint32_t active = GetActiveSectorAddr();
    const uint16_t full = SECTOR_HEADER_FULL;
    if (FLASH_Write_NotErase(active, &full, 1) != 0) return;  // abandoned: sector stays active
    if (FLASH_WriteClr(OtherSectorAddr()) != 0) return;
    if (LogInfo.SectorActive == LOG_SECTOR_9) {
        LogInfo.SectorActive = LOG_SECTOR_10;
        LogInfo.SectorStatus = LOG_SECTOR_STATUS_SECTOR10;
    } else {
        LogInfo.SectorActive = LOG_SECTOR_9;
        LogInfo.SectorStatus = LOG_SECTOR_STATUS_SECTOR9;
    }
    LogInfo.LogIndexInSector = 0;
}

int LogInit() {
    log_init_in_progress = 1;
    LogInfo.LogIndexInSector = 0;
    LogInfo.LogTotal = 0;
    LogInfo.DataBufferUsed = 0;
    const uint16_t h9 = ReadSectorHeader(LOG_SECTOR_9_ADDR);
    const uint16_t h10 = ReadSectorHeader(LOG_SECTOR_10_ADDR);
    if (h9 == SECTOR_HEADER_AVAILABLE && h10 == SECTOR_HEADER_FULL) {
        LogInfo.SectorActive = LOG_SECTOR_9;
        LogInfo.SectorStatus = LOG_SECTOR_STATUS_SECTOR9;
    } else if (h9 == SECTOR_HEADER_FULL && h10 == SECTOR_HEADER_AVAILABLE) {
        LogInfo.SectorActive = LOG_SECTOR_10;
        LogInfo.SectorStatus = LOG_SECTOR_STATUS_SECTOR10;
    } else if (h9 == SECTOR_HEADER_AVAILABLE && h10 == SECTOR_HEADER_AVAILABLE) {
        LogInfo.SectorActive = LOG_SECTOR_9;
        LogInfo.SectorStatus = LOG_SECTOR_STATUS_INIT;
    } else if (h9 == SECTOR_HEADER_FULL && h10 == SECTOR_HEADER_FULL) {
        // Power was lost between closing one sector and erasing the other: the sector whose
        // oldest entry is older is the one that was to be erased. The whole stamp decides, not
        // only year and month, so two sectors begun in the same month keep the newer one.
        if (OldestStamp(LOG_SECTOR_10_ADDR) < OldestStamp(LOG_SECTOR_9_ADDR)) {
            FLASH_WriteClr(LOG_SECTOR_10_ADDR);
            LogInfo.SectorActive = LOG_SECTOR_10;
            LogInfo.SectorStatus = LOG_SECTOR_STATUS_SECTOR10;
        } else {
            FLASH_WriteClr(LOG_SECTOR_9_ADDR);
            LogInfo.SectorActive = LOG_SECTOR_9;
            LogInfo.SectorStatus = LOG_SECTOR_STATUS_SECTOR9;
        }
    }
    LogInfo.LogIndexInSector = FindLatestLogIndex(GetActiveSectorAddr());
    GetLogTotals();
    log_system_status = LOG_STATUS_OK;
    log_init_in_progress = 0;
    log_init_completed = 1;
    return 1;
}

void LogAppend(uint16_t type, uint16_t data1, uint16_t data2, uint16_t data3, uint16_t data4) {
    if (LogInfo.DataBufferUsed >= LOG_BUFNUM) return;
    const TimeDef& t = GlobalVariable.Time;
    uint16_t* e = &LogInfo.DataBuffer[LogInfo.DataBufferUsed * LOG_LEN];
    e[0] = static_cast<uint16_t>((t.Year % 100) * 256 + t.Month);
    e[1] = static_cast<uint16_t>(t.Day * 256 + t.Hour);
    e[2] = static_cast<uint16_t>(t.Minute * 256 + t.Second);
    e[3] = type;
    e[4] = data1;
    e[5] = data2;
    e[6] = data3;
    e[7] = data4;
    ++LogInfo.DataBufferUsed;
}

void CopyLogData(uint16_t n) {
    log_memcpy(LogInfo.FlashBuffer, &LogInfo.DataBuffer[n * LOG_LEN], LOG_BYTE_SIZE);
}

void LogWriteFlash(uint16_t n) {
    if (LogInfo.LogIndexInSector >= LOG_SECTOR_LOGNUM) SwitchToNextSector();
    // A switch that could not be completed leaves the full sector active; the entry has no
    // place and is lost, rather than being written past the sector's end into the other one.
    if (LogInfo.LogIndexInSector >= LOG_SECTOR_LOGNUM) {
        log_system_status = LOG_STATUS_FLASH_ERROR;
        return;
    }
    const uint16_t index = static_cast<uint16_t>(LogInfo.LogIndexInSector + 1);
    const uint32_t addr = EntryAddr(GetActiveSectorAddr(), index);
    CopyLogData(n);
    // The place is used up once the entry's first word is programmed, even when a later word
    // failed. A failure that left the first word free keeps the place for the next entry, so
    // the used entries stay a prefix without holes for the newest-entry search.
    if (ProgramWords(addr, LogInfo.FlashBuffer, LOG_LEN, ENTRY_WORD_ORDER) == 0 ||
        ReadHalfword(addr) != 0xFFFF)
        LogInfo.LogIndexInSector = index;
    GetLogTotals();
}

void LogWrite() {
    for (uint16_t n = 0; n < LogInfo.DataBufferUsed; ++n) LogWriteFlash(n);
    log_memset(LogInfo.DataBuffer, 0, sizeof LogInfo.DataBuffer);
    LogInfo.DataBufferUsed = 0;
}
