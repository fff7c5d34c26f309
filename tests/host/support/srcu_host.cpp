// Host stand-in for sleepable RCU domains.  The tests run one thread, so a
// domain needs only its reader counts (which a callback can inspect to see
// it runs inside a section) and a count of the synchronous waits.
#include <tovix/srcu.h>

// Test control (declared by the tests that use it).
int host_synchronize_srcu_calls();

namespace {
int g_calls;
}

int host_synchronize_srcu_calls() { return g_calls; }

extern "C" {

int init_srcu_struct(struct srcu_struct *sp)
{
    sp->completed = 0;
    sp->running = false;
    sp->per_cpu_ref = new srcu_struct_array{};
    return 0;
}

void cleanup_srcu_struct(struct srcu_struct *sp)
{
    delete sp->per_cpu_ref;
    sp->per_cpu_ref = nullptr;
}

int __srcu_read_lock(struct srcu_struct *sp)
{
    int idx = (int)(sp->completed & 1);
    sp->per_cpu_ref->c[idx]++;
    sp->per_cpu_ref->seq[idx]++;
    return idx;
}

void __srcu_read_unlock(struct srcu_struct *sp, int idx) { sp->per_cpu_ref->c[idx]--; }

void synchronize_srcu(struct srcu_struct *) { ++g_calls; }

} // extern "C"
