// The co-kernel interface: what a co-kernel module calls to become the
// head domain and live beside this kernel, and the hook pointers through
// which this kernel, and nothing else, calls the co-kernel.
//
// Owns: head-domain registration, the hooks and their notification
// routines, the critical section, the work that other domains post to the
// root domain, the mayday call, and the older registration interface that
// co-kernels of an earlier generation use.  IRQ ownership, the stages and
// the replay are core.cpp's and dispatch.cpp's.
#include <tovix/oflux.h>
#include <tovix/oflux_proc.h>
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/thread_info.h>
#include <uapi/tovix/sched.h>

#include "critical.h"
#include "internal.h"

extern "C" {

int (*vesk_syscall_hook)(struct pt_regs *regs);
int (*vesk_trap_hook)(int trap, struct pt_regs *regs);
int (*vesk_kevent_hook)(int event, void *data);
int (*vesk_fastcall_hook)(struct pt_regs *regs);
int (*vesk_migration_hook)(struct task_struct *task);

// The critical section's state (critical.h).
void (*__oflux_cpu_sync)(void);
int __oflux_critical_count;
arch_spinlock_t __oflux_cpu_barrier;
unsigned long __oflux_critical_lock;
unsigned long __oflux_cpu_pass_map;
unsigned long __oflux_cpu_sync_map;
unsigned long __oflux_cpu_lock_map;

} // extern "C"

using namespace oflux;

namespace {

// Work posted to the root domain: items one after the other from the start
// of the buffer, `work_tail` bytes in use.  The tail is an offset, not a
// pointer, so that every CPU's copy of the template starts out right.
DEFINE_PER_CPU(char[OFLUX_WORKBUF_SIZE], work_buf);
DEFINE_PER_CPU(unsigned int, work_tail);

// Per-task data keys; under __oflux_lock.
unsigned long ptd_key_map;
int ptd_key_count;

__always_inline struct thread_info *stack_thread_info()
{
    unsigned long sp;
    __asm__("movl %%esp, %0" : "=r"(sp));
    return reinterpret_cast<struct thread_info *>(sp & ~(unsigned long)(THREAD_SIZE - 1));
}

__always_inline void oflux_flags_set(struct thread_info *ti, int bit)
{
    __atomic_fetch_or(&ti->oflux_flags, 1u << bit, __ATOMIC_SEQ_CST);
}

__always_inline void oflux_flags_clear(struct thread_info *ti, int bit)
{
    __atomic_fetch_and(&ti->oflux_flags, ~(1u << bit), __ATOMIC_SEQ_CST);
}

// A task that asked to move to the head domain has arrived there.
// Hardware interrupts are off.
void complete_migration(void)
{
    struct task_struct *t = current;
    if (t->state & TASK_HEAD_MIGRATING) {
        t->state = t->state & ~TASK_HEAD_MIGRATING;
        oflux_flags_set(stack_thread_info(), TIP_HEAD);
    }
}

struct kernel_machine {
    static constexpr unsigned long spin_limit = 999999;
    static int cpu() { return this_cpu_read(cpu_number); }
    static unsigned long online() { return cpumask_bits(cpu_online_mask)[0]; }
    static void send_ipi(unsigned long mask)
    {
        cpumask_t m;
        cpumask_clear(&m);
        cpumask_bits(&m)[0] = mask;
        oflux_send_ipi(OFLUX_CRITICAL_IPI, &m);
    }
    static unsigned long hard_save() { return hard_local_irq_save(); }
    static void hard_restore(unsigned long flags) { hard_local_irq_restore(flags); }
    static void hard_enable() { hard_local_irq_enable(); }
    static void hard_disable() { hard_local_irq_disable(); }
    static void relax() { cpu_relax(); }
    static critical_vars &vars()
    {
        static constinit critical_vars v = {
            .sync = __oflux_cpu_sync,
            .count = __oflux_critical_count,
            .barrier = __oflux_cpu_barrier,
            .lock = __oflux_critical_lock,
            .pass_map = __oflux_cpu_pass_map,
            .sync_map = __oflux_cpu_sync_map,
            .lock_map = __oflux_cpu_lock_map,
        };
        return v;
    }
};

using kernel_critical = critical_section<kernel_machine>;

// Every online CPU's stage of a domain, this CPU's included.
template <typename F> void for_each_online_stage(struct oflux_domain *ipd, F fn)
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_online(cpu))
            continue;
        struct oflux_percpu_domain_data *p = oflux_cpu_context(cpu, ipd);
        if (p)
            fn(p);
    }
}

