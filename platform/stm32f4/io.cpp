// GPIO, the calendar RTC with its backup registers, and the internal flash controller.
#include <cstdint>

#include "calendar.h"
#include "platform.h"
#include "platform_flash.h"
#include "stm32f4/board.h"
#include "stm32f4/regs.h"

namespace {

uint32_t gpio(GpioPort port) {
    return reg::GPIO_BASE + reg::GPIO_STRIDE * static_cast<uint32_t>(port);
}

void set_field(uint32_t address, uint32_t shift, uint32_t width_mask, uint32_t value) {
    reg::at(address) = (reg::at(address) & ~(width_mask << shift)) | (value << shift);
}

// Mode 01 output, 00 input, 10 alternate function, 11 analog.
void pin_mode(GpioPort port, uint8_t pin, uint32_t mode, bool open_drain, uint32_t pull) {
    platform_gpio_clock_enable(port);
    const uint32_t g = gpio(port);
    set_field(g + reg::GPIO_OTYPER, pin, 1u, open_drain ? 1u : 0u);
    set_field(g + reg::GPIO_OSPEEDR, 2u * pin, 3u, 3u);  // fastest
    set_field(g + reg::GPIO_PUPDR, 2u * pin, 3u, pull);
    set_field(g + reg::GPIO_MODER, 2u * pin, 3u, mode);
}

constexpr uint32_t PULL_UP = 1u;

}  // namespace

// Used by the UART, SPI and ADC set-up.
void board_pin_alternate(GpioPort port, uint8_t pin, uint8_t af) {
    const uint32_t g = gpio(port);
    set_field(g + (pin < 8 ? reg::GPIO_AFRL : reg::GPIO_AFRH), 4u * (pin & 7u), 0xFu, af);
    pin_mode(port, pin, 2u, false, PULL_UP);
}

void board_pin_analog(GpioPort port, uint8_t pin) {
    pin_mode(port, pin, 3u, false, 0u);
}

// ---------------------------------------------------------------------------------------------
// GPIO

void platform_gpio_clock_enable(GpioPort port) {
    reg::at(reg::RCC_AHB1ENR) |= 1u << port;
    const uint32_t settle = reg::at(reg::RCC_AHB1ENR);  // the clock is on before the port is used
    (void)settle;
}

void platform_gpio_config_output(GpioPort port, uint8_t pin) {
    pin_mode(port, pin, 1u, false, PULL_UP);
}

void platform_gpio_config_input(GpioPort port, uint8_t pin) {
    pin_mode(port, pin, 0u, false, PULL_UP);
}

void platform_gpio_config_open_drain(GpioPort port, uint8_t pin) {
    pin_mode(port, pin, 1u, true, PULL_UP);
}

void platform_gpio_write(GpioPort port, uint8_t pin, bool high) {
    reg::at(gpio(port) + reg::GPIO_BSRR) = high ? 1u << pin : 1u << (pin + 16u);
}

bool platform_gpio_read(GpioPort port, uint8_t pin) {
    const uint32_t g = gpio(port);
    const bool output = ((reg::at(g + reg::GPIO_MODER) >> (2u * pin)) & 3u) == 1u;
    const bool open_drain = (reg::at(g + reg::GPIO_OTYPER) >> pin) & 1u;
    // A push-pull output reads its latch; an input or an open-drain line reads the line.
    const uint32_t r = output && !open_drain ? reg::GPIO_ODR : reg::GPIO_IDR;
    return (reg::at(g + r) >> pin) & 1u;
}

bool platform_gpio_is_output(GpioPort port, uint8_t pin) {
    return ((reg::at(gpio(port) + reg::GPIO_MODER) >> (2u * pin)) & 3u) == 1u;
}

// ---------------------------------------------------------------------------------------------
// Calendar RTC. Its registers are write-protected: every change opens the protection, enters
// initialisation mode (the calendar stops), writes, leaves it and closes the protection again.
//
// The emulator has no RTC (its registers read zero). Its build keeps the calendar in RAM
// instead: it reads zero until it is first set, then counts whole seconds of emulated time
// (TIM5) from the setting on, so that a time written through the protocol comes back as it
// would from the board's RTC.

