// The microcontroller's peripherals on the virtual-time machine: GPIO, timers, busy-waits,
// the battery-backed calendar RTC, the reset controller and the fault registers.
#include "platform/host/board.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <unistd.h>

#include "platform/host/machine.h"
#include "platform/host/machine_internal.h"
#include "platform/calendar.h"
#include "platform/platform.h"

namespace {

// Each port's pins are kept as 16-bit masks, with bit n for pin n. A read resolves the level from
// these masks in a fixed order: open drain first, then output, then the input level.
struct GpioState {
    uint16_t output_latch[GPIO_PORT_COUNT];
    uint16_t is_output[GPIO_PORT_COUNT];
    uint16_t open_drain[GPIO_PORT_COUNT];
    uint16_t input_level[GPIO_PORT_COUNT];
    uint16_t pulled_low[GPIO_PORT_COUNT];  // open-drain lines held low by a device
    uint16_t clock_enabled;
};
GpioState g_gpio;

// Observer indices are stored in int8_t chains, so this limit must stay at or below 127.
constexpr int kMaxObservers = 64;
struct Observer {
    GpioPort port;
    uint8_t pin;
    host::PinObserver fn;
    void* ctx;
};
Observer g_observers[kMaxObservers];
int g_observer_count = 0;
// A pin's entry in g_first is meaningful only while its bit here is set. The zero-filled g_first
// would otherwise point every pin at observer 0.
uint16_t g_observed[GPIO_PORT_COUNT];  // pins with at least one observer
// The observers of each pin as a chain through g_next, in the order added: a write visits
// only its own pin's observers (the watchdog line toggles at every timer tick).
int8_t g_first[GPIO_PORT_COUNT][16];
// The value -1 ends a chain.
int8_t g_next[kMaxObservers];
// Edge instants are recorded only for pins marked by time_pin_edges, and only when
// platform_gpio_write changes the output latch. drive_input and pull_line_low record nothing.
uint16_t g_timed[GPIO_PORT_COUNT];        // pins whose last change is kept
uint64_t g_edge_at[GPIO_PORT_COUNT][16];  // ...and that instant

// The vector table starts at the start of flash. on_power_off restores this value.
uint32_t g_vector_table = 0x08000000;
int g_priority_group = 0;

}  // namespace

namespace host {

// A duplicate is matched on all four of port, pin, function and context; any other combination
// adds a new observer. The new observer is appended at the tail of its pin's chain, so
// notify_observers calls observers in the order they were added.
void observe_pin(GpioPort port, uint8_t pin, PinObserver fn, void* ctx) {
    // A model attached again (an in-process test's next case) keeps its one observer.
    for (int i = 0; i < g_observer_count; ++i) {
        const Observer& o = g_observers[i];
        if (o.port == port && o.pin == pin && o.fn == fn && o.ctx == ctx) return;
    }
    if (g_observer_count >= kMaxObservers) {
        std::fprintf(stderr, "solvane: too many pin observers\n");
        std::abort();
    }
    const int id = g_observer_count++;
    g_observers[id] = {port, pin, fn, ctx};
    g_next[id] = -1;
    if ((g_observed[port] & (1u << pin)) == 0) {
        g_first[port][pin] = static_cast<int8_t>(id);
    } else {
        int last = g_first[port][pin];
        while (g_next[last] >= 0) last = g_next[last];
        g_next[last] = static_cast<int8_t>(id);
    }
    g_observed[port] = static_cast<uint16_t>(g_observed[port] | (1u << pin));
}

void time_pin_edges(GpioPort port, uint8_t pin) {
    g_timed[port] = static_cast<uint16_t>(g_timed[port] | (1u << pin));
}

// The result is 0 for a pin that is not timed or has never changed.
uint64_t pin_last_edge_us(GpioPort port, uint8_t pin) {
    return g_edge_at[port][pin];
}

// The pull takes effect in reads only while the pin is configured open-drain, where it overrides a
// high latch.
void pull_line_low(GpioPort port, uint8_t pin, bool low) {
    uint16_t bit = static_cast<uint16_t>(1u << pin);
    if (low)
        g_gpio.pulled_low[port] |= bit;
    else
        g_gpio.pulled_low[port] &= static_cast<uint16_t>(~bit);
}

// This resolves the level the same way a firmware read does, so a model sees what the firmware
// sees.
bool line_level(GpioPort port, uint8_t pin) {
    return platform_gpio_read(port, pin);
}

// The level is visible only while the pin is neither an output nor open-drain.
void drive_input(GpioPort port, uint8_t pin, bool high) {
    uint16_t bit = static_cast<uint16_t>(1u << pin);
    if (high)
        g_gpio.input_level[port] |= bit;
    else
        g_gpio.input_level[port] &= static_cast<uint16_t>(~bit);
}

uint32_t vector_table() {
    return g_vector_table;
}

namespace {
RtcState* g_rtc_storage = nullptr;
}

// An installed storage takes precedence. Otherwise the calendar lives in the arena block "rtc",
// which outlives resets of the board.
RtcState& rtc() {
    return g_rtc_storage ? *g_rtc_storage : persistent<RtcState>("rtc");
}

// The time mirror is pointed at the same storage's seen_us. Passing nullptr reverts both the
// calendar and the mirror to the arena.
void set_rtc_storage(RtcState* storage) {
    g_rtc_storage = storage;
    set_time_mirror(storage ? &storage->seen_us : nullptr);
}

}  // namespace host

