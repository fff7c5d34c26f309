// Performance events inside the kernel: the event, its contexts, the PMU
// registry and every entry point the rest of the kernel (and the PMU
// drivers) call.
//
// Contract, in short:
// - A PMU driver fills a `pmu`, registers it with perf_pmu_register and is
//   then driven only through its operations, always on the CPU concerned
//   with interrupts disabled (add/del/start/stop/read), or from process
//   context (event_init).  It reports overflows with perf_event_overflow
//   (a result of 1 means: stop the event) and reprograms the control page
//   with perf_event_update_userpage.
// - Overflow paths may run in NMI context: they take no lock and allocate
//   nothing; wake-ups, signals and disables go through the event's
//   `pending` irq_work.
// - A context's `lock` is a raw spin lock taken with interrupts disabled;
//   its `mutex` serialises install and remove from process context.  The
//   CPU context's lock is taken before the task context's lock.
// - Events and contexts are freed after an RCU grace period, so lock-free
//   walkers of `event_list` (output, software counting) stay safe.
//
// Each function below says which file implements it.  The files:
//   core      kernel/events/core*.cpp, kernel/perf_cgroup.cpp
//   open      kernel/events/open.cpp, kernel/events/inherit.cpp
//   ring      kernel/events/ring_buffer.cpp, output.cpp, callchain.cpp,
//             overflow.cpp
//   software  kernel/events/software.cpp, kernel/events/hw_breakpoint.cpp
//   x86       arch/x86/events/*
#pragma once

#include <tovix/types.h>
#include <tovix/atomic.h>
#include <tovix/atomic64.h>
#include <tovix/irq_work.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/rcupdate.h>
#include <tovix/spinlock_types.h>
#include <tovix/wait.h>
#ifdef TOVIX_HOST
// The host C library defines the clock ids as macros; the kernel's are constants.
#undef CLOCK_REALTIME
#undef CLOCK_MONOTONIC
#undef CLOCK_BOOTTIME
#undef CLOCK_TAI
#endif
#include <tovix/hrtimer.h>
#include <tovix/jump_label.h>
#include <tovix/ktime.h>
// arch_hw_breakpoint, embedded in hw_perf_event.
#include <tovix/hw_breakpoint.h>

#include <uapi/tovix/perf_event.h>

struct task_struct;
struct pt_regs;
struct module;
struct device;
struct attribute_group;
struct fasync_struct;
struct pid_namespace;
struct perf_cgroup;
struct event_constraint;
struct vm_area_struct;
struct file;
struct poll_table_struct;
struct notifier_block;
struct user_struct;
struct file_operations;

#ifndef __user
#define __user
#endif

