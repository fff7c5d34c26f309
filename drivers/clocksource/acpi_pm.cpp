// The ACPI power-management timer as the "acpi_pm" clock source: a 24-bit
// counter at 3,579,545 Hz, one port read, no lock.  Before it registers,
// the counter must be seen to move forward and at its rate against PIT
// channel 2; a port that fails either is forgotten, so that nothing else
// (the TSC calibration) reads it either.
#include <tovix/clocksource.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/acpi_pmtmr.h>
#include <tovix/x86/i8253.h>
#include <tovix/x86/io.h>

extern "C" {

u32 pmtmr_ioport;

} // extern "C"

namespace {

// Set by "acpi_pm_good": the chipset's timer is trusted without the
// triple read.
bool acpi_pm_good;
bool acpi_pm_registered;

inline u32 port_inl(u16 port)
{
    u32 v;
    __asm__ __volatile__("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

inline u32 read_pmtmr() { return port_inl((u16)pmtmr_ioport) & ACPI_PM_MASK; }

// Some chipsets latch the counter's bytes apart: a read can be torn
// across a carry.  Of three reads the middle one is good unless the
// three are out of order in a way no wrap explains.
u32 acpi_pm_read_verified_raw()
{
    u32 v1, v2, v3;
    do {
        v1 = read_pmtmr();
        v2 = read_pmtmr();
        v3 = read_pmtmr();
    } while ((v1 > v2 && (v1 < v3 || v2 > v3)) || (v2 > v3 && v1 < v3));
    return v2;
}

// Chipsets whose counter bytes latch apart are read three times a tick.
// Their early PCI fix-ups run during the bus scan, before this clock
// source registers; one that runs later still takes effect on each read.
void acpi_pm_need_workaround()
{
    clocksource_acpi_pm.read = acpi_pm_read_verified;
    if (acpi_pm_registered)
        clocksource_change_rating(&clocksource_acpi_pm, 120);
    else
        clocksource_acpi_pm.rating = 120;
}

// PIT channel 2 counts 35,795 ticks (30 ms) in mode 0; its output rises
// at the end.
constexpr u16 kPitGate = 0x61;
constexpr u32 kPmtmrExpected = 107385; // 30 ms of PM timer ticks
constexpr u32 kPmtmrMin = kPmtmrExpected - kPmtmrExpected / 20;
constexpr u32 kPmtmrMax = kPmtmrExpected + kPmtmrExpected / 20;

u32 pmtmr_ticks_over_30ms()
{
    outb((u8)((inb(kPitGate) & ~0x02) | 0x01), kPitGate);
    outb(0xb0, PIT_MODE);
    outb(0xd3, PIT_CH2);
    outb(0x8b, PIT_CH2);
    u32 start = read_pmtmr();
    while ((inb(kPitGate) & 0x20) == 0)
        ;
    u32 end = read_pmtmr();
    return (end - start) & ACPI_PM_MASK;
}

// A host that stops the emulator between the PIT's start and the first
// reading, or between the output's rise and the port read that sees it,
// moves a reading (the second far more often: on a busy host each port
// access may wait milliseconds for the emulator); a timer at the wrong rate
// fails every time.  So a good reading in the row is enough, and the row
// is long enough (1.5 s at the most, only on a failing timer or host) that
// a loaded host's run of late readings does not end in it.
constexpr int kRateAttempts = 50;

bool verify_pmtmr_rate()
{
    u32 count = 0;
    for (int i = 0; i < kRateAttempts; i++) {
        count = pmtmr_ticks_over_30ms();
        if (count >= kPmtmrMin && count <= kPmtmrMax)
            return true;
    }
    pr_info("PM-Timer running at invalid rate: %lu%% of normal - aborting.\n",
            (unsigned long)((u64)count * 100 / kPmtmrExpected));
    return false;
}

int init_acpi_pm_clocksource()
{
    if (!pmtmr_ioport)
        return -ENODEV;

    // The counter must move, and move forward (a small value after a
    // large one is a wrap).
    for (int i = 0; i < 10; i++) {
        udelay(100 * i);
        u64 value1 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
        int j;
        for (j = 0; j < 10000; j++) {
            u64 value2 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
            if (value2 == value1)
                continue;
            if (value2 > value1)
                break;
            if (value2 < value1 && value2 < 0xfff)
                break;
            pr_info("PM-Timer had inconsistent results: %#llx, %#llx - aborting.\n",
                    (unsigned long long)value1, (unsigned long long)value2);
            pmtmr_ioport = 0;
            return -EINVAL;
        }
        if (j == 10000) {
            pr_info("PM-Timer failed consistency check  (%#llx) - aborting.\n", (unsigned long long)value1);
            pmtmr_ioport = 0;
            return -ENODEV;
        }
    }

    if (!verify_pmtmr_rate()) {
        pmtmr_ioport = 0;
        return -ENODEV;
    }
    int ret = __clocksource_register_scale(&clocksource_acpi_pm, 1, PMTMR_TICKS_PER_SEC);
    acpi_pm_registered = ret == 0;
    return ret;
}

int acpi_pm_good_setup(char *)
{
    acpi_pm_good = true;
    return 1;
}

int parse_pmtmr(char *arg)
{
    unsigned int base;
    if (kstrtouint(arg, 16, &base))
        return 1;
    pr_info("PMTMR IOPort override: 0x%04x -> 0x%04x\n", pmtmr_ioport, base);
    pmtmr_ioport = base;
    return 1;
}

} // namespace

extern "C" {

u64 acpi_pm_read(struct clocksource *) { return read_pmtmr(); }

u64 acpi_pm_read_verified(struct clocksource *) { return acpi_pm_read_verified_raw(); }

u32 acpi_pm_read_early(void)
{
    if (!pmtmr_ioport)
        return 0;
    return acpi_pm_read_verified_raw();
}

// The PIIX4's PM timer (revisions 0 to 2) tears its reads.
void acpi_pm_check_blacklist(struct pci_dev *dev)
{
    if (acpi_pm_good)
        return;
    if (dev->revision < 3) {
        pr_warn("* Found PM-Timer Bug on the chipset. Due to workarounds for a bug,\n"
                "* this clock source is slow. Consider trying other clock sources\n");
        acpi_pm_need_workaround();
    }
}

// Chipsets that may tear their reads: slow but safe unless the user
// vouches for the timer.
void acpi_pm_check_graylist(struct pci_dev *)
{
    if (acpi_pm_good)
        return;
    pr_warn("* The chipset may have PM-Timer Bug. Due to workarounds for a bug,\n"
            "* this clock source is slow. If you are sure your timer does not have\n"
            "* this bug, please use \"acpi_pm_good\" to disable the workaround\n");
    acpi_pm_need_workaround();
}

struct clocksource clocksource_acpi_pm = {
    .read = acpi_pm_read,
    .cycle_last = 0,
    .mask = ACPI_PM_MASK,
    .mult = 0,
    .shift = 0,
    .max_idle_ns = 0,
    .maxadj = 0,
    .archdata = {.vclock_mode = VCLOCK_NONE},
    .name = "acpi_pm",
    .list = {},
    .rating = 200,
    .enable = nullptr,
    .disable = nullptr,
    .flags = CS_FLAG_CONTINUOUS,
    .suspend = nullptr,
    .resume = nullptr,
    .wd_list = {},
    .cs_last = 0,
    .wd_last = 0,
    .owner = nullptr,
    .oflux_read = nullptr,
};

} // extern "C"

__setup("acpi_pm_good", acpi_pm_good_setup);
__setup("pmtmr=", parse_pmtmr);
fs_initcall(init_acpi_pm_clocksource);
