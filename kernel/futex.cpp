// Futexes: sleeping and waking on a 32-bit word of user memory, with
// priority inheritance (the word holds the owner's TID and an rt_mutex
// stands for it in the kernel), requeue onto PI words, and robust lists
// released when a thread dies.
//
// No object exists per word: sleepers (futex_q, on their own stacks) hang
// on a hash bucket under a key naming the word.  A sleeper counts itself in
// the bucket's `waiters` before it locks the bucket and reads the word; a
// waker changes the word in user space first and reads `waiters` after a
// full barrier (the key's references), so a waker that reads 0 can skip
// the lock without losing a sleeper.
//
// Lock order: bucket lock (two: lower address first), an rt_mutex's
// wait_lock, a task's pi_lock.  User memory is touched with page faults
// disabled while a bucket lock is held; a fault drops the locks, faults the
// page in and retries.
#include <tovix/cache.h>
#include <tovix/cpumask.h>
#include <tovix/bootmem.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/extable.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/futex.h>
#include <tovix/hrtimer.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/ktime.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/pagemap.h>
#include <tovix/pid.h>
#include <tovix/plist.h>
#include <tovix/printk.h>
#include <tovix/ptrace.h>
#include <tovix/rcupdate.h>
#include <tovix/rtmutex.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/thread_info.h>

#include "locking/sched_calls.h"

int futex_cmpxchg_enabled;

struct futex_pi_state {
    struct list_head list; // in the owner's pi_state_list
    struct rt_mutex pi_mutex;
    struct task_struct *owner; // NULL once the owner died
    atomic_t refcount;
    union futex_key key;
};

