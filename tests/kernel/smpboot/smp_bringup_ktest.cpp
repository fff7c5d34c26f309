// Secondary CPU bring-up as the running system shows it: every CPU that
// should be up is up, called in and in its own topology maps; each takes
// its own local timer ticks; the bring-up refuses a CPU that is already
// running or not there; the wait for a dying CPU gives up; a thread that
// starts a new core counts in every CPU of its package.  And the real-mode
// blob: its fix-ups for a given address, and the live copy.
#include <tovix/completion.h>
#include <tovix/cpu.h>
#include <tovix/err.h>
#include <tovix/irqflags.h>
#include <tovix/kthread.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/apic_timer.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/realmode.h>
#include <tovix/x86/smp.h>
#include <tovix/x86/topology.h>

#include "../capture.h"

extern "C" struct cpumask cpu_initialized_mask;

namespace {

unsigned int expected_online()
{
    unsigned int limit = setup_max_cpus ? setup_max_cpus : 1;
    unsigned int present = num_present_cpus();
    return present < limit ? present : limit;
}

void every_cpu_called_in(ktest *t)
{
    KT_EXPECT_EQ(t, num_online_cpus(), expected_online());
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        KT_EXPECT(t, cpumask_test_cpu(cpu, &cpu_callout_mask));
        KT_EXPECT(t, cpumask_test_cpu(cpu, &cpu_callin_mask));
        KT_EXPECT(t, cpumask_test_cpu(cpu, &cpu_initialized_mask));
        KT_EXPECT(t, cpumask_test_cpu(cpu, cpu_active_mask));
        KT_EXPECT_EQ(t, per_cpu(cpu_state, cpu), CPU_ONLINE);
        KT_EXPECT_EQ(t, per_cpu(cpu_info, cpu).cpu_index, cpu);
        KT_EXPECT(t, per_cpu(cpu_info, cpu).loops_per_jiffy != 0);
        KT_EXPECT(t, cpumask_test_cpu(cpu, &cpu_sibling_setup_mask));
        KT_EXPECT(t, cpumask_test_cpu(cpu, topology_thread_cpumask(cpu)));
        KT_EXPECT(t, cpumask_test_cpu(cpu, topology_core_cpumask(cpu)));
        KT_EXPECT(t, cpumask_test_cpu(cpu, cpu_coregroup_mask(cpu)));
        // A core map holds one package only, and siblings share it.
        unsigned int other;
        for_each_cpu(other, topology_core_cpumask(cpu))
            KT_EXPECT_EQ(t, per_cpu(cpu_info, other).phys_proc_id, per_cpu(cpu_info, cpu).phys_proc_id);
        for_each_cpu(other, topology_thread_cpumask(cpu))
            KT_EXPECT(t, cpumask_test_cpu(other, topology_core_cpumask(cpu)));
    }
    // Nobody that is not up has been called in.
    for (unsigned int c = 0; c < NR_CPUS; c++) {
        if (cpu_online(c))
            continue;
        KT_EXPECT(t, !cpumask_test_cpu(c, &cpu_callin_mask));
        KT_EXPECT(t, !cpumask_test_cpu(c, &cpu_sibling_setup_mask));
    }
}

// Each CPU's own APIC timer, counted per CPU.  Waits up to 10 s: a busy
// host may hold a virtual CPU back for a while.
void local_timer_ticks_on_every_cpu(ktest *t)
{
    // "noapictimer": the platform timer ticks instead, on the boot CPU.
    if (disable_apic_timer)
        return;
    unsigned int before[NR_CPUS] = {};
    unsigned int cpu;
    for_each_online_cpu(cpu)
        before[cpu] = READ_ONCE(per_cpu(irq_stat, cpu).apic_timer_irqs);

    struct cpumask pending;
    cpumask_copy(&pending, cpu_online_mask);
    unsigned long deadline = jiffies + 10 * HZ;
    while (!cpumask_empty(&pending) && time_before(jiffies, deadline)) {
        msleep(20);
        for_each_cpu(cpu, &pending) {
            if (READ_ONCE(per_cpu(irq_stat, cpu).apic_timer_irqs) != before[cpu])
                cpumask_clear_cpu(cpu, &pending);
        }
    }
    for_each_cpu(cpu, &pending)
        ktest_fail(t, __FILE__, __LINE__, "CPU %u took no local timer tick in 10 s", cpu);
}

// A CPU that is already called in is not started again; one the firmware
// does not list cannot be.
void bring_up_refusals(ktest *t)
{
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if (cpu == 0)
            continue;
        KT_EXPECT_EQ(t, native_cpu_up(cpu, nullptr), -ENOSYS);
        KT_EXPECT(t, cpu_online(cpu));
        KT_EXPECT_EQ(t, per_cpu(cpu_state, cpu), CPU_ONLINE);
        KT_EXPECT_EQ(t, cpu_up(cpu), -EINVAL);
    }
    for_each_possible_cpu(cpu) {
        if (cpu_present(cpu))
            continue;
        // Possible but never registered: no APIC ID to send to.
        ktest_util::capture log;
        KT_EXPECT_EQ(t, cpu_up(cpu), -EINVAL);
        KT_EXPECT_EQ(t, native_cpu_up(cpu, nullptr), -EINVAL);
        KT_EXPECT(t, strstr(log.finish(), "smpboot: native_cpu_up: bad cpu") != nullptr);
        KT_EXPECT(t, !cpu_online(cpu));
    }
    KT_EXPECT_EQ(t, cpu_up(NR_CPUS - 1 + 1), -EINVAL);
}