// Gives the head stage back after __oflux_test_and_stall_head: s is its
// old stall bit, hflags the caller's hardware interrupt state, which is
// left as the caller had it.
void restore_head_stage(unsigned long s, unsigned long hflags)
{
    if (s) {
        hard_local_irq_restore(hflags);
    } else if (!hard_irqs_disabled_flags(hflags)) {
        __oflux_restore_head(0);
    } else {
        struct oflux_percpu_domain_data *p = __oflux_this_cpu_head_context();
        p->status &= ~OFLUX_STALL_FLAG;
        if (oflux_log_pending(p))
            __oflux_sync_pipeline(oflux_head_domain);
    }
}

} // namespace

extern "C" {

// ---- Domains.

void oflux_register_head(struct oflux_domain *ipd, const char *name)
{
    BUG_ON(!oflux_root_p() || ipd == &oflux_root);

    ipd->context_offset = (int)offsetof(struct oflux_percpu_data, head);
    ipd->name = name;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_online(cpu))
            continue;
        struct oflux_percpu_data *c = oflux_cpu_data(cpu);
        if (!c)
            continue;
        memset(&c->head, 0, sizeof(c->head));
        c->head.domain = ipd;
    }
    init_stage(ipd);
    __atomic_store_n(&oflux_head_domain, ipd, __ATOMIC_SEQ_CST);
    __oflux_add_domain_proc(ipd);
    printk(KERN_INFO "Oflux: head domain %s registered.\n", name);
}