namespace {

// Internal operation flags (also kept in a restart record).
constexpr unsigned int FLAGS_SHARED = 0x01;
constexpr unsigned int FLAGS_CLOCKRT = 0x02;
constexpr unsigned int FLAGS_HAS_TIMEOUT = 0x04;

struct futex_q {
    struct plist_node list;
    struct task_struct *task;
    spinlock_t *lock_ptr; // NULL: woken (the waker's last touch)
    union futex_key key;
    struct futex_pi_state *pi_state;
    struct rt_mutex_waiter *rt_waiter;
    union futex_key *requeue_pi_key;
    u32 bitset;
};

struct futex_hash_bucket {
    atomic_t waiters;
    spinlock_t lock;
    struct plist_head chain;
} ____cacheline_aligned;

struct futex_hash_bucket *futex_queues;
unsigned long futex_hashsize;

void futex_q_init(struct futex_q *q)
{
    *q = {};
    q->key = FUTEX_KEY_INIT;
    q->bitset = FUTEX_BITSET_MATCH_ANY;
}

inline void hb_waiters_inc(struct futex_hash_bucket *hb)
{
    atomic_inc(&hb->waiters);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
inline void hb_waiters_dec(struct futex_hash_bucket *hb) { atomic_dec(&hb->waiters); }
inline int hb_waiters_pending(struct futex_hash_bucket *hb) { return atomic_read(&hb->waiters); }

struct futex_hash_bucket *hash_futex(const union futex_key *key)
{
    return &futex_queues[futex_key_hash(key) & (futex_hashsize - 1)];
}

// ---- Keys.

void get_futex_key_refs(union futex_key *key)
{
    if (!key->both.ptr)
        return;
    switch (key->both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
    case FUT_OFF_INODE:
        ihold((struct inode *)key->both.ptr);
        break;
    case FUT_OFF_MMSHARED:
        atomic_inc(&((struct mm_struct *)key->both.ptr)->mm_count);
        break;
    default:
        // A private key holds nothing, but the waker's barrier is here.
        break;
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void drop_futex_key_refs(union futex_key *key)
{
    if (!key->both.ptr) {
        WARN_ON_ONCE(1);
        return;
    }
    switch (key->both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
    case FUT_OFF_INODE:
        iput((struct inode *)key->both.ptr);
        break;
    case FUT_OFF_MMSHARED:
        mmdrop((struct mm_struct *)key->both.ptr);
        break;
    }
}

inline void put_futex_key(union futex_key *key) { drop_futex_key_refs(key); }

int get_futex_key(u32 __user *uaddr, int fshared, union futex_key *key, int rw)
{
    unsigned long address = (unsigned long)uaddr;
    struct mm_struct *mm = current->mm;
    key->both.offset = (int)(address % PAGE_SIZE);
    if (unlikely((address % sizeof(u32)) != 0))
        return -EINVAL;
    address -= (unsigned long)key->both.offset;
    if (unlikely(!access_ok(uaddr, sizeof(u32))))
        return -EFAULT;

    if (!fshared) {
        key->priv.mm = mm;
        key->priv.address = address;
        get_futex_key_refs(key);
        return 0;
    }

again:
    struct page *page;
    bool ro = false;
    int err = get_user_pages_fast(address, 1, 1, &page);
    if (err == -EFAULT && rw == 0) {
        err = get_user_pages_fast(address, 1, 0, &page);
        ro = true;
    }
    if (err < 0)
        return err;
    if (err == 0)
        return -EFAULT;

    struct page *head = compound_head(page);
    if (head != page) {
        get_page(head);
        put_page(page);
    }
    lock_page(head);
    if (!head->mapping) {
        bool swapped = PageSwapCache(head);
        unlock_page(head);
        put_page(head);
        if (swapped)
            goto again;
        return -EFAULT;
    }
    if (PageAnon(head)) {
        // A read-only anonymous page never changes: nobody could wake us.
        if (ro) {
            unlock_page(head);
            put_page(head);
            return -EFAULT;
        }
        key->both.offset |= FUT_OFF_MMSHARED;
        key->priv.mm = mm;
        key->priv.address = address;
    } else {
        key->both.offset |= FUT_OFF_INODE;
        key->shared.inode = head->mapping->host;
        key->shared.pgoff = page->index;
    }
    get_futex_key_refs(key);
    unlock_page(head);
    put_page(head);
    return 0;
}

int fault_in_user_writeable(u32 __user *uaddr)
{
    struct mm_struct *mm = current->mm;
    down_read(&mm->mmap_sem);
    int ret = fixup_user_fault(current, mm, (unsigned long)uaddr, FLT_WRITE);
    up_read(&mm->mmap_sem);
    return ret < 0 ? ret : 0;
}

// ---- User words with page faults disabled (a fault answers -EFAULT).

int cmpxchg_futex_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval)
{
    if (!access_ok(uaddr, sizeof(u32)))
        return -EFAULT;
    int ret = 0;
    u32 prev = uval;
    pagefault_disable();
    __asm__ __volatile__("1: lock; cmpxchgl %[nv], %[mem]\n"
                         "2:\n"
                         " .section .fixup, \"ax\"\n"
                         "3: movl %[efault], %[e]\n"
                         " jmp 2b\n"
                         " .previous\n" _ASM_EXTABLE(1b, 3b)
                         : [e] "+r"(ret), "+a"(prev), [mem] "+m"(*(u32 *)uaddr)
                         : [nv] "r"(newval), [efault] "i"(-EFAULT)
                         : "memory");
    pagefault_enable();
    *curval = prev;
    return ret;
}

int get_futex_value_locked(u32 *dest, u32 __user *from)
{
    pagefault_disable();
    int ret = __get_user(*dest, from);
    pagefault_enable();
    return ret ? -EFAULT : 0;
}

int futex_atomic_op_inuser(u32 encoded_op, u32 __user *uaddr)
{
    struct futex_op_args d = futex_decode_wake_op(encoded_op);
    u32 dummy;
    if (futex_wake_op_apply(&d, 0, &dummy) < 0)
        return -ENOSYS;
    if (!access_ok(uaddr, sizeof(u32)))
        return -EFAULT;
    u32 old, cur;
    int ret = get_futex_value_locked(&old, uaddr);
    while (!ret) {
        u32 newval;
        futex_wake_op_apply(&d, old, &newval);
        ret = cmpxchg_futex_value_locked(&cur, uaddr, old, newval);
        if (ret || cur == old)
            break;
        old = cur;
    }
    if (ret)
        return ret;
    return futex_wake_op_compare(&d, old);
}

// ---- Queues.

struct futex_q *futex_top_waiter(struct futex_hash_bucket *hb, union futex_key *key)
{
    struct futex_q *q;
    plist_for_each_entry(q, &hb->chain, list) {
        if (match_futex(&q->key, key))
            return q;
    }
    return nullptr;
}

struct futex_hash_bucket *queue_lock(struct futex_q *q)
{
    struct futex_hash_bucket *hb = hash_futex(&q->key);
    q->lock_ptr = &hb->lock;
    hb_waiters_inc(hb); // before the lock: see the file comment
    spin_lock(&hb->lock);
    return hb;
}

void queue_unlock(struct futex_hash_bucket *hb)
{
    spin_unlock(&hb->lock);
    hb_waiters_dec(hb);
}

// Real-time sleepers go first by priority; everyone else in arrival order.
void queue_me(struct futex_q *q, struct futex_hash_bucket *hb)
{
    int prio = current->normal_prio < 100 ? current->normal_prio : 100;
    plist_node_init(&q->list, prio);
    plist_add(&q->list, &hb->chain);
    q->task = current;
    spin_unlock(&hb->lock);
}

void __unqueue_futex(struct futex_q *q)
{
    if (WARN_ON_ONCE(!q->lock_ptr) || WARN_ON_ONCE(plist_node_empty(&q->list)))
        return;
    struct futex_hash_bucket *hb = container_of(q->lock_ptr, struct futex_hash_bucket, lock);
    plist_del(&q->list, &hb->chain);
    hb_waiters_dec(hb);
}

void wake_futex(struct futex_q *q)
{
    struct task_struct *p = q->task;
    if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n"))
        return;
    get_task_struct(p);
    __unqueue_futex(q);
    // The sleeper may return and reuse its stack once lock_ptr is NULL.
    __atomic_store_n(&q->lock_ptr, (spinlock_t *)nullptr, __ATOMIC_RELEASE);
    wake_up_state(p, TASK_NORMAL);
    put_task_struct(p);
}

// 1 if the entry was still queued (not woken), 0 if a waker took it.
int unqueue_me(struct futex_q *q)
{
    int ret = 0;
retry:
    spinlock_t *lock_ptr = __atomic_load_n(&q->lock_ptr, __ATOMIC_ACQUIRE);
    if (lock_ptr) {
        spin_lock(lock_ptr);
        // A requeue may have moved us to another bucket meanwhile.
        if (unlikely(lock_ptr != q->lock_ptr)) {
            spin_unlock(lock_ptr);
            goto retry;
        }
        __unqueue_futex(q);
        BUG_ON(q->pi_state);
        spin_unlock(lock_ptr);
        ret = 1;
    }
    drop_futex_key_refs(&q->key);
    return ret;
}

// ---- PI state.

int refill_pi_state_cache(void)
{
    if (likely(current->pi_state_cache))
        return 0;
    struct futex_pi_state *ps = (struct futex_pi_state *)kzalloc(sizeof(*ps), GFP_KERNEL_CTX);
    if (!ps)
        return -ENOMEM;
    INIT_LIST_HEAD(&ps->list);
    ps->owner = nullptr;
    atomic_set(&ps->refcount, 1);
    ps->key = FUTEX_KEY_INIT;
    current->pi_state_cache = ps;
    return 0;
}

struct futex_pi_state *alloc_pi_state(void)
{
    struct futex_pi_state *ps = current->pi_state_cache;
    WARN_ON(!ps);
    current->pi_state_cache = nullptr;
    return ps;
}

void free_pi_state(struct futex_pi_state *ps)
{
    // An exiting owner waits for a state whose count reached zero to leave
    // its list; staying on this CPU keeps that wait short.
    preempt_disable();
    if (!atomic_dec_and_test(&ps->refcount)) {
        preempt_enable();
        return;
    }
    // With the count at zero nobody else can change the owner: the exit
    // path takes a reference of its own before it clears it.
    struct task_struct *owner = READ_ONCE(ps->owner);
    if (owner) {
        raw_spin_lock_irq(&owner->pi_lock);
        list_del_init(&ps->list);
        raw_spin_unlock_irq(&owner->pi_lock);
        rt_mutex_proxy_unlock(&ps->pi_mutex, owner);
    }
    preempt_enable();
    if (current->pi_state_cache) {
        kfree(ps);
    } else {
        ps->owner = nullptr;
        atomic_set(&ps->refcount, 1);
        current->pi_state_cache = ps;
    }
}

struct task_struct *futex_find_get_task(int pid)
{
    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(pid);
    if (p)
        get_task_struct(p);
    rcu_read_unlock();
    return p;
}

inline u32 task_vpid(struct task_struct *p) { return (u32)task_pid_vnr(p); }

int lookup_pi_state(u32 uval, struct futex_hash_bucket *hb, union futex_key *key, struct futex_pi_state **ps)
{
    int pid = (int)(uval & FUTEX_TID_MASK);
    struct futex_q *match = futex_top_waiter(hb, key);
    if (match) {
        struct futex_pi_state *st = match->pi_state;
        if (unlikely(!st))
            return -EINVAL;
        WARN_ON(!atomic_read(&st->refcount));
        if (uval & FUTEX_OWNER_DIED) {
            if (!st->owner) {
                if (pid)
                    return -EINVAL;
                goto out_state;
            }
            if (!pid)
                goto out_state;
        } else if (!st->owner) {
            return -EINVAL;
        }
        if ((u32)pid != task_vpid(st->owner))
            return -EINVAL;
    out_state:
        atomic_inc(&st->refcount);
        *ps = st;
        return 0;
    }

    if (!pid)
        return -ESRCH;
    struct task_struct *p = futex_find_get_task(pid);
    if (!p)
        return -ESRCH;
    if (!p->mm) {
        put_task_struct(p);
        return -EPERM;
    }
    raw_spin_lock_irq(&p->pi_lock);
    if (unlikely(p->flags & PF_EXITING)) {
        // Its exit has released (or is releasing) its PI states.
        int ret = (p->flags & PF_EXITPIDONE) ? -ESRCH : -EAGAIN;
        raw_spin_unlock_irq(&p->pi_lock);
        put_task_struct(p);
        return ret;
    }
    struct futex_pi_state *st = alloc_pi_state();
    rt_mutex_init_proxy_locked(&st->pi_mutex, p);
    st->key = *key;
    list_add(&st->list, &p->pi_state_list);
    st->owner = p;
    raw_spin_unlock_irq(&p->pi_lock);
    put_task_struct(p);
    *ps = st;
    return 0;
}

// Bucket lock held.  1: the word was taken for `task`; 0: it has an owner
// and *ps is attached to it; <0 error.
int futex_lock_pi_atomic(u32 __user *uaddr, struct futex_hash_bucket *hb, union futex_key *key,
                         struct futex_pi_state **ps, struct task_struct *task, int set_waiters)
{
    bool force_take = false;
    u32 vpid = task_vpid(task);
    u32 uval, newval, curval;
retry:
    newval = vpid | (set_waiters ? FUTEX_WAITERS : 0);
    if (unlikely(cmpxchg_futex_value_locked(&curval, uaddr, 0, newval)))
        return -EFAULT;
    if ((curval & FUTEX_TID_MASK) == vpid)
        return -EDEADLK;
    if (unlikely(!curval)) {
        // Taken; a kernel waiter means user space broke the word.
        if (futex_top_waiter(hb, key))
            return -EINVAL;
        return 1;
    }
    uval = curval;
    newval = curval | FUTEX_WAITERS;
    if (unlikely(force_take))
        newval = (curval & (FUTEX_OWNER_DIED | FUTEX_WAITERS)) | vpid;
    if (unlikely(cmpxchg_futex_value_locked(&curval, uaddr, uval, newval)))
        return -EFAULT;
    if (unlikely(curval != uval))
        goto retry;
    if (unlikely(force_take))
        return 1;

    int ret = lookup_pi_state(uval, hb, key, ps);
    if (unlikely(ret == -ESRCH)) {
        // No such owner: a dead owner cleaned up, or a stale waiters bit.
        if (get_futex_value_locked(&curval, uaddr))
            return -EFAULT;
        if (!(curval & FUTEX_TID_MASK)) {
            force_take = true;
            goto retry;
        }
    }
    return ret;
}

void unqueue_me_pi(struct futex_q *q)
{
    __unqueue_futex(q);
    BUG_ON(!q->pi_state);
    free_pi_state(q->pi_state);
    q->pi_state = nullptr;
    spin_unlock(q->lock_ptr);
}

// Bucket lock held; may drop it to fault the word in.
int fixup_pi_state_owner(u32 __user *uaddr, struct futex_q *q, struct task_struct *newowner)
{
    u32 newtid = task_vpid(newowner) | FUTEX_WAITERS;
    struct futex_pi_state *ps = q->pi_state;
    struct task_struct *oldowner = ps->owner;
    u32 uval, curval, newval;
    int ret;

    if (!oldowner)
        newtid |= FUTEX_OWNER_DIED;
retry:
    if (get_futex_value_locked(&uval, uaddr))
        goto handle_fault;
    for (;;) {
        newval = (uval & FUTEX_OWNER_DIED) | newtid;
        if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
            goto handle_fault;
        if (curval == uval)
            break;
        uval = curval;
    }
    if (ps->owner) {
        raw_spin_lock_irq(&ps->owner->pi_lock);
        WARN_ON(list_empty(&ps->list));
        list_del_init(&ps->list);
        raw_spin_unlock_irq(&ps->owner->pi_lock);
    }
    ps->owner = newowner;
    raw_spin_lock_irq(&newowner->pi_lock);
    WARN_ON(!list_empty(&ps->list));
    list_add(&ps->list, &newowner->pi_state_list);
    raw_spin_unlock_irq(&newowner->pi_lock);
    return 0;

handle_fault:
    spin_unlock(q->lock_ptr);
    ret = fault_in_user_writeable(uaddr);
    spin_lock(q->lock_ptr);
    if (ps->owner != oldowner)
        return 0;
    if (ret)
        return ret;
    goto retry;
}

int fixup_owner(u32 __user *uaddr, struct futex_q *q, int locked)
{
    struct futex_pi_state *ps = q->pi_state;
    if (locked) {
        // Stolen from the designated waiter: the word must name us.
        if (ps->owner != current) {
            int ret = fixup_pi_state_owner(uaddr, q, current);
            return ret ? ret : 1;
        }
        return 1;
    }
    if (ps->owner == current) {
        // Handed to us while we were leaving: keep it if we can.
        if (rt_mutex_trylock(&ps->pi_mutex))
            return 1;
        raw_spin_lock(&ps->pi_mutex.wait_lock);
        struct task_struct *owner = rt_mutex_owner(&ps->pi_mutex);
        if (!owner)
            owner = rt_mutex_next_owner(&ps->pi_mutex);
        raw_spin_unlock(&ps->pi_mutex.wait_lock);
        return fixup_pi_state_owner(uaddr, q, owner);
    }
    if (rt_mutex_owner(&ps->pi_mutex) == current)
        printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", 0, &ps->pi_mutex, ps);
    return 0;
}

// ---- Plain operations.

// Wakes up to nr waiters on key whose bitsets meet bitset (a count of 0
// still wakes one), hb->lock held; returns how many.  -EINVAL when a PI
// waiter sits on the key: only the PI calls may wake it.
int wake_waiters(struct futex_hash_bucket *hb, union futex_key *key, int nr, u32 bitset)
{
    int woken = 0;
    struct futex_q *q, *next;
    plist_for_each_entry_safe(q, next, &hb->chain, list) {
        if (!match_futex(&q->key, key))
            continue;
        if (q->pi_state || q->rt_waiter)
            return -EINVAL;
        if (!(q->bitset & bitset))
            continue;
        wake_futex(q);
        if (++woken >= nr)
            break;
    }
    return woken;
}

int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
    if (!bitset)
        return -EINVAL;
    union futex_key key = FUTEX_KEY_INIT;
    int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, 0);
    if (unlikely(ret))
        return ret;
    struct futex_hash_bucket *hb = hash_futex(&key);
    if (!hb_waiters_pending(hb))
        goto out_put_key;

    spin_lock(&hb->lock);
    ret = wake_waiters(hb, &key, nr_wake, bitset);
    spin_unlock(&hb->lock);
out_put_key:
    // A private key holds no reference: the waker of a thread on another
    // CPU returns with nothing to drop (the drop still warns of a key
    // without its mm).
    if (unlikely(!key.both.ptr) || (key.both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)))
        put_futex_key(&key);
    return ret;
}

