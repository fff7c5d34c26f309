// The x86 end of suspend to RAM on the machine itself.  "acpi_sleep": a
// failed entry that comes back through the resume path, a real S3 that
// the runner wakes, the "acpi_sleep=" words, and the firmware NVS memory
// kept across a sleep, with one CPU (the low-level entry runs with the
// others offline).  "acpi_sleep_core": CPU 0 offline refused, then the
// whole path through the sleep core.  Both want a runner that sends the
// wake-up ("--wake-after").
#include <tovix/acpi/kit_hw.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/suspend.h>
#include <tovix/syscore_ops.h>
#include <tovix/timekeeping.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/msr.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/realmode.h>
#include <tovix/x86/segment.h>
#include <tovix/x86/suspend.h>

#include "../misc97/i8237_regs.h"

namespace {

// What a sleep must give back as it was.
struct cpu_view {
    unsigned long cr0, cr3, cr4;
    struct desc_ptr gdt, idt;
    unsigned long tr;
    u64 efer, misc;
    u16 fs, gs, ss;
};

cpu_view look()
{
    cpu_view v{};
    v.cr0 = read_cr0();
    v.cr3 = read_cr3();
    v.cr4 = read_cr4();
    store_gdt(&v.gdt);
    store_idt(&v.idt);
    v.tr = store_tr();
    rdmsrl_safe(0xc0000080, &v.efer);
    rdmsrl_safe(0x1a0, &v.misc);
    __asm__ __volatile__("movw %%fs, %0" : "=r"(v.fs));
    __asm__ __volatile__("movw %%gs, %0" : "=r"(v.gs));
    __asm__ __volatile__("movw %%ss, %0" : "=r"(v.ss));
    return v;
}

void expect_same(ktest *t, const cpu_view &a, const cpu_view &b)
{
    KT_EXPECT_EQ(t, a.cr0, b.cr0);
    KT_EXPECT_EQ(t, a.cr3, b.cr3);
    KT_EXPECT_EQ(t, a.cr4, b.cr4);
    KT_EXPECT_EQ(t, a.gdt.address, b.gdt.address);
    KT_EXPECT_EQ(t, a.idt.address, b.idt.address);
    KT_EXPECT_EQ(t, a.idt.size, b.idt.size);
    KT_EXPECT_EQ(t, a.tr, b.tr);
    KT_EXPECT_EQ(t, a.efer, b.efer);
    KT_EXPECT_EQ(t, a.misc, b.misc);
    KT_EXPECT_EQ(t, a.fs, b.fs);
    KT_EXPECT_EQ(t, a.gs, b.gs);
    KT_EXPECT_EQ(t, a.ss, b.ss);
}

// The timer interrupt reaches the kernel again: jiffies move.  The bound
// only means "hung".
bool ticks_again()
{
    unsigned long j0 = jiffies;
    for (int i = 0; i < 60000; i++) {
        if (time_after(jiffies, j0 + 2))
            return true;
        mdelay(1);
    }
    return false;
}

// The caller of the low-level entry holds the root stage stalled, as the
// sleep core does, with the system-core devices suspended.
int enter_lowlevel(bool prepared)
{
    int err = x86_s3_image_prepare();
    if (err)
        return err;
    local_irq_disable();
    err = syscore_suspend();
    if (err) {
        local_irq_enable();
        x86_s3_image_release();
        return err;
    }
    if (prepared) {
        acpi_set_firmware_waking_vector((u32)acpi_get_wakeup_address());
        acpi_enter_sleep_state_prep(ACPI_STATE_S3);
    }
    int ret = acpi_suspend_lowlevel();
    acpi_write_bit_register(ACPI_BITREG_SCI_ENABLE, 1);
    acpi_leave_sleep_state_prep(ACPI_STATE_S3);
    if (prepared) {
        acpi_leave_sleep_state(ACPI_STATE_S3);
        acpi_set_firmware_waking_vector(0);
    }
    syscore_resume();
    local_irq_enable();
    x86_s3_image_release();
    return ret;
}

// Without the sleep type read first the kit refuses to enter S3: the
// entry returns at once, through the same restore as a wake-up.  A TSS
// left busy would fault at ltr; a lost selector, at the next canary.
void failed_entry_comes_back(ktest *t)
{
    cpu_view before = look();
    int ret = enter_lowlevel(false);
    cpu_view after = look();
    KT_EXPECT_EQ(t, ret, 0);
    expect_same(t, before, after);
    KT_EXPECT_EQ(t, after.tr, GDT_ENTRY_TSS * 8);
    KT_EXPECT(t, ticks_again());
}

void damaged_header_refused(ktest *t)
{
    struct wakeup_header *h = x86_wakeup_header();
    KT_EXPECT(t, h != nullptr);
    if (!h)
        return;
    u32 sig = h->signature;
    h->signature = 0x51EE1112;
    ktest_capture_begin();
    int ret = acpi_suspend_lowlevel();
    const char *log = ktest_capture_end();
    h->signature = sig;
    KT_EXPECT_EQ(t, ret, -EINVAL);
    KT_EXPECT(t, log && strstr(log, "wakeup header does not match"));
}

// The wake-up code lies where the firmware can enter it in real mode.
void wakeup_code_placed(ktest *t)
{
    unsigned long start = acpi_get_wakeup_address();
    KT_EXPECT(t, start != 0);
    KT_EXPECT(t, start < 0x100000);
    KT_EXPECT_EQ(t, start & 15, 0);
    struct wakeup_header *h = x86_wakeup_header();
    KT_EXPECT(t, h && h->signature == WAKEUP_HEADER_SIGNATURE);
}

// A real S3: the runner sees the guest suspended and wakes it.  The
// processor comes back in the state it left, the devices of the system
// core answer (timer ticks), the TSC and the CMOS clock went on.
void real_s3_cycle(ktest *t)
{
    struct timespec cmos0, cmos1;
    read_persistent_clock(&cmos0);
    u64 tsc0 = rdtsc();
    cpu_view before = look();
    pr_info("acpi_sleep: entering S3\n");
    int ret = acpi_suspend_lowlevel ? enter_lowlevel(true) : -ENOSYS;
    cpu_view after = look();
    u64 tsc1 = rdtsc();
    read_persistent_clock(&cmos1);
    pr_info("acpi_sleep: back from S3\n");
    KT_EXPECT_EQ(t, ret, 0);
    expect_same(t, before, after);
    KT_EXPECT(t, tsc1 > tsc0);
    // The runner waits three seconds before it wakes the guest; the CMOS
    // clock has a one-second grain.
    KT_EXPECT(t, cmos1.tv_sec - cmos0.tv_sec >= 2);
    KT_EXPECT(t, ticks_again());
    struct wakeup_header *h = x86_wakeup_header();
    KT_EXPECT(t, h != nullptr);
    if (!h)
        return;
    KT_EXPECT_EQ(t, h->real_magic, WAKEUP_REAL_MAGIC);
    KT_EXPECT_EQ(t, h->pmode_cs, __KERNEL_CS);
    KT_EXPECT_EQ(t, h->pmode_entry, (u32)(unsigned long)wakeup_pmode_return);
    KT_EXPECT_EQ(t, h->pmode_cr4, (u32)before.cr4);
    // CR4 (CPUID exists), EFER and MISC_ENABLE are all writable here.
    KT_EXPECT_EQ(t, h->pmode_behavior, 7);
    // The boot line's "acpi_sleep=" reached the wake-up code.
    KT_EXPECT_EQ(t, h->realmode_flags, (u32)acpi_realmode_flags);
}

// The whole path through the sleep core and the ACPI callbacks: the
// boot's log shows their lines (cmake/pm_pmx86_tests.cmake).
void pm_suspend_mem(ktest *t)
{
    struct timespec cmos0, cmos1;
    read_persistent_clock(&cmos0);
    int before = suspend_stats.success;
    // The legacy DMA controller's channels, scrambled before the sleep,
    // are reset by its resume hook on the way back (the firmware's own
    // resume path leaves them as they were).
    KT_EXPECT(t, i8237_regs::scramble());
    KT_EXPECT_EQ(t, pm_suspend(PM_SUSPEND_MEM), 0);
    KT_EXPECT_EQ(t, i8237_regs::left_scrambled(), 0);
    read_persistent_clock(&cmos1);
    KT_EXPECT_EQ(t, suspend_stats.success, before + 1);
    KT_EXPECT(t, cmos1.tv_sec - cmos0.tv_sec >= 2);
    KT_EXPECT(t, ticks_again());
    // The room for the image copy went back with the transition's end.
    struct wakeup_header *h = x86_wakeup_header();
    KT_EXPECT(t, h && reinterpret_cast<struct wakeup_restore *>(reinterpret_cast<u8 *>(h) + WAKEUP_RESTORE_OFFSET)->count == 0);
}

// "acpi_sleep=" words, each matched by its prefix.  The glue's switches
// only ever get set, so each row checks the bits it adds.
void sleep_option_words(ktest *t)
{
    struct row {
        const char *words;
        unsigned long flags;
        unsigned int switches;
    };
    static const row rows[] = {
        {"s3_bios,s3_mode", 3, 0},
        {"s3_beep", 4, 0},
        {"s3_biosx", 1, 0},
        {"s3_bios,, \t s3_beep", 5, 0},
        {"s3_mod", 0, 0},
        {"bogus", 0, 0},
        {"nonvs", 0, ACPI_SLEEP_NVS_NOSAVE},
        {"nonvs_s3", 0, ACPI_SLEEP_NVS_NOSAVE | ACPI_SLEEP_NVS_NOSAVE_S3},
        {"s4_nohwsig,old_ordering", 0, ACPI_SLEEP_NOSIGCHECK | ACPI_SLEEP_OLD_ORDERING},
    };
    unsigned long saved = acpi_realmode_flags;
    for (const row &r : rows) {
        char buf[64];
        strlcpy(buf, r.words, sizeof(buf));
        unsigned int before = acpi_sleep_switches();
        acpi_realmode_flags = 0;
        acpi_sleep_setup(buf);
        unsigned int after = acpi_sleep_switches();
        if (acpi_realmode_flags != r.flags || (after & r.switches) != r.switches ||
            (after & ~before) != (r.switches & ~before))
            ktest_fail(t, __FILE__, __LINE__, "\"%s\": flags %lu switches %#x (before %#x)", r.words,
                       acpi_realmode_flags, after, before);
    }
    acpi_realmode_flags = saved;
}

// A region registered as firmware NVS comes back as it was saved, to the
// byte, across page-crossing pieces; bytes beside it are not touched.
// The regions stay registered (their memory is never freed), as a
// firmware's do.
void nvs_saved_and_restored(ktest *t)
{
    struct row {
        unsigned long offset, size;
    };
    static const row rows[] = {
        {0x1800, 0x1000}, // two pieces of 0x800
        {0x1000, 0x2800}, // 0x1000, 0x1000, 0x800
        {0x0ff0, 0x20},   // a piece on each side of a page boundary
        {0x0100, 0x1},
    };
    for (const row &r : rows) {
        unsigned long buf = __get_free_pages(GFP_KERNEL_CTX, 2);
        KT_EXPECT(t, buf != 0);
        if (!buf)
            return;
        u8 *p = reinterpret_cast<u8 *>(buf);
        for (unsigned long i = 0; i < 4 * PAGE_SIZE; i++)
            p[i] = (u8)(i * 7 + 1);
        KT_EXPECT_EQ(t, acpi_nvs_register((u64)__pa(buf) + r.offset, r.size), 0);
        KT_EXPECT_EQ(t, suspend_nvs_alloc(), 0);
        KT_EXPECT_EQ(t, suspend_nvs_save(), 0);
        memset(p, 0xAA, 4 * PAGE_SIZE);
        suspend_nvs_restore();
        suspend_nvs_free();
        unsigned long wrong = 0;
        for (unsigned long i = 0; i < 4 * PAGE_SIZE; i++) {
            bool inside = i >= r.offset && i < r.offset + r.size;
            u8 want = inside ? (u8)(i * 7 + 1) : 0xAA;
            if (p[i] != want)
                wrong++;
        }
        if (wrong)
            ktest_fail(t, __FILE__, __LINE__, "region +%#lx size %#lx: %lu bytes wrong", r.offset, r.size, wrong);
    }
}

} // namespace

