// PWM timers, the scanning ADC and the SPI ports on the virtual-time machine.
#include "platform/host/drive.h"

#include "platform/host/board.h"
#include "platform/host/machine.h"
#include "platform/host/machine_internal.h"

namespace {

struct PwmTimer {
    uint32_t period = 0;
    double frequency = 0;
    uint32_t compare[PLATFORM_PWM_CHANNELS] = {};
    host::PwmObserver observer = nullptr;
    void* observer_ctx = nullptr;
};
PwmTimer g_pwm[PLATFORM_PWM_TIMER_COUNT];

constexpr int kAdcChannels = 19;
struct Adc {
    uint16_t value[kAdcChannels] = {};
    uint8_t scan[kAdcChannels] = {};
    uint8_t scan_len = 0;
    uint32_t slots[kAdcChannels] = {};  // per channel, a bit for each of its scan positions
    volatile uint16_t* buffer = nullptr;
    uint32_t buffer_len = 0;
};
Adc g_adc;

constexpr int kMaxSpiDevices = 4;
struct SpiPort {
    uint32_t peripheral_clock = 0;
    uint32_t prescaler = 256;
    struct Device {
        GpioPort cs_port;
        uint8_t cs_pin;
        host::SpiDevice* device;
    } devices[kMaxSpiDevices] = {};
    int device_count = 0;
    uint64_t busy_ns = 0;  // clock time owed, below a whole microsecond
    uint64_t byte_ns = 0;  // eight clock periods, 0 while the port has no clock
};
// Eight clock periods at the port's clock, worked out when the clock changes rather than at
// every byte (a staging-flash erase polls its status millions of times).
void set_byte_time(SpiPort& p) {
    const uint32_t clock = p.prescaler ? p.peripheral_clock / p.prescaler : 0;
    p.byte_ns = clock ? 8ull * 1000000000ull / clock : 0;
}
SpiPort g_spi[PLATFORM_SPI_COUNT];

bool valid(PlatformTimer t, uint8_t channel) {
    return t < PLATFORM_PWM_TIMER_COUNT && channel >= 1 && channel <= PLATFORM_PWM_CHANNELS;
}

// Every slot of the circular buffer that belongs to `channel` reads its present value. A motor
// model sets its current channel at every drive tick: the channel's scan positions are kept
// with the scan, not searched for.
void adc_fill(uint8_t channel) {
    const uint32_t mask = g_adc.slots[channel];
    if (mask == 0 || g_adc.buffer == nullptr) return;
    const uint16_t v = g_adc.value[channel];
    volatile uint16_t* const buf = g_adc.buffer;
    const uint32_t len = g_adc.buffer_len, stride = g_adc.scan_len;
    for (uint8_t k = 0; k < g_adc.scan_len; ++k) {
        if ((mask & (1u << k)) == 0) continue;
        for (uint32_t i = k; i < len; i += stride) buf[i] = v;
    }
}

void spi_select_changed(void* ctx, bool high) {
    static_cast<host::SpiDevice*>(ctx)->select(!high);
}

// The SPI ports come out of reset unconfigured and the models attach their devices again at
// every boot, so a board run in the same process twice never sees a device twice.
void spi_on_boot() {
    for (SpiPort& p : g_spi) p = SpiPort{};
}
[[maybe_unused]] const bool spi_registered = (host::on_every_boot(spi_on_boot), true);

// A fresh process: no PWM timer set up or watched, the ADC neither scanning nor writing into a
// buffer of the firmware's, every channel reading zero, no SPI device.
void on_power_off() {
    for (PwmTimer& t : g_pwm) t = PwmTimer{};
    g_adc = Adc{};
    for (SpiPort& p : g_spi) p = SpiPort{};
}
[[maybe_unused]] const bool power_off_registered = (host::on_power_off(on_power_off), true);

}  // namespace

// ---------------------------------------------------------------------------------------------

void platform_pwm_init(PlatformTimer timer, uint32_t prescaler, uint32_t period,
                       uint32_t timer_clock_hz, PlatformPwmMode) {
    if (timer >= PLATFORM_PWM_TIMER_COUNT || prescaler == 0 || period == 0) return;
    PwmTimer& t = g_pwm[timer];
    t.period = period;
    t.frequency = double(timer_clock_hz) / double(prescaler) / double(period);
    for (uint32_t& c : t.compare) c = 0;
}

void platform_pwm_set_compare(PlatformTimer timer, uint8_t channel, uint32_t compare) {
    if (!valid(timer, channel)) return;
    PwmTimer& t = g_pwm[timer];
    if (t.compare[channel - 1] == compare) return;
    t.compare[channel - 1] = compare;
    if (t.observer) t.observer(t.observer_ctx, timer);
}