void double_lock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
{
    if (hb1 > hb2) {
        struct futex_hash_bucket *t = hb1;
        hb1 = hb2;
        hb2 = t;
    }
    spin_lock(&hb1->lock);
    if (hb1 != hb2)
        spin_lock(&hb2->lock);
}

void double_unlock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
{
    spin_unlock(&hb1->lock);
    if (hb1 != hb2)
        spin_unlock(&hb2->lock);
}

int futex_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_wake2, u32 op)
{
    union futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
    struct futex_hash_bucket *hb1, *hb2;
    int ret, op_ret;
retry:
    ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, 0);
    if (unlikely(ret))
        return ret;
    ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, 1);
    if (unlikely(ret))
        goto out_put_key1;
    hb1 = hash_futex(&key1);
    hb2 = hash_futex(&key2);
retry_private:
    double_lock_hb(hb1, hb2);
    op_ret = futex_atomic_op_inuser(op, uaddr2);
    if (unlikely(op_ret < 0)) {
        double_unlock_hb(hb1, hb2);
        if (op_ret != -EFAULT) {
            ret = op_ret;
            goto out_put_keys;
        }
        ret = fault_in_user_writeable(uaddr2);
        if (ret)
            goto out_put_keys;
        if (!(flags & FLAGS_SHARED))
            goto retry_private;
        put_futex_key(&key2);
        put_futex_key(&key1);
        goto retry;
    }
    ret = wake_waiters(hb1, &key1, nr_wake, FUTEX_BITSET_MATCH_ANY);
    if (ret >= 0 && op_ret > 0) {
        int op2 = wake_waiters(hb2, &key2, nr_wake2, FUTEX_BITSET_MATCH_ANY);
        ret = op2 < 0 ? op2 : ret + op2;
    }
    double_unlock_hb(hb1, hb2);
