// The architecture-independent half of kprobes: registration and its
// checks, the probe table, aggregates of several probes at one address,
// enabling and disabling, the return-probe instance pool, the executable
// slot cache, module events, the debugfs "kprobes" files and start-up.
//
// kprobe_mutex serialises every state change; the breakpoint path reads
// the table and the member lists without a lock, with preemption off, so
// writers publish with ordered list operations and wait for every CPU to
// pass a scheduling point before freeing what a reader could still hold.
// Lock order inside kprobe_mutex: the static-key lock, the CPU hot-plug
// read lock, then text_mutex (the code-patching mutex).
#include <tovix/alternative.h>
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/debugfs.h>
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/export.h>
#include <tovix/extable.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/jump_label.h>
#include <tovix/kallsyms.h>
#include <tovix/kdebug.h>
#include <tovix/kprobes.h>
#include <tovix/module.h>
#include <tovix/moduleloader.h>
#include <tovix/mutex.h>
#include <tovix/notifier.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>

namespace {

constexpr unsigned int KPROBE_HASH_BITS = 6;

inline unsigned int __kprobes kp_hash(const void *key)
{
    return (u32)((u32)(unsigned long)key * 0x9E370001u) >> (32 - KPROBE_HASH_BITS);
}

struct hlist_head kprobe_table[KPROBE_TABLE_SIZE];
struct hlist_head kretprobe_inst_table[KPROBE_TABLE_SIZE];

// One lock per cache line, so two buckets' users never share a line.
struct alignas(64) kretprobe_table_lock_t {
    raw_spinlock_t lock;
};
kretprobe_table_lock_t kretprobe_table_locks[KPROBE_TABLE_SIZE];

DEFINE_MUTEX(kprobe_mutex);
bool kprobes_all_disarmed;
bool kprobes_initialized;
DEFINE_PER_CPU(struct kprobe *, kprobe_instance);
LIST_HEAD(kprobe_blacklist);

struct kretprobe_blackpoint {
    const char *name;
    void *addr;
};
struct kretprobe_blackpoint kretprobe_blacklist[] = {
    {"__switch_to", nullptr},
    {nullptr, nullptr},
};
constexpr int kretprobe_blacklist_size = sizeof(kretprobe_blacklist) / sizeof(kretprobe_blacklist[0]);

raw_spinlock_t *__kprobes kretprobe_table_lock_ptr(unsigned long hash) { return &kretprobe_table_locks[hash].lock; }

// ------------------------------------------------------------ slot cache

constexpr int SLOTS_PER_PAGE = PAGE_SIZE / MAX_INSN_SIZE;

void *alloc_insn_page(void) { return module_alloc(PAGE_SIZE); }
void free_insn_page(void *page) { vfree(page); }

} // namespace

extern "C" {

struct kprobe_insn_cache kprobe_insn_slots = {
    .mutex = __MUTEX_INITIALIZER(kprobe_insn_slots.mutex),
    .alloc = alloc_insn_page,
    .free = free_insn_page,
    .pages = LIST_HEAD_INIT(kprobe_insn_slots.pages),
    .insn_size = MAX_INSN_SIZE,
    .nr_garbage = 0,
};

} // extern "C"

namespace {

// Releases one slot; a page left empty goes, unless it is the cache's last.
// Answers true when the page was freed.
bool collect_one_slot(struct kprobe_insn_page *kip, int idx)
{
    kip->slot_used[idx] = SLOT_CLEAN;
    kip->nused--;
    if (kip->nused == 0) {
        if (!list_is_singular(&kip->list)) {
            list_del(&kip->list);
            kip->cache->free(kip->insns);
            kfree(kip);
        }
        return true;
    }
    return false;
}

int collect_garbage_slots(struct kprobe_insn_cache *c)
{
    // A dirty slot may still be executing on a CPU stopped inside it.
    synchronize_sched();
    struct kprobe_insn_page *kip, *next;
    list_for_each_entry_safe(kip, next, &c->pages, list) {
        if (kip->ngarbage == 0)
            continue;
        kip->ngarbage = 0;
        for (int i = 0; i < SLOTS_PER_PAGE; i++) {
            if (kip->slot_used[i] == SLOT_DIRTY && collect_one_slot(kip, i))
                break;
        }
    }
    c->nr_garbage = 0;
    return 0;
}

} // namespace

