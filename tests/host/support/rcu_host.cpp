// Host stand-in for RCU grace periods.  The tests change and read their
// containers from one thread, so normally no reader can be inside a
// critical section when a record is retired and the grace period is over
// at once.  A test that plays a reader holding on to retired records asks
// for deferral and ends the grace period itself.
#include <tovix/rcupdate.h>

// Test controls (declared by the tests that use them).
void host_rcu_defer(bool on);
void host_rcu_run_pending();

namespace {
bool g_defer;
callback_head *g_pending;
callback_head **g_pending_tail = &g_pending;
}

void host_rcu_defer(bool on) { g_defer = on; }

void host_rcu_run_pending()
{
    callback_head *head = g_pending;
    g_pending = nullptr;
    g_pending_tail = &g_pending;
    while (head) {
        callback_head *next = head->next;
        head->func(head);
        head = next;
    }
}

extern "C" void call_rcu(struct callback_head *head, void (*func)(struct callback_head *))
{
    head->next = nullptr;
    head->func = func;
    if (!g_defer) {
        func(head);
        return;
    }
    *g_pending_tail = head;
    g_pending_tail = &head->next;
}

// One thread, no preemption: a read-side section only counts its depth,
// so that tests can see a walk runs inside one.
int host_rcu_read_depth();
namespace {
int g_read_depth;
}
int host_rcu_read_depth() { return g_read_depth; }
extern "C" void __rcu_read_lock(void) { ++g_read_depth; }
extern "C" void __rcu_read_unlock(void) { --g_read_depth; }
