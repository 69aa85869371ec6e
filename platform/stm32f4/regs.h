// Registers of the STM32F427 and its Cortex-M4F core that the board backend uses, written from
// the reference manual's register maps and the core's architecture manual: base addresses,
// offsets and bit positions only, as plain constants.
#pragma once

#include <cstdint>

namespace reg {

// Every read and write through the returned reference reaches the register, because it is volatile
// and cannot be cached, merged or dropped; a compound update such as `at(x) |= bit` is still a
// separate read and write, so an interrupt that changes the same register between them loses its
// change.
inline volatile uint32_t& at(uint32_t address) {
    return *reinterpret_cast<volatile uint32_t*>(address);
}
// Byte-wide access, for registers laid out one byte per item, such as one interrupt's priority
// byte in the NVIC_IPR bank.
inline volatile uint8_t& byte_at(uint32_t address) {
    return *reinterpret_cast<volatile uint8_t*>(address);
}

// ---- core -----------------------------------------------------------------------------------
constexpr uint32_t SYST_CSR = 0xE000E010, SYST_RVR = 0xE000E014, SYST_CVR = 0xE000E018;
constexpr uint32_t SYST_CSR_ENABLE = 1u << 0, SYST_CSR_TICKINT = 1u << 1,
                   SYST_CSR_CLKSOURCE = 1u << 2;
// Each is the first word of a bank: interrupt n is bit n % 32 of word n / 32 (IRQ 37 is bit 5 of
// the second word), while NVIC_IPR holds one byte per interrupt at NVIC_IPR + n.
constexpr uint32_t NVIC_ISER = 0xE000E100, NVIC_ICER = 0xE000E180, NVIC_ISPR = 0xE000E200,
                   NVIC_ICPR = 0xE000E280, NVIC_IPR = 0xE000E400;
constexpr uint32_t SCB_ICSR = 0xE000ED04, SCB_VTOR = 0xE000ED08, SCB_AIRCR = 0xE000ED0C,
                   SCB_CCR = 0xE000ED14, SCB_SHPR2 = 0xE000ED1C, SCB_SHPR3 = 0xE000ED20,
                   SCB_SHCSR = 0xE000ED24, SCB_CFSR = 0xE000ED28, SCB_HFSR = 0xE000ED2C,
                   SCB_MMFAR = 0xE000ED34, SCB_BFAR = 0xE000ED38, SCB_CPACR = 0xE000ED88;
// Writing this bit to ICSR pends PendSV; zeros written to the other bits of ICSR have no effect.
constexpr uint32_t SCB_ICSR_PENDSVSET = 1u << 28;
// AIRCR ignores any write whose upper half is not this key, so a reset request writes
// SCB_AIRCR_VECTKEY | SCB_AIRCR_SYSRESETREQ in one store.
constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16, SCB_AIRCR_SYSRESETREQ = 1u << 2;
constexpr uint32_t FPU_FPCCR = 0xE000EF34;
constexpr uint32_t FPU_FPCCR_ASPEN = 1u << 31, FPU_FPCCR_LSPEN = 1u << 30;
// Implemented priority bits of the interrupt controller (the upper four of each byte).
constexpr int NVIC_PRIO_BITS = 4;

// ---- reset and clock control ----------------------------------------------------------------
constexpr uint32_t RCC = 0x40023800;
constexpr uint32_t RCC_CR = RCC + 0x00, RCC_PLLCFGR = RCC + 0x04, RCC_CFGR = RCC + 0x08,
                   RCC_CIR = RCC + 0x0C, RCC_AHB1ENR = RCC + 0x30, RCC_APB1ENR = RCC + 0x40,
                   RCC_APB2ENR = RCC + 0x44, RCC_BDCR = RCC + 0x70, RCC_CSR = RCC + 0x74;
constexpr uint32_t RCC_CR_HSION = 1u << 0, RCC_CR_HSIRDY = 1u << 1, RCC_CR_HSEON = 1u << 16,
                   RCC_CR_HSERDY = 1u << 17, RCC_CR_PLLON = 1u << 24, RCC_CR_PLLRDY = 1u << 25;
constexpr uint32_t RCC_PLLCFGR_PLLSRC_HSE = 1u << 22;
// SW (bits 1:0) asks for a clock source and SWS (bits 3:2) reports the one in use, so a switch to
// the PLL is done only once (CFGR & SWS_MASK) equals SWS_PLL, that is 8.
constexpr uint32_t RCC_CFGR_SW_MASK = 3u, RCC_CFGR_SW_PLL = 2u, RCC_CFGR_SWS_MASK = 3u << 2,
                   RCC_CFGR_SWS_PLL = 2u << 2;
// Field values, not divisors: PPRE1 in bits 12:10 set to 5 divides by 4 (168 MHz to 42 MHz), and
// PPRE2 in bits 15:13 set to 4 divides by 2 (168 MHz to 84 MHz).
constexpr uint32_t RCC_CFGR_PPRE1_DIV4 = 5u << 10, RCC_CFGR_PPRE2_DIV2 = 4u << 13;
constexpr uint32_t RCC_BDCR_LSEON = 1u << 0, RCC_BDCR_LSERDY = 1u << 1,
                   RCC_BDCR_RTCSEL_MASK = 3u << 8, RCC_BDCR_RTCSEL_LSE = 1u << 8,
                   RCC_BDCR_RTCEN = 1u << 15;
constexpr uint32_t RCC_BDCR_RTCSEL_SHIFT = 8;
// RTCPRE occupies five bits of CFGR starting at bit 16; shift a value by RTCPRE_SHIFT and clear
// the field with RTCPRE_MASK before writing it.
constexpr uint32_t RCC_CFGR_RTCPRE_SHIFT = 16, RCC_CFGR_RTCPRE_MASK = 0x1Fu << 16;
constexpr uint32_t RCC_CSR_LSION = 1u << 0, RCC_CSR_LSIRDY = 1u << 1, RCC_CSR_RMVF = 1u << 24;
// Enable bits.
constexpr uint32_t RCC_AHB1ENR_DMA1 = 1u << 21, RCC_AHB1ENR_DMA2 = 1u << 22;
constexpr uint32_t RCC_APB1ENR_TIM2 = 1u << 0, RCC_APB1ENR_TIM3 = 1u << 1,
                   RCC_APB1ENR_SPI3 = 1u << 15, RCC_APB1ENR_PWR = 1u << 28;
constexpr uint32_t RCC_APB2ENR_TIM1 = 1u << 0, RCC_APB2ENR_TIM8 = 1u << 1,
                   RCC_APB2ENR_ADC1 = 1u << 8, RCC_APB2ENR_ADC2 = 1u << 9;

constexpr uint32_t PWR_CR = 0x40007000;
// DBP must be set before backup-domain registers such as RCC_BDCR and the RTC accept writes; VOS
// scale 1 is two bits at 15:14, both set.
constexpr uint32_t PWR_CR_DBP = 1u << 8, PWR_CR_VOS_SCALE1 = 3u << 14;

// ---- flash interface ------------------------------------------------------------------------
constexpr uint32_t FLASH_IF = 0x40023C00;
constexpr uint32_t FLASH_ACR = FLASH_IF + 0x00, FLASH_KEYR = FLASH_IF + 0x04,
                   FLASH_SR = FLASH_IF + 0x0C, FLASH_CR = FLASH_IF + 0x10;
// FLASH_KEYR takes KEY1 and then KEY2, in that order, to clear FLASH_CR_LOCK; any other sequence
// leaves the control register locked.
constexpr uint32_t FLASH_KEY1 = 0x45670123, FLASH_KEY2 = 0xCDEF89AB;
constexpr uint32_t FLASH_ACR_LATENCY_5WS = 5u, FLASH_ACR_PRFTEN = 1u << 8, FLASH_ACR_ICEN = 1u << 9,
                   FLASH_ACR_DCEN = 1u << 10, FLASH_ACR_DCRST = 1u << 12;
constexpr uint32_t FLASH_SR_EOP = 1u << 0, FLASH_SR_OPERR = 1u << 1, FLASH_SR_WRPERR = 1u << 4,
                   FLASH_SR_PGAERR = 1u << 5, FLASH_SR_PGPERR = 1u << 6, FLASH_SR_PGSERR = 1u << 7,
                   FLASH_SR_BSY = 1u << 16;
// SNB selects the sector to erase in bits 7:3 and PSIZE the program width in bits 9:8; both are
// fields to be cleared with their mask before a new value is shifted in.
constexpr uint32_t FLASH_CR_PG = 1u << 0, FLASH_CR_SER = 1u << 1, FLASH_CR_SNB_SHIFT = 3,
                   FLASH_CR_SNB_MASK = 0x1Fu << 3, FLASH_CR_PSIZE_SHIFT = 8,
                   FLASH_CR_PSIZE_MASK = 3u << 8, FLASH_CR_STRT = 1u << 16,
                   FLASH_CR_LOCK = 1u << 31;

// ---- GPIO -----------------------------------------------------------------------------------
constexpr uint32_t GPIO_BASE = 0x40020000, GPIO_STRIDE = 0x400;
// Offsets from a port's base, which is GPIO_BASE + index * GPIO_STRIDE; the third port, index 2,
// is at 0x40020800.
constexpr uint32_t GPIO_MODER = 0x00, GPIO_OTYPER = 0x04, GPIO_OSPEEDR = 0x08, GPIO_PUPDR = 0x0C,
                   GPIO_IDR = 0x10, GPIO_ODR = 0x14, GPIO_BSRR = 0x18, GPIO_AFRL = 0x20,
                   GPIO_AFRH = 0x24;

// ---- USART ----------------------------------------------------------------------------------
constexpr uint32_t USART_SR = 0x00, USART_DR = 0x04, USART_BRR = 0x08, USART_CR1 = 0x0C,
                   USART_CR2 = 0x10, USART_CR3 = 0x14;
constexpr uint32_t USART_SR_RXNE = 1u << 5, USART_SR_TC = 1u << 6, USART_SR_TXE = 1u << 7;
constexpr uint32_t USART_CR1_RE = 1u << 2, USART_CR1_TE = 1u << 3, USART_CR1_RXNEIE = 1u << 5,
                   USART_CR1_TCIE = 1u << 6, USART_CR1_TXEIE = 1u << 7, USART_CR1_UE = 1u << 13;
constexpr uint32_t USART_CR3_DMAT = 1u << 7;

// ---- DMA ------------------------------------------------------------------------------------
constexpr uint32_t DMA1 = 0x40026000, DMA2 = 0x40026400;
// LISR and LIFCR cover streams 0 to 3, HISR and HIFCR streams 4 to 7.
constexpr uint32_t DMA_LISR = 0x00, DMA_HISR = 0x04, DMA_LIFCR = 0x08, DMA_HIFCR = 0x0C;
// Stream blocks start 0x10 past the controller base, 0x18 bytes apart: DMA2 stream 7 is at
// 0x40026400 + 0x10 + 7 * 0x18 = 0x400264B8. The stream must be 0 to 7.
constexpr uint32_t dma_stream(uint32_t dma, int stream) {
    return dma + 0x10 + 0x18u * static_cast<uint32_t>(stream);
}
constexpr uint32_t DMA_SxCR = 0x00, DMA_SxNDTR = 0x04, DMA_SxPAR = 0x08, DMA_SxM0AR = 0x0C,
                   DMA_SxFCR = 0x14;
// CHSEL is a field in bits 27:25, so the channel is shifted left by CHSEL_SHIFT rather than ORed
// in as a bit.
constexpr uint32_t DMA_SxCR_EN = 1u << 0, DMA_SxCR_TCIE = 1u << 4, DMA_SxCR_DIR_M2P = 1u << 6,
                   DMA_SxCR_CIRC = 1u << 8, DMA_SxCR_MINC = 1u << 10, DMA_SxCR_PSIZE_16 = 1u << 11,
                   DMA_SxCR_MSIZE_16 = 1u << 13, DMA_SxCR_PL_HIGH = 2u << 16,
                   DMA_SxCR_CHSEL_SHIFT = 25;
// Bit offset of a stream's flags in its interrupt status / flag clear register.
constexpr int dma_flag_shift(int stream) {
    // The four streams of a register share these positions, so stream & 3 gives the same shift for
    // streams 4 to 7 as for 0 to 3; the caller chooses the low or high register. Stream 6: 6 & 3 =
    // 2, shift 16, transfer-complete flag at bit 21 of HISR.
    constexpr int shifts[4] = {0, 6, 16, 22};
    return shifts[stream & 3];
}
// Both are relative to a stream's group and are shifted by dma_flag_shift; DMA_FLAGS_ALL (0x3D)
// covers bits 0 and 2 to 5 of the group, not bit 1.
constexpr uint32_t DMA_FLAG_TC = 1u << 5, DMA_FLAGS_ALL = 0x3Du;

// ---- timers ---------------------------------------------------------------------------------
constexpr uint32_t TIM1 = 0x40010000, TIM2 = 0x40000000, TIM3 = 0x40000400, TIM8 = 0x40010400;
constexpr uint32_t TIM_CR1 = 0x00, TIM_DIER = 0x0C, TIM_SR = 0x10, TIM_EGR = 0x14, TIM_CCMR1 = 0x18,
                   TIM_CCMR2 = 0x1C, TIM_CCER = 0x20, TIM_CNT = 0x24, TIM_PSC = 0x28,
                   TIM_ARR = 0x2C, TIM_CCR1 = 0x34, TIM_BDTR = 0x44;
constexpr uint32_t TIM_CR1_CEN = 1u << 0, TIM_CR1_ARPE = 1u << 7, TIM_DIER_UIE = 1u << 0,
                   TIM_SR_UIF = 1u << 0, TIM_EGR_UG = 1u << 0, TIM_BDTR_MOE = 1u << 15;
// Output compare mode of a channel (CCMRx bits 6:4 or 14:12), with its preload (bit 3 / 11).
constexpr uint32_t TIM_OCM_PWM1 = 6u, TIM_OCM_PWM2 = 7u, TIM_OC_PRELOAD = 1u << 3;

// ---- ADC ------------------------------------------------------------------------------------
constexpr uint32_t ADC1 = 0x40012000, ADC2 = 0x40012100, ADC_COMMON_CCR = 0x40012304;
// Offsets from ADC1 or ADC2; ADC_COMMON_CCR is an absolute address shared by both converters.
constexpr uint32_t ADC_CR1 = 0x04, ADC_CR2 = 0x08, ADC_SMPR1 = 0x0C, ADC_SMPR2 = 0x10,
                   ADC_SQR1 = 0x2C, ADC_SQR2 = 0x30, ADC_SQR3 = 0x34, ADC_DR = 0x4C;
constexpr uint32_t ADC_CR1_SCAN = 1u << 8, ADC_CR2_ADON = 1u << 0, ADC_CR2_CONT = 1u << 1,
                   ADC_CR2_DMA = 1u << 8, ADC_CR2_DDS = 1u << 9, ADC_CR2_SWSTART = 1u << 30;

// ---- SPI ------------------------------------------------------------------------------------
constexpr uint32_t SPI1 = 0x40013000, SPI2 = 0x40003800, SPI3 = 0x40003C00;
constexpr uint32_t SPI_CR1 = 0x00, SPI_SR = 0x08, SPI_DR = 0x0C;
// BR is a three-bit divider field in bits 5:3; with SSM set, SSI drives the internal slave-select
// level in place of a pin.
constexpr uint32_t SPI_CR1_CPHA = 1u << 0, SPI_CR1_CPOL = 1u << 1, SPI_CR1_MSTR = 1u << 2,
                   SPI_CR1_BR_SHIFT = 3, SPI_CR1_BR_MASK = 7u << 3, SPI_CR1_SPE = 1u << 6,
                   SPI_CR1_SSI = 1u << 8, SPI_CR1_SSM = 1u << 9;
constexpr uint32_t SPI_SR_RXNE = 1u << 0, SPI_SR_TXE = 1u << 1;

// ---- RTC and backup registers ---------------------------------------------------------------
constexpr uint32_t RTC = 0x40002800;
// RTC_WPR guards the other RTC registers against writes; RTC_BKP0R is the first backup register.
constexpr uint32_t RTC_TR = RTC + 0x00, RTC_DR = RTC + 0x04, RTC_CR = RTC + 0x08,
                   RTC_ISR = RTC + 0x0C, RTC_PRER = RTC + 0x10, RTC_WPR = RTC + 0x24,
                   RTC_BKP0R = RTC + 0x50;
constexpr uint32_t RTC_CR_FMT = 1u << 6;
// Setting INIT requests calibration mode, and INITF reports when the calendar registers can
// actually be written.
constexpr uint32_t RTC_ISR_RSF = 1u << 5, RTC_ISR_INITF = 1u << 6, RTC_ISR_INIT = 1u << 7;
// Backup registers are consecutive 32-bit words, RTC_BKP0R + 4 * i for i in 0 to 19, ending at RTC
// + 0x9C.
constexpr int RTC_BACKUP_REGS = 20;

// ---- interrupt numbers of the peripheral interrupts -----------------------------------------
constexpr int IRQ_DMA1_S0 = 11;  // streams 0..6 follow at 11..17, stream 7 at 47
constexpr int IRQ_DMA1_S7 = 47;
constexpr int IRQ_ADC = 18;
constexpr int IRQ_TIM2 = 28;
constexpr int IRQ_USART1 = 37, IRQ_USART2 = 38, IRQ_USART3 = 39, IRQ_UART4 = 52, IRQ_UART5 = 53,
              IRQ_USART6 = 71, IRQ_UART7 = 82, IRQ_UART8 = 83;
constexpr int IRQ_DMA2_S0 = 56;  // streams 0..4 at 56..60, 5..7 at 68..70
constexpr int IRQ_DMA2_S5 = 68;
// Number of peripheral interrupt lines, 0 to 90, which sizes per-interrupt tables; every IRQ_
// constant above is below it.
constexpr int PERIPHERAL_IRQS = 91;

// Controller 1 is DMA1 and any other value is DMA2; the stream must be 0 to 7. DMA1 stream 6 gives
// 17 and stream 7 gives 47; DMA2 stream 4 gives 60 and stream 6 gives 68 + 1 = 69.
constexpr int dma_irq(int controller, int stream) {
    if (controller == 1) return stream < 7 ? IRQ_DMA1_S0 + stream : IRQ_DMA1_S7;
    return stream < 5 ? IRQ_DMA2_S0 + stream : IRQ_DMA2_S5 + (stream - 5);
}

}  // namespace reg