// Waiting for a CPU that never dies: ten checks a tenth of a second apart,
// then the complaint.
void cpu_die_gives_up(ktest *t)
{
    if (num_online_cpus() < 2)
        return;
    unsigned int cpu = cpumask_next(0, cpu_online_mask);
    unsigned long start = jiffies;
    ktest_util::capture log;
    native_cpu_die(cpu);
    const char *text = log.finish();
    unsigned long waited = jiffies - start;
    KT_EXPECT(t, waited >= HZ * 9 / 10);
    char want[48];
    snprintf(want, sizeof(want), "smpboot: CPU %u didn't die...", cpu);
    KT_EXPECT(t, strstr(text, want) != nullptr);
    KT_EXPECT(t, strstr(text, "is now offline") == nullptr);
    KT_EXPECT(t, cpu_online(cpu));
}

// A possible CPU that is not up, put into package 0 as a core of its own
// on a machine with several cores per package: every CPU of the package
// counts one more core; taking it out again counts it back.
void new_core_raises_booted_cores(ktest *t)
{
    unsigned int spare = NR_CPUS;
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        if (!cpu_online(cpu))
            spare = cpu;
    }
    if (spare == NR_CPUS)
        return;

    const u16 saved_max_cores = boot_cpu_data.x86_max_cores;
    const struct cpuinfo_x86 saved_spare = per_cpu(cpu_info, spare);
    u16 before[NR_CPUS] = {};
    struct cpumask package = {};
    for_each_cpu(cpu, &cpu_sibling_setup_mask) {
        before[cpu] = per_cpu(cpu_info, cpu).booted_cores;
        if (per_cpu(cpu_info, cpu).phys_proc_id == 0)
            cpumask_set_cpu(cpu, &package);
    }

    boot_cpu_data.x86_max_cores = 8;
    struct cpuinfo_x86 &c = per_cpu(cpu_info, spare);
    c = per_cpu(cpu_info, 0);
    c.phys_proc_id = 0;
    c.cpu_core_id = 0x7f;
    c.booted_cores = 0;
    set_cpu_sibling_map((int)spare);

    KT_EXPECT_EQ(t, cpumask_weight(topology_thread_cpumask(spare)), 1);
    for_each_cpu(cpu, &package) {
        KT_EXPECT(t, cpumask_test_cpu(spare, topology_core_cpumask(cpu)));
        KT_EXPECT(t, cpumask_test_cpu(cpu, topology_core_cpumask(spare)));
        KT_EXPECT_EQ(t, per_cpu(cpu_info, cpu).booted_cores, before[cpu] + 1);
    }
    // Its own count: every core of the package, its own included.
    unsigned int cores = 1;
    for_each_cpu(cpu, &package) {
        if (cpumask_first(topology_thread_cpumask(cpu)) == cpu)
            cores++;
    }
    KT_EXPECT_EQ(t, c.booted_cores, cores);

    remove_siblinginfo((int)spare);
    KT_EXPECT(t, !cpumask_test_cpu(spare, &cpu_sibling_setup_mask));
    for_each_cpu(cpu, &package) {
        KT_EXPECT(t, !cpumask_test_cpu(spare, topology_core_cpumask(cpu)));
        KT_EXPECT_EQ(t, per_cpu(cpu_info, cpu).booted_cores, before[cpu]);
    }
    KT_EXPECT(t, cpumask_empty(topology_core_cpumask(spare)));
    boot_cpu_data.x86_max_cores = saved_max_cores;
    per_cpu(cpu_info, spare) = saved_spare;
}

// The TSC warp test between this CPU and another, both with interrupts
// off, whatever the TSC's standing: counters that follow one clock pass.
int tsc_target_fn(void *data)
{
    unsigned long flags = hard_local_irq_save();
    tsc_sync_measure_target();
    hard_local_irq_restore(flags);
    complete(static_cast<struct completion *>(data));
    while (!kthread_should_stop())
        msleep(10);
    return 0;
}

