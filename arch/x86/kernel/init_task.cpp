// The boot task and its stack, and the boot CPU's per-CPU words that the
// entry code and the scheduler read from the very first instruction.
#include <tovix/sched.h>
#include <tovix/personality.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/thread_info.h>

extern "C" {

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

task_struct init_task = {
    .state = 0,
    .stack = &init_thread_union,
    .flags = 0x00200000, // a kernel thread
    .stack_canary = 0,
    .pid = 0,
    .comm = "swapper",
    .thread = {},
    .on_cpu = 0,
    .prio = 120, // nice 0
};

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
