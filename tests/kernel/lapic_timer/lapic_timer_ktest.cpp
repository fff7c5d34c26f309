// The local APIC timer as the boot CPU's tick device: what registration
// made of the device and its pipeline timer (with the boot options that
// leave it out), the one-shot programming of the counter or of the TSC
// deadline, and the tick running on the timer's vector while IRQ 0 stays
// quiet.  The same suite runs on a processor with the TSC-deadline timer
// and on one without; each case checks the mode it finds.
#include <tovix/clockchips.h>
#include <tovix/fs.h>
#include <tovix/hrtimer.h>
#include <tovix/irqdesc.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/oflux_timer.h>
#include <tovix/percpu-alloc.h>
#include <tovix/string.h>
#include <tovix/tick.h>
#include <tovix/x86/i8253.h>
#include <tovix/timer.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/apic_timer.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/irq_vectors.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tsc.h>
#include <uapi/tovix/fcntl.h>

#include "../fs/path_ops.h"

namespace {

constexpr u32 MSR_TSC_DEADLINE = 0x6e0;

bool deadline_mode() { return boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER); }

struct clock_event_device *boot_lapic() { return &per_cpu(lapic_events, 0); }

struct clock_event_device *boot_tick_device() { return per_cpu(tick_cpu_device, 0).evtdev; }

