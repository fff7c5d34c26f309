// Oflux, the interrupt pipeline.
//
// Every interrupt passes through the pipeline before the ordinary kernel
// sees it, so that a co-kernel (the head domain) can take it first.  There
// are at most two domains: the root domain (this kernel, always present)
// and the head domain, registered at run time.  Each domain has one stage
// per CPU: a stall bit, which is what "interrupts disabled" means for that
// domain, and a log of pending IRQs, replayed highest number first whenever
// the stage is current and not stalled.  Root-domain code masks interrupts
// only by stalling its stage (irqflags.h); the processor keeps taking
// interrupts and the pipeline logs the root domain's share meanwhile.
//
// IRQ numbers (one space for all domains):
//   0 - 2303     external interrupts
//   2304 - 2321  local APIC vectors 0xEE - 0xFF
//   2322 - 2335  never valid
//   2336 - 2367  virtual IRQs
#pragma once

#include <tovix/compiler.h>
#include <tovix/types.h>
#include <tovix/percpu.h>
#include <tovix/mutex.h>
#include <tovix/irqflags.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/x86/ptrace.h>

#define OFLUX_CORE_RELEASE 5

#define OFLUX_NR_XIRQS 2304
#define OFLUX_FIRST_APIC_VECTOR 0xee
#define OFLUX_FIRST_APIC_IRQ OFLUX_NR_XIRQS
#define OFLUX_NR_APIC_IRQS 18
#define OFLUX_VIRQ_BASE 2336
#define OFLUX_NR_VIRQS 32
#define OFLUX_NR_IRQS (OFLUX_VIRQ_BASE + OFLUX_NR_VIRQS)

#define oflux_apic_vector_irq(vec) (OFLUX_FIRST_APIC_IRQ + (vec) - OFLUX_FIRST_APIC_VECTOR)
#define oflux_apic_irq_vector(irq) ((irq) - OFLUX_FIRST_APIC_IRQ + OFLUX_FIRST_APIC_VECTOR)

// The APIC IRQs that have a fixed use.
#define OFLUX_SERVICE_IPI0 oflux_apic_vector_irq(0xee) // pipeline reschedule
#define OFLUX_APIC_TIMER_IRQ oflux_apic_vector_irq(0xef)
#define OFLUX_HRTIMER_IPI oflux_apic_vector_irq(0xf0)
#define OFLUX_CRITICAL_IPI oflux_apic_vector_irq(0xf1)
#define OFLUX_POSTED_INTR_IPI oflux_apic_vector_irq(0xf2)
#define OFLUX_IRQ_WORK_IRQ oflux_apic_vector_irq(0xf6)
#define OFLUX_PLATFORM_IPI oflux_apic_vector_irq(0xf7)
#define OFLUX_REBOOT_IRQ oflux_apic_vector_irq(0xf8)
#define OFLUX_THRESHOLD_IRQ oflux_apic_vector_irq(0xf9)
#define OFLUX_THERMAL_IRQ oflux_apic_vector_irq(0xfa)
#define OFLUX_CALL_FUNCTION_SINGLE_IRQ oflux_apic_vector_irq(0xfb)
#define OFLUX_CALL_FUNCTION_IRQ oflux_apic_vector_irq(0xfc)
#define OFLUX_RESCHEDULE_IRQ oflux_apic_vector_irq(0xfd)
#define OFLUX_ERROR_APIC_IRQ oflux_apic_vector_irq(0xfe)
#define OFLUX_SPURIOUS_APIC_IRQ oflux_apic_vector_irq(0xff)

static inline bool oflux_virtual_irq_p(unsigned int irq)
{
    return irq >= OFLUX_VIRQ_BASE && irq < OFLUX_NR_IRQS;
}

static inline bool oflux_valid_irq_p(unsigned int irq)
{
    return irq < OFLUX_FIRST_APIC_IRQ + OFLUX_NR_APIC_IRQS || oflux_virtual_irq_p(irq);
}

// Per-IRQ control bits of a domain.
#define OFLUX_HANDLE_FLAG 0x1ul // the domain has a handler for the IRQ
#define OFLUX_STICKY_FLAG 0x2ul // logged for the domain whenever it is current
#define OFLUX_LOCK_FLAG 0x4ul   // held back: arrivals go to the held map
#define OFLUX_LOCK_BIT 2