namespace {

// The 32.768 kHz crystal may take a second or more to start; the set-up waits that long at
// most, below the external watchdog's time-out (nobody feeds it yet). The calendar starts
// counting once its clock runs.
constexpr uint32_t LSE_READY_US = 1000000;
constexpr uint32_t LSI_READY_US = 1000;
constexpr uint32_t RTC_INIT_US = 10000;  // two calendar clock cycles, with ample margin

// The calendar's clock as chosen at start-up (see board_rtc_clock).
RtcClock g_rtc_clock = RtcClock::None;

uint8_t bcd(uint8_t v) {
    return static_cast<uint8_t>(((v / 10u) << 4) | (v % 10u));
}
uint8_t from_bcd(uint32_t v) {
    return static_cast<uint8_t>(((v >> 4) & 0xFu) * 10u + (v & 0xFu));
}

bool wait_us(uint32_t address, uint32_t mask, uint32_t want, uint32_t limit_us) {
    for (uint32_t waited = 0;; waited += 100) {
        if ((reg::at(address) & mask) == want) return true;
        if (waited >= limit_us) return false;
        platform_busy_wait_us(100);
    }
}

void rtc_unprotect() {
    reg::at(reg::RTC_WPR) = 0xCA;
    reg::at(reg::RTC_WPR) = 0x53;
}
void rtc_protect() {
    reg::at(reg::RTC_WPR) = 0xFF;
}

bool rtc_enter_init() {
    rtc_unprotect();
    reg::at(reg::RTC_ISR) |= reg::RTC_ISR_INIT;
    if (wait_us(reg::RTC_ISR, reg::RTC_ISR_INITF, reg::RTC_ISR_INITF, RTC_INIT_US)) return true;
    ++board_stats.clock_timeouts;
    reg::at(reg::RTC_ISR) &= ~reg::RTC_ISR_INIT;
    rtc_protect();
    return false;
}

// Leaves initialisation mode and clears the synchronisation flag in the same write, while
// write access is still open (the flag is protected like the rest of the register), then waits
// until the shadow registers the calendar is read through hold the new values: a read before
// that would give the calendar as it was before the change.
void rtc_leave_init() {
    reg::at(reg::RTC_ISR) &= ~(reg::RTC_ISR_INIT | reg::RTC_ISR_RSF);
    rtc_protect();
    if (!wait_us(reg::RTC_ISR, reg::RTC_ISR_RSF, reg::RTC_ISR_RSF, RTC_INIT_US))
        ++board_stats.clock_timeouts;
}

// The emulator's calendar: the date and the second of the day at an instant of TIM5.
struct EmuCalendar {
    bool set;
    PlatformRtcDate date;
    uint32_t second_of_day;
    uint32_t at_us;
};
EmuCalendar g_emu;

// Brings the emulator's calendar to now: whole seconds elapsed, carried into the date.
void emu_calendar_advance() {
    if (!g_emu.set) return;
    const uint32_t elapsed = (board_time_us() - g_emu.at_us) / 1000000u;
    g_emu.at_us += elapsed * 1000000u;
    uint32_t total = g_emu.second_of_day + elapsed;
    PlatformRtcDate& d = g_emu.date;
    for (; total >= 86400u; total -= 86400u) {
        d.weekday = static_cast<uint8_t>(d.weekday % 7u + 1u);
        const int year = 2000 + d.year % 100;
        if (d.month >= 1 && d.month <= 12 && d.date < calendar_days_in_month(year, d.month)) {
            ++d.date;
            continue;
        }
        d.date = 1;
        if (++d.month > 12) {
            d.month = 1;
            d.year = static_cast<uint8_t>((d.year + 1u) % 100u);
        }
    }
    g_emu.second_of_day = total;
}

}  // namespace