// ---------------------------------------------------------------------------------------------
// Core

void platform_set_vector_table(uint32_t address) {
    g_vector_table = address;
}
void platform_nvic_priority_group(int preemption_bits) {
    g_priority_group = preemption_bits;
}

// The counter period in microseconds is (reload + 1) * 1e6 / clock_hz, truncated. For example,
// reload 167999 at 168 MHz gives 168000 * 1e6 / 168e6 = 1000 µs. A result of zero is raised to 1,
// so the tick always has a nonzero period.
void platform_systick_config(uint32_t reload, uint32_t clock_hz, void (*handler)()) {
    // The counter runs reload+1 clocks per period; whole microseconds are close enough for a
    // tick derived from a crystal.
    uint64_t period = (uint64_t(reload) + 1) * 1000000u / clock_hz;
    host::set_systick(period ? period : 1, handler);
}

void platform_tim2_config(uint32_t prescaler, uint32_t period, uint32_t timer_clock_hz,
                          void (*handler)()) {
    // The prescaler and period are multiplied as given. For example, 84 * 1000 at 84 MHz gives
    // 1000 µs. Zero is raised to 1 µs.
    uint64_t us = uint64_t(prescaler) * period * 1000000u / timer_clock_hz;
    host::set_tim2(us ? us : 1, handler);
}

// advance_until is called repeatedly until virtual time reaches the end. A wait of 0 µs returns
// without advancing time.
void platform_busy_wait_us(uint32_t us) {
    const uint64_t end = host::now_us() + us;
    while (host::now_us() < end) host::advance_until(end);
}

void platform_busy_wait_cycles(uint32_t cycles) {
    // Whole microseconds only: shorter waits round down to no time at all.
    platform_busy_wait_us(static_cast<uint32_t>(uint64_t(cycles) * 1000000u / CORE_CLOCK_HZ));
}

bool platform_in_interrupt() {
    return host::isr_depth() > 0;
}

// ---------------------------------------------------------------------------------------------
// GPIO

void platform_gpio_clock_enable(GpioPort port) {
    g_gpio.clock_enabled = static_cast<uint16_t>(g_gpio.clock_enabled | (1u << port));
}

void platform_gpio_config_output(GpioPort port, uint8_t pin) {
    g_gpio.is_output[port] = static_cast<uint16_t>(g_gpio.is_output[port] | (1u << pin));
}

// Clearing the open-drain bit as well makes later reads use input_level.
void platform_gpio_config_input(GpioPort port, uint8_t pin) {
    g_gpio.is_output[port] = static_cast<uint16_t>(g_gpio.is_output[port] & ~(1u << pin));
    g_gpio.open_drain[port] = static_cast<uint16_t>(g_gpio.open_drain[port] & ~(1u << pin));
}

// Both bits are set. Reads test open_drain before is_output.
void platform_gpio_config_open_drain(GpioPort port, uint8_t pin) {
    g_gpio.is_output[port] = static_cast<uint16_t>(g_gpio.is_output[port] | (1u << pin));
    g_gpio.open_drain[port] = static_cast<uint16_t>(g_gpio.open_drain[port] | (1u << pin));
}