KTEST_SUITE(acpi_sleep, KTEST_CASE(wakeup_code_placed), KTEST_CASE(damaged_header_refused),
            KTEST_CASE(sleep_option_words), KTEST_CASE(nvs_saved_and_restored),
            KTEST_CASE(failed_entry_comes_back), KTEST_CASE(real_s3_cycle));

namespace {

// Sleep is entered and left on CPU 0: with it offline the first
// notification refuses, before anything was frozen or suspended (boot
// with "cpu0_hotplug" and a second CPU).
void cpu0_offline_refused(ktest *t)
{
    KT_EXPECT_EQ(t, cpu_down(0), 0);
    if (cpu_online(0))
        return;
    int fails = suspend_stats.fail;
    ktest_capture_begin();
    int ret = pm_suspend(PM_SUSPEND_MEM);
    const char *log = ktest_capture_end();
    KT_EXPECT_EQ(t, ret, -ENODEV);
    KT_EXPECT(t, log && strstr(log, "CPU0 is offline."));
    KT_EXPECT(t, log && !strstr(log, "Freezing user space"));
    KT_EXPECT_EQ(t, suspend_stats.fail, fails + 1);
    KT_EXPECT_EQ(t, cpu_up(0), 0);
}

} // namespace

// One real sleep per boot: the runner wakes each sleep it has seen, and
// it sees a sleep only once it has seen the guest run after the last
// wake-up, which back-to-back sleeps in one suite would race.
KTEST_SUITE(acpi_sleep_core, KTEST_CASE(cpu0_offline_refused), KTEST_CASE(pm_suspend_mem));