void tsc_warp_check_passes(ktest *t)
{
    if (num_online_cpus() < 2)
        return;
    preempt_disable();
    int self = raw_smp_processor_id();
    preempt_enable();
    unsigned int other = cpumask_first(cpu_online_mask);
    if ((int)other == self)
        other = cpumask_next(other, cpu_online_mask);

    struct completion done;
    init_completion(&done);
    struct task_struct *k = kthread_create(tsc_target_fn, &done, "ktest_tsc/%u", other);
    KT_EXPECT(t, !IS_ERR(k));
    if (IS_ERR(k))
        return;
    kthread_bind(k, other);

    ktest_util::capture log;
    // Pinned here until the measurement ends: the other side waits for us.
    preempt_disable();
    self = raw_smp_processor_id();
    wake_up_process(k);
    unsigned long flags = hard_local_irq_save();
    tsc_sync_measure_source((int)other);
    hard_local_irq_restore(flags);
    preempt_enable();
    wait_for_completion(&done);
    kthread_stop(k);

    char want[64];
    snprintf(want, sizeof(want), "TSC synchronization [CPU#%d -> CPU#%u]: passed", self, other);
    KT_EXPECT(t, strstr(log.finish(), want) != nullptr);
}

KTEST_SUITE(smp_bringup, KTEST_CASE(every_cpu_called_in), KTEST_CASE(local_timer_ticks_on_every_cpu),
            KTEST_CASE(bring_up_refusals), KTEST_CASE(cpu_die_gives_up), KTEST_CASE(new_core_raises_booted_cores),
            KTEST_CASE(tsc_warp_check_passes));

// ---- The real-mode blob

u32 read32(const unsigned char *p)
{
    u32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

u16 read16(const unsigned char *p)
{
    u16 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Copied as if to 0x9A000: the header's addresses move by that much, and
// both far jumps of the trampoline land in the copy.
void relocation_at_9a000(ktest *t)
{
    constexpr u32 kPhys = 0x9A000;
    size_t size = real_mode_size();
    KT_EXPECT_EQ(t, size % PAGE_SIZE, 0);
    auto *buf = static_cast<unsigned char *>(kzalloc(size, GFP_KERNEL_CTX));
    KT_EXPECT(t, buf != nullptr);
    if (!buf)
        return;
    real_mode_relocate(buf, kPhys);

    const auto *orig = reinterpret_cast<const struct real_mode_header *>(real_mode_blob);
    const auto *hdr = reinterpret_cast<const struct real_mode_header *>(buf);
    KT_EXPECT_EQ(t, hdr->text_start, orig->text_start + kPhys);
    KT_EXPECT_EQ(t, hdr->ro_end, orig->ro_end + kPhys);
    KT_EXPECT_EQ(t, hdr->trampoline_start, orig->trampoline_start + kPhys);
    KT_EXPECT_EQ(t, hdr->trampoline_status, orig->trampoline_status + kPhys);
    KT_EXPECT_EQ(t, hdr->trampoline_header, orig->trampoline_header + kPhys);
    KT_EXPECT_EQ(t, hdr->trampoline_start % PAGE_SIZE, 0);

    // The real-mode far jump (EA ofs16 seg16) reloads CS with the copy's
    // segment; the 32-bit one (66 EA ofs32 sel16) lands in the copy's text.
    const unsigned char *text = buf + orig->trampoline_start;
    int far16 = 0, far32 = 0;
    for (size_t i = 0; i + 8 < 0x80; i++) {
        if (text[i] == 0x66 && text[i + 1] == 0xea) {
            u32 target = read32(text + i + 2);
            KT_EXPECT(t, target >= hdr->text_start && target < hdr->ro_end);
            KT_EXPECT_EQ(t, read16(text + i + 6), __BOOT_CS);
            far32++;
            i += 7;
        } else if (text[i] == 0xea) {
            KT_EXPECT_EQ(t, read16(text + i + 3), kPhys >> 4);
            far16++;
            i += 4;
        }
    }
    KT_EXPECT_EQ(t, far16, 1);
    KT_EXPECT_EQ(t, far32, 1);
    kfree(buf);
}

// The live copy: below 1 MiB, page-aligned, pointing every secondary CPU
// at the kernel's entry with the flat boot GDT, and no start attempt left
// half-done.
void live_copy(ktest *t)
{
    KT_EXPECT(t, real_mode_header != nullptr);
    if (!real_mode_header)
        return;
    unsigned long phys = __pa(real_mode_header);
    KT_EXPECT(t, phys + real_mode_size() <= 0x100000);
    KT_EXPECT_EQ(t, phys % PAGE_SIZE, 0);
    KT_EXPECT_EQ(t, real_mode_header->trampoline_start % PAGE_SIZE, 0);
    KT_EXPECT(t, real_mode_header->trampoline_start > phys && real_mode_header->trampoline_start < 0x100000);
    auto *th = static_cast<const struct trampoline_header *>(__va(real_mode_header->trampoline_header));
    KT_EXPECT_EQ(t, th->start, __pa((unsigned long)startup_32_smp));
    KT_EXPECT_EQ(t, th->gdt_limit, 0x1F);
    KT_EXPECT_EQ(t, *real_mode_trampoline_status(), 0);
    // The warm-reset vector was put back after the last start.
    if (num_online_cpus() > 1)
        KT_EXPECT_EQ(t, *static_cast<const volatile u32 *>(__va(0x467)), 0);
}

KTEST_SUITE(realmode, KTEST_CASE(relocation_at_9a000), KTEST_CASE(live_copy));

} // namespace