out_put_keys:
    put_futex_key(&key2);
out_put_key1:
    put_futex_key(&key1);
    return ret;
}

void requeue_futex(struct futex_q *q, struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2,
                   union futex_key *key2)
{
    if (likely(&hb1->chain != &hb2->chain)) {
        plist_del(&q->list, &hb1->chain);
        hb_waiters_dec(hb1);
        plist_add(&q->list, &hb2->chain);
        hb_waiters_inc(hb2);
        q->lock_ptr = &hb2->lock;
    }
    get_futex_key_refs(key2);
    q->key = *key2;
}

// A requeue-PI waiter that got the PI lock during the requeue itself.
void requeue_pi_wake_futex(struct futex_q *q, union futex_key *key, struct futex_hash_bucket *hb)
{
    get_futex_key_refs(key);
    q->key = *key;
    __unqueue_futex(q);
    WARN_ON(!q->rt_waiter);
    q->rt_waiter = nullptr;
    q->lock_ptr = &hb->lock;
    wake_up_state(q->task, TASK_NORMAL);
}

// Both buckets locked.  1 if the top waiter of key1 now owns uaddr2.
int futex_proxy_trylock_atomic(u32 __user *pifutex, struct futex_hash_bucket *hb1,
                               struct futex_hash_bucket *hb2, union futex_key *key1, union futex_key *key2,
                               struct futex_pi_state **ps, int set_waiters)
{
    u32 curval;
    if (get_futex_value_locked(&curval, pifutex))
        return -EFAULT;
    struct futex_q *top = futex_top_waiter(hb1, key1);
    if (!top)
        return 0;
    if (!match_futex(top->requeue_pi_key, key2))
        return -EINVAL;
    int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top->task, set_waiters);
    if (ret == 1)
        requeue_pi_wake_futex(top, key2, hb2);
    return ret;
}

int futex_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_requeue,
                  u32 *cmpval, int requeue_pi)
{
    union futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
    int drop_count = 0, task_count = 0, ret;
    struct futex_pi_state *pi_state = nullptr;
    struct futex_hash_bucket *hb1, *hb2;
    struct futex_q *q, *next;

    if (requeue_pi) {
        if (uaddr1 == uaddr2)
            return -EINVAL;
        if (refill_pi_state_cache())
            return -ENOMEM;
        if (nr_wake != 1)
            return -EINVAL;
    }
retry:
    if (pi_state) {
        free_pi_state(pi_state);
        pi_state = nullptr;
    }
    ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, 0);
    if (unlikely(ret))
        goto out;
    ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, requeue_pi ? 1 : 0);
    if (unlikely(ret))
        goto out_put_key1;
    if (requeue_pi && match_futex(&key1, &key2)) {
        ret = -EINVAL;
        goto out_put_keys;
    }
    hb1 = hash_futex(&key1);
    hb2 = hash_futex(&key2);