// Stage status.
#define OFLUX_STALL_FLAG 0x1ul

// Stage coflags: hooks enabled (bits 0-2) and running (bits 3-5).
#define OFLUX_SYSCALL_E 0x1
#define OFLUX_TRAP_E 0x2
#define OFLUX_KEVENT_E 0x4
#define OFLUX_SYSCALL_R 0x8
#define OFLUX_TRAP_R 0x10
#define OFLUX_KEVENT_R 0x20

// Dispatch flag: raised in software, no early acknowledge.
#define OFLUX_IRQF_NOACK 0x1

// The three levels of a pending log.
#define OFLUX_IRQ_LOMAPSZ ((OFLUX_NR_IRQS + 31) / 32)
#define OFLUX_IRQ_MDMAPSZ ((OFLUX_IRQ_LOMAPSZ + 31) / 32)

#define OFLUX_NR_EVENTS 42

struct irq_desc;
struct task_struct;
struct oflux_domain;
struct cpumask;

// What a co-kernel learns of the machine (oflux_get_sysinfo).  The x86
// part of the record is empty.
struct oflux_sysinfo {
    int sys_nr_cpus;
    int sys_hrtimer_irq;
    u64 sys_hrtimer_freq;
    u64 sys_hrclock_freq;
    u64 sys_cpu_freq;
};

typedef void (*oflux_irq_handler_t)(unsigned int irq, void *cookie);
typedef void (*oflux_irq_ackfn_t)(unsigned int irq, struct irq_desc *desc);
typedef int (*oflux_event_handler_t)(unsigned int event, struct oflux_domain *from, void *data);

struct oflux_irqdesc {
    unsigned long control;
    oflux_irq_ackfn_t ackfn;
    oflux_irq_handler_t handler;
    void *cookie;
} __aligned(64);

// State of the older registration interface.
struct oflux_legacy_context {
    unsigned int domid;
    int priority;
    void *pdd;
    oflux_event_handler_t handlers[OFLUX_NR_EVENTS];
};

struct oflux_domain {
    int context_offset; // of this domain's stage in oflux_percpu_data
    struct oflux_irqdesc irqs[OFLUX_NR_IRQS];
    const char *name;
    struct mutex mutex;
    struct oflux_legacy_context legacy;
};

// A stage: one domain on one CPU.
//
// Its own CPU changes it with hardware interrupts off.  The pending log and
// the held map are also written by other CPUs (an IRQ unlocked elsewhere is
// marked pending here), so every write to them is a locked operation; the
// rest belongs to the owner alone.
struct oflux_percpu_domain_data {
    unsigned long status;                       // OFLUX_STALL_FLAG
    u32 irqpend_himap;                          // bit i: irqpend_mdmap[i] != 0
    u32 irqpend_mdmap[OFLUX_IRQ_MDMAPSZ];       // bit j of word i: irqpend_lomap[i*32+j] != 0
    u32 irqpend_lomap[OFLUX_IRQ_LOMAPSZ];       // bit n%32 of word n/32: IRQ n pending
    u32 irqheld_map[OFLUX_IRQ_LOMAPSZ];         // arrived while locked
    unsigned long irqall[OFLUX_NR_IRQS];        // every arrival, per IRQ
    struct oflux_domain *domain;
    int coflags;
};

struct oflux_vm_notifier {
    void (*handler)(struct oflux_vm_notifier *nfy);
};

struct oflux_percpu_data {
    struct oflux_percpu_domain_data root;
    struct oflux_percpu_domain_data head;
    struct oflux_percpu_domain_data *curr;
    struct pt_regs tick_regs;
    int hrtimer_irq;
    struct task_struct *task_hijacked;
    struct task_struct *rqlock_owner;
    struct oflux_vm_notifier *vm_notifier;
    unsigned long nmi_state;
};

// irqflags.h reaches the root stall bit as the first word of the record.
static_assert(offsetof(struct oflux_percpu_data, root) == 0);
static_assert(offsetof(struct oflux_percpu_domain_data, status) == 0);
static_assert(offsetof(struct oflux_percpu_domain_data, irqpend_himap) == sizeof(unsigned long));