void oflux_unregister_head(struct oflux_domain *ipd)
{
    BUG_ON(!oflux_root_p() || ipd != oflux_head_domain);

    __atomic_store_n(&oflux_head_domain, &oflux_root, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // A reader walking the domain's table holds its mutex: taking it waits
    // for that walk.  The file goes after the mutex is released, since its
    // removal itself waits for every caller inside the file, and one of
    // them may be queued on the mutex.
    mutex_lock(&ipd->mutex);
    mutex_unlock(&ipd->mutex);
    __oflux_remove_domain_proc(ipd);
    printk(KERN_INFO "Oflux: head domain %s unregistered.\n", ipd->name);
}

// ---- Critical sections.

unsigned long oflux_critical_enter(void (*syncfn)(void)) { return kernel_critical::enter(syncfn); }

void oflux_critical_exit(unsigned long flags) { kernel_critical::exit(flags); }

void __oflux_do_critical_sync(unsigned int, void *) { kernel_critical::sync(); }

// ---- Hooks.

void oflux_set_hooks(struct oflux_domain *ipd, int enables)
{
    int e = enables & (OFLUX_SYSCALL_E | OFLUX_TRAP_E | OFLUX_KEVENT_E);
    if (ipd == &oflux_root)
        e &= ~OFLUX_TRAP_E;
    else
        e &= ~OFLUX_KEVENT_E;

    unsigned long flags = oflux_critical_enter(nullptr);
    for_each_online_stage(ipd, [e](struct oflux_percpu_domain_data *p) { p->coflags = (p->coflags & ~7) | e; });

    // The running bits of the hooks now off.
    int d = (e ^ 7) << 3;
    if (!d) {
        oflux_critical_exit(flags);
        return;
    }
    if (!__oflux_root_p()) {
        oflux_critical_exit(flags);
        return;
    }
    __oflux_this_cpu_context(ipd)->coflags &= ~d;
    oflux_critical_exit(flags);

    // Wait until no other CPU is still inside one of them.
    for_each_online_stage(ipd, [d](struct oflux_percpu_domain_data *p) {
        if (!(__atomic_load_n(&p->coflags, __ATOMIC_SEQ_CST) & d))
            return;
        while (__atomic_load_n(&p->coflags, __ATOMIC_SEQ_CST) & d)
            schedule_timeout_interruptible(5);
    });
}

int __oflux_notify_syscall(struct pt_regs *regs)
{
    int (*hook)(struct pt_regs *) = __atomic_load_n(&vesk_syscall_hook, __ATOMIC_ACQUIRE);
    return hook ? hook(regs) : 0;
}

int __oflux_notify_trap(int exception, struct pt_regs *regs)
{
    // Over the root domain the co-kernel has nothing to take.
    if (oflux_root_p())
        return 0;
    int (*hook)(int, struct pt_regs *) = __atomic_load_n(&vesk_trap_hook, __ATOMIC_ACQUIRE);
    return hook ? hook(exception, regs) : 0;
}

int __oflux_notify_kevent(int event, void *data)
{
    int (*hook)(int, void *) = __atomic_load_n(&vesk_kevent_hook, __ATOMIC_ACQUIRE);
    return hook ? hook(event, data) : 0;
}

// ---- Tasks and domains.

int __oflux_switch_tail(void)
{
    bool root = __oflux_root_p();
    complete_migration();
    if (root)
        hard_local_irq_enable();
    return !root;
}

void __oflux_complete_domain_migration(void)
{
    unsigned long flags = hard_local_irq_save();
    complete_migration();
    hard_local_irq_restore(flags);
}

void __oflux_call_mayday(struct pt_regs *regs)
{
    oflux_flags_clear(stack_thread_info(), TIP_MAYDAY);
    unsigned long flags = hard_local_irq_save();
    __oflux_notify_trap(OFLUX_TRAP_MAYDAY, regs);
    hard_local_irq_restore(flags);
}

void __oflux_share_current(int flags) { __oflux_arch_share_current(flags); }

void __oflux_notify_vm_preemption(void)
{
    struct oflux_vm_notifier *n = this_cpu_read(oflux_percpu.vm_notifier);
    if (n)
        n->handler(n);
}

void oflux_prepare_panic(void) { __oflux_printk_bypass = 1; }

// ---- Work for the root domain.

void __oflux_post_work_root(struct oflux_work_header *work)
{
    unsigned long hflags = hard_local_save_flags();
    unsigned long s = __oflux_test_and_stall_head();
    char *buf = this_cpu_ptr(work_buf);
    unsigned int tail = this_cpu_read(work_tail);
    size_t size = work->size;

    // An item that would reach the end of the buffer is dropped; one
    // shorter than its header would stop the walk.
    if (!WARN_ON_ONCE(size < sizeof(*work) || size >= OFLUX_WORKBUF_SIZE - tail)) {
        memcpy(buf + tail, work, size);
        this_cpu_write(work_tail, tail + (unsigned int)size);
        __oflux_set_irq_pending(&oflux_root, __oflux_work_virq);
    }
    restore_head_stage(s, hflags);
}

// The root handler of the work virtual IRQ.  Items posted while it runs
// land behind the tail and run in the same walk; the raise they make
// finds an empty buffer and returns at once.
void __oflux_do_work(unsigned int, void *)
{
    unsigned long flags = hard_local_irq_save();
    if (this_cpu_read(work_tail) != 0) {
        char *buf = this_cpu_ptr(work_buf);
        unsigned int curr = 0;
        do {
            struct oflux_work_header *w = reinterpret_cast<struct oflux_work_header *>(buf + curr);
            curr += (unsigned int)w->size;
            hard_local_irq_restore(flags);
            w->handler(w);
            hard_local_irq_disable();
        } while (curr < this_cpu_read(work_tail));
        this_cpu_write(work_tail, 0u);
    }
    hard_local_irq_restore(flags);
}

// ---- The older registration interface.

void oflux_init_attr(struct oflux_domain_attr *attr)
{
    attr->name = "anon";
    attr->domid = 1;
    attr->entry = nullptr;
    attr->priority = 100;
    attr->pdd = nullptr;
}

int oflux_register_domain(struct oflux_domain *ipd, struct oflux_domain_attr *attr)
{
    // Only the head domain can be registered, and it says so with -1.
    BUG_ON(attr->priority != -1);

    oflux_register_head(ipd, attr->name);
    ipd->legacy.domid = attr->domid;
    ipd->legacy.priority = 0x7fffffff;
    ipd->legacy.pdd = attr->pdd;

    if (attr->entry) {
        unsigned long flags = hard_local_irq_save();
        __oflux_set_current_context(__oflux_this_cpu_head_context());
        hard_local_irq_restore(flags);

        attr->entry();

        flags = hard_local_irq_save();
        struct oflux_percpu_domain_data *p = __oflux_this_cpu_root_context();
        __oflux_set_current_context(p);
        if (oflux_log_pending(p) && !(p->status & OFLUX_STALL_FLAG))
            __oflux_do_sync_stage();
        hard_local_irq_restore(flags);
    }
    return 0;
}

int oflux_unregister_domain(struct oflux_domain *ipd)
{
    oflux_unregister_head(ipd);
    return 0;
}

int oflux_virtualize_irq(struct oflux_domain *ipd, unsigned int irq, oflux_irq_handler_t handler, void *cookie,
                         oflux_irq_ackfn_t ackfn, unsigned int)
{
    if (handler)
        return oflux_request_irq(ipd, irq, handler, cookie, ackfn);
    oflux_free_irq(ipd, irq);
    return 0;
}

oflux_event_handler_t oflux_catch_event(struct oflux_domain *ipd, unsigned int event,
                                        oflux_event_handler_t handler)
{
    event &= ~0x80000000u;
    if (event >= OFLUX_NR_EVENTS)
        return nullptr;

    // The set-scheduler event is the root domain's to send, whoever asks.
    struct oflux_domain *owner = event == OFLUX_EVENT_SETSCHED ? &oflux_root : ipd;
    oflux_event_handler_t *table = owner->legacy.handlers;
    oflux_event_handler_t old =
        __atomic_exchange_n(&table[event], handler ? handler : __oflux_null_handler, __ATOMIC_SEQ_CST);

    int enables = 0;
    for (unsigned int i = 0; i < OFLUX_NR_EVENTS; i++) {
        if (table[i] == __oflux_null_handler)
            continue;
        if (i < OFLUX_FIRST_KEVENT)
            enables |= OFLUX_TRAP_E;
        else if (i <= OFLUX_LAST_KEVENT)
            enables |= OFLUX_KEVENT_E;
        else
            enables |= OFLUX_SYSCALL_E;
    }
    oflux_set_hooks(owner, enables);

    return old == __oflux_null_handler ? nullptr : old;
}

int oflux_alloc_ptdkey(void)
{
    int key = -1;
    unsigned long flags = __oflux_spin_lock_irqsave(&__oflux_lock);
    if (ptd_key_count < OFLUX_NR_PTDKEYS) {
        key = __builtin_ctzl(~ptd_key_map);
        ptd_key_map |= 1ul << key;
        ptd_key_count++;
    }
    __oflux_spin_unlock_irqrestore(&__oflux_lock, flags);
    return key;
}

int oflux_free_ptdkey(int key)
{
    if ((unsigned int)key >= OFLUX_NR_PTDKEYS)
        return -EINVAL;
    unsigned long flags = __oflux_spin_lock_irqsave(&__oflux_lock);
    if (ptd_key_map & (1ul << key)) {
        ptd_key_map &= ~(1ul << key);
        ptd_key_count--;
    }
    __oflux_spin_unlock_irqrestore(&__oflux_lock, flags);
    return 0;
}

int oflux_set_ptd(int key, void *value)
{
    if ((unsigned int)key >= OFLUX_NR_PTDKEYS)
        return -EINVAL;
    stack_thread_info()->oflux_data.ptd[key] = value;
    return 0;
}

void *oflux_get_ptd(int key)
{
    if ((unsigned int)key >= OFLUX_NR_PTDKEYS)
        return nullptr;
    return stack_thread_info()->oflux_data.ptd[key];
}

int oflux_setscheduler_root(struct task_struct *p, int policy, int prio)
{
    struct sched_param param = {prio};
    return sched_setscheduler_nocheck(p, policy, &param);
}

} // extern "C"