extern "C" {

// ---------------------------------------------------------------------------
// Constants

// Event states; an enabled event is one with state >= INACTIVE.
enum perf_event_active_state : int {
    PERF_EVENT_STATE_ERROR = -2,    // a pinned group the PMU cannot take
    PERF_EVENT_STATE_OFF = -1,      // disabled
    PERF_EVENT_STATE_INACTIVE = 0,  // enabled, not counting now
    PERF_EVENT_STATE_ACTIVE = 1,    // on the PMU, counting
};

// `attach_state` bits.
constexpr unsigned int PERF_ATTACH_CONTEXT = 0x01; // in its context's event_list
constexpr unsigned int PERF_ATTACH_GROUP = 0x02;   // in its leader's sibling_list
constexpr unsigned int PERF_ATTACH_TASK = 0x04;    // a per-task event

// `group_flags` bit 0: every member belongs to a software-context PMU, so
// the group can always be scheduled.
constexpr int PERF_GROUP_SOFTWARE = 0x1;

// Flags of pmu->add/start/stop/del.
constexpr int PERF_EF_START = 0x01;  // add: start counting at once
constexpr int PERF_EF_RELOAD = 0x02; // start: reprogram the period
constexpr int PERF_EF_UPDATE = 0x04; // stop: fold the hardware count in

// `hw.state` bits.
constexpr int PERF_HES_STOPPED = 0x01;  // not running (software events skip it)
constexpr int PERF_HES_UPTODATE = 0x02; // the count is already folded in
constexpr int PERF_HES_ARCH = 0x04;     // driver private

// `pmu->capabilities` bits.
constexpr int PERF_PMU_CAP_NO_INTERRUPT = 0x01; // cannot sample

// Task-context slots: every task has exactly perf_nr_task_contexts.
enum perf_event_task_context : int {
    perf_invalid_context = -1, // the PMU has no per-task events
    perf_hw_context = 0,
    perf_sw_context = 1,
    perf_nr_task_contexts = 2,
};

// Which classes of groups a scheduling pass touches.
enum event_type_t : int {
    EVENT_FLEXIBLE = 0x1,
    EVENT_PINNED = 0x2,
    EVENT_ALL = EVENT_FLEXIBLE | EVENT_PINNED,
};

// `perf_event_context::type`.
enum perf_event_context_type : int {
    task_context = 0,
    cpu_context = 1,
};

// The default multiplexing interval of a PMU, in milliseconds.
constexpr int PERF_CPU_HRTIMER_INTERVAL = 4;

// The thrown-away value of `hw.interrupts` that marks a throttled event.
constexpr u64 MAX_INTERRUPTS = ~0ULL;

// ---------------------------------------------------------------------------
// Records

struct perf_event;
struct perf_event_context;
struct perf_cpu_context;
struct perf_sample_data;
// The output buffer shares its name with the trace ring buffer's record
// (include/tovix/ring_buffer.h), a different type: it lives in a name
// space of its own, so the two never meet as one class in one program.
namespace perf_output {
struct ring_buffer;
}
using perf_output::ring_buffer;

// An extra register a hardware event needs beside its event selector
// (offcore response, LBR select, ...).
struct hw_perf_event_extra {
    u64 config;        // the value to program
    unsigned int reg;  // its MSR, 0 for none
    int alloc;         // the shared register was taken for this event
    int idx;           // index in the driver's table of extra registers
};

struct hw_perf_event {
    union {
        struct { // hardware counters
            u64 config;             // event selector bits
            u64 last_tag;           // assignment generation last seen
            unsigned long config_base; // event-select MSR
            unsigned long event_base;  // counter MSR
            int event_base_rdpmc;   // read-counter instruction index
            int idx;                // counter index, -1 unassigned
            int last_cpu;
            int flags;
            struct hw_perf_event_extra extra_reg;
            struct hw_perf_event_extra branch_reg;
            struct event_constraint *constraint;
        };
        struct { // software timers (cpu-clock, task-clock)
            struct hrtimer hrtimer;
        };
        struct { // tracepoints (no PMU takes them; the target is kept)
            struct task_struct *tp_target;
            struct list_head tp_list;
        };
        struct { // breakpoints; bp_target shares tp_target's place
            struct task_struct *bp_target;
            struct arch_hw_breakpoint info;
            struct list_head bp_list;
        };
    };
    int state;               // PERF_HES_* bits
    atomic64_t prev_count;   // last raw hardware value folded in
    u64 sample_period;       // current period
    u64 last_period;         // period of the last sample
    atomic64_t period_left;  // signed countdown to the next overflow
    u64 interrupts_seq;      // tick sequence `interrupts` counts for
    u64 interrupts;          // overflows this tick; MAX_INTERRUPTS: throttled
    u64 freq_time_stamp;     // frequency mode bookkeeping
    u64 freq_count_stamp;
};

struct pmu {
    struct list_head entry;        // in `pmus`
    struct module *module;         // a reference per bound event
    struct device *dev;            // created by the core on "event_source"
    const struct attribute_group **attr_groups;
    const char *name;
    int type;                      // the attr.type selecting it, or -1
    int capabilities;              // PERF_PMU_CAP_* bits
    int *pmu_disable_count;        // per CPU, allocated by the core
    struct perf_cpu_context *pmu_cpu_context; // per CPU, core-allocated or shared
    int task_ctx_nr;               // perf_event_task_context slot
    int hrtimer_interval_ms;       // multiplexing interval (< 1: 4)

    // Whole-PMU enable/disable, called only at nesting changes 1->0, 0->1.
    void (*pmu_enable)(struct pmu *pmu);
    void (*pmu_disable)(struct pmu *pmu);
    // 0, -ENOENT (not mine: the core tries the next PMU) or a fatal error.
    int (*event_init)(struct perf_event *event);
    int (*add)(struct perf_event *event, int flags);
    void (*del)(struct perf_event *event, int flags);
    void (*start)(struct perf_event *event, int flags);
    void (*stop)(struct perf_event *event, int flags);
    void (*read)(struct perf_event *event);
    // Group transaction: adds between start and commit may leave the
    // capacity check to commit.
    void (*start_txn)(struct pmu *pmu);
    int (*commit_txn)(struct pmu *pmu);
    void (*cancel_txn)(struct pmu *pmu);
    // Read-counter index + 1 for the control page, 0 for none.
    int (*event_idx)(struct perf_event *event);
    void (*flush_branch_stack)(void); // optional
};

struct perf_event_context {
    struct pmu *pmu;
    int type;                     // task_context or cpu_context
    raw_spinlock_t lock;          // irqs off; lists, counters, times
    struct mutex mutex;           // install/remove from process context
    struct list_head pinned_groups;
    struct list_head flexible_groups;
    struct list_head event_list;  // every event, leaders and siblings
    int nr_events;
    int nr_active;
    int is_active;                // event_type_t bits scheduled in now
    int nr_stat;                  // events with inherit_stat
    int nr_freq;                  // active events in frequency mode
    int rotate_disable;           // non-zero while inheritance walks the flexible list
    atomic_t refcount;
    struct task_struct *task;     // owner of a task context (referenced)
    u64 time;                     // ns accumulated while active
    u64 timestamp;                // clock at the last update
    struct perf_event_context *parent_ctx; // cloned from at fork (referenced)
    u64 parent_gen;
    u64 generation;               // bumped on every add and remove
    int pin_count;                // non-zero: may not be swapped
    int nr_cgroups;
    int nr_branch_stack;
    struct callback_head callback_head;
};

struct perf_cpu_context {
    struct perf_event_context ctx;      // the CPU-wide context
    struct perf_event_context *task_ctx; // task context scheduled in here now
    int active_oncpu;                   // non-software events on the PMU
    int exclusive;
    struct hrtimer hrtimer;             // multiplexing rotation
    ktime_t hrtimer_interval;
    struct list_head rotation_list;
    struct pmu *unique_pmu;             // walkers visit a shared context once, through it
    struct perf_cgroup *cgrp;           // cgroup of the running task while cgroup events exist
};

typedef void (*perf_overflow_handler_t)(struct perf_event *event, struct perf_sample_data *data,
                                        struct pt_regs *regs);

struct perf_event {
    struct list_head event_entry;   // in ctx->event_list
    struct list_head group_entry;   // leader: in a group list; sibling: in sibling_list
    struct list_head sibling_list;  // a leader's members
    struct list_head migrate_entry; // while a CPU context is migrated
    struct hlist_node hlist_entry;  // software-event hash chain
    struct list_head active_entry;  // driver use
    int nr_siblings;
    int group_flags;
    struct perf_event *group_leader; // itself for a leader
    struct pmu *pmu;

    int state;                       // perf_event_active_state
    unsigned int attach_state;       // PERF_ATTACH_* bits
    atomic64_t count;                // updated by the PMU
    atomic64_t child_count;          // folded in from exited children

    u64 total_time_enabled;
    u64 total_time_running;
    u64 tstamp_enabled;
    u64 tstamp_running;
    u64 tstamp_stopped;
    u64 shadow_ctx_time;

    struct perf_event_attr attr;
    u16 header_size;
    u16 id_header_size;
    u16 read_size;

    struct hw_perf_event hw;
    struct perf_event_context *ctx;
    atomic_long_t refcount;          // file or kernel creator: 1; each child: 1
    atomic64_t child_total_time_enabled;
    atomic64_t child_total_time_running;
    struct mutex child_mutex;
    struct list_head child_list;     // leader of children; in a child, its link
    struct perf_event *parent;       // root event of an inherited one
    int oncpu;                       // -1 when not active
    int cpu;                         // bound CPU, -1 for any

    struct list_head owner_entry;    // in owner->perf_event_list
    struct task_struct *owner;
    struct mutex mmap_mutex;
    atomic_t mmap_count;
    struct ring_buffer *rb;
    struct list_head rb_entry;
    unsigned long rcu_batches;
    int rcu_pending;
    wait_queue_head_t waitq;
    struct fasync_struct *fasync;

    int pending_wakeup;
    int pending_kill;                // SIGIO band/code to send
    int pending_disable;
    struct irq_work pending;         // runs perf_pending_event
    atomic_t event_limit;            // overflows left (refresh)

    void (*destroy)(struct perf_event *event); // set by event_init
    struct callback_head callback_head;
    struct pid_namespace *ns;
    u64 id;
    perf_overflow_handler_t overflow_handler;
    void *overflow_handler_context;
    struct perf_cgroup *cgrp;
    int cgrp_defer_enabled;
};

// Guest sampling hooks of a hypervisor, consulted by the x86 PMU.
struct perf_guest_info_callbacks {
    int (*is_in_guest)(void);
    int (*is_user_mode)(void);
    unsigned long (*get_guest_ip)(void);
};

// ---- output (ring) -------------------------------------------------------

// The performance-event output buffer; one per mapping, possibly shared.
namespace perf_output {
struct ring_buffer {
    atomic_t refcount;
    struct callback_head callback_head;
    int nr_pages;             // data pages, 0 or a power of two
    int overwrite;            // read-only mapping: ignore the tail
    atomic_t poll;            // poll mask to report
    atomic_t head;            // writer position in bytes (local to writers)
    atomic_t nest;            // writers nested on this buffer
    atomic_t events;          // samples since the last count wake-up
    atomic_t wakeup;          // wake-up point
    atomic_t lost;            // records dropped since the last LOST
    long watermark;           // bytes between byte wake-ups
    spinlock_t event_lock;    // guards event_list
    struct list_head event_list; // events writing here (rb_entry)
    atomic_t mmap_count;
    unsigned long mmap_locked; // pages charged to pinned memory
    struct user_struct *mmap_user;
    struct perf_event_mmap_page *user_page;
    void **data_pages;        // nr_pages page addresses
};
} // namespace perf_output

// One write, on the writer's stack.
struct perf_output_handle {
    struct perf_event *event;
    struct ring_buffer *rb;
    unsigned long wakeup;
    unsigned long size; // left in the current page
    void *addr;         // write position
    int page;           // current data page
};

struct perf_raw_record {
    u32 size;
    void *data;
};

struct perf_branch_stack {
    u64 nr;
    struct perf_branch_entry entries[0];
};

struct perf_regs_user {
    u64 abi;              // PERF_SAMPLE_REGS_ABI_*
    struct pt_regs *regs;
};

// Call chains: PERF_MAX_STACK_DEPTH entries, context markers included.
struct perf_callchain_entry {
    u64 nr;
    u64 ip[PERF_MAX_STACK_DEPTH];
};

struct perf_sample_data {
    u64 type;
    u64 ip;
    struct {
        u32 pid;
        u32 tid;
    } tid_entry;
    u64 time;
    u64 addr;
    u64 id;
    u64 stream_id;
    struct {
        u32 cpu;
        u32 reserved;
    } cpu_entry;
    u64 period;
    union perf_mem_data_src data_src;
    struct perf_callchain_entry *callchain;
    struct perf_raw_record *raw;
    struct perf_branch_stack *br_stack;
    struct perf_regs_user regs_user;
    u64 stack_user_size;
    u64 weight;
    u64 txn;
};

// A driver's sample: addr and period set, every optional part empty.
static inline void perf_sample_data_init(struct perf_sample_data *data, u64 addr, u64 period)
{
    data->addr = addr;
    data->raw = nullptr;
    data->br_stack = nullptr;
    data->period = period;
    data->regs_user.abi = PERF_SAMPLE_REGS_ABI_NONE;
    data->regs_user.regs = nullptr;
    data->stack_user_size = 0;
    data->weight = 0;
    data->data_src.val = 0;
    data->txn = 0;
}

// ---------------------------------------------------------------------------
// Global state (core)

extern struct list_head pmus;             // guarded by pmus_lock; SRCU/RCU readers
extern struct mutex pmus_lock;
// Gates the scheduler's switch hooks; decrements are deferred (250 ticks).
extern struct static_key_deferred perf_sched_events;
extern atomic_t nr_mmap_events;
extern atomic_t nr_comm_events;
extern atomic_t nr_task_events;
extern atomic_t nr_freq_events;
extern struct perf_guest_info_callbacks *perf_guest_cbs;

// Sysctls and derived values (ring: kernel/events/overflow.cpp).
extern int sysctl_perf_event_paranoid;
extern int sysctl_perf_event_mlock;
extern int sysctl_perf_event_sample_rate;
extern int sysctl_perf_cpu_time_max_percent;

// ---------------------------------------------------------------------------
// PMU registry (core)

int perf_pmu_register(struct pmu *pmu, const char *name, int type);
void perf_pmu_unregister(struct pmu *pmu);
// Nesting per-CPU disable; the driver's pmu_disable runs on 0->1,
// pmu_enable on 1->0.  Interrupts disabled or the CPU otherwise pinned.
void perf_pmu_disable(struct pmu *pmu);
void perf_pmu_enable(struct pmu *pmu);
// Moves every event of the PMU's CPU context from src_cpu to dst_cpu
// (uncore PMUs when the CPU serving a package goes offline).
void perf_pmu_migrate_context(struct pmu *pmu, int src_cpu, int dst_cpu);
int perf_register_guest_info_callbacks(struct perf_guest_info_callbacks *cbs);
int perf_unregister_guest_info_callbacks(struct perf_guest_info_callbacks *cbs);

// ---------------------------------------------------------------------------
// Kernel-owned events (core)

// An event, or an error pointer.  Released with perf_event_release_kernel.
struct perf_event *perf_event_create_kernel_counter(struct perf_event_attr *attr, int cpu,
                                                    struct task_struct *task,
                                                    perf_overflow_handler_t callback, void *context);
int perf_event_release_kernel(struct perf_event *event);
void perf_event_enable(struct perf_event *event);
void perf_event_disable(struct perf_event *event);
// -EINVAL for inherited or non-sampling events; else adds to event_limit and enables.
int perf_event_refresh(struct perf_event *event, int refresh);
// count + children, with enabled/running summed the same way (may sleep).
u64 perf_event_read_value(struct perf_event *event, u64 *enabled, u64 *running);

// ---------------------------------------------------------------------------
// Start-up and hooks of other subsystems

void perf_event_init(void);                       // core: from kernel start
int perf_event_sysfs_init(void);                  // core: device initcall
// Scheduler (kernel/sched/core.cpp), interrupts disabled, while
// perf_sched_events is non-zero (core).
void __perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next);
void __perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task);
void perf_event_task_tick(void);                  // ring: every tick, irqs off
int perf_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu); // core
int perf_reboot(struct notifier_block *notifier, unsigned long val, void *v);       // core

