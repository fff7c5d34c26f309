// The queue of optimistic spinners of one sleeping lock.
//
// Only the spinner at the head of the queue spins on the lock's owner;
// the others wait in line, each on its own CPU's node, until the one ahead
// hands over or they give up because a reschedule became pending.  The
// queue word holds the number + 1 of the CPU last in line, 0 when empty.
// The nodes are static per-CPU storage, so a node may still be touched
// after its CPU left the queue.  Preemption must be off while queued.
#pragma once

#include <tovix/compiler.h>

extern "C" {

struct optimistic_spin_node {
    struct optimistic_spin_node *next, *prev;
    int locked; // set to 1 by the predecessor to hand over
    int cpu;    // encoded CPU number (+ 1)
};

struct optimistic_spin_queue {
    int tail; // encoded CPU number of the last in line; 0: empty
};

#define OSQ_UNLOCKED_VAL 0
#define OSQ_LOCK_UNLOCKED { OSQ_UNLOCKED_VAL }

// true when the caller heads the queue and may spin for the lock, false
// when it gave up waiting for its turn.
bool osq_lock(struct optimistic_spin_queue *lock);
// Leaves the head of the queue, handing it to the next spinner.
void osq_unlock(struct optimistic_spin_queue *lock);

} // extern "C"

static inline void osq_lock_init(struct optimistic_spin_queue *lock)
{
    __atomic_store_n(&lock->tail, OSQ_UNLOCKED_VAL, __ATOMIC_RELAXED);
}