// ---- The pending log.
//
// Marking sets the three levels bottom-up and clearing works top-down
// checking the lower word again after each clear, all with locked
// operations: a mark made by another CPU in the middle of the owner's clear
// is then never left below a cleared summary bit.

static __always_inline void __oflux_set_bit32(u32 *word, unsigned int bit)
{
    __atomic_fetch_or(word, 1u << bit, __ATOMIC_SEQ_CST);
}

// Clears a summary bit whose lower word went empty, and puts it back if a
// concurrent mark refilled that word meanwhile.  Returns true when the bit
// stays clear.
static __always_inline bool __oflux_clear_summary(u32 *word, unsigned int bit, const u32 *lower)
{
    __atomic_fetch_and(word, ~(1u << bit), __ATOMIC_SEQ_CST);
    if (__atomic_load_n(lower, __ATOMIC_SEQ_CST) == 0)
        return true;
    __oflux_set_bit32(word, bit);
    return false;
}

// Sets bit n of the bit string at map, a locked (full-barrier) operation:
// the processor finds the word itself, so no mask is built.
static __always_inline void __oflux_set_map_bit(u32 *map, unsigned int n)
{
    __asm__ __volatile__("lock btsl %1, %0" : "+m"(*map) : "r"(n) : "memory", "cc");
}

// Marks irq pending in p's log.  Any CPU may call it.
static __always_inline void oflux_log_mark(struct oflux_percpu_domain_data *p, unsigned int irq)
{
    __oflux_set_map_bit(p->irqpend_lomap, irq);
    __oflux_set_map_bit(p->irqpend_mdmap, irq / 32);
    __oflux_set_map_bit(&p->irqpend_himap, irq / 1024);
}

// Removes irq from p's log; the owner's operation.  Returns true if it was
// pending.
static __always_inline bool oflux_log_clear(struct oflux_percpu_domain_data *p, unsigned int irq)
{
    unsigned int m = irq / 32, h = m / 32;
    u32 bit = 1u << (irq % 32);
    u32 old = __atomic_fetch_and(&p->irqpend_lomap[m], ~bit, __ATOMIC_SEQ_CST);
    if (!(old & bit))
        return false;
    if (old == bit && __oflux_clear_summary(&p->irqpend_mdmap[h], m % 32, &p->irqpend_lomap[m]))
        __oflux_clear_summary(&p->irqpend_himap, h, &p->irqpend_mdmap[h]);
    return true;
}

static __always_inline bool oflux_log_pending(const struct oflux_percpu_domain_data *p)
{
    return __atomic_load_n(&p->irqpend_himap, __ATOMIC_SEQ_CST) != 0;
}

static __always_inline bool oflux_log_test(const struct oflux_percpu_domain_data *p, unsigned int irq)
{
    return (__atomic_load_n(&p->irqpend_lomap[irq / 32], __ATOMIC_SEQ_CST) >> (irq % 32)) & 1;
}

// Clears bit n of the bit string at map, locked.
static __always_inline void __oflux_clear_map_bit(u32 *map, unsigned int n)
{
    __asm__ __volatile__("lock btrl %1, %0" : "+m"(*map) : "r"(n) : "memory", "cc");
}

// __oflux_clear_summary on bit n of a summary bit string.
static __always_inline bool __oflux_clear_summary_bit(u32 *map, unsigned int n, const u32 *lower)
{
    __oflux_clear_map_bit(map, n);
    if (__atomic_load_n(lower, __ATOMIC_SEQ_CST) == 0)
        return true;
    __oflux_set_map_bit(map, n);
    return false;
}