// Task lifecycle (open: kernel/events/inherit.cpp).
int perf_event_init_task(struct task_struct *child);
void perf_event_free_task(struct task_struct *task);
void perf_event_exit_task(struct task_struct *child);
void perf_event_delayed_put(struct task_struct *task);
void perf_event_exec(void);
int perf_event_task_enable(void);
int perf_event_task_disable(void);
void perf_event_fork(struct task_struct *task);      // ring: FORK records
// ring: FORK (new_ 1) or EXIT (new_ 0) records of task, to task_ctx's
// events and every CPU context's.
void perf_event_task(struct task_struct *task, struct perf_event_context *task_ctx, int new_);

// Side-band records (ring: kernel/events/output.cpp).
void perf_event_mmap(struct vm_area_struct *vma);
void perf_event_comm(struct task_struct *task, bool exec);
void perf_log_throttle(struct perf_event *event, int enable);
void perf_event_read_event(struct perf_event *event, struct task_struct *task);

// System call 336 (open).
long sys_perf_event_open(struct perf_event_attr __user *attr_uptr, int pid, int cpu, int group_fd,
                         unsigned long flags);

// ---------------------------------------------------------------------------
// Output (ring)

int perf_output_begin(struct perf_output_handle *handle, struct perf_event *event, unsigned int size);
unsigned int perf_output_copy(struct perf_output_handle *handle, const void *buf, unsigned int len);
unsigned int perf_output_skip(struct perf_output_handle *handle, unsigned int len);
void perf_output_end(struct perf_output_handle *handle);
void perf_prepare_sample(struct perf_event_header *header, struct perf_sample_data *data,
                         struct perf_event *event, struct pt_regs *regs);
