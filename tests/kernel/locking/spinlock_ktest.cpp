// Spinlocks, reader-writer locks, local/global locks and sequence locks on
// the real per-CPU preemption count and root stage, and the per-CPU
// accessors they are built on.
#include <initializer_list>

#include <tovix/cpumask.h>
#include <tovix/ktest.h>
#include <tovix/lglock.h>
#include <tovix/percpu-alloc.h>
#include <tovix/oflux.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/seqlock.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/x86/io.h>

#include "../oflux/other_cpu.h"

namespace {

// Leaves the root stage and the processor flag as the case found them.
// Releases that unstall the root stage turn hardware interrupts on: the
// firmware's 8259 setting stays masked meanwhile (it would deliver the
// timer on an exception vector).
class irq_state_guard {
public:
    irq_state_guard() : stalled_(oflux_test_root()), hard_(hard_local_irq_save())
    {
        pic_mask_[0] = inb(0x21);
        pic_mask_[1] = inb(0xa1);
        outb(0xff, 0x21);
        outb(0xff, 0xa1);
        hard_local_irq_restore(hard_);
    }
    ~irq_state_guard()
    {
        hard_local_irq_disable();
        __oflux_restore_root_nosync(stalled_ ? 0 : X86_EFLAGS_IF_BIT);
        outb(pic_mask_[1], 0xa1);
        outb(pic_mask_[0], 0x21);
        hard_local_irq_restore(hard_);
    }

private:
    unsigned long stalled_, hard_;
    u8 pic_mask_[2];
};

void preempt_count_follows_every_form(ktest *t)
{
    irq_state_guard g;
    DEFINE_SPINLOCK(lock);
    DEFINE_RWLOCK(rw);
    const int start = preempt_count_raw();
    unsigned long flags;

    spin_lock(&lock);
    KT_EXPECT_EQ(t, preempt_count_raw(), start + 1);
    spin_unlock(&lock);
    spin_lock_bh(&lock);
    KT_EXPECT_EQ(t, preempt_count_raw(), start + 0x201);
    KT_EXPECT(t, in_softirq());
    KT_EXPECT(t, in_interrupt());
    spin_unlock_bh(&lock);
    KT_EXPECT(t, !in_interrupt());
    spin_lock_irqsave(&lock, flags);
    read_lock(&rw);
    KT_EXPECT_EQ(t, preempt_count_raw(), start + 2);
    read_unlock(&rw);
    spin_unlock_irqrestore(&lock, flags);
    write_lock_irq(&rw);
    KT_EXPECT_EQ(t, preempt_count_raw(), start + 1);
    write_unlock_irq(&rw);
    read_lock_bh(&rw);
    KT_EXPECT_EQ(t, preempt_count_raw(), start + 0x201);
    read_unlock_bh(&rw);

    local_bh_disable();
    KT_EXPECT_EQ(t, preempt_count_raw(), start + 0x200);
    preempt_disable();
    KT_EXPECT_EQ(t, preempt_count_raw(), start + 0x201);
    preempt_enable();
    local_bh_enable();
    KT_EXPECT_EQ(t, preempt_count_raw(), start);

    // A failed trylock takes nothing and leaves the count alone.
    spin_lock(&lock);
    u16 word = lock.rlock.raw_lock.head_tail;
    KT_EXPECT_EQ(t, spin_trylock(&lock), 0);
    KT_EXPECT_EQ(t, spin_trylock_bh(&lock), 0);
    KT_EXPECT_EQ(t, preempt_count_raw(), start + 1);
    KT_EXPECT_EQ(t, lock.rlock.raw_lock.head_tail, word);
    spin_unlock(&lock);
    write_lock(&rw);
    KT_EXPECT_EQ(t, read_trylock(&rw), 0);
    KT_EXPECT_EQ(t, write_trylock(&rw), 0);
    KT_EXPECT_EQ(t, preempt_count_raw(), start + 1);
    write_unlock(&rw);
    KT_EXPECT_EQ(t, preempt_count_raw(), start);
    KT_EXPECT_EQ(t, rw.raw_lock.cnts, 0u);
}

// The count's fields as the rest of the kernel reads them.
void preempt_count_fields(ktest *t)
{
    const int start = preempt_count_raw();
    KT_EXPECT(t, (unsigned int)start & PREEMPT_NEED_RESCHED); // nothing pending
    KT_EXPECT_EQ(t, preempt_count(), start & 0x7fffffff);
    preempt_count_add((int)HARDIRQ_OFFSET);
    KT_EXPECT(t, in_irq());
    KT_EXPECT(t, in_interrupt());
    KT_EXPECT(t, !in_softirq());
    preempt_count_sub((int)HARDIRQ_OFFSET);
    KT_EXPECT(t, !in_interrupt());

    // Subtractions that would corrupt the count are refused, not applied:
    // one larger than the whole count, and one smaller than a whole field
    // taken from a zero preemption depth (it would borrow from the
    // soft-interrupt bits).  A whole field at zero depth is fine.
    static const struct {
        unsigned int count;
        int val;
        unsigned int after;
    } subs[] = {
        {PREEMPT_NEED_RESCHED | 1, 2, PREEMPT_NEED_RESCHED | 1},
        {PREEMPT_NEED_RESCHED | SOFTIRQ_DISABLE_OFFSET, 1, PREEMPT_NEED_RESCHED | SOFTIRQ_DISABLE_OFFSET},
        {PREEMPT_NEED_RESCHED | HARDIRQ_OFFSET, 3, PREEMPT_NEED_RESCHED | HARDIRQ_OFFSET},
        {PREEMPT_NEED_RESCHED | SOFTIRQ_DISABLE_OFFSET, (int)SOFTIRQ_DISABLE_OFFSET, PREEMPT_NEED_RESCHED},
        {PREEMPT_NEED_RESCHED | HARDIRQ_OFFSET | 1, 1, PREEMPT_NEED_RESCHED | HARDIRQ_OFFSET},
    };
    // The called form and the inline one that preempt_enable and the lock
    // releases use must refuse the same subtractions.
    for (int form = 0; form < 2; form++) {
        for (const auto &c : subs) {
            // Interrupts off while the count is forged: a tick that woke a
            // task would set the reschedule bit in between.
            unsigned long flags;
            local_irq_save(flags);
            int saved = preempt_count_raw();
            this_cpu_write(__preempt_count, (int)c.count);
            if (form == 0)
                preempt_count_sub(c.val);
            else
                __preempt_count_sub(c.val);
            unsigned int after = (unsigned int)preempt_count_raw();
            this_cpu_write(__preempt_count, saved);
            local_irq_restore(flags);
            KT_EXPECT_EQ(t, after, c.after);
        }
    }
}

// The scheduling-while-atomic report names where preemption was disabled:
// the outermost disable records its own address in the task, a nested one
// leaves it alone, and so does a raise of another field over a disabled
// depth.
void preempt_disable_records_the_outermost_site(ktest *t)
{
    struct task_struct *me = current;
    unsigned long flags;
    local_irq_save(flags);
    int saved = preempt_count_raw();
    unsigned long saved_ip = me->preempt_disable_ip;

    this_cpu_write(__preempt_count, (int)PREEMPT_NEED_RESCHED);
    me->preempt_disable_ip = 0;
    preempt_disable();
    unsigned long outer = me->preempt_disable_ip;
    me->preempt_disable_ip = 1;
    preempt_disable();
    local_bh_disable();
    unsigned long nested = me->preempt_disable_ip;
    this_cpu_write(__preempt_count, (int)PREEMPT_NEED_RESCHED);
    local_bh_disable();
    unsigned long bh = me->preempt_disable_ip;

    this_cpu_write(__preempt_count, saved);
    me->preempt_disable_ip = saved_ip;
    local_irq_restore(flags);

    const unsigned long here = (unsigned long)&preempt_disable_records_the_outermost_site;
    KT_EXPECT(t, outer >= here && outer < here + 4096);
    KT_EXPECT_EQ(t, nested, 1ul);
    KT_EXPECT(t, bh >= here && bh < here + 4096 && bh != outer);
}

// Per-CPU stores and loads are as wide as the variable, whether the value
// is a constant or comes from a register: the bytes around it stay put.
struct width_probe {
    u8 b[4];
    u16 h[4];
    u32 w[2];
};
DEFINE_PER_CPU(struct width_probe, percpu_probe);

// Every byte of the probe but those of the field still holds the fill.
template <typename T> bool neighbours_intact(const struct width_probe *p, const T *field)
{
    const u8 *bytes = reinterpret_cast<const u8 *>(p);
    const u8 *f = reinterpret_cast<const u8 *>(field);
    for (unsigned int i = 0; i < sizeof(*p); i++)
        if ((bytes + i < f || bytes + i >= f + sizeof(T)) && bytes[i] != 0xa5)
            return false;
    return true;
}

void percpu_access_keeps_its_width(ktest *t)
{
    struct width_probe *p = this_cpu_ptr(&percpu_probe);
    volatile u32 in_register = 0x3c3c3c3c;

    for (int i = 0; i < 4; i++) {
        memset(p, 0xa5, sizeof(*p));
        this_cpu_write(percpu_probe.b[i], 0x5a);
        KT_EXPECT_EQ(t, p->b[i], 0x5a);
        KT_EXPECT(t, neighbours_intact(p, &p->b[i]));
        KT_EXPECT_EQ(t, this_cpu_read(percpu_probe.b[i]), 0x5a);
        this_cpu_write(percpu_probe.b[i], (u8)in_register);
        KT_EXPECT_EQ(t, p->b[i], 0x3c);
        KT_EXPECT(t, neighbours_intact(p, &p->b[i]));

        memset(p, 0xa5, sizeof(*p));
        this_cpu_write(percpu_probe.h[i], 0x1234);
        KT_EXPECT_EQ(t, p->h[i], 0x1234);
        KT_EXPECT(t, neighbours_intact(p, &p->h[i]));
        KT_EXPECT_EQ(t, this_cpu_read(percpu_probe.h[i]), 0x1234);
        this_cpu_write(percpu_probe.h[i], (u16)in_register);
        KT_EXPECT_EQ(t, p->h[i], 0x3c3c);
        KT_EXPECT(t, neighbours_intact(p, &p->h[i]));
    }
    for (int i = 0; i < 2; i++) {
        memset(p, 0xa5, sizeof(*p));
        this_cpu_write(percpu_probe.w[i], 0xdeadbeefu);
        KT_EXPECT_EQ(t, p->w[i], 0xdeadbeefu);
        KT_EXPECT(t, neighbours_intact(p, &p->w[i]));
        KT_EXPECT_EQ(t, this_cpu_read(percpu_probe.w[i]), 0xdeadbeefu);
    }
}

// Tickets are bytes: the word wraps after 256 acquisitions; a lock is held
// while head and tail differ and contended with a waiter behind the holder.
void ticket_arithmetic_wraps(ktest *t)
{
    static const struct {
        u16 word;
        bool locked, contended;
    } states[] = {{0x0101, false, false}, {0x0201, true, false}, {0x0301, true, true}, {0x00ff, true, false}};
    for (const auto &c : states) {
        raw_spinlock_t l;
        l.raw_lock.head_tail = c.word;
        KT_EXPECT_EQ(t, raw_spin_is_locked(&l) != 0, c.locked);
        KT_EXPECT_EQ(t, raw_spin_is_contended(&l) != 0, c.contended);
    }

    DEFINE_RAW_SPINLOCK(lock);
    const int start = preempt_count_raw();
    bool in_step = true;
    for (int i = 0; i < 256; i++) {
        raw_spin_lock(&lock);
        in_step &= lock.raw_lock.tickets.head == (u8)i && lock.raw_lock.tickets.tail == (u8)(i + 1);
        raw_spin_unlock(&lock);
    }
    KT_EXPECT(t, in_step);
    KT_EXPECT_EQ(t, lock.raw_lock.head_tail, 0);
    KT_EXPECT_EQ(t, preempt_count_raw(), start);

    lock.raw_lock.head_tail = 0xffff;
    KT_EXPECT_EQ(t, raw_spin_trylock(&lock), 1);
    KT_EXPECT_EQ(t, lock.raw_lock.head_tail, 0x00ff);
    KT_EXPECT_EQ(t, raw_spin_trylock(&lock), 0);
    raw_spin_unlock(&lock);
    KT_EXPECT_EQ(t, lock.raw_lock.head_tail, 0);
}

void rwlock_reader_writer_rules(ktest *t)
{
    DEFINE_RWLOCK(rw);
    read_lock(&rw);
    KT_EXPECT_EQ(t, read_trylock(&rw), 1);
    KT_EXPECT_EQ(t, write_trylock(&rw), 0);
    KT_EXPECT_EQ(t, rw.raw_lock.cnts, 2 * _QR_BIAS);
    read_unlock(&rw);
    read_unlock(&rw);
    write_lock(&rw);
    KT_EXPECT_EQ(t, rw.raw_lock.cnts, _QW_LOCKED);
    KT_EXPECT_EQ(t, read_trylock(&rw), 0);
    KT_EXPECT_EQ(t, rw.raw_lock.cnts, _QW_LOCKED);
    // The writer's release clears its byte alone: an interrupt-context
    // reader's increment made meanwhile survives it.
    __atomic_fetch_add(&rw.raw_lock.cnts, _QR_BIAS, __ATOMIC_SEQ_CST);
    write_unlock(&rw);
    KT_EXPECT_EQ(t, rw.raw_lock.cnts, _QR_BIAS);
}

// Interrupt-context readers pass a waiting writer (writer byte 1).
void interrupt_reader_passes_waiting_writer(ktest *t)
{
    DEFINE_RWLOCK(rw);
    rw.raw_lock.cnts = _QR_BIAS | _QW_WAITING; // a reader in, a writer waiting
    preempt_count_add((int)HARDIRQ_OFFSET);
    read_lock(&rw);
    KT_EXPECT_EQ(t, rw.raw_lock.cnts, 2 * _QR_BIAS | _QW_WAITING);
    read_unlock(&rw);
    preempt_count_sub((int)HARDIRQ_OFFSET);
    KT_EXPECT_EQ(t, read_trylock(&rw), 0); // task context must queue
    KT_EXPECT_EQ(t, rw.raw_lock.cnts, _QR_BIAS | _QW_WAITING);
}

void lock_entry_points_are_grouped(ktest *t)
{
    KT_EXPECT(t, in_lock_functions((unsigned long)_raw_spin_lock));
    KT_EXPECT(t, in_lock_functions((unsigned long)_raw_write_unlock_irqrestore));
    KT_EXPECT(t, in_lock_functions((unsigned long)_raw_read_lock_irq + 1));
    KT_EXPECT(t, !in_lock_functions((unsigned long)preempt_count_add));
    KT_EXPECT(t, !in_lock_functions((unsigned long)lock_entry_points_are_grouped));
}

DEFINE_STATIC_LGLOCK(test_lg);

// This CPU's lock is its own copy, never the linked one: the boot CPU
// runs on an area of its own from the per-CPU set-up on.
void lglock_global_excludes_local(ktest *t)
{
    const int start = preempt_count();
    arch_spinlock_t *mine = this_cpu_ptr(test_lg.lock);
    KT_EXPECT(t, mine == per_cpu_ptr(test_lg.lock, 0));
    lg_lock_init(&test_lg, "test_lg");
    lg_local_lock(&test_lg);
    KT_EXPECT_EQ(t, preempt_count(), start + 1);
    KT_EXPECT(t, arch_spin_is_locked(mine));
    lg_local_unlock(&test_lg);

    lg_global_lock(&test_lg);
    KT_EXPECT_EQ(t, preempt_count(), start + 1);
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        KT_EXPECT(t, arch_spin_is_locked(per_cpu_ptr(test_lg.lock, cpu))); // every CPU's lock is held
    lg_global_unlock(&test_lg);
    for_each_possible_cpu(cpu)
        KT_EXPECT(t, !arch_spin_is_locked(per_cpu_ptr(test_lg.lock, cpu)));

    lg_local_lock_cpu(&test_lg, 0);
    KT_EXPECT(t, arch_spin_is_locked(mine));
    lg_local_unlock_cpu(&test_lg, 0);
    KT_EXPECT_EQ(t, preempt_count(), start);
    KT_EXPECT(t, !arch_spin_is_locked(test_lg.lock)); // the linked copy is nobody's
}

// A named CPU whose lock cannot be reached is refused, and the preemption
// count stays balanced across the refused lock and its unlock.
void lglock_refuses_unreachable_cpus(ktest *t)
{
    irq_state_guard g;
    const int start = preempt_count();
    bool was_possible = cpumask_test_cpu(1, cpu_possible_mask);
    // Possible now, but with no area of its own unless it was possible
    // when the per-CPU areas were set up.
    set_cpu_possible(1, true);

    for (int cpu : {-1, (int)NR_CPUS, 1}) {
        lg_local_lock_cpu(&test_lg, cpu);
        KT_EXPECT_EQ(t, preempt_count(), start + 1);
        lg_local_unlock_cpu(&test_lg, cpu);
        KT_EXPECT_EQ(t, preempt_count(), start);
    }
    KT_EXPECT(t, !arch_spin_is_locked(this_cpu_ptr(test_lg.lock)));
    KT_EXPECT(t, !arch_spin_is_locked(test_lg.lock));
    set_cpu_possible(1, was_possible);
}

// Every CPU's lock is found through that CPU's offset, CPU 0's included:
// once CPU 0 runs on an area of its own, the linked copy is nobody's lock,
// and a global or named lock taken on another CPU must not stand it in
// for CPU 0's.
other_cpu_area lg_cpu0, lg_cpu1;

void lglock_reaches_each_cpu_through_its_offset(ktest *t)
{
    irq_state_guard g;
    arch_spinlock_t *linked = test_lg.lock;
    if (!lg_cpu0.init(0) || !lg_cpu1.init(1)) {
        KT_EXPECT(t, !"the per-CPU section outgrew the test's copy");
        return;
    }
    arch_spinlock_t *own0 = lg_cpu0.ptr(linked), *own1 = lg_cpu1.ptr(linked);
    bool was_possible = cpumask_test_cpu(1, cpu_possible_mask);
    set_cpu_possible(1, true);
    unsigned long flags = hard_local_irq_save();

    lg_cpu0.enter();
    lg_local_lock(&test_lg);
    bool cpu0_local = arch_spin_is_locked(own0), cpu0_linked = arch_spin_is_locked(linked);
    lg_local_unlock(&test_lg);

    lg_cpu1.enter();
    lg_global_lock(&test_lg);
    bool global_own1 = arch_spin_is_locked(own1), global_linked = arch_spin_is_locked(linked);
    lg_global_unlock(&test_lg);
    lg_local_lock_cpu(&test_lg, 0);
    bool named0_linked = arch_spin_is_locked(linked);
    lg_local_unlock_cpu(&test_lg, 0);
    lg_local_lock_cpu(&test_lg, 1);
    bool named1_own1 = arch_spin_is_locked(own1);
    lg_local_unlock_cpu(&test_lg, 1);
    bool all_free = !arch_spin_is_locked(own0) && !arch_spin_is_locked(own1) && !arch_spin_is_locked(linked);
    lg_cpu1.leave();
    lg_cpu0.leave();

    hard_local_irq_restore(flags);
    set_cpu_possible(1, was_possible);
    KT_EXPECT(t, cpu0_local);
    KT_EXPECT(t, !cpu0_linked);
    KT_EXPECT(t, global_own1);
    KT_EXPECT(t, !global_linked);
    KT_EXPECT(t, !named0_linked);
    KT_EXPECT(t, named1_own1);
    KT_EXPECT(t, all_free);
}

DEFINE_SEQLOCK(test_seq);
int seq_a, seq_b;

void seqlock_reader_retries(ktest *t)
{
    irq_state_guard g;
    unsigned int s = read_seqbegin(&test_seq);
    unsigned long flags;
    write_seqlock_irqsave(&test_seq, flags);
    KT_EXPECT(t, irqs_disabled());
    seq_a++;
    seq_b++;
    write_sequnlock_irqrestore(&test_seq, flags);
    KT_EXPECT(t, read_seqretry(&test_seq, s));
    s = read_seqbegin(&test_seq);
    KT_EXPECT_EQ(t, seq_a, seq_b);
    KT_EXPECT(t, !read_seqretry(&test_seq, s));
    KT_EXPECT_EQ(t, test_seq.seqcount.sequence & 1, 0u);
    KT_EXPECT(t, !spin_is_locked(&test_seq.lock));
}

} // namespace

KTEST_SUITE(locking,
            KTEST_CASE(preempt_count_follows_every_form),
            KTEST_CASE(preempt_count_fields),
            KTEST_CASE(preempt_disable_records_the_outermost_site),
            KTEST_CASE(percpu_access_keeps_its_width),
            KTEST_CASE(ticket_arithmetic_wraps),
            KTEST_CASE(rwlock_reader_writer_rules),
            KTEST_CASE(interrupt_reader_passes_waiting_writer),
            KTEST_CASE(lock_entry_points_are_grouped),
            KTEST_CASE(lglock_global_excludes_local),
            KTEST_CASE(lglock_refuses_unreachable_cpus),
            KTEST_CASE(lglock_reaches_each_cpu_through_its_offset),
            KTEST_CASE(seqlock_reader_retries));