// Takes the highest pending IRQ out of p's log (owner only); -1 when empty.
static __always_inline int oflux_log_pull_highest(struct oflux_percpu_domain_data *p)
{
    for (;;) {
        u32 hi = __atomic_load_n(&p->irqpend_himap, __ATOMIC_SEQ_CST);
        if (!hi)
            return -1;
        // 31 ^ clz is 31 - clz for a nonzero word, and compiles to a lone bsr.
        unsigned int h = 31 ^ __builtin_clz(hi);
        u32 md = __atomic_load_n(&p->irqpend_mdmap[h], __ATOMIC_SEQ_CST);
        if (!md) {
            // A summary bit without a word behind it: drop it and look again.
            __oflux_clear_summary_bit(&p->irqpend_himap, h, &p->irqpend_mdmap[h]);
            continue;
        }
        unsigned int m = h * 32 + (31 ^ __builtin_clz(md));
        u32 lo = __atomic_load_n(&p->irqpend_lomap[m], __ATOMIC_SEQ_CST);
        if (!lo) {
            if (__oflux_clear_summary_bit(p->irqpend_mdmap, m, &p->irqpend_lomap[m]))
                __oflux_clear_summary_bit(&p->irqpend_himap, h, &p->irqpend_mdmap[h]);
            continue;
        }
        unsigned int irq = m * 32 + (31 ^ __builtin_clz(lo));
        // Only the owner clears, and a mark that refills the word after
        // the load below finds its summary bits put back by the clears'
        // own re-reads.
        __oflux_clear_map_bit(p->irqpend_lomap, irq);
        if (__atomic_load_n(&p->irqpend_lomap[m], __ATOMIC_SEQ_CST) == 0 &&
            __oflux_clear_summary_bit(p->irqpend_mdmap, m, &p->irqpend_lomap[m]))
            __oflux_clear_summary_bit(&p->irqpend_himap, h, &p->irqpend_mdmap[h]);
        return (int)irq;
    }
}

static __always_inline void oflux_held_set(struct oflux_percpu_domain_data *p, unsigned int irq)
{
    __oflux_set_bit32(&p->irqheld_map[irq / 32], irq % 32);
}

static __always_inline bool oflux_held_test_and_clear(struct oflux_percpu_domain_data *p, unsigned int irq)
{
    u32 bit = 1u << (irq % 32);
    return __atomic_fetch_and(&p->irqheld_map[irq / 32], ~bit, __ATOMIC_SEQ_CST) & bit;
}

// ---- Held IRQs.
//
// An IRQ that arrives while locked goes to its CPU's held map; the unlock,
// on any CPU, clears the lock bit and then gives every CPU's held copy back
// to that CPU's log.  An arrival that found the lock bit set may set its
// held bit only after that scan went by, so it reads the control word again
// once the bit is in, and if the lock has gone it gives the copy back
// itself.  Both sides take the held bit with a test-and-clear: whichever
// wins marks the IRQ pending, once.

// Gives a held copy of irq in p back to p's log; any CPU may call it.
static __always_inline void oflux_held_release(struct oflux_percpu_domain_data *p, unsigned int irq)
{
    if (oflux_held_test_and_clear(p, irq))
        oflux_log_mark(p, irq);
}

// Logs irq in p, or holds it back while *control has the lock bit.
static __always_inline void oflux_log_or_hold(struct oflux_percpu_domain_data *p, const unsigned long *control,
                                              unsigned int irq)
{
    if (!(__atomic_load_n(control, __ATOMIC_SEQ_CST) & OFLUX_LOCK_FLAG)) {
        oflux_log_mark(p, irq);
        return;
    }
    oflux_held_set(p, irq);
    if (!(__atomic_load_n(control, __ATOMIC_SEQ_CST) & OFLUX_LOCK_FLAG))
        oflux_held_release(p, irq);
}

// ---- Hard spinlocks: ticket locks taken with the processor's interrupts
// off, for state the head domain touches too.  Byte 0 is the owner ticket,
// byte 1 the next ticket; zero is free.

typedef struct {
    arch_spinlock_t arch_lock;
} __oflux_spinlock_t;

#define __OFLUX_SPIN_LOCK_UNLOCKED {__ARCH_SPIN_LOCK_UNLOCKED}
#define DEFINE_OFLUX_SPINLOCK(name) __oflux_spinlock_t name = __OFLUX_SPIN_LOCK_UNLOCKED

// Bit 31 of the saved flags of the _irqsave forms: the current stage was
// already stalled.
#define OFLUX_SPIN_STALLED_FLAG 0x80000000ul