void perf_output_sample(struct perf_output_handle *handle, struct perf_event_header *header,
                        struct perf_sample_data *data, struct perf_event *event);
// The default overflow output: one prepared sample.
void perf_event_output(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);
void perf_event_header__init_id(struct perf_event_header *header, struct perf_sample_data *data,
                                struct perf_event *event);
void perf_event__output_id_sample(struct perf_event *event, struct perf_output_handle *handle,
                                  struct perf_sample_data *sample);
void perf_event_update_userpage(struct perf_event *event);
// Detaches from the old buffer and attaches to rb (nullptr: detach only);
// the caller holds event->mmap_mutex.
void ring_buffer_attach(struct perf_event *event, struct ring_buffer *rb);
void ring_buffer_put(struct ring_buffer *rb);
// flags bit 0: the mapping is writable, so the reader's tail counts;
// nullptr when out of memory.
struct ring_buffer *rb_alloc(int nr_pages, long watermark, int flags);
void rb_free(struct ring_buffer *rb);
int perf_event_set_output(struct perf_event *event, struct perf_event *output_event);
int perf_mmap(struct file *file, struct vm_area_struct *vma);
unsigned int perf_poll(struct file *file, struct poll_table_struct *wait);
u64 perf_reg_value(struct pt_regs *regs, int idx);
int perf_reg_validate(u64 mask);
u64 perf_reg_abi(struct task_struct *task);