retry_private:
    hb_waiters_inc(hb2);
    double_lock_hb(hb1, hb2);
    if (likely(cmpval)) {
        u32 curval;
        ret = get_futex_value_locked(&curval, uaddr1);
        if (unlikely(ret)) {
            double_unlock_hb(hb1, hb2);
            hb_waiters_dec(hb2);
            ret = get_user(curval, uaddr1) ? -EFAULT : 0;
            if (ret)
                goto out_put_keys;
            if (!(flags & FLAGS_SHARED))
                goto retry_private;
            put_futex_key(&key2);
            put_futex_key(&key1);
            goto retry;
        }
        if (curval != *cmpval) {
            ret = -EAGAIN;
            goto out_unlock;
        }
    }

    if (requeue_pi && (task_count - nr_wake < nr_requeue)) {
        ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, nr_requeue);
        if (ret > 0) {
            // The top waiter got the lock: attach the rest to its state.
            drop_count++;
            task_count++;
            u32 word;
            ret = get_futex_value_locked(&word, uaddr2);
            if (!ret)
                ret = lookup_pi_state(word, hb2, &key2, &pi_state);
        }
        switch (ret) {
        case 0:
            break;
        case -EFAULT:
            double_unlock_hb(hb1, hb2);
            hb_waiters_dec(hb2);
            put_futex_key(&key2);
            put_futex_key(&key1);
            ret = fault_in_user_writeable(uaddr2);
            if (!ret)
                goto retry;
            goto out;
        case -EAGAIN:
            double_unlock_hb(hb1, hb2);
            hb_waiters_dec(hb2);
            put_futex_key(&key2);
            put_futex_key(&key1);
            _cond_resched();
            goto retry;
        default:
            goto out_unlock;
        }
    }

    plist_for_each_entry_safe(q, next, &hb1->chain, list) {
        if (task_count - nr_wake >= nr_requeue)
            break;
        if (!match_futex(&q->key, &key1))
            continue;
        // Plain and PI-requeue waiters must not meet.
        if ((requeue_pi && !q->rt_waiter) || (!requeue_pi && q->rt_waiter) || q->pi_state) {
            ret = -EINVAL;
            break;
        }
        if (!requeue_pi && ++task_count <= nr_wake) {
            wake_futex(q);
            continue;
        }
        if (requeue_pi && !match_futex(q->requeue_pi_key, &key2)) {
            ret = -EINVAL;
            break;
        }
        if (requeue_pi) {
            atomic_inc(&pi_state->refcount);
            q->pi_state = pi_state;
            ret = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, q->rt_waiter, q->task, 1);
            if (ret == 1) {
                requeue_pi_wake_futex(q, &key2, hb2);
                drop_count++;
                task_count++;
                ret = 0;
                continue;
            } else if (ret) {
                q->pi_state = nullptr;
                free_pi_state(pi_state);
                goto out_unlock;
            }
            task_count++;
        }
        requeue_futex(q, hb1, hb2, &key2);
        drop_count++;
    }

out_unlock:
    double_unlock_hb(hb1, hb2);
    hb_waiters_dec(hb2);
    // Each requeued entry moved its key1 reference over to key2.
    while (--drop_count >= 0)
        drop_futex_key_refs(&key1);
out_put_keys:
    put_futex_key(&key2);
out_put_key1:
    put_futex_key(&key1);
out:
    if (pi_state)
        free_pi_state(pi_state);
    return ret ? ret : task_count;
}

int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, struct futex_q *q,
                     struct futex_hash_bucket **hb)
{
    u32 uval;
    int ret;
retry:
    ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q->key, 0);
    if (unlikely(ret))
        return ret;
retry_private:
    *hb = queue_lock(q);
    ret = get_futex_value_locked(&uval, uaddr);
    if (ret) {
        queue_unlock(*hb);
        ret = get_user(uval, uaddr);
        if (ret)
            goto out;
        if (!(flags & FLAGS_SHARED))
            goto retry_private;
        put_futex_key(&q->key);
        goto retry;
    }
    if (uval != val) {
        queue_unlock(*hb);
        ret = -EAGAIN;
    }
out:
    if (ret)
        put_futex_key(&q->key);
    return ret;
}

void futex_wait_queue_me(struct futex_hash_bucket *hb, struct futex_q *q, struct hrtimer_sleeper *timeout)
{
    set_current_state(TASK_INTERRUPTIBLE);
    queue_me(q, hb);
    if (timeout) {
        hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
        if (!hrtimer_active(&timeout->timer))
            timeout->task = nullptr;
    }
    // A waker that came first already unlinked us (lock_ptr NULL).
    if (likely(!plist_node_empty(&q->list))) {
        if (!timeout || timeout->task)
            schedule();
    }
    __set_current_state(TASK_RUNNING);
}

long futex_wait_restart(struct restart_block *restart);

void futex_setup_timer(ktime_t *time, struct hrtimer_sleeper *to, unsigned int flags, unsigned long slack)
{
    hrtimer_init(&to->timer, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_init_sleeper(to, current);
    hrtimer_set_expires_range_ns(&to->timer, *time, slack);
}

int futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset)
{
    struct hrtimer_sleeper timeout, *to = nullptr;
    struct futex_hash_bucket *hb;
    struct futex_q q;
    int ret;

    if (!bitset)
        return -EINVAL;
    futex_q_init(&q);
    q.bitset = bitset;
    if (abs_time) {
        to = &timeout;
        futex_setup_timer(abs_time, to, flags, current->timer_slack_ns);
    }
retry:
    ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
    if (ret)
        goto out;
    futex_wait_queue_me(hb, &q, to);
    ret = 0;
    if (!unqueue_me(&q))
        goto out;
    ret = -ETIMEDOUT;
    if (to && !to->task)
        goto out;
    if (!signal_pending(current))
        goto retry; // spurious wake-up
    ret = -ERESTARTSYS;
    if (!abs_time)
        goto out;
    {
        struct restart_block *restart = &current_thread_info()->restart_block;
        restart->fn = futex_wait_restart;
        restart->futex.uaddr = uaddr;
        restart->futex.val = val;
        restart->futex.time = (u64)*abs_time;
        restart->futex.bitset = bitset;
        restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
        ret = -ERESTART_RESTARTBLOCK;
    }
out:
    if (to)
        hrtimer_cancel(&to->timer);
    return ret;
}