extern "C" {

// ---- Globals.
extern struct oflux_domain oflux_root;
extern struct oflux_domain *oflux_head_domain;
extern __oflux_spinlock_t __oflux_lock;
// The co-kernel's entry for IRQs the head domain handles; NULL until set.
extern void (*dispatch_irq_head)(unsigned int irq);
extern unsigned int __oflux_printk_virq;
extern unsigned int __oflux_work_virq;

// ---- Start-up.
void __oflux_init_early(void);
void __oflux_init(void);

// ---- Stage masking (root masking is in irqflags.h).
void oflux_unstall_head(void);
void __oflux_restore_head(unsigned long x);
unsigned long __oflux_test_and_stall_head(void);

// ---- Hard spinlocks.
void __oflux_spin_lock_irq(__oflux_spinlock_t *lock);
void __oflux_spin_unlock_irq(__oflux_spinlock_t *lock);
unsigned long __oflux_spin_lock_irqsave(__oflux_spinlock_t *lock);
void __oflux_spin_unlock_irqrestore(__oflux_spinlock_t *lock, unsigned long flags);
int __oflux_spin_trylock_irq(__oflux_spinlock_t *lock);
int __oflux_spin_trylock_irqsave(__oflux_spinlock_t *lock, unsigned long *flags);
void __oflux_spin_unlock_irqbegin(__oflux_spinlock_t *lock);
void __oflux_spin_unlock_irqcomplete(unsigned long flags);

// ---- Dispatch and replay (hardware interrupts off for all of these).
void __oflux_set_irq_pending(struct oflux_domain *ipd, unsigned int irq);
void __oflux_dispatch_irq(unsigned int irq, int flags);
void __oflux_do_sync_stage(void);
// The same for the current stage, whose log is empty and not stalled, with
// `irq` (of that stage, not locked) run first as if it had been logged.
void __oflux_sync_stage_first(unsigned int irq);
// The same for an IRQ straight from the interrupt entry, whose own return
// path does the root domain's exit work afterwards.
void __oflux_sync_stage_first_from_entry(unsigned int irq);
void __oflux_do_sync_pipeline(struct oflux_domain *top);
void __oflux_sync_pipeline(struct oflux_domain *top);

// ---- x86 entry of interrupts and software raising.
// From every interrupt stub, hardware interrupts off: nonzero when the
// return path may run the root domain's exit work; 2 when, moreover, the
// frame is a kernel one (not vm86), so that only preemption is left to
// look at.
int __oflux_handle_irq(struct pt_regs *regs);
void oflux_raise_irq(unsigned int irq);
void __oflux_preempt_schedule_irq(void);
// The root domain's handler of hardware IRQs; cookie is the C routine to
// call on the CPU's tick_regs.
void __oflux_do_IRQ(unsigned int irq, void *cookie);
// __oflux_do_IRQ called from the interrupt entry's own frame: the C routine
// runs without a frame of its own to return through.
void __oflux_do_IRQ_in_entry(unsigned int irq, void *cookie);
void __oflux_enable_pipeline(void);
// The first step of every trap handler: 1 the co-kernel consumed the trap,
// 0 the root domain handles it and restores its stall bit from *flags
// afterwards, -1 it came over the head domain and the root domain takes it.
int __oflux_trap_prologue(struct pt_regs *regs, int trapnr, unsigned long *flags);
void __oflux_halt_root(void);
void oflux_send_ipi(unsigned int ipi, const struct cpumask *cpumask);
void oflux_set_irq_affinity(unsigned int irq, const struct cpumask *cpumask);
int oflux_get_sysinfo(struct oflux_sysinfo *info);
void __oflux_arch_share_current(int flags);

// ---- IRQ ownership.
int oflux_request_irq(struct oflux_domain *ipd, unsigned int irq, oflux_irq_handler_t handler, void *cookie,
                      oflux_irq_ackfn_t ackfn);
void oflux_free_irq(struct oflux_domain *ipd, unsigned int irq);
unsigned int oflux_alloc_virq(void);
void oflux_free_virq(unsigned int virq);
void __oflux_lock_irq(unsigned int irq);
void __oflux_unlock_irq(unsigned int irq);

// ---- Handlers and acknowledge routines built with the rest of the pipeline.
void __oflux_ack_apic(unsigned int irq, struct irq_desc *desc);
void __oflux_noack_apic(unsigned int irq, struct irq_desc *desc);
void __oflux_do_critical_sync(unsigned int irq, void *cookie);
void __oflux_flush_printk(unsigned int virq, void *cookie);
void __oflux_do_work(unsigned int virq, void *cookie);
int __oflux_null_handler(unsigned int event, struct oflux_domain *from, void *data);

// ---- The co-kernel interface.
//
// The co-kernel is a module: it reaches the kernel only through the calls
// below, and the kernel reaches it only through the hook pointers, each
// NULL until the co-kernel stores a routine there.

// Hooks.  A nonzero result of the system-call hook means the call is
// handled (its result is in ax); of the trap hook, that the trap is
// consumed.  The kernel-event hook's result goes back to the sender.
extern int (*vesk_syscall_hook)(struct pt_regs *regs);
extern int (*vesk_trap_hook)(int trap, struct pt_regs *regs);
extern int (*vesk_kevent_hook)(int event, void *data);
extern int (*vesk_fastcall_hook)(struct pt_regs *regs);
extern int (*vesk_migration_hook)(struct task_struct *task);

// Domains.
void oflux_register_head(struct oflux_domain *ipd, const char *name);
void oflux_unregister_head(struct oflux_domain *ipd);

// Critical sections: every other online CPU is held, hard interrupts off,
// until the exit; syncfn (may be NULL) runs once on each as it is released.
unsigned long oflux_critical_enter(void (*syncfn)(void));
void oflux_critical_exit(unsigned long flags);

// Hook enables: OFLUX_SYSCALL_E, OFLUX_TRAP_E, OFLUX_KEVENT_E.
void oflux_set_hooks(struct oflux_domain *ipd, int enables);
int __oflux_notify_syscall(struct pt_regs *regs);
int __oflux_notify_trap(int exception, struct pt_regs *regs);
int __oflux_notify_kevent(int event, void *data);

// Tasks and domains.
int __oflux_switch_tail(void);
void __oflux_complete_domain_migration(void);
void __oflux_call_mayday(struct pt_regs *regs);
void __oflux_share_current(int flags);
void __oflux_notify_vm_preemption(void);
void oflux_prepare_panic(void);

// Work for the root domain: the item (header and payload, `size` bytes)
// is copied into this CPU's buffer and its handler later runs in the root
// domain, with the copy's address.  Any domain, any interrupt state.
struct oflux_work_header {
    size_t size;
    void (*handler)(struct oflux_work_header *work);
};
void __oflux_post_work_root(struct oflux_work_header *work);

// The older registration interface.
struct oflux_domain_attr {
    unsigned int domid;
    const char *name;
    int priority;
    void (*entry)(void);
    void *pdd;
};
void oflux_init_attr(struct oflux_domain_attr *attr);
int oflux_register_domain(struct oflux_domain *ipd, struct oflux_domain_attr *attr);
int oflux_unregister_domain(struct oflux_domain *ipd);
int oflux_virtualize_irq(struct oflux_domain *ipd, unsigned int irq, oflux_irq_handler_t handler, void *cookie,
                         oflux_irq_ackfn_t ackfn, unsigned int modemask);
oflux_event_handler_t oflux_catch_event(struct oflux_domain *ipd, unsigned int event,
                                        oflux_event_handler_t handler);
int oflux_alloc_ptdkey(void);
int oflux_free_ptdkey(int key);
int oflux_set_ptd(int key, void *value);
void *oflux_get_ptd(int key);
int oflux_setscheduler_root(struct task_struct *p, int policy, int prio);

} // extern "C"