extern "C" {

u8 *__get_insn_slot(struct kprobe_insn_cache *c)
{
    mutex_lock(&c->mutex);
    for (;;) {
        struct kprobe_insn_page *kip;
        list_for_each_entry(kip, &c->pages, list) {
            if (kip->nused >= SLOTS_PER_PAGE)
                continue;
            for (int i = 0; i < SLOTS_PER_PAGE; i++) {
                if (kip->slot_used[i] == SLOT_CLEAN) {
                    kip->slot_used[i] = SLOT_USED;
                    kip->nused++;
                    mutex_unlock(&c->mutex);
                    return kip->insns + i * c->insn_size;
                }
            }
            // The count said there was room: it lied.
            kip->nused = SLOTS_PER_PAGE;
            WARN_ON(1);
        }
        if (c->nr_garbage == 0)
            break;
        collect_garbage_slots(c);
    }
    auto *kip = static_cast<struct kprobe_insn_page *>(kmalloc(sizeof(struct kprobe_insn_page) + SLOTS_PER_PAGE,
                                                               GFP_KERNEL_CTX));
    u8 *slot = nullptr;
    if (kip) {
        kip->insns = static_cast<u8 *>(c->alloc());
        if (!kip->insns) {
            kfree(kip);
        } else {
            INIT_LIST_HEAD(&kip->list);
            memset(kip->slot_used, SLOT_CLEAN, SLOTS_PER_PAGE);
            kip->slot_used[0] = SLOT_USED;
            kip->nused = 1;
            kip->ngarbage = 0;
            kip->cache = c;
            list_add(&kip->list, &c->pages);
            slot = kip->insns;
        }
    }
    mutex_unlock(&c->mutex);
    return slot;
}

void __free_insn_slot(struct kprobe_insn_cache *c, u8 *slot, int dirty)
{
    mutex_lock(&c->mutex);
    struct kprobe_insn_page *kip;
    bool found = false;
    list_for_each_entry(kip, &c->pages, list) {
        long idx = (slot - kip->insns) / (long)c->insn_size;
        if (slot >= kip->insns && idx < SLOTS_PER_PAGE) {
            found = true;
            WARN_ON(kip->slot_used[idx] != SLOT_USED);
            if (kip->slot_used[idx] != SLOT_USED)
                break;
            if (dirty) {
                kip->slot_used[idx] = SLOT_DIRTY;
                kip->ngarbage++;
                if (++c->nr_garbage > SLOTS_PER_PAGE)
                    collect_garbage_slots(c);
            } else {
                collect_one_slot(kip, (int)idx);
            }
            break;
        }
    }
    WARN_ON(!found);
    mutex_unlock(&c->mutex);
}

} // extern "C"

// ------------------------------------------------------------ the table

namespace {

inline bool __kprobes kprobe_gone(const struct kprobe *p) { return p->flags & KPROBE_FLAG_GONE; }
inline bool __kprobes kprobe_disabled(const struct kprobe *p) { return p->flags & (KPROBE_FLAG_DISABLED | KPROBE_FLAG_GONE); }

int __kprobes aggr_pre_handler(struct kprobe *p, struct pt_regs *regs);
void __kprobes aggr_post_handler(struct kprobe *p, struct pt_regs *regs, unsigned long flags);
int __kprobes aggr_fault_handler(struct kprobe *p, struct pt_regs *regs, int trapnr);
int __kprobes aggr_break_handler(struct kprobe *p, struct pt_regs *regs);

inline bool __kprobes kprobe_aggrprobe(const struct kprobe *p) { return p->pre_handler == aggr_pre_handler; }

inline void __kprobes set_kprobe_instance(struct kprobe *kp) { this_cpu_write(kprobe_instance, kp); }
inline void __kprobes reset_kprobe_instance() { this_cpu_write(kprobe_instance, (struct kprobe *)nullptr); }

int __kprobes aggr_pre_handler(struct kprobe *p, struct pt_regs *regs)
{
    struct kprobe *kp;
    list_for_each_entry_rcu(kp, &p->list, list) {
        if (kp->pre_handler && !kprobe_disabled(kp)) {
            set_kprobe_instance(kp);
            // A member that took over (a jprobe) stays the instance for
            // the break dispatcher.
            if (kp->pre_handler(kp, regs))
                return 1;
            reset_kprobe_instance();
        }
    }
    return 0;
}
NOKPROBE_SYMBOL(aggr_pre_handler);

void __kprobes aggr_post_handler(struct kprobe *p, struct pt_regs *regs, unsigned long flags)
{
    struct kprobe *kp;
    list_for_each_entry_rcu(kp, &p->list, list) {
        if (kp->post_handler && !kprobe_disabled(kp)) {
            set_kprobe_instance(kp);
            kp->post_handler(kp, regs, flags);
            reset_kprobe_instance();
        }
    }
}
NOKPROBE_SYMBOL(aggr_post_handler);

int __kprobes aggr_fault_handler(struct kprobe *, struct pt_regs *regs, int trapnr)
{
    struct kprobe *cur = this_cpu_read(kprobe_instance);
    // The member whose handler faulted decides.
    if (cur && cur->fault_handler && cur->fault_handler(cur, regs, trapnr))
        return 1;
    return 0;
}
NOKPROBE_SYMBOL(aggr_fault_handler);

int __kprobes aggr_break_handler(struct kprobe *, struct pt_regs *regs)
{
    struct kprobe *cur = this_cpu_read(kprobe_instance);
    int ret = 0;
    if (cur && cur->break_handler && cur->break_handler(cur, regs))
        ret = 1;
    reset_kprobe_instance();
    return ret;
}
NOKPROBE_SYMBOL(aggr_break_handler);

} // namespace

extern "C" {

struct kprobe __kprobes *get_kprobe(void *addr)
{
    struct hlist_head *head = &kprobe_table[kp_hash(addr)];
    for (struct hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
        struct kprobe *p = hlist_entry(n, struct kprobe, hlist);
        if (p->addr == addr)
            return p;
    }
    return nullptr;
}
NOKPROBE_SYMBOL(get_kprobe);

void __kprobes kprobes_inc_nmissed_count(struct kprobe *p)
{
    if (!kprobe_aggrprobe(p)) {
        p->nmissed++;
    } else {
        struct kprobe *kp;
        list_for_each_entry_rcu(kp, &p->list, list) kp->nmissed++;
    }
}
NOKPROBE_SYMBOL(kprobes_inc_nmissed_count);

} // extern "C"

