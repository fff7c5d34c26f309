// The line of optimistic spinners (see tovix/osq_lock.h): an MCS queue
// whose members may leave before their turn.
//
// Each CPU has one node, so a CPU is in at most one line at a time (the
// spinner keeps preemption off).  A node that cancels unlinks itself
// between its neighbours; the only tricky case is the node at the tail,
// which moves the tail back to its predecessor instead.
#include <tovix/osq_lock.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/spinlock.h>

#include "sched_calls.h"

DEFINE_PER_CPU(struct optimistic_spin_node, osq_node);

namespace {

inline int encode_cpu(int cpu) { return cpu + 1; }

inline struct optimistic_spin_node *decode_cpu(int encoded)
{
    return per_cpu_ptr(&osq_node, (unsigned int)(encoded - 1));
}

template <typename T> inline T load(T &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
template <typename T, typename V> inline void store(T &v, V n) { __atomic_store_n(&v, n, __ATOMIC_RELEASE); }
template <typename T, typename V> inline T exchange(T &v, V n) { return __atomic_exchange_n(&v, n, __ATOMIC_SEQ_CST); }
template <typename T, typename V> inline bool cmpxchg(T &v, T old, V n)
{
    return __atomic_compare_exchange_n(&v, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

// Waits until `node` has a successor it can detach, or is the last in line
// and has moved the tail back to `prev` (NULL answer).  `prev` is NULL when
// the node heads the line and the queue empties behind it.
struct optimistic_spin_node *osq_wait_next(struct optimistic_spin_queue *lock, struct optimistic_spin_node *node,
                                           struct optimistic_spin_node *prev)
{
    int curr = encode_cpu(raw_smp_processor_id());
    int old = prev ? prev->cpu : OSQ_UNLOCKED_VAL;
    for (;;) {
        if (load(lock->tail) == curr && cmpxchg(lock->tail, curr, old))
            return nullptr;
        if (load(node->next)) {
            struct optimistic_spin_node *next = exchange(node->next, (struct optimistic_spin_node *)nullptr);
            if (next)
                return next;
        }
        arch_cpu_relax();
    }
}

} // namespace

extern "C" {

bool osq_lock(struct optimistic_spin_queue *lock)
{
    struct optimistic_spin_node *node = this_cpu_ptr(&osq_node);
    int curr = encode_cpu(raw_smp_processor_id());

    node->locked = 0;
    node->next = nullptr;
    node->cpu = curr;

    int old = exchange(lock->tail, curr);
    if (old == OSQ_UNLOCKED_VAL)
        return true;

    struct optimistic_spin_node *prev = decode_cpu(old);
    store(node->prev, prev);
    store(prev->next, node);

    while (!load(node->locked)) {
        if (lock_need_resched())
            goto unqueue;
        arch_cpu_relax();
    }
    return true;

unqueue:
    // Detach from the predecessor first, so it cannot hand over to a node
    // that is leaving; a hand-over that already happened wins.
    for (;;) {
        if (load(prev->next) == node && cmpxchg(prev->next, node, (struct optimistic_spin_node *)nullptr))
            break;
        if (load(node->locked))
            return true;
        arch_cpu_relax();
        // A predecessor that cancelled meanwhile relinked us to its own.
        prev = load(node->prev);
    }

    struct optimistic_spin_node *next = osq_wait_next(lock, node, prev);
    if (!next)
        return false;
    store(next->prev, prev);
    store(prev->next, next);
    return false;
}

void osq_unlock(struct optimistic_spin_queue *lock)
{
    int curr = encode_cpu(raw_smp_processor_id());
    if (cmpxchg(lock->tail, curr, OSQ_UNLOCKED_VAL))
        return;

    struct optimistic_spin_node *node = this_cpu_ptr(&osq_node);
    struct optimistic_spin_node *next = exchange(node->next, (struct optimistic_spin_node *)nullptr);
    if (next) {
        store(next->locked, 1);
        return;
    }
    next = osq_wait_next(lock, node, nullptr);
    if (next)
        store(next->locked, 1);
}

} // extern "C"
