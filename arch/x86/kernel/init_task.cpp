// The boot task and its stack, and the boot CPU's per-CPU words that the
// entry code and the scheduler read from the very first instruction.
#include <tovix/sched.h>
#include <tovix/cred.h>
#include <tovix/nsproxy.h>
#include <tovix/sched_signal.h>
#include <tovix/fdtable.h>
#include <tovix/fs_struct.h>
#include <tovix/mm_types.h>
#include <tovix/personality.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/thread_info.h>
#include <tovix/export.h>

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

// The boot task's thread group.  Limits without a natural bound start at
// infinity; the stack at 8 MiB, core files off, 1024 open files (4096
// hard), 64 KiB locked memory, 800 KiB of message queues, no nice raise or
// real-time priority.  The process and pending-signal counts are sized
// from memory at fork_init; until then they hold a small fixed bound
// rather than zero, which would refuse the first fork and every queued
// signal.
struct signal_struct init_signals = {
    .sigcnt = {1},
    .live = {1},
    .nr_threads = 1,
    .thread_head = LIST_HEAD_INIT(init_task.thread_node),
    .wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
    .shared_pending = {.list = LIST_HEAD_INIT(init_signals.shared_pending.list), .signal = {}},
    .posix_timers = LIST_HEAD_INIT(init_signals.posix_timers),
    .rlim = {
        {RLIM_INFINITY, RLIM_INFINITY}, // RLIMIT_CPU
        {RLIM_INFINITY, RLIM_INFINITY}, // RLIMIT_FSIZE
        {RLIM_INFINITY, RLIM_INFINITY}, // RLIMIT_DATA
        {8ul << 20, RLIM_INFINITY}, // RLIMIT_STACK
        {0, RLIM_INFINITY}, // RLIMIT_CORE
        {RLIM_INFINITY, RLIM_INFINITY}, // RLIMIT_RSS
        {1024, 1024}, // RLIMIT_NPROC
        {1024, 4096}, // RLIMIT_NOFILE
        {64ul << 10, 64ul << 10}, // RLIMIT_MEMLOCK
        {RLIM_INFINITY, RLIM_INFINITY}, // RLIMIT_AS
        {RLIM_INFINITY, RLIM_INFINITY}, // RLIMIT_LOCKS
        {1024, 1024}, // RLIMIT_SIGPENDING
        {819200, 819200}, // RLIMIT_MSGQUEUE
        {0, 0}, // RLIMIT_NICE
        {0, 0}, // RLIMIT_RTPRIO
        {RLIM_INFINITY, RLIM_INFINITY}, // RLIMIT_RTTIME
    },
    .group_rwsem = __RWSEM_INITIALIZER(init_signals.group_rwsem),
    .cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
    .cputimer = {.cputime = {}, .running = 0, .lock = __RAW_SPIN_LOCK_UNLOCKED(init_signals.cputimer.lock)},
    .cpu_timers = {LIST_HEAD_INIT(init_signals.cpu_timers[0]), LIST_HEAD_INIT(init_signals.cpu_timers[1]),
                   LIST_HEAD_INIT(init_signals.cpu_timers[2])},
};

struct sighand_struct init_sighand = {
    .count = {1},
    .action = {},
    .siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
    .signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
};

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
    .tasks = LIST_HEAD_INIT(init_task.tasks),
    .mm = nullptr,
    .active_mm = &init_mm,
    .pid = 0,
    .stack_canary = 0,
    .real_parent = &init_task,
    .parent = &init_task,
    .children = LIST_HEAD_INIT(init_task.children),
    .sibling = LIST_HEAD_INIT(init_task.sibling),
    .group_leader = &init_task,
    .ptraced = LIST_HEAD_INIT(init_task.ptraced),
    .ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
    // The idle tasks' pid (number 0) is never hashed: nothing finds them
    // by number.
    .pids = {{.node = {}, .pid = &init_struct_pid},
             {.node = {}, .pid = &init_struct_pid},
             {.node = {}, .pid = &init_struct_pid}},
    .thread_group = LIST_HEAD_INIT(init_task.thread_group),
    .thread_node = LIST_HEAD_INIT(init_signals.thread_head),
    .real_cred = &init_cred,
    .cred = &init_cred,
    .comm = "swapper",
    // The SYSENTER selector every task inherits (the TSS caches the same
    // value, so switching between kernel tasks never writes the MSR).
    .thread = {.sysenter_cs = __KERNEL_CS},
    .nsproxy = &init_nsproxy,
    .signal = &init_signals,
    .sighand = &init_sighand,
    .pending = {.list = LIST_HEAD_INIT(init_task.pending.list), .signal = {}},
    .fs = &init_fs,
    .files = &init_files,
    .alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
    .pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
    .rcu_node_entry = LIST_HEAD_INIT(init_task.rcu_node_entry),
    // 50 us: how late a sleeper's timer may fire to share an interrupt.
    .timer_slack_ns = 50000,
    .default_timer_slack_ns = 50000,
    .pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
    .cpu_timers = {LIST_HEAD_INIT(init_task.cpu_timers[0]), LIST_HEAD_INIT(init_task.cpu_timers[1]),
                   LIST_HEAD_INIT(init_task.cpu_timers[2])},
    .loginuid = INVALID_UID,
    .sessionid = 4294967295u,
};
#pragma GCC diagnostic pop

} // extern "C"

DEFINE_PER_CPU(task_struct *, current_task) = &init_task;
// Until the scheduler runs, the boot task holds one level of preemption
// disabled and no reschedule is pending (a zero count would mean one is).
DEFINE_PER_CPU(int, __preempt_count) = (int)INIT_PREEMPT_COUNT;
EXPORT_SYMBOL(__preempt_count);
DEFINE_PER_CPU(int, cpu_number) = 0;
EXPORT_SYMBOL(cpu_number);
DEFINE_PER_CPU(unsigned long, this_cpu_off) = 0;
EXPORT_SYMBOL(this_cpu_off);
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
    // The PnP BIOS segments: 32-bit thunk code, 16-bit BIOS code and data,
    // two 16-bit argument windows; the BIOS enumerator sets their bases.
    g.gdt[GDT_ENTRY_PNPBIOS_CS32] = {0x0000ffff, 0x00409a00};
    g.gdt[GDT_ENTRY_PNPBIOS_CS16] = {0x0000ffff, 0x00009a00};
    g.gdt[GDT_ENTRY_PNPBIOS_DS] = {0x0000ffff, 0x00009200};
    g.gdt[GDT_ENTRY_PNPBIOS_TS1] = {0x00000000, 0x00009200};
    g.gdt[GDT_ENTRY_PNPBIOS_TS2] = {0x00000000, 0x00009200};
    return g;
}
} // namespace

// The GDT template: flat kernel and user segments, the per-CPU segment
// (base 0 for the linked copy) and the 24-byte read-only canary segment
// whose base start-up points at stack_canary.
constinit DEFINE_PER_CPU_PAGE_ALIGNED(struct gdt_page, gdt_page) = make_gdt();