namespace {

// Arming and disarming: callers hold kprobe_mutex; text_mutex is taken here.
void arm_kprobe(struct kprobe *kp)
{
    mutex_lock(&text_mutex);
    arch_arm_kprobe(kp);
    mutex_unlock(&text_mutex);
}

void disarm_kprobe(struct kprobe *kp)
{
    mutex_lock(&text_mutex);
    arch_disarm_kprobe(kp);
    mutex_unlock(&text_mutex);
}

int prepare_kprobe(struct kprobe *p)
{
    mutex_lock(&text_mutex);
    int ret = arch_prepare_kprobe(p);
    mutex_unlock(&text_mutex);
    return ret;
}

// The probe `p` is, or is a member of, the probe registered at its address.
struct kprobe *__get_valid_kprobe(struct kprobe *p)
{
    struct kprobe *ap = get_kprobe(p->addr);
    if (!ap)
        return nullptr;
    if (p != ap) {
        struct kprobe *list_p;
        list_for_each_entry_rcu(list_p, &ap->list, list) {
            if (list_p == p)
                return ap;
        }
        return nullptr;
    }
    return ap;
}

void init_aggr_kprobe(struct kprobe *ap, struct kprobe *p)
{
    ap->addr = p->addr;
    ap->flags = p->flags & ~KPROBE_FLAG_OPTIMIZED;
    ap->opcode = p->opcode;
    ap->ainsn = p->ainsn;
    ap->pre_handler = aggr_pre_handler;
    ap->fault_handler = aggr_fault_handler;
    if (p->post_handler && !kprobe_gone(p))
        ap->post_handler = aggr_post_handler;
    if (p->break_handler && !kprobe_gone(p))
        ap->break_handler = aggr_break_handler;
    INIT_LIST_HEAD(&ap->list);
    INIT_HLIST_NODE(&ap->hlist);
    list_add_rcu(&p->list, &ap->list);
    hlist_replace_rcu(&p->hlist, &ap->hlist);
}

int add_new_kprobe(struct kprobe *ap, struct kprobe *p)
{
    if (p->break_handler) {
        if (ap->break_handler)
            return -EEXIST;
        list_add_tail_rcu(&p->list, &ap->list);
        ap->break_handler = aggr_break_handler;
    } else {
        list_add_rcu(&p->list, &ap->list);
    }
    if (p->post_handler && !ap->post_handler)
        ap->post_handler = aggr_post_handler;
    return 0;
}

// Called with kprobe_mutex held.
int register_aggr_kprobe(struct kprobe *orig_p, struct kprobe *p)
{
    int ret = 0;
    struct kprobe *ap = orig_p;

    jump_label_lock();
    get_online_cpus();
    mutex_lock(&text_mutex);

    if (!kprobe_aggrprobe(orig_p)) {
        ap = static_cast<struct kprobe *>(kzalloc(sizeof(struct kprobe), GFP_KERNEL_CTX));
        if (!ap) {
            ret = -ENOMEM;
            goto out;
        }
        init_aggr_kprobe(ap, orig_p);
    }

    if (kprobe_gone(ap)) {
        // The text was freed and loaded again: copy the instruction anew.
        ret = arch_prepare_kprobe(ap);
        if (ret)
            goto out;
        ap->flags = (ap->flags & ~KPROBE_FLAG_GONE) | KPROBE_FLAG_DISABLED;
    }

    p->opcode = ap->opcode;
    p->ainsn = ap->ainsn;
    ret = add_new_kprobe(ap, p);

out:
    mutex_unlock(&text_mutex);
    put_online_cpus();
    jump_label_unlock();

    if (ret == 0 && kprobe_disabled(ap) && !kprobe_disabled(p)) {
        ap->flags &= ~KPROBE_FLAG_DISABLED;
        if (!kprobes_all_disarmed)
            arm_kprobe(ap);
    }
    return ret;
}

bool within_kprobe_blacklist(unsigned long addr)
{
    if (arch_within_kprobe_blacklist(addr))
        return true;
    struct kprobe_blacklist_entry *ent;
    list_for_each_entry(ent, &kprobe_blacklist, list) {
        if (addr >= ent->start_addr && addr < ent->end_addr)
            return true;
    }
    return false;
}

u8 *kprobe_addr(struct kprobe *p)
{
    u8 *addr = p->addr;
    if ((p->symbol_name && p->addr) || (!p->symbol_name && !p->addr))
        return static_cast<u8 *>(ERR_PTR(-EINVAL));
    if (p->symbol_name) {
        addr = reinterpret_cast<u8 *>(kallsyms_lookup_name(p->symbol_name));
        if (!addr)
            return static_cast<u8 *>(ERR_PTR(-ENOENT));
    }
    addr += p->offset;
    if (!addr)
        return static_cast<u8 *>(ERR_PTR(-EINVAL));
    return addr;
}

int check_kprobe_rereg(struct kprobe *p)
{
    mutex_lock(&kprobe_mutex);
    int ret = __get_valid_kprobe(p) ? -EINVAL : 0;
    mutex_unlock(&kprobe_mutex);
    return ret;
}

bool within_module_init_text(unsigned long addr, const struct module *mod)
{
    unsigned long base = (unsigned long)mod->module_init;
    return base && addr >= base && addr < base + mod->init_text_size;
}

bool within_module_core_text(unsigned long addr, const struct module *mod)
{
    unsigned long base = (unsigned long)mod->module_core;
    return base && addr >= base && addr < base + mod->core_text_size;
}

int check_kprobe_address_safe(struct kprobe *p, struct module **probed_mod)
{
    int ret = 0;
    unsigned long addr = (unsigned long)p->addr;
    // The static-key check takes the static-key lock itself (a mutex), so
    // it runs before preemption is disabled.
    if (jump_label_text_reserved(p->addr, p->addr + 1))
        return -EINVAL;
    preempt_disable();
    if (!kernel_text_address(addr) || within_kprobe_blacklist(addr)) {
        ret = -EINVAL;
        goto out;
    }

    *probed_mod = __module_text_address(addr);
    if (*probed_mod) {
        if (!try_module_get(*probed_mod)) {
            ret = -ENOENT;
            goto out;
        }
        // Init text is freed once the module is live.
        if (within_module_init_text(addr, *probed_mod) && (*probed_mod)->state != MODULE_STATE_COMING) {
            module_put(*probed_mod);
            *probed_mod = nullptr;
            ret = -ENOENT;
        }
    }
out:
    preempt_enable();
    return ret;
}

// Disarms the owning probe when `p` or every member is disabled; answers
// the owning probe, or NULL when `p` is not registered.
struct kprobe *__disable_kprobe(struct kprobe *p)
{
    struct kprobe *orig_p = __get_valid_kprobe(p);
    if (!orig_p)
        return nullptr;
    if (!kprobe_disabled(p)) {
        if (p != orig_p)
            p->flags |= KPROBE_FLAG_DISABLED;
        bool all_off = true;
        if (p != orig_p) {
            struct kprobe *kp;
            list_for_each_entry(kp, &orig_p->list, list) {
                if (!kprobe_disabled(kp)) {
                    all_off = false;
                    break;
                }
            }
        }
        if (p == orig_p || all_off) {
            if (!kprobes_all_disarmed)
                disarm_kprobe(orig_p);
            orig_p->flags |= KPROBE_FLAG_DISABLED;
        }
    }
    return orig_p;
}

// Phase one, under kprobe_mutex.
int __unregister_kprobe_top(struct kprobe *p)
{
    struct kprobe *ap = __disable_kprobe(p);
    if (!ap)
        return -EINVAL;

    if (ap == p) {
        hlist_del_rcu(&ap->hlist);
        return 0;
    }
    if (list_is_singular(&ap->list) && kprobe_disabled(ap)) {
        // The last member of a disarmed aggregate: the aggregate goes too.
        hlist_del_rcu(&ap->hlist);
        return 0;
    }
    if (p->break_handler && !kprobe_gone(p))
        ap->break_handler = nullptr;
    if (p->post_handler && !kprobe_gone(p)) {
        bool other = false;
        struct kprobe *list_p;
        list_for_each_entry(list_p, &ap->list, list) {
            if (list_p != p && list_p->post_handler) {
                other = true;
                break;
            }
        }
        if (!other)
            ap->post_handler = nullptr;
    }
    list_del_rcu(&p->list);
    return 0;
}

// Phase three, after every CPU passed a scheduling point.
void __unregister_kprobe_bottom(struct kprobe *p)
{
    if (list_empty(&p->list)) {
        arch_remove_kprobe(p);
    } else if (list_is_singular(&p->list)) {
        struct kprobe *ap = list_entry(p->list.next, struct kprobe, list);
        list_del(&p->list);
        arch_remove_kprobe(ap);
        kfree(ap);
    }
}

} // namespace