void platform_rtc_clock_start() {
    reg::at(reg::RCC_APB1ENR) |= reg::RCC_APB1ENR_PWR;
    reg::at(reg::PWR_CR) |= reg::PWR_CR_DBP;
    uint32_t bdcr = reg::at(reg::RCC_BDCR);
    const auto selected =
        static_cast<RtcClock>((bdcr & reg::RCC_BDCR_RTCSEL_MASK) >> reg::RCC_BDCR_RTCSEL_SHIFT);
    bool lse = bdcr & reg::RCC_BDCR_LSERDY;
    if (!lse && (selected == RtcClock::None || selected == RtcClock::Lse)) {
        reg::at(reg::RCC_BDCR) = bdcr | reg::RCC_BDCR_LSEON;
        lse = wait_us(reg::RCC_BDCR, reg::RCC_BDCR_LSERDY, reg::RCC_BDCR_LSERDY, LSE_READY_US);
        if (!lse) ++board_stats.clock_timeouts;
        bdcr = reg::at(reg::RCC_BDCR);
    }
    // The clock source can be chosen only once after a backup-domain reset; a calendar that
    // already runs keeps its own. The fallbacks' own oscillator and divider are not kept in the
    // backup domain and are set again at every start.
    g_rtc_clock = board_rtc_clock(selected, lse, board_stats.clock_source == 0);
    if (g_rtc_clock == RtcClock::Hse) {
        reg::at(reg::RCC_CFGR) = (reg::at(reg::RCC_CFGR) & ~reg::RCC_CFGR_RTCPRE_MASK) |
                                 (BOARD_RTC_HSE_DIVIDER << reg::RCC_CFGR_RTCPRE_SHIFT);
    } else if (g_rtc_clock == RtcClock::Lsi) {
        reg::at(reg::RCC_CSR) |= reg::RCC_CSR_LSION;
        if (!wait_us(reg::RCC_CSR, reg::RCC_CSR_LSIRDY, reg::RCC_CSR_LSIRDY, LSI_READY_US))
            ++board_stats.clock_timeouts;
    }
    if (selected == RtcClock::None) {
        bdcr = (bdcr & ~reg::RCC_BDCR_RTCSEL_MASK) |
               (static_cast<uint32_t>(g_rtc_clock) << reg::RCC_BDCR_RTCSEL_SHIFT);
    }
    reg::at(reg::RCC_BDCR) = bdcr | reg::RCC_BDCR_RTCEN;
}

void platform_rtc_init(uint32_t async_prescaler, uint32_t sync_prescaler, bool format24h) {
    const RtcPrescalers p = board_rtc_prescalers(g_rtc_clock, async_prescaler, sync_prescaler);
    if (!rtc_enter_init()) return;
    reg::at(reg::RTC_PRER) = p.sync_prescaler & 0x7FFFu;
    reg::at(reg::RTC_PRER) = ((p.async_prescaler & 0x7Fu) << 16) | (p.sync_prescaler & 0x7FFFu);
    if (format24h)
        reg::at(reg::RTC_CR) &= ~reg::RTC_CR_FMT;
    else
        reg::at(reg::RTC_CR) |= reg::RTC_CR_FMT;
    rtc_leave_init();
}

void platform_rtc_set_time(const PlatformRtcTime& t) {
    if (t.hours > 23 || t.minutes > 59 || t.seconds > 59) return;  // the RTC refuses it
    if (BOARD_EMULATOR) {
        emu_calendar_advance();
        if (!g_emu.set) g_emu = EmuCalendar{true, PlatformRtcDate{}, 0, board_time_us()};
        g_emu.second_of_day = t.hours * 3600u + t.minutes * 60u + t.seconds;
        g_emu.at_us = board_time_us();
        return;
    }
    if (!rtc_enter_init()) return;
    reg::at(reg::RTC_TR) =
        (uint32_t{bcd(t.hours)} << 16) | (uint32_t{bcd(t.minutes)} << 8) | bcd(t.seconds);
    rtc_leave_init();
}

void platform_rtc_set_date(const PlatformRtcDate& d) {
    const int year = 2000 + d.year % 100;
    if (d.month < 1 || d.month > 12 || d.date < 1 || d.date > calendar_days_in_month(year, d.month))
        return;  // an impossible date is refused
    // Week day 0 does not exist for the calendar (1 Monday .. 7 Sunday): it is kept as 7.
    const uint32_t weekday = d.weekday >= 1 && d.weekday <= 7 ? d.weekday : 7u;
    if (BOARD_EMULATOR) {
        emu_calendar_advance();
        if (!g_emu.set) g_emu = EmuCalendar{true, PlatformRtcDate{}, 0, board_time_us()};
        g_emu.date = PlatformRtcDate{static_cast<uint8_t>(d.year % 100), d.month, d.date,
                                     static_cast<uint8_t>(weekday)};
        return;
    }
    if (!rtc_enter_init()) return;
    reg::at(reg::RTC_DR) = (uint32_t{bcd(static_cast<uint8_t>(d.year % 100))} << 16) |
                           (weekday << 13) | (uint32_t{bcd(d.month)} << 8) | bcd(d.date);
    rtc_leave_init();
}