// Call chains (ring: kernel/events/callchain.cpp).
int get_callchain_buffers(void);
void put_callchain_buffers(void);
struct perf_callchain_entry *perf_callchain(struct perf_event *event, struct pt_regs *regs);
static inline void perf_callchain_store(struct perf_callchain_entry *entry, u64 ip)
{
    if (entry->nr < PERF_MAX_STACK_DEPTH)
        entry->ip[entry->nr++] = ip;
}
// x86: arch/x86/events (empty defaults where no walker exists).
void perf_callchain_kernel(struct perf_callchain_entry *entry, struct pt_regs *regs);
void perf_callchain_user(struct perf_callchain_entry *entry, struct pt_regs *regs);
unsigned long perf_instruction_pointer(struct pt_regs *regs);
unsigned long perf_misc_flags(struct pt_regs *regs);
void arch_perf_update_userpage(struct perf_event_mmap_page *userpg, u64 now);

// Overflow and throttling (ring: kernel/events/overflow.cpp).
// 1: the driver must stop the event.  NMI-safe.
int perf_event_overflow(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);
int __perf_event_overflow(struct perf_event *event, int throttle, struct perf_sample_data *data,
                          struct pt_regs *regs);
void perf_sample_event_took(u64 sample_len_ns);
void perf_pending_event(struct irq_work *entry); // the `pending` work of every event
void perf_event_wakeup(struct perf_event *event);
// Frequency mode: the period that gives attr.sample_freq at this rate.
u64 perf_calculate_period(struct perf_event *event, u64 nsec, u64 count);