uint32_t platform_pwm_get_compare(PlatformTimer timer, uint8_t channel) {
    return valid(timer, channel) ? g_pwm[timer].compare[channel - 1] : 0;
}

void platform_adc_scan_start(const uint8_t* channels, uint8_t channel_count,
                             volatile uint16_t* buffer, uint32_t buffer_len) {
    g_adc.scan_len = 0;
    for (uint32_t& m : g_adc.slots) m = 0;
    for (uint8_t i = 0; i < channel_count && i < kAdcChannels; ++i)
        if (channels[i] < kAdcChannels) {
            g_adc.slots[channels[i]] |= 1u << g_adc.scan_len;
            g_adc.scan[g_adc.scan_len++] = channels[i];
        }
    g_adc.buffer = buffer;
    g_adc.buffer_len = buffer_len;
    for (uint8_t c = 0; c < kAdcChannels; ++c) adc_fill(c);
}

void platform_spi_init(PlatformSpi spi, uint32_t prescaler, uint32_t peripheral_clock_hz) {
    if (spi >= PLATFORM_SPI_COUNT) return;
    g_spi[spi].peripheral_clock = peripheral_clock_hz;
    g_spi[spi].prescaler = prescaler ? prescaler : 256;
    set_byte_time(g_spi[spi]);
}

void platform_spi_set_prescaler(PlatformSpi spi, uint32_t prescaler) {
    if (spi < PLATFORM_SPI_COUNT && prescaler) {
        g_spi[spi].prescaler = prescaler;
        set_byte_time(g_spi[spi]);
    }
}

uint8_t platform_spi_exchange(PlatformSpi spi, uint8_t byte) {
    if (spi >= PLATFORM_SPI_COUNT) return 0xFF;
    SpiPort& p = g_spi[spi];
    uint8_t in = 0xFF;
    for (int i = 0; i < p.device_count; ++i) {
        const SpiPort::Device& d = p.devices[i];
        // The device sees a select only while its pin is an output driven low.
        if (platform_gpio_is_output(d.cs_port, d.cs_pin) &&
            !platform_gpio_read(d.cs_port, d.cs_pin))
            in = static_cast<uint8_t>(in & d.device->exchange(byte));
    }
    // Eight clock periods; whole microseconds are waited once they add up.
    if (p.byte_ns) {
        p.busy_ns += p.byte_ns;
        if (p.busy_ns >= 1000) {
            platform_busy_wait_us(static_cast<uint32_t>(p.busy_ns / 1000));
            p.busy_ns %= 1000;
        }
    }
    return in;
}

namespace host {

uint32_t pwm_compare(PlatformTimer timer, uint8_t channel) {
    return platform_pwm_get_compare(timer, channel);
}
uint32_t pwm_period(PlatformTimer timer) {
    return timer < PLATFORM_PWM_TIMER_COUNT ? g_pwm[timer].period : 0;
}
double pwm_frequency_hz(PlatformTimer timer) {
    return timer < PLATFORM_PWM_TIMER_COUNT ? g_pwm[timer].frequency : 0;
}
void observe_pwm(PlatformTimer timer, PwmObserver fn, void* ctx) {
    if (timer >= PLATFORM_PWM_TIMER_COUNT) return;
    g_pwm[timer].observer = fn;
    g_pwm[timer].observer_ctx = ctx;
}

void adc_set(uint8_t channel, uint16_t counts) {
    if (channel >= kAdcChannels) return;
    g_adc.value[channel] = counts > 4095 ? 4095 : counts;
    adc_fill(channel);
}
uint16_t adc_get(uint8_t channel) {
    return channel < kAdcChannels ? g_adc.value[channel] : 0;
}

void spi_attach(PlatformSpi spi, GpioPort cs_port, uint8_t cs_pin, SpiDevice* device) {
    if (spi >= PLATFORM_SPI_COUNT || device == nullptr) return;
    SpiPort& p = g_spi[spi];
    if (p.device_count >= kMaxSpiDevices) return;
    p.devices[p.device_count++] = {cs_port, cs_pin, device};
    observe_pin(cs_port, cs_pin, spi_select_changed, device);
}

uint32_t spi_clock_hz(PlatformSpi spi) {
    if (spi >= PLATFORM_SPI_COUNT || g_spi[spi].prescaler == 0) return 0;
    return g_spi[spi].peripheral_clock / g_spi[spi].prescaler;
}

}  // namespace host
