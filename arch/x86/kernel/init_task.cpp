// The boot task and its stack, and the boot CPU's per-CPU words that the
// entry code and the scheduler read from the very first instruction.
#include <tovix/sched.h>
#include <tovix/fs_struct.h>
#include <tovix/mm_types.h>
#include <tovix/personality.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/thread_info.h>

extern "C" {

extern const struct sched_class fair_sched_class;

__section(".data..init_task") __aligned(THREAD_SIZE) thread_union init_thread_union = {
    .thread_info = {
        .task = &init_task,
        .exec_domain = &default_exec_domain,
        .flags = 0,
        .status = 0,
        .cpu = 0,
        .saved_preempt_count = (int)INIT_PREEMPT_COUNT,
        .addr_limit = {KERNEL_DS_LIMIT},
        .restart_block = {.fn = do_no_restart_syscall, .futex = {}},
        .oflux_flags = 0,
        .oflux_data = {},
        .sysenter_return = nullptr,
        .sig_on_uaccess_error = 0,
        .uaccess_err = 0,
    },
};

// Every member not named starts at zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
task_struct init_task = {
    .state = 0,
    .stack = &init_thread_union,
    .usage = {2},
    .flags = PF_KTHREAD,
    .prio = DEFAULT_PRIO,
    .static_prio = DEFAULT_PRIO,
    .normal_prio = DEFAULT_PRIO,
    .sched_class = &fair_sched_class,
    .se = {.group_node = LIST_HEAD_INIT(init_task.se.group_node)},
    .rt = {.run_list = LIST_HEAD_INIT(init_task.rt.run_list), .time_slice = RR_TIMESLICE},
    .policy = SCHED_NORMAL,
    .nr_cpus_allowed = NR_CPUS,
    .cpus_allowed = CPU_MASK_ALL,
    .mm = nullptr,
    .active_mm = &init_mm,
    .pid = 0,
    .stack_canary = 0,
    .comm = "swapper",
    // The SYSENTER selector every task inherits (the TSS caches the same
    // value, so switching between kernel tasks never writes the MSR).
    .thread = {.sysenter_cs = __KERNEL_CS},
    .fs = &init_fs,
    .files = nullptr, // no file table before the filesystems
    .alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
    .pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
};
#pragma GCC diagnostic pop

} // extern "C"

DEFINE_PER_CPU(task_struct *, current_task) = &init_task;
// Until the scheduler runs, the boot task holds one level of preemption
// disabled and no reschedule is pending (a zero count would mean one is).
DEFINE_PER_CPU(int, __preempt_count) = (int)INIT_PREEMPT_COUNT;
DEFINE_PER_CPU(int, cpu_number) = 0;
DEFINE_PER_CPU(unsigned long, this_cpu_off) = 0;
DEFINE_PER_CPU(struct stack_canary, stack_canary) = {};

namespace {
constexpr struct gdt_page make_gdt()
{
    struct gdt_page g{};
    g.gdt[GDT_ENTRY_KERNEL_CS] = {0x0000ffff, 0x00cf9a00};
    g.gdt[GDT_ENTRY_KERNEL_DS] = {0x0000ffff, 0x00cf9200};
    g.gdt[GDT_ENTRY_DEFAULT_USER_CS] = {0x0000ffff, 0x00cffa00};
    g.gdt[GDT_ENTRY_DEFAULT_USER_DS] = {0x0000ffff, 0x00cff200};
    g.gdt[GDT_ENTRY_ESPFIX_SS] = {0x0000ffff, 0x00cf9200};
    g.gdt[GDT_ENTRY_PERCPU] = {0x0000ffff, 0x00cf9200};
    g.gdt[GDT_ENTRY_STACK_CANARY] = {0x00000017, 0x00409000};
    return g;
}
} // namespace

// The GDT template: flat kernel and user segments, the per-CPU segment
// (base 0 for the linked copy) and the 24-byte read-only canary segment
// whose base start-up points at stack_canary.
constinit DEFINE_PER_CPU_PAGE_ALIGNED(struct gdt_page, gdt_page) = make_gdt();