void platform_rtc_get_time(PlatformRtcTime* t) {
    if (BOARD_EMULATOR) {
        emu_calendar_advance();
        t->hours = static_cast<uint8_t>(g_emu.second_of_day / 3600u);
        t->minutes = static_cast<uint8_t>(g_emu.second_of_day / 60u % 60u);
        t->seconds = static_cast<uint8_t>(g_emu.second_of_day % 60u);
        return;
    }
    const uint32_t tr = reg::at(reg::RTC_TR);
    const uint32_t unlock = reg::at(reg::RTC_DR);  // reading the time locks the date till then
    (void)unlock;
    t->hours = from_bcd((tr >> 16) & 0x3Fu);
    t->minutes = from_bcd((tr >> 8) & 0x7Fu);
    t->seconds = from_bcd(tr & 0x7Fu);
}

void platform_rtc_get_date(PlatformRtcDate* d) {
    if (BOARD_EMULATOR) {
        emu_calendar_advance();
        *d = g_emu.date;
        return;
    }
    const uint32_t dr = reg::at(reg::RTC_DR);
    d->year = from_bcd((dr >> 16) & 0xFFu);
    d->weekday = static_cast<uint8_t>((dr >> 13) & 7u);
    d->month = from_bcd((dr >> 8) & 0x1Fu);
    d->date = from_bcd(dr & 0x3Fu);
}

void platform_rtc_write_backup(int reg_index, uint32_t value) {
    if (reg_index < 0 || reg_index >= reg::RTC_BACKUP_REGS) return;
    reg::at(reg::RTC_BKP0R + 4u * static_cast<uint32_t>(reg_index)) = value;
}

uint32_t platform_rtc_read_backup(int reg_index) {
    if (reg_index < 0 || reg_index >= reg::RTC_BACKUP_REGS) return 0;
    return reg::at(reg::RTC_BKP0R + 4u * static_cast<uint32_t>(reg_index));
}

// ---------------------------------------------------------------------------------------------
// Internal flash. Each operation holds interrupts off from its start to its end: code and
// vectors live in the same flash bank, which stalls every fetch while it is busy, and a
// program sequence must not be split. A program takes microseconds; an erase up to 2 s (a
// 128 KB sector), so its start and its wait run from RAM, where they can pulse the line the
// caller names (the external watchdog's, whose timer interrupt is held off with the rest).