namespace {
// Out of line, so that the writes nobody watches, and those only timed, do no more than that.
[[gnu::noinline]] void notify_observers(GpioPort port, uint8_t pin, bool high) {
    for (int i = g_first[port][pin]; i >= 0; i = g_next[i]) {
        const Observer& o = g_observers[i];
        o.fn(o.ctx, high);
    }
}
}  // namespace

// Writing the level a pin already has changes nothing: no edge time is recorded and no observer is
// called. The latch is updated even on an input pin, but reads ignore it there.
void platform_gpio_write(GpioPort port, uint8_t pin, bool high) {
    const uint16_t bit = static_cast<uint16_t>(1u << pin);
    const uint16_t latch = g_gpio.output_latch[port];
    const uint16_t next =
        high ? static_cast<uint16_t>(latch | bit) : static_cast<uint16_t>(latch & ~bit);
    if (next == latch) return;
    g_gpio.output_latch[port] = next;
    if (g_timed[port] & bit) g_edge_at[port][pin] = host::now_us();
    if (g_observed[port] & bit) notify_observers(port, pin, high);
}
bool platform_gpio_read(GpioPort port, uint8_t pin) {
    uint16_t bit = static_cast<uint16_t>(1u << pin);
    if (g_gpio.open_drain[port] & bit)
        return (g_gpio.output_latch[port] & bit) != 0 && (g_gpio.pulled_low[port] & bit) == 0;
    if (g_gpio.is_output[port] & bit) return (g_gpio.output_latch[port] & bit) != 0;
    return (g_gpio.input_level[port] & bit) != 0;
}

bool platform_gpio_is_output(GpioPort port, uint8_t pin) {
    return (g_gpio.is_output[port] & (1u << pin)) != 0;
}

// ---------------------------------------------------------------------------------------------
// Calendar RTC: the calendar is kept as seconds since 2000-01-01 00:00:00 at a virtual
// instant, and advances with virtual time.