extern "C" {

int register_kprobe(struct kprobe *p)
{
    u8 *addr = kprobe_addr(p);
    if (IS_ERR(addr))
        return PTR_ERR(addr);
    p->addr = addr;

    int ret = check_kprobe_rereg(p);
    if (ret)
        return ret;

    p->flags &= KPROBE_FLAG_DISABLED;
    p->nmissed = 0;
    INIT_LIST_HEAD(&p->list);

    struct module *probed_mod = nullptr;
    ret = check_kprobe_address_safe(p, &probed_mod);
    if (ret)
        return ret;

    mutex_lock(&kprobe_mutex);
    struct kprobe *old_p = get_kprobe(p->addr);
    if (old_p) {
        ret = register_aggr_kprobe(old_p, p);
        goto out;
    }

    ret = prepare_kprobe(p);
    if (ret)
        goto out;

    INIT_HLIST_NODE(&p->hlist);
    hlist_add_head_rcu(&p->hlist, &kprobe_table[kp_hash(p->addr)]);

    if (!kprobes_all_disarmed && !kprobe_disabled(p))
        arm_kprobe(p);
out:
    mutex_unlock(&kprobe_mutex);
    if (probed_mod)
        module_put(probed_mod);
    return ret;
}
EXPORT_SYMBOL_GPL(register_kprobe);

void unregister_kprobes(struct kprobe **kps, int num)
{
    if (num <= 0)
        return;
    mutex_lock(&kprobe_mutex);
    for (int i = 0; i < num; i++) {
        if (__unregister_kprobe_top(kps[i]) < 0)
            kps[i]->addr = nullptr;
    }
    mutex_unlock(&kprobe_mutex);

    synchronize_sched();
    for (int i = 0; i < num; i++) {
        if (kps[i]->addr)
            __unregister_kprobe_bottom(kps[i]);
    }
}
EXPORT_SYMBOL_GPL(unregister_kprobes);

void unregister_kprobe(struct kprobe *p) { unregister_kprobes(&p, 1); }
EXPORT_SYMBOL_GPL(unregister_kprobe);

int register_kprobes(struct kprobe **kps, int num)
{
    if (num <= 0)
        return -EINVAL;
    for (int i = 0; i < num; i++) {
        int ret = register_kprobe(kps[i]);
        if (ret < 0) {
            if (i > 0)
                unregister_kprobes(kps, i);
            return ret;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(register_kprobes);

// ------------------------------------------------------------ jprobes

int register_jprobes(struct jprobe **jps, int num)
{
    if (num <= 0)
        return -EINVAL;
    for (int i = 0; i < num; i++) {
        struct jprobe *jp = jps[i];
        unsigned long addr = arch_deref_entry_point(jp->entry);
        unsigned long offset = 0;
        int ret;
        // The handler must be exactly the start of a function.
        if (!kallsyms_lookup_size_offset(addr, nullptr, &offset) || offset != 0) {
            ret = -EINVAL;
        } else {
            jp->kp.pre_handler = setjmp_pre_handler;
            jp->kp.break_handler = longjmp_break_handler;
            ret = register_kprobe(&jp->kp);
        }
        if (ret < 0) {
            if (i > 0)
                unregister_jprobes(jps, i);
            return ret;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(register_jprobes);

int register_jprobe(struct jprobe *jp) { return register_jprobes(&jp, 1); }
EXPORT_SYMBOL_GPL(register_jprobe);

void unregister_jprobes(struct jprobe **jps, int num)
{
    if (num <= 0)
        return;
    mutex_lock(&kprobe_mutex);
    for (int i = 0; i < num; i++) {
        if (__unregister_kprobe_top(&jps[i]->kp) < 0)
            jps[i]->kp.addr = nullptr;
    }
    mutex_unlock(&kprobe_mutex);
    synchronize_sched();
    for (int i = 0; i < num; i++) {
        if (jps[i]->kp.addr)
            __unregister_kprobe_bottom(&jps[i]->kp);
    }
}
EXPORT_SYMBOL_GPL(unregister_jprobes);

void unregister_jprobe(struct jprobe *jp) { unregister_jprobes(&jp, 1); }
EXPORT_SYMBOL_GPL(unregister_jprobe);

// ------------------------------------------------------------ kretprobes

void __kprobes recycle_rp_inst(struct kretprobe_instance *ri, struct hlist_head *head)
{
    struct kretprobe *rp = ri->rp;
    hlist_del(&ri->hlist);
    INIT_HLIST_NODE(&ri->hlist);
    if (rp) {
        raw_spin_lock(&rp->lock);
        hlist_add_head(&ri->hlist, &rp->free_instances);
        raw_spin_unlock(&rp->lock);
    } else {
        hlist_add_head(&ri->hlist, head);
    }
}
NOKPROBE_SYMBOL(recycle_rp_inst);

void __kprobes kretprobe_hash_lock(struct task_struct *tsk, struct hlist_head **head, unsigned long *flags)
{
    unsigned long hash = kp_hash(tsk);
    *head = &kretprobe_inst_table[hash];
    raw_spin_lock_irqsave(kretprobe_table_lock_ptr(hash), *flags);
}
NOKPROBE_SYMBOL(kretprobe_hash_lock);

void __kprobes kretprobe_hash_unlock(struct task_struct *tsk, unsigned long *flags)
{
    raw_spin_unlock_irqrestore(kretprobe_table_lock_ptr(kp_hash(tsk)), *flags);
}
NOKPROBE_SYMBOL(kretprobe_hash_unlock);

void __kprobes kretprobe_table_lock(unsigned long hash, unsigned long *flags)
{
    raw_spin_lock_irqsave(kretprobe_table_lock_ptr(hash), *flags);
}
NOKPROBE_SYMBOL(kretprobe_table_lock);

void __kprobes kretprobe_table_unlock(unsigned long hash, unsigned long *flags)
{
    raw_spin_unlock_irqrestore(kretprobe_table_lock_ptr(hash), *flags);
}
NOKPROBE_SYMBOL(kretprobe_table_unlock);

void __kprobes kprobe_flush_task(struct task_struct *tk)
{
    if (unlikely(!kprobes_initialized))
        return;
    HLIST_HEAD(empty_rp);
    unsigned long hash = kp_hash(tk), flags;
    struct hlist_head *head = &kretprobe_inst_table[hash];
    kretprobe_table_lock(hash, &flags);
    struct kretprobe_instance *ri;
    struct hlist_node *tmp;
    hlist_for_each_entry_safe(ri, tmp, head, hlist) {
        if (ri->task == tk)
            recycle_rp_inst(ri, &empty_rp);
    }
    kretprobe_table_unlock(hash, &flags);
    hlist_for_each_entry_safe(ri, tmp, &empty_rp, hlist) {
        hlist_del(&ri->hlist);
        kfree(ri);
    }
}
NOKPROBE_SYMBOL(kprobe_flush_task);

} // extern "C"

namespace {

void free_rp_inst(struct kretprobe *rp)
{
    struct kretprobe_instance *ri;
    struct hlist_node *next;
    hlist_for_each_entry_safe(ri, next, &rp->free_instances, hlist) {
        hlist_del(&ri->hlist);
        kfree(ri);
    }
}

void __kprobes cleanup_rp_inst(struct kretprobe *rp)
{
    for (unsigned long hash = 0; hash < KPROBE_TABLE_SIZE; hash++) {
        unsigned long flags;
        kretprobe_table_lock(hash, &flags);
        struct kretprobe_instance *ri;
        hlist_for_each_entry(ri, &kretprobe_inst_table[hash], hlist) {
            if (ri->rp == rp)
                ri->rp = nullptr;
        }
        kretprobe_table_unlock(hash, &flags);
    }
    free_rp_inst(rp);
}
NOKPROBE_SYMBOL(cleanup_rp_inst);

int __kprobes pre_handler_kretprobe(struct kprobe *p, struct pt_regs *regs)
{
    struct kretprobe *rp = container_of(p, struct kretprobe, kp);
    unsigned long flags;
    struct kretprobe_instance *ri = nullptr;

    raw_spin_lock_irqsave(&rp->lock, flags);
    if (!hlist_empty(&rp->free_instances)) {
        ri = hlist_entry(rp->free_instances.first, struct kretprobe_instance, hlist);
        hlist_del(&ri->hlist);
    }
    raw_spin_unlock_irqrestore(&rp->lock, flags);
    if (!ri) {
        rp->nmissed++;
        return 0;
    }
    ri->rp = rp;
    ri->task = current;
    if (rp->entry_handler && rp->entry_handler(ri, regs)) {
        raw_spin_lock_irqsave(&rp->lock, flags);
        hlist_add_head(&ri->hlist, &rp->free_instances);
        raw_spin_unlock_irqrestore(&rp->lock, flags);
        return 0;
    }
    arch_prepare_kretprobe(ri, regs);
    INIT_HLIST_NODE(&ri->hlist);
    struct hlist_head *head;
    kretprobe_hash_lock(current, &head, &flags);
    hlist_add_head(&ri->hlist, head);
    kretprobe_hash_unlock(current, &flags);
    return 0;
}
NOKPROBE_SYMBOL(pre_handler_kretprobe);

} // namespace

extern "C" {

int register_kretprobe(struct kretprobe *rp)
{
    if (kretprobe_blacklist_size) {
        u8 *addr = kprobe_addr(&rp->kp);
        if (IS_ERR(addr))
            return PTR_ERR(addr);
        for (int i = 0; kretprobe_blacklist[i].name; i++) {
            if (kretprobe_blacklist[i].addr == addr)
                return -EINVAL;
        }
    }

    rp->kp.pre_handler = pre_handler_kretprobe;
    rp->kp.post_handler = nullptr;
    rp->kp.fault_handler = nullptr;
    rp->kp.break_handler = nullptr;

    if (rp->maxactive <= 0) {
        int twice = 2 * (int)num_possible_cpus();
        rp->maxactive = twice > 10 ? twice : 10;
    }
    raw_spin_lock_init(&rp->lock);
    INIT_HLIST_HEAD(&rp->free_instances);
    for (int i = 0; i < rp->maxactive; i++) {
        auto *inst = static_cast<struct kretprobe_instance *>(
            kmalloc(sizeof(struct kretprobe_instance) + rp->data_size, GFP_KERNEL_CTX));
        if (!inst) {
            free_rp_inst(rp);
            return -ENOMEM;
        }
        INIT_HLIST_NODE(&inst->hlist);
        hlist_add_head(&inst->hlist, &rp->free_instances);
    }
    rp->nmissed = 0;
    int ret = register_kprobe(&rp->kp);
    if (ret != 0)
        free_rp_inst(rp);
    return ret;
}
EXPORT_SYMBOL_GPL(register_kretprobe);

int register_kretprobes(struct kretprobe **rps, int num)
{
    if (num <= 0)
        return -EINVAL;
    for (int i = 0; i < num; i++) {
        int ret = register_kretprobe(rps[i]);
        if (ret < 0) {
            if (i > 0)
                unregister_kretprobes(rps, i);
            return ret;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(register_kretprobes);

void unregister_kretprobes(struct kretprobe **rps, int num)
{
    if (num <= 0)
        return;
    mutex_lock(&kprobe_mutex);
    for (int i = 0; i < num; i++) {
        if (__unregister_kprobe_top(&rps[i]->kp) < 0)
            rps[i]->kp.addr = nullptr;
    }
    mutex_unlock(&kprobe_mutex);
    synchronize_sched();
    for (int i = 0; i < num; i++) {
        if (rps[i]->kp.addr) {
            __unregister_kprobe_bottom(&rps[i]->kp);
            cleanup_rp_inst(rps[i]);
        }
    }
}
EXPORT_SYMBOL_GPL(unregister_kretprobes);

void unregister_kretprobe(struct kretprobe *rp) { unregister_kretprobes(&rp, 1); }
EXPORT_SYMBOL_GPL(unregister_kretprobe);

// ------------------------------------------------------------ enable/disable

int disable_kprobe(struct kprobe *kp)
{
    mutex_lock(&kprobe_mutex);
    int ret = __disable_kprobe(kp) ? 0 : -EINVAL;
    mutex_unlock(&kprobe_mutex);
    return ret;
}
EXPORT_SYMBOL_GPL(disable_kprobe);

int enable_kprobe(struct kprobe *kp)
{
    int ret = 0;
    mutex_lock(&kprobe_mutex);
    struct kprobe *p = __get_valid_kprobe(kp);
    if (!p || kprobe_gone(kp)) {
        ret = -EINVAL;
        goto out;
    }
    if (p != kp)
        kp->flags &= ~KPROBE_FLAG_DISABLED;
    if (!kprobes_all_disarmed && kprobe_disabled(p)) {
        p->flags &= ~KPROBE_FLAG_DISABLED;
        arm_kprobe(p);
    }
out:
    mutex_unlock(&kprobe_mutex);
    return ret;
}
EXPORT_SYMBOL_GPL(enable_kprobe);

void __kprobes dump_kprobe(struct kprobe *kp)
{
    printk(KERN_WARNING "Dumping kprobe:\n");
    printk(KERN_WARNING "Name: %s\nAddress: %p\nOffset: %x\n", kp->symbol_name, kp->addr, kp->offset);
}
NOKPROBE_SYMBOL(dump_kprobe);

} // extern "C"

// ------------------------------------------------------------ module events

namespace {

// The probe's text is about to be freed: never armed again.
void kill_kprobe(struct kprobe *p)
{
    p->flags |= KPROBE_FLAG_GONE;
    if (kprobe_aggrprobe(p)) {
        struct kprobe *kp;
        list_for_each_entry_rcu(kp, &p->list, list) kp->flags |= KPROBE_FLAG_GONE;
        p->post_handler = nullptr;
        p->break_handler = nullptr;
    }
    arch_remove_kprobe(p);
}

int kprobes_module_callback(struct notifier_block *, unsigned long val, void *data)
{
    auto *mod = static_cast<struct module *>(data);
    if (val != MODULE_STATE_GOING && val != MODULE_STATE_LIVE)
        return NOTIFY_DONE;
    bool checkcore = val == MODULE_STATE_GOING;
    mutex_lock(&kprobe_mutex);
    for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
        struct kprobe *p;
        hlist_for_each_entry(p, &kprobe_table[i], hlist) {
            unsigned long a = (unsigned long)p->addr;
            if (within_module_init_text(a, mod) || (checkcore && within_module_core_text(a, mod)))
                kill_kprobe(p);
        }
    }
    mutex_unlock(&kprobe_mutex);
    return NOTIFY_DONE;
}

struct notifier_block kprobe_module_nb = {
    .notifier_call = kprobes_module_callback,
    .next = nullptr,
    .priority = 0,
};

struct notifier_block kprobe_exceptions_nb = {
    .notifier_call = kprobe_exceptions_notify,
    .next = nullptr,
    .priority = 0x7fffffff, // before every other die-chain user
};

// ------------------------------------------------------------ global arming

void arm_all_kprobes()
{
    mutex_lock(&kprobe_mutex);
    if (kprobes_all_disarmed) {
        for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
            struct kprobe *p;
            hlist_for_each_entry(p, &kprobe_table[i], hlist) {
                if (!kprobe_disabled(p))
                    arm_kprobe(p);
            }
        }
        kprobes_all_disarmed = false;
        printk(KERN_INFO "Kprobes globally enabled\n");
    }
    mutex_unlock(&kprobe_mutex);
}

void disarm_all_kprobes()
{
    mutex_lock(&kprobe_mutex);
    if (!kprobes_all_disarmed) {
        kprobes_all_disarmed = true;
        printk(KERN_INFO "Kprobes globally disabled\n");
        for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
            struct kprobe *p;
            hlist_for_each_entry(p, &kprobe_table[i], hlist) {
                if (!kprobe_disabled(p))
                    disarm_kprobe(p);
            }
        }
    }
    mutex_unlock(&kprobe_mutex);
}

// ------------------------------------------------------------ debugfs

void *kprobe_seq_start(struct seq_file *, loff_t *pos) { return (*pos < (loff_t)KPROBE_TABLE_SIZE) ? pos : nullptr; }
void *kprobe_seq_next(struct seq_file *, void *, loff_t *pos)
{
    (*pos)++;
    return *pos < (loff_t)KPROBE_TABLE_SIZE ? pos : nullptr;
}
void kprobe_seq_stop(struct seq_file *, void *) {}

const char *probe_kind(struct kprobe *p)
{
    if (p->pre_handler == pre_handler_kretprobe)
        return "r";
    if (p->pre_handler == setjmp_pre_handler)
        return "j";
    return "k";
}

void report_probe(struct seq_file *pi, struct kprobe *p, const char *sym, unsigned long offset, const char *modname,
                  struct kprobe *pp)
{
    const char *kind = probe_kind(p);
    if (sym)
        seq_printf(pi, "%p  %s  %s+0x%x  %s ", p->addr, kind, sym, (unsigned int)offset, modname ? modname : " ");
    else
        seq_printf(pi, "%p  %s  %p ", p->addr, kind, p->addr);
    if (!pp)
        pp = p;
    seq_printf(pi, "%s%s%s%s\n", kprobe_gone(p) ? "[GONE]" : "",
               (kprobe_disabled(p) && !kprobe_gone(p)) ? "[DISABLED]" : "",
               (pp->flags & KPROBE_FLAG_OPTIMIZED) ? "[OPTIMIZED]" : "",
               (pp->flags & KPROBE_FLAG_FTRACE) ? "[FTRACE]" : "");
}

int show_kprobe_addr(struct seq_file *pi, void *v)
{
    unsigned int i = (unsigned int)*static_cast<loff_t *>(v);
    char namebuf[KSYM_NAME_LEN];
    mutex_lock(&kprobe_mutex);
    struct kprobe *p;
    hlist_for_each_entry(p, &kprobe_table[i], hlist) {
        unsigned long offset = 0;
        char *modname = nullptr;
        const char *sym = kallsyms_lookup((unsigned long)p->addr, nullptr, &offset, &modname, namebuf);
        if (kprobe_aggrprobe(p)) {
            struct kprobe *kp;
            list_for_each_entry(kp, &p->list, list) report_probe(pi, kp, sym, offset, modname, p);
        } else {
            report_probe(pi, p, sym, offset, modname, nullptr);
        }
    }
    mutex_unlock(&kprobe_mutex);
    return 0;
}

const struct seq_operations kprobes_seq_ops = {
    .start = kprobe_seq_start,
    .stop = kprobe_seq_stop,
    .next = kprobe_seq_next,
    .show = show_kprobe_addr,
};

int kprobes_open(struct inode *, struct file *filp) { return seq_open(filp, &kprobes_seq_ops); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const struct file_operations debugfs_kprobes_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = kprobes_open,
    .release = seq_release,
};

void *kprobe_blacklist_seq_start(struct seq_file *, loff_t *pos) { return seq_list_start(&kprobe_blacklist, *pos); }
void *kprobe_blacklist_seq_next(struct seq_file *, void *v, loff_t *pos)
{
    return seq_list_next(v, &kprobe_blacklist, pos);
}

int kprobe_blacklist_seq_show(struct seq_file *m, void *v)
{
    auto *ent = list_entry(static_cast<struct list_head *>(v), struct kprobe_blacklist_entry, list);
    seq_printf(m, "0x%p-0x%p\t%ps\n", (void *)ent->start_addr, (void *)ent->end_addr, (void *)ent->start_addr);
    return 0;
}

const struct seq_operations kprobe_blacklist_seq_ops = {
    .start = kprobe_blacklist_seq_start,
    .stop = kprobe_seq_stop,
    .next = kprobe_blacklist_seq_next,
    .show = kprobe_blacklist_seq_show,
};

int kprobe_blacklist_open(struct inode *, struct file *filp) { return seq_open(filp, &kprobe_blacklist_seq_ops); }

const struct file_operations debugfs_kprobe_blacklist_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = kprobe_blacklist_open,
    .release = seq_release,
};

ssize_t read_enabled_file_bool(struct file *, char *user_buf, size_t count, loff_t *ppos)
{
    char buf[3];
    buf[0] = kprobes_all_disarmed ? '0' : '1';
    buf[1] = '\n';
    buf[2] = 0;
    return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

ssize_t write_enabled_file_bool(struct file *, const char *user_buf, size_t count, loff_t *)
{
    char buf[32];
    size_t buf_size = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
    if (copy_from_user(buf, user_buf, buf_size))
        return -EFAULT;
    buf[buf_size] = 0;
    if (buf_size == 0)
        return -EINVAL;
    switch (buf[0]) {
    case 'y':
    case 'Y':
    case '1':
        arm_all_kprobes();
        break;
    case 'n':
    case 'N':
    case '0':
        disarm_all_kprobes();
        break;
    default:
        return -EINVAL;
    }
    return count;
}

const struct file_operations fops_kp = {
    .llseek = default_llseek,
    .read = read_enabled_file_bool,
    .write = write_enabled_file_bool,
};
#pragma GCC diagnostic pop

int __init debugfs_kprobe_init()
{
    struct dentry *dir = debugfs_create_dir("kprobes", nullptr);
    if (IS_ERR_OR_NULL(dir))
        return -ENOMEM;
    struct dentry *file = debugfs_create_file("list", 0444, dir, nullptr, &debugfs_kprobes_operations);
    if (IS_ERR_OR_NULL(file))
        goto error;
    file = debugfs_create_file("enabled", 0600, dir, nullptr, &fops_kp);
    if (IS_ERR_OR_NULL(file))
        goto error;
    file = debugfs_create_file("blacklist", 0444, dir, nullptr, &debugfs_kprobe_blacklist_ops);
    if (IS_ERR_OR_NULL(file))
        goto error;
    return 0;
error:
    debugfs_remove_recursive(dir);
    return -ENOMEM;
}
late_initcall(debugfs_kprobe_init);

// ------------------------------------------------------------ start-up

int __init populate_kprobe_blacklist(unsigned long *start, unsigned long *end)
{
    for (unsigned long *iter = start; iter < end; iter++) {
        unsigned long addr = *iter, size = 0, offset = 0;
        if (!kernel_text_address(addr) || !kallsyms_lookup_size_offset(addr, &size, &offset)) {
            printk(KERN_ERR "Failed to find blacklist at %p\n", (void *)addr);
            continue;
        }
        auto *ent = static_cast<struct kprobe_blacklist_entry *>(kmalloc(sizeof(struct kprobe_blacklist_entry), GFP_KERNEL_CTX));
        if (!ent)
            return -ENOMEM;
        ent->start_addr = addr;
        ent->end_addr = addr + size;
        INIT_LIST_HEAD(&ent->list);
        list_add_tail(&ent->list, &kprobe_blacklist);
    }
    return 0;
}

int __init init_kprobes()
{
    for (unsigned int i = 0; i < KPROBE_TABLE_SIZE; i++) {
        INIT_HLIST_HEAD(&kprobe_table[i]);
        INIT_HLIST_HEAD(&kretprobe_inst_table[i]);
        raw_spin_lock_init(&kretprobe_table_locks[i].lock);
    }

    int err = populate_kprobe_blacklist(__start_kprobe_blacklist, __stop_kprobe_blacklist);
    if (err) {
        printk(KERN_ERR "kprobes: failed to populate blacklist: %d\n", err);
        printk(KERN_ERR "Please take care of using kprobes.\n");
    }

    if (kretprobe_blacklist_size) {
        for (int i = 0; kretprobe_blacklist[i].name; i++) {
            kretprobe_blacklist[i].addr = reinterpret_cast<void *>(kallsyms_lookup_name(kretprobe_blacklist[i].name));
            if (!kretprobe_blacklist[i].addr)
                printk("kretprobe: lookup failed: %s\n", kretprobe_blacklist[i].name);
        }
    }

    kprobes_all_disarmed = false;
    err = arch_init_kprobes();
    if (!err)
        err = register_die_notifier(&kprobe_exceptions_nb);
    if (!err)
        err = register_module_notifier(&kprobe_module_nb);
    kprobes_initialized = (err == 0);
    return err;
}
device_initcall(init_kprobes);

} // namespace