namespace {

constexpr uint32_t ERASE_LIMIT_US = 4000000;  // a 128 KB sector: 2 s at most by the datasheet
constexpr uint32_t PROGRAM_LIMIT_US = 1000;

bool wait_idle(uint32_t limit_us) {
    for (uint32_t waited = 0;; waited += 10) {
        if ((reg::at(reg::FLASH_SR) & reg::FLASH_SR_BSY) == 0) return true;
        if (waited >= limit_us) return false;
        platform_busy_wait_us(10);
    }
}

uint32_t psize_of(PlatformFlashVoltage range) {
    switch (range) {
        case PLATFORM_FLASH_VOLTAGE_1_8_TO_2_1:
            return 0;  // x8
        case PLATFORM_FLASH_VOLTAGE_2_1_TO_2_7:
            return 1;  // x16
        case PLATFORM_FLASH_VOLTAGE_2_7_TO_3_6:
            return 2;  // x32
        default:
            return 3;  // x64, external programming voltage
    }
}

void set_psize(uint32_t psize) {
    reg::at(reg::FLASH_CR) =
        (reg::at(reg::FLASH_CR) & ~reg::FLASH_CR_PSIZE_MASK) | (psize << reg::FLASH_CR_PSIZE_SHIFT);
}

bool in_flash(uint32_t address, uint32_t size) {
    return address >= PLATFORM_FLASH_BASE &&
           address - PLATFORM_FLASH_BASE <= PLATFORM_FLASH_SIZE - size;
}

// The erase's start and its wait. From the start bit on, every fetch from the flash bank stalls
// until the erase has ended: this runs from RAM, calls nothing, takes its constants from its own
// literals, and times itself on the system tick's down-counter (the tick's interrupt is held off
// with the rest; its counter runs on).
struct EraseWait {
    uint32_t limit_counts;  // gives up after this many counts, the controller still busy
    uint32_t pulse_port;    // GPIO port of the line to turn over; 0 for none
    uint32_t pulse_bit;     // the line's bit in the port
    uint32_t half_counts;   // counts at each level of the line
    uint32_t wrap_counts;   // counts of one turn of the down-counter; 0 when it stands still
};

[[gnu::section(".ramfunc"), gnu::noinline, gnu::long_call]] bool start_erase_from_ram(
    const EraseWait& w) {
    volatile uint32_t& cr = *reinterpret_cast<volatile uint32_t*>(reg::FLASH_CR);
    volatile uint32_t& sr = *reinterpret_cast<volatile uint32_t*>(reg::FLASH_SR);
    volatile uint32_t& cvr = *reinterpret_cast<volatile uint32_t*>(reg::SYST_CVR);
    cr = cr | reg::FLASH_CR_STRT;
    uint32_t last = cvr;
    uint32_t elapsed = 0;
    uint32_t next_turn = 0;
    for (;;) {
        if (w.pulse_port != 0 && elapsed >= next_turn) {
            volatile uint32_t& odr =
                *reinterpret_cast<volatile uint32_t*>(w.pulse_port + reg::GPIO_ODR);
            volatile uint32_t& bsrr =
                *reinterpret_cast<volatile uint32_t*>(w.pulse_port + reg::GPIO_BSRR);
            bsrr = (odr & w.pulse_bit) != 0 ? w.pulse_bit << 16 : w.pulse_bit;
            next_turn += w.half_counts;
        }
        if ((sr & reg::FLASH_SR_BSY) == 0) return true;
        if (w.wrap_counts != 0) {
            const uint32_t now = cvr;
            elapsed += now <= last ? last - now : last + w.wrap_counts - now;
            last = now;
        } else {
            ++elapsed;  // no tick to count on: a poll for a count, a few cycles at least
        }
        if (elapsed >= w.limit_counts) return false;
    }
}

EraseWait erase_wait(const PlatformFlashBusyPulse* pulse) {
    const bool ticking = (reg::at(reg::SYST_CSR) & reg::SYST_CSR_ENABLE) != 0;
    const uint32_t hz = board_systick_hz();
    const uint32_t per_us = ticking && hz >= 1000000u ? hz / 1000000u : BOARD_SYSCLK_HZ / 8000000u;
    EraseWait w{};
    w.limit_counts = ERASE_LIMIT_US * per_us;
    w.wrap_counts = ticking ? (reg::at(reg::SYST_RVR) & 0xFFFFFFu) + 1u : 0u;
    if (pulse != nullptr) {
        w.pulse_port = gpio(pulse->port);
        w.pulse_bit = 1u << pulse->pin;
        w.half_counts = pulse->half_period_us * per_us;
    }
    return w;
}

PlatformFlashStatus finish(uint32_t limit_us, uint32_t clear_bits) {
    const bool idle = wait_idle(limit_us);
    reg::at(reg::FLASH_CR) &= ~clear_bits;
    return idle ? platform_flash_status() : PLATFORM_FLASH_BUSY;
}

}  // namespace

const volatile uint8_t* platform_flash_address(uint32_t address) {
    return reinterpret_cast<const volatile uint8_t*>(address);
}

void platform_flash_unlock() {
    // Keys written to an unlocked controller are a wrong sequence (a bus error that locks it
    // until reset). The emulator's controller reads zero, locked or not: the keys go always.
    if (BOARD_EMULATOR || (reg::at(reg::FLASH_CR) & reg::FLASH_CR_LOCK)) {
        reg::at(reg::FLASH_KEYR) = reg::FLASH_KEY1;
        reg::at(reg::FLASH_KEYR) = reg::FLASH_KEY2;
    }
}

void platform_flash_lock() {
    reg::at(reg::FLASH_CR) |= reg::FLASH_CR_LOCK;
}