// ---------------------------------------------------------------------------
// Software events (software: kernel/events/software.cpp)

extern struct pmu perf_swevent;    // "software", type 1
extern struct pmu perf_cpu_clock;  // unnamed
extern struct pmu perf_task_clock; // unnamed
extern struct static_key perf_swevent_enabled[PERF_COUNT_SW_MAX];
void __perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr);
int perf_swevent_get_recursion_context(void);
void perf_swevent_put_recursion_context(int rctx);
void perf_swevent_event(struct perf_event *event, u64 nr, struct perf_sample_data *data,
                        struct pt_regs *regs);
int perf_swevent_set_period(struct perf_event *event);
// Per-CPU hash tables: set up at start, on CPU up and torn down on CPU down.
void perf_swevent_init_cpu(int cpu);
void perf_swevent_exit_cpu(int cpu);
// Breakpoints (software: kernel/events/hw_breakpoint.cpp).
int init_hw_breakpoint(void);

// ---------------------------------------------------------------------------
// Inside the event core: shared by the kernel/events files only

// Event life (core).
struct perf_event *perf_event_alloc(struct perf_event_attr *attr, int cpu, struct task_struct *task,
                                    struct perf_event *group_leader, struct perf_event *parent_event,
                                    perf_overflow_handler_t overflow_handler, void *context);
