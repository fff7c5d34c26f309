// Non-maskable interrupts: the lists of handlers every NMI walks, the
// reason-port fall-back for system errors, and the NMI back trace of all
// CPUs.
//
// NMIs never go through the interrupt pipeline: the NMI entry calls do_nmi
// directly, whatever the CPU was doing (the head domain included).  A
// handler therefore runs with the root stage stalled, may not sleep or take
// a lock that ordinary code holds with interrupts on, and must answer
// whether the NMI was its own: NMIs are edge-triggered and several sources
// may share one, so every handler of a list runs on every NMI.
#pragma once

#include <tovix/irq_work.h>
#include <tovix/list.h>
#include <tovix/percpu.h>
#include <tovix/types.h>

struct pt_regs;
struct cpumask;

#define NMI_VECTOR 0x02

// Handler types, one list each.
enum {
    NMI_LOCAL = 0,    // this CPU's own sources: counters, watchdog, stop and back-trace requests
    NMI_UNKNOWN = 1,  // tried when nothing else claimed an NMI
    NMI_SERR = 2,     // PCI system error seen on the reason port
    NMI_IO_CHECK = 3, // I/O channel check seen on the reason port
    NMI_MAX = 4,
};

// A handler's answer: the number of events it handled.
#define NMI_DONE 0
#define NMI_HANDLED 1

// Run before every other handler of its type.
#define NMI_FLAG_FIRST 1

typedef int (*nmi_handler_t)(unsigned int type, struct pt_regs *regs);

// One registered handler, owned by its registrant until unregistration
// returns.
struct nmiaction {
    struct list_head list;
    nmi_handler_t handler;
    u64 max_duration;          // nanoseconds: the longest run reported so far
    struct irq_work irq_work;  // reports a new longest run outside NMI context
    unsigned long flags;
    const char *name;          // the key unregistration looks for
};

// Registers fn under a record of its own, one per place of use.
#define register_nmi_handler(t, fn, fg, n)                                                        \
    ({                                                                                            \
        static struct nmiaction fn##_na = {                                                       \
            .list = {}, .handler = (fn), .max_duration = 0, .irq_work = {}, .flags = (fg), .name = (n)}; \
        __register_nmi_handler((t), &fn##_na);                                                    \
    })

// The per-CPU nesting latch of do_nmi.
enum nmi_states {
    NMI_NOT_RUNNING = 0,
    NMI_EXECUTING = 1,
    NMI_LATCHED = 2,
};

struct nmi_stats {
    unsigned int normal;   // events local handlers claimed
    unsigned int unknown;  // NMIs nobody claimed, or events unknown-type handlers claimed
    unsigned int external; // reason-port NMIs
    unsigned int swallow;  // second halves of back-to-back pairs, ignored
};

DECLARE_PER_CPU(struct nmi_stats, nmi_stats);
DECLARE_PER_CPU(unsigned long, last_nmi_rip);
DECLARE_PER_CPU(bool, swallow_nmi);
DECLARE_PER_CPU(enum nmi_states, nmi_state);
DECLARE_PER_CPU(unsigned long, nmi_cr2);

extern "C" {

// 0, or -EINVAL for an action without a handler (no list changes).
int __register_nmi_handler(unsigned int type, struct nmiaction *action);
// Removes the first action of the type named name and waits until no CPU
// still runs it; an unknown name changes nothing.
void unregister_nmi_handler(unsigned int type, const char *name);

void do_nmi(struct pt_regs *regs, long error_code);

// While stopped (nesting), NMIs are counted but no handler runs.
void stop_nmi(void);
void restart_nmi(void);
extern int ignore_nmis;

// The next NMI on this CPU is never the second half of a back-to-back
// pair (the idle loop's entry: the interrupted EIP repeats there).
void local_touch_nmi(void);

extern int unknown_nmi_panic;
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;
// A handler run at least this long (and longer than its earlier record)
// is reported.
extern u64 nmi_longest_ns;

// Every online CPU (or all but the caller) prints its registers and stack
// from an NMI; returns when they all did, or after ten seconds.
void arch_trigger_all_cpu_backtrace(bool include_self);
// The hard-lockup counter's period in cycles.
u64 hw_nmi_get_sample_period(int watchdog_thresh);

} // extern "C"

static inline bool trigger_all_cpu_backtrace(void)
{
    arch_trigger_all_cpu_backtrace(true);
    return true;
}

static inline bool trigger_allbutself_cpu_backtrace(void)
{
    arch_trigger_all_cpu_backtrace(false);
    return true;
}