// Trap number of the mayday call, after the processor's exceptions.
#define OFLUX_TRAP_MAYDAY 0x21
// Kernel events.
#define OFLUX_KEVT_SCHEDULE 0
#define OFLUX_KEVT_SIGWAKE 1
#define OFLUX_KEVT_SETSCHED 2
#define OFLUX_KEVT_SETAFFINITY 3
#define OFLUX_KEVT_EXIT 4
#define OFLUX_KEVT_CLEANUP 5
#define OFLUX_KEVT_HOSTRT 6
// The legacy event table: traps, kernel events, then the system call.
#define OFLUX_FIRST_KEVENT 34
#define OFLUX_EVENT_SETSCHED 36
#define OFLUX_LAST_KEVENT 40
#define OFLUX_EVENT_SYSCALL 41
// Task state bit of a task leaving the root scheduler for the head domain.
#define TASK_HEAD_MIGRATING 0x400
#define OFLUX_WORKBUF_SIZE 2048
#define OFLUX_NR_PTDKEYS 4

#ifndef TOVIX_HOST
static_assert(sizeof(struct oflux_domain_attr) == 20);
#endif

#ifndef TOVIX_HOST
DECLARE_PER_CPU(struct oflux_percpu_data, oflux_percpu);
// The faulting address of the last page fault that reached the root domain.
DECLARE_PER_CPU(unsigned long, __oflux_cr2);

