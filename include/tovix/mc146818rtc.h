// The PC's MC146818-compatible CMOS clock as an RTC class device: the
// register map beyond the boot's calendar access, the board information
// the ACPI set-up hands the driver, and the driver's one state record.
#pragma once

#include <tovix/types.h>
#include <tovix/x86/mc146818rtc.h>

struct device;
struct resource;
struct rtc_device;

// Alarm registers; day and month alarms live where the FADT says.
#define RTC_SECONDS_ALARM 1
#define RTC_MINUTES_ALARM 3
#define RTC_HOURS_ALARM 5
#define RTC_DAY_OF_WEEK 6
#define RTC_INTR_FLAGS 12 // register C: reading clears it
#define RTC_VALID 13      // register D
#define RTC_REG_A RTC_FREQ_SELECT
#define RTC_REG_B RTC_CONTROL
#define RTC_REG_C RTC_INTR_FLAGS
#define RTC_REG_D RTC_VALID

// Register A: the 32.768 kHz time base and the periodic rate 1024 Hz.
#define RTC_REF_CLCK_32KHZ 0x20
#define RTC_RATE_SELECT 0x0F
// Register B.
#define RTC_PIE 0x40
#define RTC_AIE 0x20
#define RTC_UIE 0x10
#define RTC_SQWE 0x08
#define RTC_24H 0x02
#define RTC_DST_EN 0x01
#define RTC_IRQMASK (RTC_PIE | RTC_AIE | RTC_UIE)
// Register C.
#define RTC_IRQF 0x80
#define RTC_PF 0x40
#define RTC_AF 0x20
#define RTC_UF 0x10
// Register D.
#define RTC_VRT 0x80

#define RTC_IO_EXTENT 0x8
#define RTC_IO_EXTENT_USED 0x2
#define RTC_IRQ 8
// NVRAM byte 0 is CMOS index 14, after the clock registers.
#define NVRAM_OFFSET_BASE 14

// Board flag bit 0: leave the periodic frequency as the firmware set it.
#define CMOS_RTC_FLAGS_NOFREQ (1 << 0)

struct cmos_rtc_board_info {
    void (*wake_on)(struct device *dev);
    void (*wake_off)(struct device *dev);
    u32 flags;
    int address_space; // NVRAM size including the 14 clock registers; 0: default
    u8 rtc_day_alarm;  // CMOS indexes of the extra registers, 0: none
    u8 rtc_mon_alarm;
    u8 rtc_century;
};

// The one CMOS clock.
struct cmos_rtc {
    struct rtc_device *rtc;
    struct device *dev; // non-null: bound
    int irq;            // valid when > 0
    struct resource *iomem;
    void (*wake_on)(struct device *dev);
    void (*wake_off)(struct device *dev);
    u8 enabled_wake;
    u8 suspend_ctrl;
    u8 day_alrm;
    u8 mon_alrm;
    u8 century;
};

// A flags byte of register C is an interrupt when 0x80 and a source are set.
static inline bool is_intr(u8 rtc_intr) { return (rtc_intr & RTC_IRQF) && (rtc_intr & RTC_IRQMASK); }

extern "C" {
extern struct cmos_rtc cmos_rtc;
extern bool alarm_disable_quirk;
extern const struct rtc_class_ops cmos_rtc_ops;
extern struct bin_attribute cmos_nvram_attr;

int cmos_do_probe(struct device *dev, struct resource *ports, int rtc_irq);
int cmos_init(void);
int add_rtc_cmos(void);
// Runs the board table against the machine's DMI strings.
void cmos_check_quirks(void);
int cmos_suspend(struct device *dev);
int cmos_resume(struct device *dev);
}