// The restarted wait keeps the absolute expiry it had.
long futex_wait_restart(struct restart_block *restart)
{
    u32 __user *uaddr = restart->futex.uaddr;
    ktime_t t, *tp = nullptr;
    if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
        t = (ktime_t)restart->futex.time;
        tp = &t;
    }
    restart->fn = do_no_restart_syscall;
    return (long)futex_wait(uaddr, restart->futex.flags, restart->futex.val, tp, restart->futex.bitset);
}

// ---- PI operations.

int futex_lock_pi(u32 __user *uaddr, unsigned int flags, ktime_t *time, int trylock)
{
    struct hrtimer_sleeper timeout, *to = nullptr;
    struct futex_hash_bucket *hb;
    struct futex_q q;
    int res, ret;

    if (refill_pi_state_cache())
        return -ENOMEM;
    futex_q_init(&q);
    if (time) {
        to = &timeout;
        hrtimer_init(&to->timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
        hrtimer_init_sleeper(to, current);
        hrtimer_set_expires(&to->timer, *time);
    }
retry:
    ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q.key, 1);
    if (unlikely(ret))
        goto out;
retry_private:
    hb = queue_lock(&q);
    ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, 0);
    if (unlikely(ret)) {
        switch (ret) {
        case 1:
            ret = 0;
            goto out_unlock_put_key;
        case -EFAULT:
            goto uaddr_faulted;
        case -EAGAIN:
            // The owner is on its way out: let it finish.
            queue_unlock(hb);
            put_futex_key(&q.key);
            _cond_resched();
            goto retry;
        default:
            goto out_unlock_put_key;
        }
    }
    queue_me(&q, hb);

    if (!trylock) {
        ret = rt_mutex_timed_lock(&q.pi_state->pi_mutex, to, 1);
    } else {
        ret = rt_mutex_trylock(&q.pi_state->pi_mutex);
        ret = ret ? 0 : -EAGAIN;
    }
    spin_lock(q.lock_ptr);
    res = fixup_owner(uaddr, &q, !ret);
    if (res)
        ret = res > 0 ? 0 : res;
    if (ret && rt_mutex_owner(&q.pi_state->pi_mutex) == current)
        rt_mutex_unlock(&q.pi_state->pi_mutex);
    unqueue_me_pi(&q);
    goto out_put_key;

out_unlock_put_key:
    queue_unlock(hb);
out_put_key:
    put_futex_key(&q.key);
out:
    if (to)
        hrtimer_cancel(&to->timer);
    return ret != -EINTR ? ret : -ERESTARTNOINTR;

uaddr_faulted:
    queue_unlock(hb);
    ret = fault_in_user_writeable(uaddr);
    if (ret)
        goto out_put_key;
    if (!(flags & FLAGS_SHARED))
        goto retry_private;
    put_futex_key(&q.key);
    goto retry;
}

// Bucket lock held; `this` is the top waiter of the word.
int wake_futex_pi(u32 __user *uaddr, u32 uval, struct futex_q *top)
{
    struct futex_pi_state *ps = top->pi_state;
    u32 curval, newval;
    if (!ps)
        return -EINVAL;
    if (ps->owner != current)
        return -EINVAL;
    raw_spin_lock(&ps->pi_mutex.wait_lock);
    struct task_struct *new_owner = rt_mutex_next_owner(&ps->pi_mutex);
    // Its rt_mutex waiter left (timed out): the queue entry's task takes it.
    if (!new_owner)
        new_owner = top->task;
    int ret = 0;
    newval = FUTEX_WAITERS | task_vpid(new_owner);
    if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
        ret = -EFAULT;
    else if (curval != uval)
        ret = -EINVAL;
    if (ret) {
        raw_spin_unlock(&ps->pi_mutex.wait_lock);
        return ret;
    }
    raw_spin_lock_irq(&ps->owner->pi_lock);
    WARN_ON(list_empty(&ps->list));
    list_del_init(&ps->list);
    raw_spin_unlock_irq(&ps->owner->pi_lock);
    raw_spin_lock_irq(&new_owner->pi_lock);
    WARN_ON(!list_empty(&ps->list));
    list_add(&ps->list, &new_owner->pi_state_list);
    ps->owner = new_owner;
    raw_spin_unlock_irq(&new_owner->pi_lock);
    raw_spin_unlock(&ps->pi_mutex.wait_lock);
    rt_mutex_unlock(&ps->pi_mutex);
    return 0;
}

int unlock_futex_pi(u32 __user *uaddr, u32 uval)
{
    u32 curval;
    if (cmpxchg_futex_value_locked(&curval, uaddr, uval, 0))
        return -EFAULT;
    if (curval != uval)
        return -EAGAIN;
    return 0;
}

int futex_unlock_pi(u32 __user *uaddr, unsigned int flags)
{
    union futex_key key = FUTEX_KEY_INIT;
    struct futex_hash_bucket *hb;
    u32 uval, vpid = task_vpid(current);
    int ret;
retry:
    if (get_user(uval, uaddr))
        return -EFAULT;
    if ((uval & FUTEX_TID_MASK) != vpid)
        return -EPERM;
    ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, 1);
    if (unlikely(ret))
        return ret;
    hb = hash_futex(&key);
    spin_lock(&hb->lock);
    if (!(uval & FUTEX_OWNER_DIED)) {
        u32 curval;
        if (cmpxchg_futex_value_locked(&curval, uaddr, vpid, 0))
            goto pi_faulted;
        if (curval == vpid)
            goto out_unlock;
        uval = curval;
    }
    {
        struct futex_q *top = futex_top_waiter(hb, &key);
        if (top) {
            ret = wake_futex_pi(uaddr, uval, top);
            if (ret == -EFAULT)
                goto pi_faulted;
            goto out_unlock;
        }
    }
    ret = unlock_futex_pi(uaddr, uval);
    if (ret == -EFAULT)
        goto pi_faulted;
out_unlock:
    spin_unlock(&hb->lock);
    put_futex_key(&key);
    return ret;

pi_faulted:
    spin_unlock(&hb->lock);
    put_futex_key(&key);
    ret = fault_in_user_writeable(uaddr);
    if (!ret)
        goto retry;
    return ret;
}

