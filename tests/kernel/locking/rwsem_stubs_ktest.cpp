// The read-write semaphore's inline fast paths and the stubs they call:
// each stub entered as the fast paths enter it, with every register
// marked, keeps what its contract keeps (the slow path really run, and
// asleep where it sleeps); and a release wakes the queue only when it was
// the last active holder.
#include <tovix/completion.h>
#include <tovix/ktest.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/string.h>

#include "../sched/ktask.h"

extern "C" void (*rwsem_ktest_wake_hook)(struct task_struct *const *tasks, int n);

namespace {

struct regs {
    unsigned long ax, bx, cx, dx, si, di;
};

constexpr regs kMarks = {0, 0x0b0b0b0b, 0x0c0c0c0c, 0x0d0d0d0d, 0x51515151, 0xd1d1d1d1};

// Enters `stub` with the semaphore in %eax, `dx` in %edx and the marks in
// the other registers; what the registers hold on return.
#define CALL_STUB(stub, sem, dx_in)                                                                       \
    ({                                                                                                    \
        regs r = kMarks;                                                                                  \
        r.ax = (unsigned long)(sem);                                                                      \
        r.dx = (dx_in);                                                                                   \
        __asm__ __volatile__("call " #stub                                                                \
                             : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+S"(r.si), "+D"(r.di) \
                             :                                                                            \
                             : "memory", "cc");                                                           \
        r;                                                                                                \
    })

// Everything but %edx is kept and %eax is the semaphore; `keeps_dx` for
// the stubs that keep %edx too.
void expect_kept(ktest *t, const regs &r, struct rw_semaphore *sem, bool keeps_dx)
{
    KT_EXPECT_EQ(t, r.ax, (unsigned long)sem);
    KT_EXPECT_EQ(t, r.bx, kMarks.bx);
    KT_EXPECT_EQ(t, r.cx, kMarks.cx);
    KT_EXPECT_EQ(t, r.si, kMarks.si);
    KT_EXPECT_EQ(t, r.di, kMarks.di);
    if (keeps_dx)
        KT_EXPECT_EQ(t, r.dx, kMarks.dx);
}

struct rw_semaphore sem;
struct completion started;
regs seen;

void wait_until_asleep(task_struct *p)
{
    wait_for_completion(&started);
    while (READ_ONCE(p->state) == TASK_RUNNING)
        schedule();
}

// A reader that lost the fast path: the increment is made, the stub sleeps.
int contended_reader(void *)
{
    complete(&started);
    __atomic_add_fetch(&sem.count, RWSEM_ACTIVE_READ_BIAS, __ATOMIC_SEQ_CST);
    seen = CALL_STUB(call_rwsem_down_read_failed, &sem, kMarks.dx);
    up_read(&sem);
    return 0;
}

int contended_writer(void *)
{
    complete(&started);
    __atomic_add_fetch(&sem.count, RWSEM_ACTIVE_WRITE_BIAS, __ATOMIC_SEQ_CST);
    seen = CALL_STUB(call_rwsem_down_write_failed, &sem, kMarks.dx);
    up_write(&sem);
    return 0;
}

void stubs_keep_their_registers(ktest *t)
{
    init_rwsem(&sem);
    // Wake-ups with nobody queued: the stub alone, then through rwsem_wake.
    sem.count = RWSEM_WAITING_BIAS + 1;
    expect_kept(t, CALL_STUB(call_rwsem_wake, &sem, (unsigned long)(RWSEM_WAITING_BIAS + 2)), &sem, false);
    expect_kept(t, CALL_STUB(call_rwsem_wake, &sem, (unsigned long)(RWSEM_WAITING_BIAS + 1)), &sem, false);
    KT_EXPECT_EQ(t, sem.count, RWSEM_WAITING_BIAS + 1);
    sem.count = 1;
    expect_kept(t, CALL_STUB(call_rwsem_downgrade_wake, &sem, kMarks.dx), &sem, true);

    // The waits, each behind a holder of the other kind, until released.
    struct {
        int (*fn)(void *);
        bool keeps_dx;
        bool hold_for_write;
    } waits[] = {
        {contended_reader, true, true},
        {contended_writer, false, false},
    };
    for (const auto &w : waits) {
        init_rwsem(&sem);
        init_completion(&started);
        seen = regs{};
        if (w.hold_for_write)
            down_write(&sem);
        else
            down_read(&sem);
        task_struct *p = ktask_start(w.fn, nullptr, "kt-rwsem-stub");
        wait_until_asleep(p);
        KT_EXPECT(t, !list_empty(&sem.wait_list));
        if (w.hold_for_write)
            up_write(&sem);
        else
            up_read(&sem);
        ktask_wait_dead(p);
        expect_kept(t, seen, &sem, w.keeps_dx);
        KT_EXPECT_EQ(t, sem.count, 0);
        KT_EXPECT(t, list_empty(&sem.wait_list));
    }
}

int queued_writer(void *)
{
    complete(&started);
    down_write(&sem);
    up_write(&sem);
    return 0;
}

// Whether p was woken since it went to sleep with `switches` switches:
// running again, or asleep again after another switch.
bool woken(task_struct *p, unsigned long switches)
{
    return READ_ONCE(p->state) == TASK_RUNNING || READ_ONCE(p->nvcsw) + READ_ONCE(p->nivcsw) != switches;
}

// Three readers and a writer queued behind them (count 0xffff0003): the
// first two releases leave it asleep, the third wakes it.
void only_the_last_reader_wakes_the_writer(ktest *t)
{
    init_rwsem(&sem);
    init_completion(&started);
    for (int i = 0; i < 3; i++)
        down_read(&sem);
    task_struct *p = ktask_start(queued_writer, nullptr, "kt-rwsem-last");
    wait_until_asleep(p);
    KT_EXPECT_EQ(t, sem.count, RWSEM_WAITING_BIAS + 3);
    unsigned long switches = READ_ONCE(p->nvcsw) + READ_ONCE(p->nivcsw);
    for (int i = 2; i >= 1; i--) {
        up_read(&sem);
        KT_EXPECT_EQ(t, sem.count, RWSEM_WAITING_BIAS + i);
        KT_EXPECT(t, !woken(p, switches));
    }
    up_read(&sem);
    ktask_wait_dead(p);
    KT_EXPECT_EQ(t, sem.count, 0);
    KT_EXPECT(t, list_empty(&sem.wait_list));
}

task_struct *early_reader;
bool reader_stopping;

// Granted, gone and then stopped, as a signal or a tracer would stop a
// reader once it is back in user space.
int reader_that_stops(void *)
{
    complete(&started);
    down_read(&sem);
    up_read(&sem);
    set_current_state(TASK_STOPPED);
    WRITE_ONCE(reader_stopping, true);
    schedule();
    return 0;
}

// In the releaser, after wait_lock and before its wake-ups: the reader is
// woken early, as any spurious wake-up may, sees its grant and stops.
void reader_goes_on_before_its_wake_up(struct task_struct *const *tasks, int n)
{
    for (int i = 0; i < n; i++) {
        if (tasks[i] != early_reader)
            continue;
        rwsem_ktest_wake_hook = nullptr;
        wake_up_process(early_reader);
        while (!READ_ONCE(reader_stopping) || READ_ONCE(early_reader->on_cpu))
            schedule();
    }
}

// The release's late wake-up of a reader that has since stopped leaves it
// stopped and reports nothing.
void late_wake_up_leaves_a_stopped_reader(ktest *t)
{
    init_rwsem(&sem);
    init_completion(&started);
    WRITE_ONCE(reader_stopping, false);
    down_write(&sem);
    early_reader = ktask_start(reader_that_stops, nullptr, "kt-rwsem-stop");
    wait_until_asleep(early_reader);
    ktest_capture_begin();
    rwsem_ktest_wake_hook = reader_goes_on_before_its_wake_up;
    up_write(&sem);
    rwsem_ktest_wake_hook = nullptr;
    const char *out = ktest_capture_end();
    KT_EXPECT(t, READ_ONCE(reader_stopping));
    KT_EXPECT_EQ(t, READ_ONCE(early_reader->state), TASK_STOPPED);
    KT_EXPECT(t, strstr(out, "WARNING") == nullptr);
    wake_up_state(early_reader, __TASK_STOPPED);
    ktask_wait_dead(early_reader);
    KT_EXPECT_EQ(t, sem.count, 0);
}

} // namespace

KTEST_SUITE(rwsem_stubs, KTEST_CASE(stubs_keep_their_registers),
            KTEST_CASE(only_the_last_reader_wakes_the_writer), KTEST_CASE(late_wake_up_leaves_a_stopped_reader));