bool hres_active()
{
    struct hrtimer probe;
    hrtimer_init(&probe, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    return probe.base->cpu_base->hres_active;
}

bool want_hres() { return !ktest_cmdline_has("highres=off"); }

// The switch to high resolution waits for the clock source watchdog's
// first pass: bounded, until it came.
void settle_hres()
{
    for (int i = 0; i < 100 && want_hres() && !hres_active(); i++)
        msleep(100);
}

// Registration: with "noapictimer" a dummy placeholder on a machine with
// more CPUs possible, nothing at all on one; else the boot CPU's tick
// device, linked to its pipeline timer, in the mode the processor allows.
void device_registered_as_the_tick(ktest *t)
{
    struct clock_event_device *levt = boot_lapic();
    if (disable_apic_timer) {
        // With other CPUs running, the placeholder is the boot CPU's tick
        // device too, served by the broadcast device like theirs.
        if (num_online_cpus() > 1)
            KT_EXPECT(t, boot_tick_device() == levt && tick_is_broadcast_device(global_clock_event));
        else
            KT_EXPECT(t, boot_tick_device() != levt);
        KT_EXPECT(t, levt->oflux_timer == nullptr);
        if (num_possible_cpus() > 1) {
            KT_EXPECT_STREQ(t, levt->name, "lapic");
            KT_EXPECT(t, (levt->features & CE_FEAT_DUMMY) != 0);
        } else {
            KT_EXPECT(t, levt->name == nullptr);
            KT_EXPECT(t, levt->event_handler == nullptr);
        }
        return;
    }

    settle_hres();
    KT_EXPECT(t, boot_tick_device() == levt);
    KT_EXPECT_STREQ(t, levt->name, "lapic");
    KT_EXPECT_EQ(t, levt->irq, -1);
    KT_EXPECT_EQ(t, levt->features & CE_FEAT_DUMMY, 0u);
    KT_EXPECT(t, cpumask_equal(levt->cpumask, cpumask_of(0)));
    bool arat = boot_cpu_has(X86_FEATURE_ARAT);
    KT_EXPECT_EQ(t, levt->rating, arat ? 150 : 100);
    KT_EXPECT_EQ(t, (levt->features & CE_FEAT_C3STOP) != 0, !arat);
    // Periodic only when the boot options keep the tick so; high
    // resolution, unless they turn it off, runs on this device's
    // interrupts.
    bool periodic = ktest_cmdline_has("highres=off") && ktest_cmdline_has("nohz=off");
    KT_EXPECT_EQ(t, levt->mode, periodic ? CLOCK_EVT_MODE_PERIODIC : CLOCK_EVT_MODE_ONESHOT);
    KT_EXPECT_EQ(t, hres_active(), want_hres());
    if (want_hres())
        KT_EXPECT(t, levt->event_handler == hrtimer_interrupt);
    if (deadline_mode()) {
        KT_EXPECT_EQ(t, levt->features & (CE_FEAT_PERIODIC | CE_FEAT_ONESHOT), (unsigned)CE_FEAT_ONESHOT);
        KT_EXPECT_EQ(t, levt->min_delta_ticks, 0xFul);
        KT_EXPECT_EQ(t, levt->max_delta_ticks, ~0ul);
    } else {
        KT_EXPECT_EQ(t, levt->features & (CE_FEAT_PERIODIC | CE_FEAT_ONESHOT),
                     (unsigned)(CE_FEAT_PERIODIC | CE_FEAT_ONESHOT));
        // Measured against the PM timer: QEMU's timer runs at 1 GHz, 4,000,000
        // bus counts a jiffy; within 2 % on any host.
        KT_EXPECT(t, lapic_timer_frequency > 3920000 && lapic_timer_frequency < 4080000);
        KT_EXPECT_EQ(t, levt->shift, 32u);
    }

    struct oflux_timer *it = levt->oflux_timer;
    KT_EXPECT(t, it == &per_cpu(lapic_itimer, 0));
    if (!it)
        return;
    KT_EXPECT_EQ(t, it->irq, (int)OFLUX_APIC_TIMER_IRQ);
    KT_EXPECT(t, it->ack == lapic_itimer_ack);
    KT_EXPECT(t, it->host_timer == levt);
    KT_EXPECT_STREQ(t, it->name, "lapic");
    KT_EXPECT_EQ(t, it->freq, (unsigned long)((1000000000ull * levt->mult) >> levt->shift));
    KT_EXPECT(t, it->freq != 0);
}

// The next event as the tick layer programs it: a count at the initial
// count register with the divider at 16, or an absolute TSC value 32
// cycles a count ahead in MSR 0x6E0.  The tick's own next event is
// programmed again afterwards.
void oneshot_programs_count_or_deadline(ktest *t)
{
    struct clock_event_device *levt = boot_lapic();
    if (disable_apic_timer || boot_tick_device() != levt || levt->mode != CLOCK_EVT_MODE_ONESHOT)
        return;
    const unsigned long delta = 0x345678;
    unsigned long flags = hard_local_irq_save();
    u64 before = rdtsc();
    int ret = levt->set_next_event(delta, levt);
    u64 after = rdtsc();
    u32 lvtt = apic_read(APIC_LVTT);
    u64 deadline = deadline_mode() ? rdmsrl(MSR_TSC_DEADLINE) : 0;
    u32 tmict = apic_read(APIC_TMICT), tmcct = apic_read(APIC_TMCCT), tdcr = apic_read(APIC_TDCR);
    int reprogrammed = clockevents_program_event(levt, levt->next_event, true);
    hard_local_irq_restore(flags);

    KT_EXPECT_EQ(t, ret, 0);
    KT_EXPECT_EQ(t, reprogrammed, 0);
    KT_EXPECT_EQ(t, lvtt & APIC_VECTOR_MASK, (u32)LOCAL_TIMER_VECTOR);
    KT_EXPECT_EQ(t, lvtt & APIC_LVT_MASKED, 0u);
    if (deadline_mode()) {
        KT_EXPECT_EQ(t, lvtt & (3u << 17), (u32)APIC_LVT_TIMER_TSCDEADLINE);
        KT_EXPECT(t, deadline >= before + delta * 32 && deadline <= after + delta * 32);
    } else {
        KT_EXPECT_EQ(t, lvtt & (3u << 17), 0u); // one-shot
        KT_EXPECT_EQ(t, tmict, (u32)delta);
        KT_EXPECT(t, tmcct <= delta);
        KT_EXPECT_EQ(t, tdcr & 0xbu, (u32)APIC_TDR_DIV_16);
    }
}

// Once the timer is the tick device the tick comes on its vector, counted
// as LOC, and the device that ticked before (now offered to broadcast,
// which no CPU needs while none sleeps deeply) raises no IRQ 0.
void tick_on_the_timer_vector(ktest *t)
{
    struct clock_event_device *levt = boot_lapic();
    if (disable_apic_timer || boot_tick_device() != levt)
        return;
    unsigned int loc = per_cpu(irq_stat, 0).apic_timer_irqs;
    unsigned int irq0 = kstat_irqs(0);
    unsigned long j = jiffies;
    msleep(200);
    unsigned long ticks = jiffies - j;
    unsigned int locs = per_cpu(irq_stat, 0).apic_timer_irqs - loc;
    KT_EXPECT(t, ticks >= 40);
    // Tickless: at least the sleep's own wake-up, at most one per tick and
    // its high-resolution timers.
    KT_EXPECT(t, locs >= 1);
    KT_EXPECT_EQ(t, kstat_irqs(0) - irq0, 0u);
}

// /proc/timer_list as a reader sees it, from a private mount of proc.
char timer_list[32768];

long read_timer_list()
{
    const char *dir = "/lapic_timer_proc";
    path_ops::kernel_ds_scope ds;
    if (path_ops::do_mkdir(dir) != 0)
        return -1;
    long n = -1;
    if (path_ops::do_mount("proc", dir, "proc", 0) == 0) {
        long fd = path_ops::do_open("/lapic_timer_proc/timer_list", O_RDONLY);
        if (fd >= 0) {
            n = 0;
            for (long r; n < (long)sizeof(timer_list) - 1 &&
                         (r = sys_read((unsigned int)fd, timer_list + n, sizeof(timer_list) - 1 - n)) > 0;)
                n += r;
            timer_list[n] = '\0';
            path_ops::do_close(fd);
        }
        path_ops::settle();
        path_ops::do_umount(dir);
    }
    path_ops::do_rmdir(dir);
    return n;
}

// The boot CPU's record: its tick device is "lapic", with high
// resolution on unless the options said no; the device it replaced went
// to broadcast.
void timer_list_names_lapic(ktest *t)
{
    if (disable_apic_timer || boot_tick_device() != boot_lapic())
        return;
    settle_hres();
    KT_EXPECT(t, read_timer_list() > 0);
    KT_EXPECT(t, strstr(timer_list, want_hres() ? "  .hres_active    : 1\n" : "  .hres_active    : 0\n") != nullptr);
    KT_EXPECT(t, strstr(timer_list, "Per CPU device: 0\nClock Event Device: lapic\n") != nullptr);
    const char *b = strstr(timer_list, "Broadcast device\nClock Event Device: ");
    KT_EXPECT(t, b != nullptr);
    if (b) {
        const char *name = b + strlen("Broadcast device\nClock Event Device: ");
        // The HPET when the machine has one, else the PIT.
        KT_EXPECT(t, strncmp(name, "hpet\n", 5) == 0 || strncmp(name, "pit\n", 4) == 0);
    }
}

} // namespace

KTEST_SUITE(lapic_timer, KTEST_CASE(device_registered_as_the_tick), KTEST_CASE(oneshot_programs_count_or_deadline),
            KTEST_CASE(tick_on_the_timer_vector), KTEST_CASE(timer_list_names_lapic));
