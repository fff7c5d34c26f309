// The PC's CMOS clock as an RTC class device.  It binds to the ACPI PnP
// device when the firmware lists one, else to the platform device the
// start-up code registers for ports 0x70-0x71.  Every register sequence
// (index, then data) holds the platform's `rtc_lock`, which the boot's
// clock code and the NVRAM users share.
#include <tovix/mc146818rtc.h>

#include <tovix/acpi/acpi_tables.h>
#include <tovix/acpi/kit_hw.h>
#include <tovix/bcd.h>
#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/ioport.h>
#include <tovix/kernel.h>
#include <tovix/platform_device.h>
#include <tovix/pm.h>
#include <tovix/pm_wakeup.h>
#include <tovix/pnp.h>
#include <tovix/printk.h>
#include <tovix/rtc.h>
#include <tovix/seq_file.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/hpet.h>
#include <tovix/x86/io.h>

// FADT boot flag: the board has no CMOS clock; FADT flag: its alarm can
// wake the machine from S4.
#define FADT_BOOT_NO_CMOS_RTC (1u << 5)
#define FADT_FLAG_RTC_S4 (1u << 7)

extern "C" {
struct cmos_rtc cmos_rtc;
bool alarm_disable_quirk;
}

namespace {

u8 CMOS_READ(u8 index) { return rtc_cmos_read(index); }
void CMOS_WRITE(u8 val, u8 index) { rtc_cmos_write(val, index); }

// NVRAM bytes above 127 sit behind the second index/data pair.
u8 cmos_read_bank2(u8 index)
{
    outb(index, RTC_PORT(2));
    return inb(RTC_PORT(3));
}

void cmos_write_bank2(u8 val, u8 index)
{
    outb(index, RTC_PORT(2));
    outb(val, RTC_PORT(3));
}

int nvram_size; // address space - 14 while bound

bool is_valid_irq(int n) { return n > 0; }

// Reads C (clearing it) and reports what B still enables; with the HPET
// emulating the clock the flags do not come from C.
void cmos_checkintr(struct cmos_rtc *cmos, u8 rtc_control)
{
    u8 rtc_intr = CMOS_READ(RTC_INTR_FLAGS);
    if (is_hpet_enabled())
        return;
    rtc_intr &= (rtc_control & RTC_IRQMASK) | RTC_IRQF;
    if (is_intr(rtc_intr))
        rtc_update_irq(cmos->rtc, 1, rtc_intr);
}

void cmos_irq_enable(struct cmos_rtc *cmos, u8 mask)
{
    u8 rtc_control = CMOS_READ(RTC_CONTROL);
    // Flags raised under the old setting are reported once, not later.
    cmos_checkintr(cmos, rtc_control);
    rtc_control |= mask;
    CMOS_WRITE(rtc_control, RTC_CONTROL);
    hpet_set_rtc_irq_bit(mask);
    cmos_checkintr(cmos, rtc_control);
}

void cmos_irq_disable(struct cmos_rtc *cmos, u8 mask)
{
    u8 rtc_control = CMOS_READ(RTC_CONTROL);
    rtc_control &= ~mask;
    CMOS_WRITE(rtc_control, RTC_CONTROL);
    hpet_mask_rtc_irq_bit(mask);
    cmos_checkintr(cmos, rtc_control);
}

int cmos_read_time(struct device *, struct rtc_time *t)
{
    // The registers are torn while the clock updates (under 2 ms).
    if (CMOS_READ(RTC_FREQ_SELECT) & RTC_UIP)
        mdelay(20);
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    unsigned sec = CMOS_READ(RTC_SECONDS), min = CMOS_READ(RTC_MINUTES), hour = CMOS_READ(RTC_HOURS);
    unsigned day = CMOS_READ(RTC_DAY_OF_MONTH), mon = CMOS_READ(RTC_MONTH), year = CMOS_READ(RTC_YEAR);
    spin_unlock_irqrestore(&rtc_lock, flags);

    *t = rtc_time{};
    t->tm_sec = _bcd2bin(sec);
    t->tm_min = _bcd2bin(min);
    t->tm_hour = _bcd2bin(hour);
    t->tm_mday = _bcd2bin(day);
    t->tm_mon = _bcd2bin(mon) - 1;
    t->tm_year = _bcd2bin(year);
    // Two digits: 70-99 are the 1900s, 0-69 the 2000s.
    if (t->tm_year < 70)
        t->tm_year += 100;
    return 0;
}

int cmos_set_time(struct device *, struct rtc_time *t)
{
    if ((unsigned)t->tm_year > 255)
        return -EINVAL;
    unsigned yrs = t->tm_year;
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    if (yrs > 169) {
        spin_unlock_irqrestore(&rtc_lock, flags);
        return -EINVAL;
    }
    if (yrs >= 100)
        yrs -= 100;
    u8 sec = _bin2bcd(t->tm_sec), min = _bin2bcd(t->tm_min), hrs = _bin2bcd(t->tm_hour);
    u8 day = _bin2bcd(t->tm_mday), mon = _bin2bcd(t->tm_mon + 1), yr = _bin2bcd(yrs);

    u8 save_control = CMOS_READ(RTC_CONTROL);
    CMOS_WRITE(save_control | RTC_SET, RTC_CONTROL);
    u8 save_freq_select = CMOS_READ(RTC_FREQ_SELECT);
    CMOS_WRITE(save_freq_select | RTC_DIV_RESET2, RTC_FREQ_SELECT);
    CMOS_WRITE(yr, RTC_YEAR);
    CMOS_WRITE(mon, RTC_MONTH);
    CMOS_WRITE(day, RTC_DAY_OF_MONTH);
    CMOS_WRITE(hrs, RTC_HOURS);
    CMOS_WRITE(min, RTC_MINUTES);
    CMOS_WRITE(sec, RTC_SECONDS);
    CMOS_WRITE(save_control, RTC_CONTROL);
    CMOS_WRITE(save_freq_select, RTC_FREQ_SELECT);
    spin_unlock_irqrestore(&rtc_lock, flags);
    return 0;
}

// A BCD register value below `limit` as binary, else -1 (a wildcard).
int bcd_field(u8 v, u8 limit)
{
    if (v >= limit || (v & 0x0f) > 9)
        return -1;
    return _bcd2bin(v);
}

int cmos_read_alarm(struct device *dev, struct rtc_wkalrm *t)
{
    struct cmos_rtc *cmos = static_cast<struct cmos_rtc *>(dev_get_drvdata(dev));
    if (!is_valid_irq(cmos->irq))
        return -EIO;

    int mday = -1, mon = -1;
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    u8 sec = CMOS_READ(RTC_SECONDS_ALARM), min = CMOS_READ(RTC_MINUTES_ALARM), hour = CMOS_READ(RTC_HOURS_ALARM);
    u8 rday = 0, rmon = 0;
    if (cmos->day_alrm) {
        rday = CMOS_READ(cmos->day_alrm) & 0x3f;
        if (cmos->mon_alrm)
            rmon = CMOS_READ(cmos->mon_alrm);
    }
    u8 rtc_control = CMOS_READ(RTC_CONTROL);
    spin_unlock_irqrestore(&rtc_lock, flags);

    *t = rtc_wkalrm{};
    t->time.tm_sec = bcd_field(sec, 0x60);
    t->time.tm_min = bcd_field(min, 0x60);
    t->time.tm_hour = bcd_field(hour, 0x24);
    if (rday)
        mday = bcd_field(rday, 0x32);
    if (rmon) {
        mon = bcd_field(rmon, 0x13);
        if (mon >= 0)
            mon -= 1;
    }
    t->time.tm_mday = mday == 0 ? -1 : mday;
    t->time.tm_mon = mon;
    t->time.tm_year = -1;
    t->enabled = !!(rtc_control & RTC_AIE);
    t->pending = 0;
    return 0;
}

int cmos_set_alarm(struct device *dev, struct rtc_wkalrm *t)
{
    struct cmos_rtc *cmos = static_cast<struct cmos_rtc *>(dev_get_drvdata(dev));
    if (!is_valid_irq(cmos->irq))
        return -EIO;

    // 0xff matches every value of its field.
    u8 mon = (unsigned char)(t->time.tm_mon + 1);
    mon = mon <= 12 ? _bin2bcd(mon) : 0xff;
    u8 mday = (t->time.tm_mday >= 1 && t->time.tm_mday <= 31) ? _bin2bcd(t->time.tm_mday) : 0xff;
    u8 hrs = ((unsigned)t->time.tm_hour < 24) ? _bin2bcd(t->time.tm_hour) : 0xff;
    u8 min = ((unsigned)t->time.tm_min < 60) ? _bin2bcd(t->time.tm_min) : 0xff;
    u8 sec = ((unsigned)t->time.tm_sec < 60) ? _bin2bcd(t->time.tm_sec) : 0xff;

    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    // The next interrupt must not come from the old setting.
    cmos_irq_disable(cmos, RTC_AIE);
    CMOS_WRITE(hrs, RTC_HOURS_ALARM);
    CMOS_WRITE(min, RTC_MINUTES_ALARM);
    CMOS_WRITE(sec, RTC_SECONDS_ALARM);
    if (cmos->day_alrm) {
        CMOS_WRITE(mday, cmos->day_alrm);
        if (cmos->mon_alrm)
            CMOS_WRITE(mon, cmos->mon_alrm);
    }
    hpet_set_alarm_time(t->time.tm_hour, t->time.tm_min, t->time.tm_sec);
    if (t->enabled)
        cmos_irq_enable(cmos, RTC_AIE);
    spin_unlock_irqrestore(&rtc_lock, flags);
    return 0;
}

int cmos_alarm_irq_enable(struct device *dev, unsigned int enabled)
{
    struct cmos_rtc *cmos = static_cast<struct cmos_rtc *>(dev_get_drvdata(dev));
    if (!is_valid_irq(cmos->irq))
        return -EINVAL;
    // These boards' firmware misbehaves once the alarm interrupt moves.
    if (alarm_disable_quirk)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    if (enabled)
        cmos_irq_enable(cmos, RTC_AIE);
    else
        cmos_irq_disable(cmos, RTC_AIE);
    spin_unlock_irqrestore(&rtc_lock, flags);
    return 0;
}

int cmos_procfs(struct device *dev, struct seq_file *seq)
{
    struct cmos_rtc *cmos = static_cast<struct cmos_rtc *>(dev_get_drvdata(dev));
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    u8 rtc_control = CMOS_READ(RTC_CONTROL);
    u8 valid = CMOS_READ(RTC_VALID);
    spin_unlock_irqrestore(&rtc_lock, flags);
    seq_printf(seq,
               "periodic_IRQ\t: %s\nupdate_IRQ\t: %s\nHPET_emulated\t: %s\nBCD\t\t: %s\nDST_enable\t: %s\n"
               "periodic_freq\t: %d\nbatt_status\t: %s\n",
               (rtc_control & RTC_PIE) ? "yes" : "no", (rtc_control & RTC_UIE) ? "yes" : "no",
               is_hpet_enabled() ? "yes" : "no", (rtc_control & RTC_DM_BINARY) ? "no" : "yes",
               (rtc_control & RTC_DST_EN) ? "yes" : "no", cmos->rtc->irq_freq, (valid & RTC_VRT) ? "okay" : "dead");
    return 0;
}

ssize_t cmos_nvram_read(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off,
                        size_t count)
{
    if (off < 0)
        return -EINVAL;
    if (off >= nvram_size)
        return 0;
    if ((loff_t)count > nvram_size - off)
        count = nvram_size - off;
    unsigned index = (unsigned)off + NVRAM_OFFSET_BASE;
    for (size_t n = 0; n < count; n++, index++) {
        unsigned long flags;
        spin_lock_irqsave(&rtc_lock, flags);
        buf[n] = index < 128 ? CMOS_READ(index) : cmos_read_bank2(index);
        spin_unlock_irqrestore(&rtc_lock, flags);
    }
    return count;
}

ssize_t cmos_nvram_write(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off,
                         size_t count)
{
    if (off < 0)
        return -EINVAL;
    if (off >= nvram_size)
        return -EFBIG;
    if ((loff_t)count > nvram_size - off)
        count = nvram_size - off;
    // No checksum is kept: whatever reads the NVRAM checks its own bytes.
    unsigned index = (unsigned)off + NVRAM_OFFSET_BASE;
    for (size_t n = 0; n < count; n++, index++) {
        // The clock's own registers live among the NVRAM bytes.
        if (index == cmos_rtc.day_alrm || index == cmos_rtc.mon_alrm || index == cmos_rtc.century)
            continue;
        unsigned long flags;
        spin_lock_irqsave(&rtc_lock, flags);
        if (index < 128)
            CMOS_WRITE(buf[n], index);
        else
            cmos_write_bank2(buf[n], index);
        spin_unlock_irqrestore(&rtc_lock, flags);
    }
    return count;
}

// Called for IRQ 8, or by the HPET emulation with its status in `irq`.
irqreturn_t cmos_interrupt(int irq, void *)
{
    spin_lock(&rtc_lock);
    u8 irqstat;
    if (is_hpet_enabled())
        irqstat = (unsigned long)irq & 0xF0;
    else
        irqstat = CMOS_READ(RTC_INTR_FLAGS);
    u8 rtc_control = CMOS_READ(RTC_CONTROL);
    // The firmware may have rewritten B while the machine slept.
    if (cmos_rtc.suspend_ctrl)
        rtc_control = cmos_rtc.suspend_ctrl;
    irqstat &= (rtc_control & RTC_IRQMASK) | RTC_IRQF;

    // The alarm is one-shot.
    if (irqstat & RTC_AIE) {
        cmos_rtc.suspend_ctrl &= ~RTC_AIE;
        rtc_control = CMOS_READ(RTC_CONTROL) & ~RTC_AIE;
        CMOS_WRITE(rtc_control, RTC_CONTROL);
        hpet_mask_rtc_irq_bit(RTC_AIE);
        CMOS_READ(RTC_INTR_FLAGS);
    }
    spin_unlock(&rtc_lock);

    if (is_intr(irqstat)) {
        rtc_update_irq(cmos_rtc.rtc, 1, irqstat);
        return IRQ_HANDLED;
    }
    return IRQ_NONE;
}

// The clock's time of day in seconds (under the lock), and the one taken at
// suspend.
long suspend_tod = -1;

long cmos_time_of_day()
{
    return _bcd2bin(CMOS_READ(RTC_HOURS)) * 3600L + _bcd2bin(CMOS_READ(RTC_MINUTES)) * 60L +
           _bcd2bin(CMOS_READ(RTC_SECONDS));
}

// Whether the alarm's time of day lies in (suspend, now]; wildcard fields
// (0xff) match the suspend time's own.  A sleep of a day or more has
// passed every time of day: the check then says yes when the clock
// shows a date change, which it cannot tell here, so it keeps to sleeps
// shorter than a day.
bool alarm_came_during_sleep()
{
    if (suspend_tod < 0)
        return false;
    long now = cmos_time_of_day();
    u8 h = CMOS_READ(RTC_HOURS_ALARM), m = CMOS_READ(RTC_MINUTES_ALARM), sec = CMOS_READ(RTC_SECONDS_ALARM);
    long sh = suspend_tod / 3600, sm = suspend_tod / 60 % 60, ss = suspend_tod % 60;
    long at = (h < 0x24 ? (long)_bcd2bin(h) : sh) * 3600 + (m < 0x60 ? (long)_bcd2bin(m) : sm) * 60 +
              (sec < 0x60 ? (long)_bcd2bin(sec) : ss);
    long slept = (now - suspend_tod + 86400) % 86400;
    long until = (at - suspend_tod + 86400) % 86400;
    return until > 0 && until <= slept;
}

void cmos_hpet_handler(int interrupt, void *) { cmos_interrupt(interrupt, nullptr); }

irqreturn_t hpet_rtc_irq(int irq, void *dev_id) { return (irqreturn_t)hpet_rtc_interrupt(irq, dev_id); }

void cmos_do_shutdown(int rtc_irq)
{
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    if (is_valid_irq(rtc_irq))
        cmos_irq_disable(&cmos_rtc, RTC_IRQMASK);
    spin_unlock_irqrestore(&rtc_lock, flags);
}

void cmos_do_remove(struct device *dev)
{
    struct cmos_rtc *cmos = static_cast<struct cmos_rtc *>(dev_get_drvdata(dev));
    cmos_do_shutdown(cmos->irq);
    sysfs_remove_bin_file(&dev->kobj, &cmos_nvram_attr);
    if (is_valid_irq(cmos->irq)) {
        free_irq(cmos->irq, cmos->rtc);
        hpet_unregister_irq_handler(cmos_hpet_handler);
    }
    rtc_device_unregister(cmos->rtc);
    cmos->rtc = nullptr;
    struct resource *ports = cmos->iomem;
    release_region(ports->start, ports->end + 1 - ports->start);
    cmos->iomem = nullptr;
    cmos->dev = nullptr;
    dev_set_drvdata(dev, nullptr);
}

// ---- ACPI wake-up

u32 rtc_handler(void *context)
{

    struct device *dev = static_cast<struct device *>(context);
    pm_wakeup_event(dev, 0);
    acpi_clear_event(ACPI_EVENT_RTC);
    acpi_disable_event(ACPI_EVENT_RTC, 0);
    return ACPI_INTERRUPT_HANDLED;
}

void rtc_wake_on(struct device *)
{
    acpi_clear_event(ACPI_EVENT_RTC);
    acpi_enable_event(ACPI_EVENT_RTC, 0);
}

void rtc_wake_off(struct device *) { acpi_disable_event(ACPI_EVENT_RTC, 0); }

struct cmos_rtc_board_info acpi_rtc_info;

void cmos_wake_setup(struct device *dev)
{
    if (acpi_disabled)
        return;
    acpi_install_fixed_event_handler(ACPI_EVENT_RTC, rtc_handler, dev);
    // Nothing may wake the machine until an alarm is armed for it.
    acpi_clear_event(ACPI_EVENT_RTC);
    acpi_disable_event(ACPI_EVENT_RTC, 0);

    acpi_rtc_info.wake_on = rtc_wake_on;
    acpi_rtc_info.wake_off = rtc_wake_off;
    // A month alarm needs a day alarm below it.
    if (acpi_gbl_FADT.month_alarm && !acpi_gbl_FADT.day_alarm) {
        dev_dbg(dev, "bogus FADT month_alarm (%d)\n", acpi_gbl_FADT.month_alarm);
        acpi_gbl_FADT.month_alarm = 0;
    }
    acpi_rtc_info.rtc_day_alarm = acpi_gbl_FADT.day_alarm;
    acpi_rtc_info.rtc_mon_alarm = acpi_gbl_FADT.month_alarm;
    acpi_rtc_info.rtc_century = acpi_gbl_FADT.century;
    if (acpi_gbl_FADT.flags & FADT_FLAG_RTC_S4)
        dev_info(dev, "RTC can wake from S4\n");
    dev->platform_data = &acpi_rtc_info;
    device_init_wakeup(dev, true);
}

// ---- power management

int cmos_poweroff(struct device *dev) { return cmos_suspend(dev); }

// Filled in by cmos_init: suspend, freeze and power-off share one path,
// resume, thaw and restore the other.
struct dev_pm_ops cmos_pm_ops {};

void cmos_do_shutdown_of(struct device *dev)
{
    // At power-off the alarm stays armed so that it can start the machine.
    if (system_state == SYSTEM_POWER_OFF && !cmos_poweroff(dev))
        return;
    struct cmos_rtc *cmos = static_cast<struct cmos_rtc *>(dev_get_drvdata(dev));
    if (cmos)
        cmos_do_shutdown(cmos->irq);
}

// ---- PnP glue

int cmos_pnp_probe(struct pnp_dev *pnp, const struct pnp_device_id *)
{
    cmos_wake_setup(&pnp->dev);
    struct resource *io = pnp_get_resource(pnp, IORESOURCE_IO, 0);
    struct resource *irq = pnp_get_resource(pnp, IORESOURCE_IRQ, 0);
    int rtc_irq;
    // Some firmware lists the clock without its interrupt.
    if (io && io->start == RTC_PORT(0) && !irq)
        rtc_irq = RTC_IRQ;
    else
        rtc_irq = (irq && !(irq->flags & IORESOURCE_DISABLED)) ? (int)irq->start : -1;
    return cmos_do_probe(&pnp->dev, io, rtc_irq);
}

void cmos_pnp_remove(struct pnp_dev *pnp) { cmos_do_remove(&pnp->dev); }

void cmos_pnp_shutdown(struct pnp_dev *pnp) { cmos_do_shutdown_of(&pnp->dev); }

const struct pnp_device_id rtc_ids[] = {
    {"PNP0b00", 0},
    {"PNP0b01", 0},
    {"PNP0b02", 0},
    {"", 0},
};

struct pnp_driver cmos_pnp_driver = {
    .name = "rtc_cmos",
    .id_table = rtc_ids,
    .flags = 0,
    .probe = cmos_pnp_probe,
    .remove = cmos_pnp_remove,
    .shutdown = cmos_pnp_shutdown,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {},
};

// ---- platform glue

int cmos_platform_probe(struct platform_device *pdev)
{
    cmos_wake_setup(&pdev->dev);
    struct resource *io = platform_get_resource(pdev, IORESOURCE_IO, 0);
    int irq = platform_get_irq(pdev, 0);
    if (irq < 0)
        irq = -1;
    return cmos_do_probe(&pdev->dev, io, irq);
}

int cmos_platform_remove(struct platform_device *pdev)
{
    cmos_do_remove(&pdev->dev);
    return 0;
}

void cmos_platform_shutdown(struct platform_device *pdev) { cmos_do_shutdown_of(&pdev->dev); }

struct platform_driver cmos_platform_driver = {
    .probe = nullptr,
    .remove = cmos_platform_remove,
    .shutdown = cmos_platform_shutdown,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

int set_alarm_disable_quirk(const struct dmi_system_id *id)
{
    alarm_disable_quirk = true;
    pr_info("rtc-cmos: BIOS has alarm-disable quirk. ");
    pr_info("RTC alarms disabled\n");
    (void)id;
    return 0;
}

const struct dmi_system_id rtc_quirks[] = {
    {set_alarm_disable_quirk, "IBM Truman",
     {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_NAME, "4852570")}, nullptr},
    {set_alarm_disable_quirk, "Gigabyte GA-990XA-UD3",
     {DMI_MATCH(DMI_SYS_VENDOR, "Gigabyte Technology Co., Ltd."), DMI_MATCH(DMI_PRODUCT_NAME, "GA-990XA-UD3")},
     nullptr},
    {set_alarm_disable_quirk, "Toshiba Satellite L300",
     {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_NAME, "Satellite L300")}, nullptr},
    {},
};