// Bucket lock held.  A requeue-PI waiter woken before any requeue.
int handle_early_requeue_pi_wakeup(struct futex_hash_bucket *hb, struct futex_q *q, union futex_key *key2,
                                   struct hrtimer_sleeper *timeout)
{
    int ret = 0;
    if (!match_futex(&q->key, key2)) {
        WARN_ON(q->lock_ptr && (&hb->lock != q->lock_ptr));
        plist_del(&q->list, &hb->chain);
        hb_waiters_dec(hb);
        ret = -EWOULDBLOCK;
        if (timeout && !timeout->task)
            ret = -ETIMEDOUT;
        else if (signal_pending(current))
            ret = -ERESTARTNOINTR;
    }
    return ret;
}

// Bucket lock held, q still attached to its state.  A waiter that took
// the PI mutex but could not write the word fails the call, and must not
// keep the mutex: the waiters behind it would hang, boosting it, and once
// it exits it would be the mutex's owner for good.  This runs before the
// state reference goes, which is all that keeps the mutex alive.
void release_pi_mutex_on_fault(struct futex_q *q, int ret)
{
    if (ret == -EFAULT && rt_mutex_owner(&q->pi_state->pi_mutex) == current)
        rt_mutex_unlock(&q->pi_state->pi_mutex);
}

int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset,
                          u32 __user *uaddr2)
{
    struct hrtimer_sleeper timeout, *to = nullptr;
    struct rt_mutex_waiter rt_waiter;
    struct futex_hash_bucket *hb;
    union futex_key key2 = FUTEX_KEY_INIT;
    struct futex_q q;
    int res, ret;

    if (uaddr == uaddr2)
        return -EINVAL;
    if (!bitset)
        return -EINVAL;
    if (abs_time) {
        to = &timeout;
        futex_setup_timer(abs_time, to, flags, current->timer_slack_ns);
    }
    rt_mutex_init_waiter(&rt_waiter);
    ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, 1);
    if (unlikely(ret))
        goto out;
    futex_q_init(&q);
    q.bitset = bitset;
    q.rt_waiter = &rt_waiter;
    q.requeue_pi_key = &key2;

    ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
    if (ret)
        goto out_key2;
    if (match_futex(&q.key, &key2)) {
        queue_unlock(hb);
        ret = -EINVAL;
        goto out_put_keys;
    }
    futex_wait_queue_me(hb, &q, to);

    spin_lock(&hb->lock);
    ret = handle_early_requeue_pi_wakeup(hb, &q, &key2, to);
    spin_unlock(&hb->lock);
    if (ret)
        goto out_put_keys;

    if (!q.rt_waiter) {
        // The requeue gave us the lock outright.
        if (q.pi_state) {
            spin_lock(q.lock_ptr);
            if (q.pi_state->owner != current)
                ret = fixup_pi_state_owner(uaddr2, &q, current);
            release_pi_mutex_on_fault(&q, ret);
            // The reference the requeue took for us.
            free_pi_state(q.pi_state);
            q.pi_state = nullptr;
            spin_unlock(q.lock_ptr);
        }
    } else {
        ret = rt_mutex_finish_proxy_lock(&q.pi_state->pi_mutex, to, &rt_waiter, 1);
        spin_lock(q.lock_ptr);
        res = fixup_owner(uaddr2, &q, !ret);
        if (res)
            ret = res > 0 ? 0 : res;
        release_pi_mutex_on_fault(&q, ret);
        unqueue_me_pi(&q);
    }
    if (ret == -EINTR) {
        // Already moved to the PI word: the wait cannot be restarted.
        ret = -EWOULDBLOCK;
    }

out_put_keys:
    put_futex_key(&q.key);
out_key2:
    put_futex_key(&key2);
out:
    if (to)
        hrtimer_cancel(&to->timer);
    return ret;
}

// ---- Robust lists.

// The next entry and its PI bit.
int fetch_robust_entry(struct robust_list __user **entry, struct robust_list __user *__user *head,
                       unsigned int *pi)
{
    unsigned long uentry;
    if (get_user(uentry, (unsigned long __user *)head))
        return -EFAULT;
    *entry = (struct robust_list __user *)(uentry & ~1UL);
    *pi = uentry & 1;
    return 0;
}

int handle_futex_death(u32 __user *uaddr, struct task_struct *curr, int pi)
{
    u32 uval, nval, mval;
retry:
    if (get_user(uval, uaddr))
        return -1;
    if ((uval & FUTEX_TID_MASK) != task_vpid(curr))
        return 0;
    mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
    if (cmpxchg_futex_value_locked(&nval, uaddr, uval, mval)) {
        if (fault_in_user_writeable(uaddr))
            return -1;
        goto retry;
    }
    if (nval != uval)
        goto retry;
    // PI waiters are handed the lock by exit_pi_state_list.
    if (!pi && (uval & FUTEX_WAITERS))
        futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
    return 0;
}

} // namespace