void platform_flash_clear_flags() {
    reg::at(reg::FLASH_SR) = reg::FLASH_SR_EOP | reg::FLASH_SR_OPERR | reg::FLASH_SR_WRPERR |
                             reg::FLASH_SR_PGAERR | reg::FLASH_SR_PGPERR | reg::FLASH_SR_PGSERR;
}

PlatformFlashStatus platform_flash_status() {
    const uint32_t sr = reg::at(reg::FLASH_SR);
    if (sr & reg::FLASH_SR_BSY) return PLATFORM_FLASH_BUSY;
    if (sr & reg::FLASH_SR_WRPERR) return PLATFORM_FLASH_ERROR_WRP;
    if (sr & reg::FLASH_SR_PGAERR) return PLATFORM_FLASH_ERROR_PGA;
    if (sr & reg::FLASH_SR_PGPERR) return PLATFORM_FLASH_ERROR_PGP;
    if (sr & reg::FLASH_SR_PGSERR) return PLATFORM_FLASH_ERROR_PGS;
    if (sr & reg::FLASH_SR_OPERR) return PLATFORM_FLASH_ERROR_OPERATION;
    return PLATFORM_FLASH_COMPLETE;
}

PlatformFlashStatus platform_flash_erase_sector(uint16_t sector, PlatformFlashVoltage range,
                                                const PlatformFlashBusyPulse* pulse) {
    if (sector >= PLATFORM_FLASH_SECTOR_COUNT) return PLATFORM_FLASH_ERROR_WRP;
    const EraseWait wait = erase_wait(pulse);
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    PlatformFlashStatus status =
        wait_idle(ERASE_LIMIT_US) ? platform_flash_status() : PLATFORM_FLASH_BUSY;
    if (status == PLATFORM_FLASH_COMPLETE) {
        set_psize(psize_of(range));
        reg::at(reg::FLASH_CR) = (reg::at(reg::FLASH_CR) & ~reg::FLASH_CR_SNB_MASK) |
                                 reg::FLASH_CR_SER | (uint32_t{sector} << reg::FLASH_CR_SNB_SHIFT);
        const bool idle = start_erase_from_ram(wait);
        reg::at(reg::FLASH_CR) &= ~(reg::FLASH_CR_SER | reg::FLASH_CR_SNB_MASK);
        status = idle ? platform_flash_status() : PLATFORM_FLASH_BUSY;
    }
    OS_EXIT_CRITICAL();
    return status;
}

namespace {
template <typename T>
PlatformFlashStatus program(uint32_t address, T data, uint32_t psize) {
    if (!in_flash(address, sizeof(T))) return PLATFORM_FLASH_ERROR_WRP;
    OS_CPU_SR cpu_sr = 0;
    OS_ENTER_CRITICAL();
    PlatformFlashStatus status =
        wait_idle(PROGRAM_LIMIT_US) ? platform_flash_status() : PLATFORM_FLASH_BUSY;
    if (status == PLATFORM_FLASH_COMPLETE) {
        set_psize(psize);
        reg::at(reg::FLASH_CR) |= reg::FLASH_CR_PG;
        *reinterpret_cast<volatile T*>(address) = data;
        __asm volatile("dsb" ::: "memory");
        status = finish(PROGRAM_LIMIT_US, reg::FLASH_CR_PG);
    }
    OS_EXIT_CRITICAL();
    return status;
}
}  // namespace

PlatformFlashStatus platform_flash_program_halfword(uint32_t address, uint16_t data) {
    return program<uint16_t>(address, data, 1);
}

PlatformFlashStatus platform_flash_program_word(uint32_t address, uint32_t data) {
    return program<uint32_t>(address, data, 2);
}

void platform_flash_data_cache_disable() {
    reg::at(reg::FLASH_ACR) &= ~reg::FLASH_ACR_DCEN;
}

void platform_flash_data_cache_enable() {
    // A cache that was off may hold lines of flash that has changed since: reset it first.
    reg::at(reg::FLASH_ACR) |= reg::FLASH_ACR_DCRST;
    reg::at(reg::FLASH_ACR) &= ~reg::FLASH_ACR_DCRST;
    reg::at(reg::FLASH_ACR) |= reg::FLASH_ACR_DCEN;
}

void platform_data_barrier() {
    __asm volatile("dsb" ::: "memory");
}

void platform_instruction_barrier() {
    __asm volatile("isb" ::: "memory");
}