bool pnp_driver_registered;
bool platform_driver_registered;

} // namespace

extern "C" {

const struct rtc_class_ops cmos_rtc_ops = {
    .open = nullptr,
    .release = nullptr,
    .ioctl = nullptr,
    .read_time = cmos_read_time,
    .set_time = cmos_set_time,
    .read_alarm = cmos_read_alarm,
    .set_alarm = cmos_set_alarm,
    .proc = cmos_procfs,
    .set_mmss = nullptr,
    .read_callback = nullptr,
    .alarm_irq_enable = cmos_alarm_irq_enable,
};

struct bin_attribute cmos_nvram_attr = {
    .attr = {.name = "nvram", .mode = 0644},
    .size = 0,
    .priv = nullptr,
    .read = cmos_nvram_read,
    .write = cmos_nvram_write,
    .mmap = nullptr,
};

int cmos_do_probe(struct device *dev, struct resource *ports, int rtc_irq)
{
    if (cmos_rtc.dev)
        return -EBUSY;
    if (!ports)
        return -ENODEV;

    resource_size_t len = ports->end + 1 - ports->start;
    struct resource *claimed = request_region(ports->start, len, "rtc_cmos");
    if (!claimed) {
        dev_dbg(dev, "i/o registers already in use\n");
        return -EBUSY;
    }
    cmos_rtc.irq = rtc_irq;
    cmos_rtc.iomem = claimed;

    int address_space = len > RTC_IO_EXTENT_USED ? 256 : 128;
    u32 board_flags = 0;
    cmos_rtc.day_alrm = cmos_rtc.mon_alrm = cmos_rtc.century = 0;
    cmos_rtc.wake_on = cmos_rtc.wake_off = nullptr;
    auto *info = static_cast<struct cmos_rtc_board_info *>(dev->platform_data);
    if (info) {
        board_flags = info->flags;
        if (info->address_space)
            address_space = info->address_space;
        if (info->rtc_day_alarm && info->rtc_day_alarm < 128)
            cmos_rtc.day_alrm = info->rtc_day_alarm;
        if (info->rtc_mon_alarm && info->rtc_mon_alarm < 128)
            cmos_rtc.mon_alrm = info->rtc_mon_alarm;
        if (info->rtc_century && info->rtc_century < 128)
            cmos_rtc.century = info->rtc_century;
        if (info->wake_on && info->wake_off) {
            cmos_rtc.wake_on = info->wake_on;
            cmos_rtc.wake_off = info->wake_off;
        }
    }

    cmos_rtc.dev = dev;
    dev_set_drvdata(dev, &cmos_rtc);
    cmos_rtc.rtc = rtc_device_register("rtc_cmos", dev, &cmos_rtc_ops, nullptr);
    int retval;
    if (IS_ERR(cmos_rtc.rtc)) {
        retval = PTR_ERR(cmos_rtc.rtc);
        cmos_rtc.rtc = nullptr;
        cmos_rtc.dev = nullptr;
        dev_set_drvdata(dev, nullptr);
        release_region(ports->start, len);
        cmos_rtc.iomem = nullptr;
        return retval;
    }
    claimed->name = dev_name(&cmos_rtc.rtc->dev);

    {
        unsigned long flags;
        spin_lock_irqsave(&rtc_lock, flags);
        if (!(board_flags & CMOS_RTC_FLAGS_NOFREQ)) {
            cmos_rtc.rtc->irq_freq = 1024;
            hpet_set_periodic_freq(cmos_rtc.rtc->irq_freq);
            CMOS_WRITE(RTC_REF_CLCK_32KHZ | 0x06, RTC_FREQ_SELECT);
        }
        if (is_valid_irq(rtc_irq))
            cmos_irq_disable(&cmos_rtc, RTC_IRQMASK);
        u8 rtc_control = CMOS_READ(RTC_CONTROL);
        spin_unlock_irqrestore(&rtc_lock, flags);

        if (is_valid_irq(rtc_irq) && !(rtc_control & RTC_24H)) {
            dev_warn(dev, "only 24-hr supported\n");
            retval = -ENXIO;
            goto cleanup1;
        }
    }

    if (is_valid_irq(rtc_irq)) {
        irq_handler_t rtc_cmos_int_handler;
        if (is_hpet_enabled()) {
            retval = hpet_register_irq_handler(cmos_hpet_handler);
            if (retval) {
                dev_warn(dev, "hpet_register_irq_handler  failed in rtc_init().");
                goto cleanup1;
            }
            rtc_cmos_int_handler = hpet_rtc_irq;
        } else {
            rtc_cmos_int_handler = cmos_interrupt;
        }
        retval = request_irq(rtc_irq, rtc_cmos_int_handler, 0, dev_name(&cmos_rtc.rtc->dev), cmos_rtc.rtc);
        if (retval < 0) {
            dev_dbg(dev, "IRQ %d is already in use\n", rtc_irq);
            hpet_unregister_irq_handler(cmos_hpet_handler);
            goto cleanup1;
        }
    }
    hpet_rtc_timer_init();

    nvram_size = address_space - NVRAM_OFFSET_BASE;
    cmos_nvram_attr.size = nvram_size;
    retval = sysfs_create_bin_file(&dev->kobj, &cmos_nvram_attr);
    if (retval) {
        dev_dbg(dev, "can't create nvram file? %d\n", retval);
        if (is_valid_irq(rtc_irq)) {
            free_irq(rtc_irq, cmos_rtc.rtc);
            hpet_unregister_irq_handler(cmos_hpet_handler);
        }
        goto cleanup1;
    }

    dev_info(dev, "%s%s, %zd bytes nvram%s\n",
             !is_valid_irq(rtc_irq) ? "no alarms"
             : cmos_rtc.mon_alrm    ? "alarms up to one year"
             : cmos_rtc.day_alrm    ? "alarms up to one month"
                                    : "alarms up to one day",
             cmos_rtc.century ? ", y3k" : "", (ssize_t)nvram_size, is_hpet_enabled() ? ", hpet irqs" : "");
    return 0;

cleanup1:
    cmos_rtc.dev = nullptr;
    dev_set_drvdata(dev, nullptr);
    rtc_device_unregister(cmos_rtc.rtc);
    cmos_rtc.rtc = nullptr;
    release_region(ports->start, len);
    cmos_rtc.iomem = nullptr;
    return retval;
}

int cmos_suspend(struct device *dev)
{
    struct cmos_rtc *cmos = static_cast<struct cmos_rtc *>(dev_get_drvdata(dev));
    if (!cmos)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    u8 tmp = CMOS_READ(RTC_CONTROL);
    cmos->suspend_ctrl = tmp;
    suspend_tod = cmos_time_of_day();
    if (tmp & RTC_IRQMASK) {
        u8 mask = device_may_wakeup(dev) ? (RTC_PIE | RTC_UIE) : RTC_IRQMASK;
        tmp &= ~mask;
        CMOS_WRITE(tmp, RTC_CONTROL);
        hpet_mask_rtc_irq_bit(mask);
        cmos_checkintr(cmos, tmp);
    }
    spin_unlock_irqrestore(&rtc_lock, flags);

    if (tmp & RTC_AIE) {
        cmos->enabled_wake = 1;
        if (cmos->wake_on)
            cmos->wake_on(dev);
        else
            enable_irq_wake(cmos->irq);
    }
    dev_dbg(dev, "suspend%s, ctrl %02x\n", (tmp & RTC_AIE) ? ", alarm may wake" : "", tmp);
    return 0;
}

int cmos_resume(struct device *dev)
{
    struct cmos_rtc *cmos = static_cast<struct cmos_rtc *>(dev_get_drvdata(dev));
    if (!cmos)
        return 0;
    const bool was_wake = cmos->enabled_wake;
    if (cmos->enabled_wake) {
        if (cmos->wake_off)
            cmos->wake_off(dev);
        else
            disable_irq_wake(cmos->irq);
        cmos->enabled_wake = 0;
    }

    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    u8 tmp = cmos->suspend_ctrl;
    cmos->suspend_ctrl = 0;
    if (tmp & RTC_IRQMASK) {
        if (device_may_wakeup(dev))
            hpet_rtc_timer_init();
        u8 mask;
        do {
            CMOS_WRITE(tmp, RTC_CONTROL);
            hpet_set_rtc_irq_bit(tmp & RTC_IRQMASK);
            mask = CMOS_READ(RTC_INTR_FLAGS);
            mask &= (tmp & RTC_IRQMASK) | RTC_IRQF;
            if (!is_hpet_enabled() || !is_intr(mask))
                break;
            // The HPET held back the wake alarm's interrupt: report it
            // here, and the alarm is one-shot all the same.
            rtc_update_irq(cmos->rtc, 1, mask);
            tmp &= ~RTC_AIE;
            hpet_mask_rtc_irq_bit(RTC_AIE);
        } while (mask & RTC_AIE);
        // The firmware's resume path reads register C, which clears the
        // flag of the alarm that woke the machine: an alarm whose time of
        // day has come during the sleep is reported here, or the class
        // would wait for it for ever.
        if ((tmp & RTC_AIE) && was_wake && alarm_came_during_sleep()) {
            tmp &= ~RTC_AIE;
            CMOS_WRITE(tmp, RTC_CONTROL);
            hpet_mask_rtc_irq_bit(RTC_AIE);
            spin_unlock_irqrestore(&rtc_lock, flags);
            rtc_update_irq(cmos->rtc, 1, RTC_IRQF | RTC_AF);
            spin_lock_irqsave(&rtc_lock, flags);
        }
    }
    spin_unlock_irqrestore(&rtc_lock, flags);
    dev_dbg(dev, "resume, ctrl %02x\n", tmp);
    return 0;
}

void cmos_check_quirks(void) { dmi_check_system(rtc_quirks); }

int add_rtc_cmos(void)
{
    struct pnp_dev *dev;
    pnp_for_each_dev(dev) {
        for (unsigned i = 0; rtc_ids[i].id[0]; i++)
            if (compare_pnp_id(dev->id, rtc_ids[i].id))
                return 0;
    }
    if (acpi_gbl_FADT.boot_flags & FADT_BOOT_NO_CMOS_RTC) {
        pr_info("ACPI: not registering RTC platform device\n");
        return -ENODEV;
    }
    static const struct resource res[] = {
        {.start = RTC_PORT(0), .end = RTC_PORT(1), .name = nullptr, .flags = IORESOURCE_IO,
         .parent = nullptr, .sibling = nullptr, .child = nullptr},
        {.start = RTC_IRQ, .end = RTC_IRQ, .name = nullptr, .flags = IORESOURCE_IRQ,
         .parent = nullptr, .sibling = nullptr, .child = nullptr},
    };
    struct platform_device *pd = platform_device_register_simple("rtc_cmos", -1, res, 2);
    if (IS_ERR(pd))
        return PTR_ERR(pd);
    pr_info("registered platform RTC device (no PNP device found)\n");
    return 0;
}
device_initcall(add_rtc_cmos);

int cmos_init(void)
{
    cmos_pm_ops.suspend = cmos_pm_ops.freeze = cmos_suspend;
    cmos_pm_ops.poweroff = cmos_poweroff;
    cmos_pm_ops.resume = cmos_pm_ops.thaw = cmos_pm_ops.restore = cmos_resume;
    cmos_pnp_driver.driver.pm = &cmos_pm_ops;
    cmos_platform_driver.driver.name = "rtc_cmos";
    cmos_platform_driver.driver.pm = &cmos_pm_ops;

    int retval = pnp_register_driver(&cmos_pnp_driver);
    if (retval == 0)
        pnp_driver_registered = true;
    if (!cmos_rtc.dev) {
        retval = platform_driver_probe(&cmos_platform_driver, cmos_platform_probe);
        if (retval == 0)
            platform_driver_registered = true;
    }
    cmos_check_quirks();
    if (retval == 0)
        return 0;
    if (pnp_driver_registered) {
        pnp_unregister_driver(&cmos_pnp_driver);
        pnp_driver_registered = false;
    }
    return retval;
}
device_initcall(cmos_init);

} // extern "C"