extern "C" {

void exit_robust_list(struct task_struct *curr)
{
    struct robust_list_head __user *head = curr->robust_list;
    struct robust_list __user *entry, *next_entry, *pending;
    unsigned int limit = ROBUST_LIST_LIMIT, pi, pip, next_pi = 0;
    long futex_offset;
    int rc;

    if (!futex_cmpxchg_enabled)
        return;
    if (fetch_robust_entry(&entry, &head->list.next, &pi))
        return;
    if (get_user(futex_offset, &head->futex_offset))
        return;
    if (fetch_robust_entry(&pending, &head->list_op_pending, &pip))
        return;

    next_entry = nullptr;
    while (entry != &head->list) {
        rc = fetch_robust_entry(&next_entry, &entry->next, &next_pi);
        // The pending entry is handled once, after the walk.
        if (entry != pending)
            if (handle_futex_death((u32 __user *)((char __user *)entry + futex_offset), curr, (int)pi))
                return;
        if (rc)
            return;
        entry = next_entry;
        pi = next_pi;
        if (!--limit)
            break;
        _cond_resched();
    }
    if (pending)
        handle_futex_death((u32 __user *)((char __user *)pending + futex_offset), curr, (int)pip);
}

void exit_pi_state_list(struct task_struct *curr)
{
    struct list_head *head = &curr->pi_state_list;
    if (!futex_cmpxchg_enabled)
        return;
    raw_spin_lock_irq(&curr->pi_lock);
    while (!list_empty(head)) {
        struct list_head *next = head->next;
        struct futex_pi_state *ps = list_entry(next, struct futex_pi_state, list);
        // A state whose last holder is freeing it leaves this list as soon
        // as that holder gets the lock; without a reference of our own it
        // could be freed under us.
        if (!atomic_inc_not_zero(&ps->refcount)) {
            raw_spin_unlock_irq(&curr->pi_lock);
            cpu_relax();
            raw_spin_lock_irq(&curr->pi_lock);
            continue;
        }
        union futex_key key = ps->key;
        struct futex_hash_bucket *hb = hash_futex(&key);
        raw_spin_unlock_irq(&curr->pi_lock);

        spin_lock(&hb->lock);
        raw_spin_lock_irq(&curr->pi_lock);
        if (head->next != next) {
            raw_spin_unlock_irq(&curr->pi_lock);
            spin_unlock(&hb->lock);
            free_pi_state(ps);
            raw_spin_lock_irq(&curr->pi_lock);
            continue;
        }
        WARN_ON(ps->owner != curr);
        WARN_ON(list_empty(&ps->list));
        list_del_init(&ps->list);
        ps->owner = nullptr;
        raw_spin_unlock_irq(&curr->pi_lock);
        // The top waiter takes it, finds no owner and marks the word.
        rt_mutex_unlock(&ps->pi_mutex);
        spin_unlock(&hb->lock);
        free_pi_state(ps);
        raw_spin_lock_irq(&curr->pi_lock);
    }
    raw_spin_unlock_irq(&curr->pi_lock);
}

long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2, u32 val3)
{
    int cmd = op & FUTEX_CMD_MASK;
    unsigned int flags = 0;
    if (!(op & FUTEX_PRIVATE_FLAG))
        flags |= FLAGS_SHARED;
    if (op & FUTEX_CLOCK_REALTIME) {
        flags |= FLAGS_CLOCKRT;
        if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI)
            return -ENOSYS;
    }
    switch (cmd) {
    case FUTEX_LOCK_PI:
    case FUTEX_UNLOCK_PI:
    case FUTEX_TRYLOCK_PI:
    case FUTEX_WAIT_REQUEUE_PI:
    case FUTEX_CMP_REQUEUE_PI:
        if (!futex_cmpxchg_enabled)
            return -ENOSYS;
    }
    switch (cmd) {
    case FUTEX_WAIT:
        val3 = FUTEX_BITSET_MATCH_ANY;
        [[fallthrough]];
    case FUTEX_WAIT_BITSET:
        return futex_wait(uaddr, flags, val, timeout, val3);
    case FUTEX_WAKE:
        val3 = FUTEX_BITSET_MATCH_ANY;
        [[fallthrough]];
    case FUTEX_WAKE_BITSET:
        return futex_wake(uaddr, flags, (int)val, val3);
    case FUTEX_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, nullptr, 0);
    case FUTEX_CMP_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 0);
    case FUTEX_WAKE_OP:
        return futex_wake_op(uaddr, flags, uaddr2, (int)val, (int)val2, val3);
    case FUTEX_LOCK_PI:
        return futex_lock_pi(uaddr, flags, timeout, 0);
    case FUTEX_UNLOCK_PI:
        return futex_unlock_pi(uaddr, flags);
    case FUTEX_TRYLOCK_PI:
        return futex_lock_pi(uaddr, flags, nullptr, 1);
    case FUTEX_WAIT_REQUEUE_PI:
        val3 = FUTEX_BITSET_MATCH_ANY;
        return futex_wait_requeue_pi(uaddr, flags, val, timeout, val3, uaddr2);
    case FUTEX_CMP_REQUEUE_PI:
        return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 1);
    }
    return -ENOSYS;
}

long sys_futex(u32 __user *uaddr, int op, u32 val, struct timespec __user *utime, u32 __user *uaddr2, u32 val3)
{
    ktime_t t, *tp = nullptr;
    u32 val2 = 0;
    int cmd = op & FUTEX_CMD_MASK;
    if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET ||
                  cmd == FUTEX_WAIT_REQUEUE_PI)) {
        struct timespec ts;
        if (copy_from_user(&ts, utime, sizeof(ts)) != 0)
            return -EFAULT;
        if (!timespec_valid(&ts))
            return -EINVAL;
        t = timespec_to_ktime(ts);
        // A plain wait's timeout is relative; the others are absolute.
        if (cmd == FUTEX_WAIT)
            t = ktime_add_safe(ktime_get(), t);
        tp = &t;
    }
    if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI || cmd == FUTEX_WAKE_OP)
        val2 = (u32)(unsigned long)utime;
    return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

long sys_set_robust_list(struct robust_list_head __user *head, size_t len)
{
    if (!futex_cmpxchg_enabled)
        return -ENOSYS;
    if (unlikely(len != sizeof(*head)))
        return -EINVAL;
    current->robust_list = head;
    return 0;
}

long sys_get_robust_list(int pid, struct robust_list_head __user *__user *head_ptr, size_t __user *len_ptr)
{
    struct robust_list_head __user *head;
    if (!futex_cmpxchg_enabled)
        return -ENOSYS;
    rcu_read_lock();
    struct task_struct *p = current;
    if (pid) {
        p = find_task_by_vpid(pid);
        if (!p) {
            rcu_read_unlock();
            return -ESRCH;
        }
    }
    if (!ptrace_may_access(p, PTRACE_MODE_READ)) {
        rcu_read_unlock();
        return -EPERM;
    }
    head = p->robust_list;
    rcu_read_unlock();
    if (put_user((size_t)sizeof(*head), len_ptr))
        return -EFAULT;
    return put_user(head, head_ptr) ? -EFAULT : 0;
}

} // extern "C"

namespace {

int __init futex_init(void)
{
    unsigned long size = 256UL * num_possible_cpus();
    unsigned long n = 1;
    while (n < size)
        n <<= 1;
    unsigned int shift;
    futex_queues = (struct futex_hash_bucket *)alloc_large_system_hash(
        "futex", sizeof(struct futex_hash_bucket), n, 0, 0, &shift, nullptr, n, n);
    futex_hashsize = 1UL << shift;
    for (unsigned long i = 0; i < futex_hashsize; i++) {
        atomic_set(&futex_queues[i].waiters, 0);
        plist_head_init(&futex_queues[i].chain);
        spin_lock_init(&futex_queues[i].lock);
    }
    // A compare-and-exchange at user address 0 must fault cleanly: that
    // proves the user atomics work (and their fixups are in place).
    u32 curval;
    if (cmpxchg_futex_value_locked(&curval, nullptr, 0, 0) == -EFAULT)
        futex_cmpxchg_enabled = 1;
    return 0;
}
__initcall(futex_init);

} // namespace
