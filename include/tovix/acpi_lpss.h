// The LPSS (low-power subsystem) glue: the ACPI scan handler that claims
// the chipsets' DMA, I2C, SPI, UART, PWM and SDIO controllers, registers
// their clocks from the private register block of their own window,
// offers their latency tolerance and keeps their private registers across
// low-power states; and the subsystem's fixed 100 MHz root clock "clk-lpt".
#pragma once

#include <tovix/types.h>

struct clk;

// The root clock's record, the driver data of the "clk-lpt" device.
struct lpss_clk_data {
    const char *name;
    struct clk *clk;
};

// Private registers, as offsets from the private block.
constexpr unsigned int LPSS_CLK = 0x00;
constexpr u32 LPSS_CLK_GATE = 1u << 0;
constexpr u32 LPSS_CLK_DIVIDER_DEFAULT = 0x10002; // M 1, N 1
constexpr unsigned int LPSS_CLK_DIV_M_SHIFT = 1;
constexpr unsigned int LPSS_CLK_DIV_N_SHIFT = 16;
constexpr unsigned int LPSS_CLK_DIV_WIDTH = 15;
constexpr unsigned int LPSS_CLK_UPDATE_BIT = 31;
constexpr unsigned int LPSS_RESETS = 0x04;
constexpr u32 LPSS_RESETS_RESET_FUNC = 1u << 0;
constexpr u32 LPSS_RESETS_RESET_APB = 1u << 1;
constexpr unsigned int LPSS_GENERAL = 0x08;
constexpr u32 LPSS_GENERAL_LTR_MODE_SW = 1u << 2;
constexpr u32 LPSS_GENERAL_UART_RTS_OVRD = 1u << 3;
constexpr unsigned int LPSS_SW_LTR = 0x10;
constexpr unsigned int LPSS_AUTO_LTR = 0x14;
constexpr unsigned int LPSS_TX_INT = 0x20;
constexpr u32 LPSS_TX_INT_MASK = 1u << 1;
// The saved context: nine words from offset 0x00 to 0x20.
constexpr unsigned int LPSS_PRV_REG_COUNT = 9;
// LTR access reaches this far past the private block's start.
constexpr unsigned int LPSS_LTR_SIZE = 0x18;

constexpr u32 LPSS_LTR_SNOOP_REQ = 1u << 15;
constexpr u32 LPSS_LTR_SNOOP_LAT_1US = 0x800;
constexpr u32 LPSS_LTR_SNOOP_LAT_32US = 0xC00;
constexpr unsigned int LPSS_LTR_SNOOP_LAT_SHIFT = 5;
constexpr u32 LPSS_LTR_SNOOP_LAT_CUTOFF = 3000;
constexpr u32 LPSS_LTR_MAX_VAL = 0x3FF;

// The low half of the software LTR register for a tolerance of val
// microseconds (val >= 0): past the cut-off no requirement, the largest
// value in 32 us units; above 0x3FF in 32 us units; else in 1 us units.
constexpr u32 lpss_ltr_value(s32 val)
{
    if ((u32)val >= LPSS_LTR_SNOOP_LAT_CUTOFF)
        return LPSS_LTR_MAX_VAL | LPSS_LTR_SNOOP_LAT_32US;
    if ((u32)val > LPSS_LTR_MAX_VAL)
        return ((u32)val >> LPSS_LTR_SNOOP_LAT_SHIFT) | LPSS_LTR_SNOOP_LAT_32US | LPSS_LTR_SNOOP_REQ;
    return (u32)val | LPSS_LTR_SNOOP_LAT_1US | LPSS_LTR_SNOOP_REQ;
}

extern "C" {

// Registers the "clk-lpt" platform driver once; 0 or its error.
int lpt_clk_init(void);
// From acpi_scan_init, after the processor handler.
void acpi_lpss_init(void);

} // extern "C"