int perf_init_event(struct perf_event *event);
void account_event(struct perf_event *event);
void unaccount_event(struct perf_event *event);
// The context of pmu for (task, cpu), referenced and pinned; error pointer.
struct perf_event_context *find_get_context(struct pmu *pmu, struct task_struct *task, int cpu);
void perf_unpin_context(struct perf_event_context *ctx);
void get_ctx(struct perf_event_context *ctx);
void put_ctx(struct perf_event_context *ctx);
// Caller holds ctx->mutex.
void perf_install_in_context(struct perf_event_context *ctx, struct perf_event *event, int cpu);
void perf_remove_from_context(struct perf_event *event, bool detach_group);
// Accounts a freshly allocated event and installs it in ctx_pmu's context
// for (task, cpu); on failure the event is freed and the error returned.
struct perf_event *perf_event_install_new(struct perf_event *event, struct pmu *ctx_pmu, struct task_struct *task,
                                          int cpu);
void perf_group_detach(struct perf_event *event);
void put_event(struct perf_event *event);
void free_event(struct perf_event *event);
void perf_event_read(struct perf_event *event);
u64 perf_event_count(struct perf_event *event); // count + child_count
void update_event_times(struct perf_event *event);
void update_group_times(struct perf_event *leader);
void update_context_time(struct perf_event_context *ctx);
u64 perf_event_time(struct perf_event *event);
void __perf_event_mark_enabled(struct perf_event *event);
// The on-CPU halves of perf_event_enable/disable (info: the event);
// interrupts disabled, on the event's CPU.  -EINVAL when the event's
// context is not the one running here (the caller retries).
int __perf_event_enable(void *info);
int __perf_event_disable(void *info);
// Drops a cloned context's parent (ctx->lock held), so it is no longer
// swapped with its siblings' contexts.
void unclone_ctx(struct perf_event_context *ctx);
// The task's context in slot ctxn, referenced and with pin_count raised,
// or nullptr; undone by perf_unpin_context and put_ctx.
struct perf_event_context *perf_pin_task_context(struct task_struct *task, int ctxn);
// Record sizes of one event: read_size and header_size, and the
// sample_id_all trailer's id_header_size.  Group attach and detach redo
// every member's; the open path calls both once the event is installed.
void perf_event__header_size(struct perf_event *event);
void perf_event__id_header_size(struct perf_event *event);
u16 perf_event__read_size(struct perf_event *event);
// -ENXIO if the CPU did not run func.
int cpu_function_call(int cpu, int (*func)(void *info), void *info);
// -ESRCH if the task was not running, -EAGAIN if it stopped before the call.
int task_function_call(struct task_struct *p, int (*func)(void *info), void *info);
int is_software_event(struct perf_event *event);
int is_sampling_event(struct perf_event *event);