// This CPU's record.
static __always_inline struct oflux_percpu_data *__oflux_this_cpu_data(void)
{
    return reinterpret_cast<struct oflux_percpu_data *>(reinterpret_cast<char *>(&oflux_percpu) +
                                                        this_cpu_read(this_cpu_off));
}

// This CPU's stage of a domain.
static __always_inline struct oflux_percpu_domain_data *__oflux_this_cpu_context(struct oflux_domain *ipd)
{
    return reinterpret_cast<struct oflux_percpu_domain_data *>(reinterpret_cast<char *>(__oflux_this_cpu_data()) +
                                                               ipd->context_offset);
}

static __always_inline struct oflux_percpu_domain_data *__oflux_this_cpu_root_context(void)
{
    return &__oflux_this_cpu_data()->root;
}

static __always_inline struct oflux_percpu_domain_data *__oflux_this_cpu_head_context(void)
{
    return __oflux_this_cpu_context(oflux_head_domain);
}

// The stage running on this CPU; read with hardware interrupts off when it
// must stay valid.
static __always_inline struct oflux_percpu_domain_data *__oflux_current_context(void)
{
    return this_cpu_read(oflux_percpu.curr);
}

static __always_inline void __oflux_set_current_context(struct oflux_percpu_domain_data *p)
{
    this_cpu_write(oflux_percpu.curr, p);
}

static __always_inline struct oflux_domain *__oflux_current_domain(void)
{
    return __oflux_current_context()->domain;
}

static __always_inline bool __oflux_root_p(void) { return __oflux_current_domain() == &oflux_root; }

static __always_inline bool oflux_root_p(void)
{
    unsigned long flags = hard_local_irq_save();
    bool ret = __oflux_root_p();
    hard_local_irq_restore(flags);
    return ret;
}

static __always_inline bool __oflux_head_stalled(void)
{
    return __oflux_this_cpu_head_context()->status & OFLUX_STALL_FLAG;
}

// The _irqsave pair of the hard locks in line, for the locks the interrupt
// path takes on every IRQ (a controller's): the same steps as
// __oflux_spin_lock_irqsave and __oflux_spin_unlock_irqrestore.
static __always_inline unsigned long __oflux_spin_lock_irqsave_inline(__oflux_spinlock_t *lock)
{
    unsigned long flags = hard_local_irq_save();
    arch_spin_lock(&lock->arch_lock);
    struct oflux_percpu_domain_data *p = __oflux_current_context();
    unsigned long status = p->status;
    p->status = status | OFLUX_STALL_FLAG;
    if (status & OFLUX_STALL_FLAG)
        return flags | OFLUX_SPIN_STALLED_FLAG;
    return flags & ~OFLUX_SPIN_STALLED_FLAG;
}

static __always_inline void __oflux_spin_unlock_irqrestore_inline(__oflux_spinlock_t *lock, unsigned long flags)
{
    arch_spin_unlock(&lock->arch_lock);
    if (!(flags & OFLUX_SPIN_STALLED_FLAG))
        __oflux_current_context()->status &= ~OFLUX_STALL_FLAG;
    hard_local_irq_restore(flags & ~OFLUX_SPIN_STALLED_FLAG);
}
#endif
