// The x86 PMU code in the emulator: no "cpu" PMU registers (its counters
// are not real), the counter reservation works on this processor's banks,
// and the hooks the event core calls for a sample's frame give the
// instruction pointer, record flags, control-page fields and kernel call
// chain of a real frame.
#include <tovix/ktest.h>
#include <tovix/perf_event.h>
#include <tovix/sched.h>
#include <tovix/sched_clock.h>
#include <tovix/string.h>
#include <tovix/x86/perf_event.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/segment.h>

#include "../../../arch/x86/events/perf_event.h"

namespace {

void no_cpu_pmu_in_the_emulator(ktest *t)
{
    // The boot checks refused the counters: nothing is armed.
    KT_EXPECT(t, x86_pmu.handle_irq == nullptr);
    struct x86_pmu_capability cap;
    memset(&cap, 0xff, sizeof(cap));
    perf_get_x86_pmu_capability(&cap);
    KT_EXPECT_EQ(t, cap.num_counters_gp, 0);
    KT_EXPECT_EQ(t, cap.version, 0);
    // RDPMC faults here: no control page may offer it.
    KT_EXPECT_EQ(t, x86_pmu.attr_rdpmc, 0);
}

void reservation_of_this_processors_counters(ktest *t)
{
    unsigned int ctr = boot_cpu_data.x86_vendor == X86_VENDOR_AMD ? 0xc0010007 : 0xc4;
    unsigned int sel = boot_cpu_data.x86_vendor == X86_VENDOR_AMD ? 0xc0010003 : 0x189;
    KT_EXPECT_EQ(t, nmi_perfctr_msr_to_bit(ctr), 3u);
    KT_EXPECT_EQ(t, nmi_evntsel_msr_to_bit(sel), 3u);
    KT_EXPECT(t, avail_to_resrv_perfctr_nmi_bit(3));
    KT_EXPECT_EQ(t, reserve_perfctr_nmi(ctr), 1);
    KT_EXPECT_EQ(t, reserve_perfctr_nmi(ctr), 0);
    KT_EXPECT(t, !avail_to_resrv_perfctr_nmi_bit(3));
    release_perfctr_nmi(ctr);
    KT_EXPECT(t, avail_to_resrv_perfctr_nmi_bit(3));
    KT_EXPECT_EQ(t, reserve_evntsel_nmi(sel), 1);
    KT_EXPECT_EQ(t, reserve_evntsel_nmi(sel), 0);
    release_evntsel_nmi(sel);
}

void instruction_pointer_and_flags(ktest *t)
{
    struct pt_regs regs;
    memset(&regs, 0, sizeof(regs));
    regs.ip = 0xc0101234;
    regs.cs = __KERNEL_CS;
    KT_EXPECT_EQ(t, perf_misc_flags(&regs), (unsigned long)PERF_RECORD_MISC_KERNEL);
    KT_EXPECT_EQ(t, perf_instruction_pointer(&regs), 0xc0101234ul);

    regs.ip = 0x08048000;
    regs.cs = __USER_CS;
    KT_EXPECT_EQ(t, perf_misc_flags(&regs), (unsigned long)PERF_RECORD_MISC_USER);
    KT_EXPECT_EQ(t, perf_instruction_pointer(&regs), 0x08048000ul);

    // The PEBS and IBS code mark an exact IP in bit 3 of the flags image.
    regs.flags = PERF_EFLAGS_EXACT;
    KT_EXPECT_EQ(t, perf_misc_flags(&regs), (unsigned long)(PERF_RECORD_MISC_USER | PERF_RECORD_MISC_EXACT_IP));

    // Virtual-8086 mode: the segment is a paragraph number.
    regs.flags = X86_EFLAGS_VM;
    regs.cs = 0x1234;
    regs.ip = 0x10;
    KT_EXPECT_EQ(t, perf_instruction_pointer(&regs), 0x12350ul);
}

// A frame of its own, so that the walk has a known return address.
noinline unsigned long walk_from_here(struct perf_callchain_entry *entry)
{
    struct pt_regs regs;
    memset(&regs, 0, sizeof(regs));
    regs.ip = (unsigned long)&walk_from_here;
    regs.cs = __KERNEL_CS;
    regs.bp = (unsigned long)__builtin_frame_address(0);
    perf_callchain_kernel(entry, &regs);
    return (unsigned long)__builtin_return_address(0);
}

void kernel_call_chain(ktest *t)
{
    static struct perf_callchain_entry entry;
    entry.nr = 0;
    unsigned long ret = walk_from_here(&entry);
    KT_EXPECT(t, entry.nr >= 2);
    KT_EXPECT_EQ(t, entry.ip[0], (u64)(unsigned long)&walk_from_here);
    bool found = false;
    for (u64 i = 1; i < entry.nr; i++)
        found |= entry.ip[i] == ret;
    KT_EXPECT(t, found);
    KT_EXPECT(t, entry.nr <= PERF_MAX_STACK_DEPTH);
}

void user_call_chain_without_a_user_space(ktest *t)
{
    static struct perf_callchain_entry entry;
    struct pt_regs regs;
    memset(&regs, 0, sizeof(regs));
    regs.ip = 0x08048000;
    regs.cs = __USER_CS;
    regs.bp = 0xbffff000;
    entry.nr = 0;
    // The init thread has no memory map yet: the IP alone.
    perf_callchain_user(&entry, &regs);
    KT_EXPECT_EQ(t, entry.nr, current->mm ? entry.nr : (u64)1);
    KT_EXPECT_EQ(t, entry.ip[0], (u64)0x08048000);
    // A virtual-8086 frame has no chain at all.
    entry.nr = 0;
    regs.flags = X86_EFLAGS_VM;
    perf_callchain_user(&entry, &regs);
    KT_EXPECT_EQ(t, entry.nr, (u64)0);
}

void control_page_fields(ktest *t)
{
    static struct perf_event_mmap_page page;
    memset(&page, 0xff, sizeof(page));
    u64 now = sched_clock();
    arch_perf_update_userpage(&page, now);
    KT_EXPECT_EQ(t, page.cap_user_rdpmc, 0u);
    KT_EXPECT_EQ(t, page.pmc_width, 0u);
    if (sched_clock_stable()) {
        KT_EXPECT_EQ(t, page.cap_user_time, 1u);
        KT_EXPECT_EQ(t, page.cap_user_time_zero, 1u);
        KT_EXPECT_EQ(t, page.time_offset, page.time_zero - now);
        KT_EXPECT(t, page.time_mult != 0);
    } else {
        KT_EXPECT_EQ(t, page.cap_user_time, 0u);
        KT_EXPECT_EQ(t, page.cap_user_time_zero, 0u);
    }
}

} // namespace

KTEST_SUITE(perf_x86, KTEST_CASE(no_cpu_pmu_in_the_emulator), KTEST_CASE(reservation_of_this_processors_counters),
            KTEST_CASE(instruction_pointer_and_flags), KTEST_CASE(kernel_call_chain),
            KTEST_CASE(user_call_chain_without_a_user_space), KTEST_CASE(control_page_fields));