// Scheduling (core): run on the CPU concerned, interrupts disabled.
int event_filter_match(struct perf_event *event);
int event_sched_in(struct perf_event *event, struct perf_cpu_context *cpuctx,
                   struct perf_event_context *ctx);
void event_sched_out(struct perf_event *event, struct perf_cpu_context *cpuctx,
                     struct perf_event_context *ctx);
int group_sched_in(struct perf_event *group_event, struct perf_cpu_context *cpuctx,
                   struct perf_event_context *ctx);
void group_sched_out(struct perf_event *group_event, struct perf_cpu_context *cpuctx,
                     struct perf_event_context *ctx);
void ctx_sched_in(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx,
                  enum event_type_t event_type, struct task_struct *task);
void ctx_sched_out(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx,
                   enum event_type_t event_type);
void perf_event_sched_in(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx,
                         struct task_struct *task);
// Interrupts off, no context lock held (it takes both).
void perf_event_context_sched_in(struct perf_event_context *ctx, struct task_struct *task);
// Interrupts off, ctx->lock held; ctx must be this CPU's current task context.
void task_ctx_sched_out(struct perf_event_context *ctx);
void perf_cgroup_switch(struct task_struct *task, int mode);
int perf_cpu_hrtimer_restart(struct perf_cpu_context *cpuctx);
void perf_pmu_rotate_start(struct pmu *pmu);
struct perf_cpu_context *__get_cpu_context(struct perf_event_context *ctx);
void perf_ctx_lock(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx);
void perf_ctx_unlock(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx);

// Cgroup events (core: kernel/perf_cgroup.cpp).  perf_cgroup_switch modes.
constexpr int PERF_CGROUP_SWOUT = 0x1;
constexpr int PERF_CGROUP_SWIN = 0x2;
// fd names a directory of the perf_event hierarchy; the event takes a
// reference on its group.  -EBADF, -EINVAL or the cgroup core's error.
int perf_cgroup_connect(int fd, struct perf_event *event, struct perf_event_attr *attr,
                        struct perf_event *group_leader);
void perf_detach_cgroup(struct perf_event *event);
int is_cgroup_event(struct perf_event *event);
u64 perf_cgroup_event_time(struct perf_event *event);
void update_cgrp_time_from_event(struct perf_event *event);
void update_cgrp_time_from_cpuctx(struct perf_cpu_context *cpuctx);
void perf_cgroup_set_timestamp(struct task_struct *task, struct perf_event_context *ctx);
void perf_cgroup_set_shadow_time(struct perf_event *event, u64 now);
int perf_cgroup_match(struct perf_event *event);
// The perf cgroup of a task (nullptr while the controller is not mounted).
struct perf_cgroup *perf_cgroup_from_task(struct task_struct *task);

// File side (open: kernel/events/open.cpp).
extern const struct file_operations perf_fops;
int perf_copy_attr(struct perf_event_attr __user *uattr, struct perf_event_attr *attr);

} // extern "C"

// ---------------------------------------------------------------------------
// Inline entry points for the callers

// Counts nr occurrences of a software event (page faults, switches,
// migrations) while any event of that id exists.
static __always_inline void perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
    if (static_key_false(&perf_swevent_enabled[event_id]))
        __perf_sw_event(event_id, nr, regs, addr);
}

// The scheduler's switch hooks, reached only while a task event exists.
static __always_inline void perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next)
{
    if (static_key_false(&perf_sched_events.key))
        __perf_event_task_sched_out(prev, next);
}

static __always_inline void perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task)
{
    if (static_key_false(&perf_sched_events.key))
        __perf_event_task_sched_in(prev, task);
}