namespace host {

// The day count is taken from 2000-01-01, and years before 2000 add nothing. For example,
// 2000-03-01 00:00:00 gives 31 + 29 = 60 days, which is 5184000 s.
int64_t civil_to_seconds(int year, int month, int day, int hour, int minute, int second) {
    int64_t days = 0;
    for (int y = 2000; y < year; ++y) days += calendar_leap_year(y) ? 366 : 365;
    for (int m = 1; m < month; ++m) days += calendar_days_in_month(year, m);
    days += day - 1;
    return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

// This is the inverse of civil_to_seconds for s >= 0. Tracing 5184000: 60 days stays in 2000,
// since 60 < 366. January takes 31, leaving 29; February (a leap month) takes 29, leaving 0. The
// result is March, day 1.
void seconds_to_civil(int64_t s, CivilTime* out) {
    int64_t days = s / 86400;
    int64_t rem = s % 86400;
    int y = 2000;
    while (days >= (calendar_leap_year(y) ? 366 : 365)) {
        days -= calendar_leap_year(y) ? 366 : 365;
        ++y;
    }
    int m = 1;
    while (days >= calendar_days_in_month(y, m)) {
        days -= calendar_days_in_month(y, m);
        ++m;
    }
    out->year = y;
    out->month = m;
    out->day = static_cast<int>(days) + 1;
    out->hour = static_cast<int>(rem / 3600);
    out->minute = static_cast<int>(rem / 60 % 60);
    out->second = static_cast<int>(rem % 60);
}

// Whole seconds elapsed since the base instant are added to the base, so sub-second time is
// dropped.
int64_t rtc_seconds_now() {
    RtcState& r = rtc();
    return r.base_seconds + static_cast<int64_t>((now_us() - r.base_us) / 1000000u);
}

// The span is 36525 days times 86400, which is 3155760000 s. Values past 2099 wrap back to 2000,
// and negative values wrap up into the range. This keeps get_date's year between 0 and 99.
void rtc_set_seconds(int64_t seconds) {
    RtcState& r = rtc();
    // The calendar holds years 2000..2099 only.
    const int64_t span = civil_to_seconds(2100, 1, 1, 0, 0, 0);
    seconds %= span;
    if (seconds < 0) seconds += span;
    r.base_seconds = seconds;
    r.base_us = now_us();
    r.seen_us = r.base_us;
    r.valid = 1;
}

}  // namespace host

// valid is set only by rtc_set_seconds. A calendar that is already running is left untouched.
void platform_rtc_clock_start() {
    host::RtcState& r = host::rtc();
    if (!r.valid) host::rtc_set_seconds(0);  // a fresh backup domain starts at 2000-01-01
}

// These values are only stored; rtc_seconds_now does not use them.
void platform_rtc_init(uint32_t async_prescaler, uint32_t sync_prescaler, bool format24h) {
    host::RtcState& r = host::rtc();
    r.prescaler_async = async_prescaler;
    r.prescaler_sync = sync_prescaler;
    r.format24h = format24h ? 1 : 0;
}

// The current date is read first and kept, so only the time of day changes. A time out of range
// leaves the calendar as it was.
void platform_rtc_set_time(const PlatformRtcTime& t) {
    host::CivilTime c{};
    host::seconds_to_civil(host::rtc_seconds_now(), &c);
    if (t.hours > 23 || t.minutes > 59 || t.seconds > 59) return;  // the RTC refuses it
    host::rtc_set_seconds(
        host::civil_to_seconds(c.year, c.month, c.day, t.hours, t.minutes, t.seconds));
}

// The year is taken modulo 100. For example, year 24, month 2, date 29 is accepted because 2024 is
// a leap year, while year 23 would be refused. The time of day is kept, and the weekday is stored
// exactly as given, not derived from the date.
void platform_rtc_set_date(const PlatformRtcDate& d) {
    host::CivilTime c{};
    host::seconds_to_civil(host::rtc_seconds_now(), &c);
    int year = 2000 + d.year % 100;
    if (d.month < 1 || d.month > 12 || d.date < 1 || d.date > calendar_days_in_month(year, d.month))
        return;  // the RTC refuses an impossible date
    host::rtc_set_seconds(
        host::civil_to_seconds(year, d.month, d.date, c.hour, c.minute, c.second));
    host::rtc().weekday = d.weekday;
}

void platform_rtc_get_time(PlatformRtcTime* t) {
    host::CivilTime c{};
    host::seconds_to_civil(host::rtc_seconds_now(), &c);
    t->hours = static_cast<uint8_t>(c.hour);
    t->minutes = static_cast<uint8_t>(c.minute);
    t->seconds = static_cast<uint8_t>(c.second);
}

void platform_rtc_get_date(PlatformRtcDate* d) {
    host::CivilTime c{};
    host::seconds_to_civil(host::rtc_seconds_now(), &c);
    d->year = static_cast<uint8_t>(c.year - 2000);
    d->month = static_cast<uint8_t>(c.month);
    d->date = static_cast<uint8_t>(c.day);
    d->weekday = host::rtc().weekday;
}

// Registers out of range are ignored on write and read as 0.
void platform_rtc_write_backup(int reg, uint32_t value) {
    if (reg >= 0 && reg < host::RtcState::kBackupRegs) host::rtc().backup[reg] = value;
}

uint32_t platform_rtc_read_backup(int reg) {
    if (reg < 0 || reg >= host::RtcState::kBackupRegs) return 0;
    return host::rtc().backup[reg];
}

// ---------------------------------------------------------------------------------------------
// Reset controller and faults

uint32_t platform_reset_flags() {
    return host::reset_flags_latch();
}
void platform_clear_reset_flags() {
    host::reset_flags_latch() = 0;
}

// reset_board is called with both the software and pin reset flags set.
void platform_system_reset() {
    host::reset_board(RESET_FLAG_SFT | RESET_FLAG_PIN);
}

void platform_read_fault_regs(PlatformFaultRegs* regs, PlatformExceptionFrame* frame) {
    *regs = host::fault_state().regs;
    *frame = host::fault_state().frame;
}

// Interrupts are masked, and then virtual time advances forever in one-second steps.
void platform_halt() {
    host::set_irq_masked(true);
    for (;;) platform_busy_wait_us(1000000);
}

namespace host {
// This is a function-local static, not an arena block. It is cleared by on_power_off.
FaultState& fault_state() {
    static FaultState f;
    return f;
}
}  // namespace host

// ---------------------------------------------------------------------------------------------
// Fault entries. The firmware enables none of the configurable faults, so every fault escalates
// to the hard fault with the forced bit set; the configurable fault status tells the cause.

namespace {

// The hard handler sits at index 0, followed by memory management, bus and usage. The signal
// handler calls only index 0.
void (*g_fault_handlers[4])() = {};
// The handler runs on this alternate stack, so a fault caused by an exhausted stack can still be
// reported.
alignas(16) unsigned char g_signal_stack[256 * 1024];

constexpr uint32_t HFSR_FORCED = 1u << 30;
constexpr uint32_t CFSR_PRECISERR = 1u << 9;
constexpr uint32_t CFSR_BFARVALID = 1u << 15;
constexpr uint32_t CFSR_UNDEFINSTR = 1u << 16;
constexpr uint32_t CFSR_DIVBYZERO = 1u << 25;

// HFSR always has the forced bit set. SIGFPE is recorded as a divide by zero and SIGILL as an
// undefined instruction. SIGSEGV and SIGBUS are recorded as a precise bus error, with BFAR holding
// the low 32 bits of the faulting address.
void on_fault_signal(int sig, siginfo_t* info, void*) {
    host::FaultState& f = host::fault_state();
    f.regs = PlatformFaultRegs{};
    f.regs.hfsr = HFSR_FORCED;
    const char* what = "fault";
    switch (sig) {
        case SIGFPE:
            f.regs.cfsr = CFSR_DIVBYZERO;
            what = "arithmetic fault";
            break;
        case SIGILL:
            f.regs.cfsr = CFSR_UNDEFINSTR;
            what = "undefined instruction";
            break;
        default:
            f.regs.cfsr = CFSR_PRECISERR | CFSR_BFARVALID;
            f.regs.bfar = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info->si_addr));
            what = "bus fault";
            break;
    }
    char msg[160];
    int n = std::snprintf(msg, sizeof msg,
                          "solvane: firmware %s (signal %d) at %.6f s: halted until the "
                          "external watchdog resets the board\n",
                          what, sig, double(host::now_us()) / 1e6);
    if (n > 0) {
        // The message is written straight to descriptor 2.
        ssize_t ignored = write(2, msg, static_cast<size_t>(n));
        (void)ignored;
    }
    if (g_fault_handlers[0]) g_fault_handlers[0]();
    // platform_halt never returns, so the faulting code is never resumed.
    platform_halt();
}

}  // namespace

