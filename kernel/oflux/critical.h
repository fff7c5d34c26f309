// The pipeline's critical section: one CPU runs while every other online
// CPU waits with its hardware interrupts off.
//
// The initiator takes the section's lock bit, holds the barrier (a ticket
// lock) and sends the critical IPI to the others; each of them marks
// itself in the sync map and queues on the barrier.  Once all have arrived
// the initiator runs alone.  Its exit releases the barrier: the others
// pass it one at a time, each running the section's sync routine on the
// way, and the initiator leaves once the sync map is empty.  A CPU that
// does not answer in time makes the initiator let the others through and
// start the rendezvous again.
//
// The algorithm is written once over the machine it runs on (M): the
// kernel's CPUs (cokernel.cpp) or the host tests' threads.  M gives
//   static int cpu();                  // the calling CPU
//   static unsigned long online();     // the online CPUs' mask
//   static void send_ipi(unsigned long mask);
//   static unsigned long hard_save();  // save the interrupt flag and disable
//   static void hard_restore(unsigned long flags);
//   static void hard_enable();
//   static void hard_disable();
//   static void relax();
//   static critical_vars &vars();
//   static constexpr unsigned long spin_limit;
#pragma once

#include <tovix/spinlock.h>
#include <tovix/types.h>

namespace oflux {

// The shared state; CPU maps hold one bit per CPU, low 8 bits.
struct critical_vars {
    void (*&sync)(void);        // run by each released CPU
    int &count;                 // nesting on the owning CPU
    arch_spinlock_t &barrier;   // held by the owner while the others wait
    unsigned long &lock;        // bit 0: a CPU owns the section
    unsigned long &pass_map;    // CPUs through the barrier this round
    unsigned long &sync_map;    // CPUs that arrived and have not left
    unsigned long &lock_map;    // CPUs inside the section (the owner)
};

template <typename M> class critical_section {
public:
    static unsigned long enter(void (*syncfn)(void))
    {
        unsigned long flags = M::hard_save();
        if (__builtin_popcountl(M::online() & 0xff) <= 1)
            return flags;

        critical_vars &v = M::vars();
        int cpu = M::cpu();
        if (!test_and_set(v.lock_map, cpu)) {
            while (test_and_set(v.lock, 0)) {
                // Another CPU owns it and may be waiting for us: let its
                // IPI in, and back off by our number so that the waiters
                // do not all retry at once.
                M::hard_enable();
                for (int n = cpu; n > 0; n--)
                    M::relax();
                M::hard_disable();
            }
            for (;;) {
                unsigned long online = M::online() & 0xff;
                arch_spin_lock(&v.barrier);
                __atomic_store_n(&v.pass_map, 0ul, __ATOMIC_SEQ_CST);
                __atomic_store_n(&v.sync, syncfn, __ATOMIC_SEQ_CST);
                set(v.pass_map, cpu);
                unsigned long others = online & ~(1ul << cpu);
                M::send_ipi(others);
                unsigned long loops = M::spin_limit;
                while ((__atomic_load_n(&v.sync_map, __ATOMIC_SEQ_CST) & 0xff) != others && --loops)
                    M::relax();
                if (loops)
                    break;
                // Somebody did not answer: let those that did through,
                // then ask everybody again once all have left, so that no
                // bit of this round is taken for an answer to the next.
                __atomic_store_n(&v.sync, (void (*)(void)) nullptr, __ATOMIC_SEQ_CST);
                arch_spin_unlock(&v.barrier);
                while ((__atomic_load_n(&v.pass_map, __ATOMIC_SEQ_CST) & 0xff) != online ||
                       (__atomic_load_n(&v.sync_map, __ATOMIC_SEQ_CST) & 0xff))
                    M::relax();
            }
        }
        __atomic_fetch_add(&v.count, 1, __ATOMIC_SEQ_CST);
        return flags;
    }

    static void exit(unsigned long flags)
    {
        if (__builtin_popcountl(M::online() & 0xff) > 1) {
            critical_vars &v = M::vars();
            if (__atomic_sub_fetch(&v.count, 1, __ATOMIC_SEQ_CST) == 0) {
                arch_spin_unlock(&v.barrier);
                while (__atomic_load_n(&v.sync_map, __ATOMIC_SEQ_CST) & 0xff)
                    M::relax();
                clear(v.lock_map, M::cpu());
                clear(v.lock, 0);
            }
        }
        M::hard_restore(flags);
    }

    // The critical IPI's handler on every other CPU; hardware interrupts
    // are off.
    static void sync()
    {
        critical_vars &v = M::vars();
        int cpu = M::cpu();
        set(v.sync_map, cpu);
        arch_spin_lock(&v.barrier);
        void (*fn)(void) = __atomic_load_n(&v.sync, __ATOMIC_SEQ_CST);
        if (fn)
            fn();
        set(v.pass_map, cpu);
        arch_spin_unlock(&v.barrier);
        clear(v.sync_map, cpu);
    }

private:
    static bool test_and_set(unsigned long &w, int bit)
    {
        return __atomic_fetch_or(&w, 1ul << bit, __ATOMIC_SEQ_CST) & (1ul << bit);
    }
    static void set(unsigned long &w, int bit) { __atomic_fetch_or(&w, 1ul << bit, __ATOMIC_SEQ_CST); }
    static void clear(unsigned long &w, int bit) { __atomic_fetch_and(&w, ~(1ul << bit), __ATOMIC_SEQ_CST); }
};

} // namespace oflux