void platform_install_fault_handlers(void (*hard)(), void (*mem_manage)(), void (*bus)(),
                                     void (*usage)()) {
    g_fault_handlers[0] = hard;
    g_fault_handlers[1] = mem_manage;
    g_fault_handlers[2] = bus;
    g_fault_handlers[3] = usage;
}

namespace host {
// The alternate stack is registered before the handlers that ask for it through SA_ONSTACK.
void enable_fault_trap() {
    stack_t ss{};
    ss.ss_sp = g_signal_stack;
    ss.ss_size = sizeof g_signal_stack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = on_fault_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
}
}  // namespace host

// ---------------------------------------------------------------------------------------------
// Power off: a fresh process has its pins at their reset state with nothing watching them, no
// fault record or handlers, the vector table at the start of flash and the calendar in board
// memory.

namespace {

// g_first and g_next are not cleared. With g_observed zeroed they are never read, and observe_pin
// overwrites an entry before it is used again.
void on_power_off() {
    g_gpio = GpioState{};
    g_observer_count = 0;
    for (uint16_t& o : g_observed) o = 0;
    for (uint16_t& t : g_timed) t = 0;
    for (auto& port : g_edge_at)
        for (uint64_t& at : port) at = 0;
    g_vector_table = 0x08000000;
    g_priority_group = 0;
    host::fault_state() = host::FaultState{};
    for (auto& h : g_fault_handlers) h = nullptr;
    host::set_rtc_storage(nullptr);
}
// The comma expression registers the hook during static initialization.
[[maybe_unused]] const bool registered_power_off = (host::on_power_off(on_power_off), true);

}  // namespace
