// The root-only pipeline: virtual interrupt masking, software-raised IRQs,
// their logging while the root stage is stalled and their replay.
#include <initializer_list>

#include <tovix/ktest.h>
#include <tovix/not_built.h>
#include <tovix/oflux.h>
#include <tovix/preempt.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/io.h>
#include <tovix/x86/segment.h>


namespace {

// Every case runs with the pipeline set up and leaves the root stage and
// the processor's interrupt flag as it found them.
class pipeline_env {
public:
    pipeline_env()
    {
        hard_flags_ = hard_local_irq_save();
        if (__oflux_current_context() != __oflux_this_cpu_root_context())
            __oflux_init_early(); // start-up has not done it yet
        root_stalled_ = oflux_test_root();
    }
    ~pipeline_env()
    {
        hard_local_irq_disable();
        __oflux_restore_root_nosync(root_stalled_ ? 0 : X86_EFLAGS_IF_BIT);
        hard_local_irq_restore(hard_flags_);
    }

private:
    unsigned long root_stalled_;
    unsigned long hard_flags_;
};

// What the test handlers saw.
struct seen {
    unsigned int irq;
    bool root_stalled;
    bool hard_off;
};
seen events[32];
int nevents;
int depth, max_depth;

void reset_events()
{
    nevents = 0;
    depth = max_depth = 0;
}

void record(unsigned int irq, void *cookie)
{
    if (++depth > max_depth)
        max_depth = depth;
    if (nevents < (int)ARRAY_SIZE(events))
        events[nevents++] = {irq, oflux_test_root() != 0, hard_irqs_disabled()};
    // A cookie names an IRQ to raise from inside this handler.
    if (cookie)
        oflux_raise_irq((unsigned int)(unsigned long)cookie);
    --depth;
}

bool order_is(ktest *t, std::initializer_list<unsigned int> want)
{
    KT_EXPECT_EQ(t, nevents, (int)want.size());
    if (nevents != (int)want.size())
        return false;
    int i = 0;
    for (unsigned int irq : want) {
        KT_EXPECT_EQ(t, events[i].irq, irq);
        i++;
    }
    return true;
}

unsigned long root_irqall(unsigned int irq) { return __oflux_this_cpu_root_context()->irqall[irq]; }

// ---- Masking.

void unstall_always_enables_hardware_irqs(ktest *t)
{
    pipeline_env env;
    hard_local_irq_disable();
    oflux_stall_root();
    oflux_unstall_root();
    KT_EXPECT(t, !irqs_disabled());
    KT_EXPECT(t, !hard_irqs_disabled());

    // Stalling never touches the processor's flag, whichever way it is.
    oflux_restore_root(1);
    KT_EXPECT(t, irqs_disabled());
    KT_EXPECT(t, !hard_irqs_disabled());
    hard_local_irq_disable();
    oflux_restore_root(1);
    KT_EXPECT(t, hard_irqs_disabled());
    local_irq_disable();
    KT_EXPECT(t, hard_irqs_disabled());
    unsigned long f;
    local_irq_save(f);
    KT_EXPECT(t, hard_irqs_disabled());
    KT_EXPECT_EQ(t, f, 0ul);
    oflux_restore_root(0);
    KT_EXPECT(t, !hard_irqs_disabled());
}

void save_restore_words_and_nesting(ktest *t)
{
    pipeline_env env;
    local_irq_enable();
    unsigned long outer, inner;
    local_irq_save(outer);
    KT_EXPECT_EQ(t, outer, 0x200ul);
    KT_EXPECT(t, irqs_disabled());
    local_irq_save(inner);
    KT_EXPECT_EQ(t, inner, 0ul);
    local_irq_restore(inner);
    KT_EXPECT(t, irqs_disabled());
    local_irq_restore(outer);
    KT_EXPECT(t, !irqs_disabled());
    KT_EXPECT(t, !hard_irqs_disabled());

    unsigned long now;
    local_save_flags(now);
    KT_EXPECT_EQ(t, now, 0x200ul);
    KT_EXPECT(t, !irqs_disabled_flags(now));
    KT_EXPECT(t, irqs_disabled_flags(0));
}

// The _irqsave lock forms and local_irq_save produce the same words, and
// either family's word restores the other's.
void lock_forms_share_the_saved_word(ktest *t)
{
    pipeline_env env;
    DEFINE_SPINLOCK(lock);
    DEFINE_RWLOCK(rw);
    local_irq_enable();

    unsigned long a, b;
    spin_lock_irqsave(&lock, a);
    KT_EXPECT_EQ(t, a, 0x200ul);
    KT_EXPECT(t, irqs_disabled());
    KT_EXPECT(t, !hard_irqs_disabled());
    local_irq_save(b);
    KT_EXPECT_EQ(t, b, 0ul);
    spin_unlock_irqrestore(&lock, b); // stays stalled
    KT_EXPECT(t, irqs_disabled());
    local_irq_restore(a);
    KT_EXPECT(t, !irqs_disabled());

    local_irq_save(a);
    write_lock_irqsave(&rw, b);
    KT_EXPECT_EQ(t, b, 0ul);
    write_unlock_irqrestore(&rw, a); // unstalls
    KT_EXPECT(t, !irqs_disabled());
    local_irq_restore(b);
    KT_EXPECT(t, irqs_disabled());
    local_irq_enable();

    spin_lock_irq(&lock);
    KT_EXPECT(t, irqs_disabled());
    KT_EXPECT(t, !hard_irqs_disabled());
    read_lock_irq(&rw);
    read_unlock_irq(&rw);
    KT_EXPECT(t, !irqs_disabled());
    spin_unlock_irq(&lock);
    KT_EXPECT(t, !irqs_disabled());
    KT_EXPECT(t, !hard_irqs_disabled());
    KT_EXPECT(t, !spin_is_locked(&lock));
}

// ---- Logging and replay.

// The hardware IRQs' root handlers, set aside while a case owns them.
class borrowed_irq {
public:
    explicit borrowed_irq(unsigned int irq) : irq_(irq), saved_(oflux_root.irqs[irq])
    {
        oflux_free_irq(&oflux_root, irq);
    }
    ~borrowed_irq()
    {
        oflux_free_irq(&oflux_root, irq_);
        oflux_root.irqs[irq_] = saved_;
    }

private:
    unsigned int irq_;
    struct oflux_irqdesc saved_;
};

struct test_irqs {
    borrowed_irq b5{5}, b40{40}, b41{41};
    unsigned int virq;
    explicit test_irqs(ktest *t, void *cookie40 = nullptr)
    {
        virq = oflux_alloc_virq();
        KT_EXPECT(t, oflux_virtual_irq_p(virq));
        KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, 5, record, nullptr, nullptr), 0);
        KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, 40, record, cookie40, nullptr), 0);
        KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, 41, record, nullptr, nullptr), 0);
        KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, virq, record, nullptr, nullptr), 0);
        reset_events();
    }
    ~test_irqs()
    {
        for (unsigned int irq : {5u, 40u, 41u, virq})
            oflux_free_irq(&oflux_root, irq);
        oflux_free_virq(virq);
    }
};

void stalled_irqs_replay_highest_first_once(ktest *t)
{
    pipeline_env env;
    test_irqs irqs(t);
    unsigned long all5 = root_irqall(5), all40 = root_irqall(40);

    local_irq_disable();
    oflux_raise_irq(5);
    oflux_raise_irq(irqs.virq);
    oflux_raise_irq(40);
    oflux_raise_irq(40); // collapses into one replay
    KT_EXPECT_EQ(t, nevents, 0);
    KT_EXPECT(t, oflux_log_pending(__oflux_this_cpu_root_context()));
    KT_EXPECT_EQ(t, root_irqall(40) - all40, 2ul);
    KT_EXPECT_EQ(t, root_irqall(5) - all5, 1ul);

    local_irq_enable();
    order_is(t, {irqs.virq, 40, 5});
    KT_EXPECT(t, !oflux_log_pending(__oflux_this_cpu_root_context()));
    KT_EXPECT(t, !irqs_disabled());
    KT_EXPECT(t, !hard_irqs_disabled());
    // The stage stays stalled while its handlers run; with no head domain
    // the root domain is the head, whose handlers run with hardware
    // interrupts off.
    for (int i = 0; i < nevents; i++) {
        KT_EXPECT(t, events[i].root_stalled);
        KT_EXPECT(t, events[i].hard_off);
    }
}

// Raised while the root stage runs unstalled, an IRQ is handled at once.
void unstalled_raise_runs_at_once(ktest *t)
{
    pipeline_env env;
    test_irqs irqs(t);
    local_irq_enable();
    oflux_raise_irq(41);
    order_is(t, {41});
    oflux_raise_irq(irqs.virq);
    order_is(t, {41, irqs.virq});
    KT_EXPECT(t, !irqs_disabled());
}

// A release of an _irqsave lock taken unstalled replays what arrived while
// it was held; a nested release does not.
void lock_release_replays(ktest *t)
{
    pipeline_env env;
    test_irqs irqs(t);
    DEFINE_SPINLOCK(outer);
    DEFINE_SPINLOCK(inner);
    local_irq_enable();

    unsigned long fo, fi;
    spin_lock_irqsave(&outer, fo);
    oflux_raise_irq(5);
    spin_lock_irqsave(&inner, fi);
    oflux_raise_irq(41);
    spin_unlock_irqrestore(&inner, fi);
    KT_EXPECT_EQ(t, nevents, 0);
    spin_unlock_irqrestore(&outer, fo);
    order_is(t, {41, 5});
    KT_EXPECT(t, !hard_irqs_disabled());
}

// An IRQ raised by a handler during replay lands in the stage being
// replayed and is picked up by the running loop, not by a nested replay.
void raised_during_replay_joins_the_loop(ktest *t)
{
    pipeline_env env;
    test_irqs irqs(t, (void *)41ul); // 40's handler raises 41
    local_irq_disable();
    oflux_raise_irq(5);
    oflux_raise_irq(40);
    local_irq_enable();
    order_is(t, {40, 41, 5});
    KT_EXPECT_EQ(t, max_depth, 1);
}

// A locked IRQ goes to the held map and comes back when unlocked, once.
void locked_irq_is_held_until_unlocked(ktest *t)
{
    pipeline_env env;
    test_irqs irqs(t);
    struct oflux_percpu_domain_data *p = __oflux_this_cpu_root_context();

    local_irq_disable();
    oflux_raise_irq(40);
    __oflux_lock_irq(40); // pending: moved to the held map
    KT_EXPECT(t, !oflux_log_test(p, 40));
    KT_EXPECT(t, (p->irqheld_map[40 / 32] >> (40 % 32)) & 1);
    oflux_raise_irq(40); // arrives while locked
    oflux_raise_irq(5);
    local_irq_enable();
    order_is(t, {5});

    local_irq_disable();
    __oflux_unlock_irq(40);
    KT_EXPECT(t, oflux_log_test(p, 40));
    KT_EXPECT(t, !((p->irqheld_map[40 / 32] >> (40 % 32)) & 1));
    local_irq_enable();
    order_is(t, {5, 40});
}

// ---- Single-stepping: the debug trap after each instruction of a stepped
// call counts it, and at the chosen count runs an action in the trap, as
// if another CPU acted at exactly that point of the call.

extern "C" {
void oflux_ktest_step_trap(void);
__used void oflux_ktest_step(void);
}

__asm__(".pushsection .text\n"
        ".balign 4\n"
        "oflux_ktest_step_trap:\n"
        "    pushl %eax\n"
        "    pushl %ecx\n"
        "    pushl %edx\n"
        "    cld\n"
        "    call oflux_ktest_step\n"
        "    popl %edx\n"
        "    popl %ecx\n"
        "    popl %eax\n"
        "    iret\n"
        ".popsection");

unsigned long step_count, step_target;
void (*step_action)(void);

} // namespace

extern "C" void oflux_ktest_step(void)
{
    if (++step_count == step_target && step_action)
        step_action();
}

namespace {

constexpr unsigned long X86_EFLAGS_TF = 0x100;

// Runs fn with the trap flag set and returns the number of steps taken.
// The debug vector is ours for the duration.
unsigned long run_stepped(void (*fn)(void))
{
    unsigned long addr = (unsigned long)oflux_ktest_step_trap;
    gate_desc saved = idt_table[1];
    idt_table[1].a = ((u32)__KERNEL_CS << 16) | (addr & 0xffff);
    idt_table[1].b = (addr & 0xffff0000) | 0x8e00; // interrupt gate, ring 0
    step_count = 0;
    __asm__ __volatile__("pushfl; orl %0, (%%esp); popfl" : : "i"(X86_EFLAGS_TF) : "memory", "cc");
    fn();
    __asm__ __volatile__("pushfl; andl %0, (%%esp); popfl" : : "i"(~X86_EFLAGS_TF) : "memory", "cc");
    idt_table[1] = saved;
    return step_count;
}

// The race of an unlock on another CPU with the owner's replay, one side
// stepped and the other acting between any two of its instructions: the
// unlock landing anywhere in the owner's replay, and the owner replaying
// its log anywhere in the unlock.  Whatever the point, IRQ 40 is replayed
// once, by the running loop or by the next synchronisation, and nothing is
// left behind.  The log's words are shared with the unlocking CPU, so a
// mark in the middle of the owner's update of the same word must survive
// it; and the unlocked IRQ must never be found pending while still locked.
void interleave_unlock_and_replay(ktest *t)
{
    static const struct {
        const char *stepped;
        void (*fn)(void);
        void (*action)(void);
    } sweeps[] = {
        {"replay", oflux_unstall_root, [] { __oflux_unlock_irq(40); }},
        {"unlock", [] { __oflux_unlock_irq(40); }, __oflux_root_sync},
    };
    struct oflux_percpu_domain_data *p = __oflux_this_cpu_root_context();

    for (const auto &sw : sweeps) {
        unsigned long steps = 0, failed_at = 0;
        step_action = sw.action;
        for (step_target = 1;; step_target++) {
            hard_local_irq_disable();
            local_irq_disable();
            __oflux_lock_irq(40);
            oflux_raise_irq(40); // held
            oflux_raise_irq(41); // 40's neighbour in the same word
            oflux_raise_irq(5);
            reset_events();
            steps = run_stepped(sw.fn);
            bool reached = steps >= step_target;
            if (!reached)
                sw.action();
            oflux_unstall_root();
            hard_local_irq_disable();

            int n40 = 0, n41 = 0, n5 = 0;
            for (int i = 0; i < nevents; i++) {
                n40 += events[i].irq == 40;
                n41 += events[i].irq == 41;
                n5 += events[i].irq == 5;
            }
            bool ok = n40 == 1 && n41 == 1 && n5 == 1 && nevents == 3 && max_depth == 1 &&
                      !oflux_log_pending(p) && !((p->irqheld_map[40 / 32] >> (40 % 32)) & 1) &&
                      !(oflux_root.irqs[40].control & OFLUX_LOCK_FLAG);
            // Leave nothing for the next round.
            oflux_log_clear(p, 40);
            oflux_held_test_and_clear(p, 40);
            if (!ok)
                failed_at = step_target;
            if (!reached || !ok)
                break;
        }
        KT_EXPECT(t, steps > 20); // really stepped
        if (failed_at)
            ktest_fail(t, __FILE__, __LINE__, "%s stepped: IRQ 40 lost or repeated, other side after step %lu of %lu",
                       sw.stepped, failed_at, steps);
    }
    step_action = nullptr;
}

// An unlock marks the IRQ pending in the log of every CPU that held it,
// with the owner possibly in the middle of replaying that very log.  Here
// the mark lands while the owner replays a neighbour in the same log word:
// the running loop must still find it.  Then the same at every point of
// the replay and of the unlock.
void unlock_mark_during_replay_is_replayed(ktest *t)
{
    pipeline_env env;
    test_irqs irqs(t);
    struct unlock_from_handler {
        static void fn(unsigned int irq, void *) {
            record(irq, nullptr);
            __oflux_unlock_irq(40);
        }
    };
    oflux_free_irq(&oflux_root, 41);
    KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, 41, unlock_from_handler::fn, nullptr, nullptr), 0);

    local_irq_disable();
    __oflux_lock_irq(40);
    oflux_raise_irq(40); // held
    oflux_raise_irq(41);
    oflux_raise_irq(5);
    local_irq_enable();
    order_is(t, {41, 40, 5});
    KT_EXPECT(t, !oflux_log_pending(__oflux_this_cpu_root_context()));
    oflux_free_irq(&oflux_root, 41);
    KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, 41, record, nullptr, nullptr), 0);

    interleave_unlock_and_replay(t);
}

// ---- Ownership of IRQs.

void request_rules(ktest *t)
{
    pipeline_env env;
    for (unsigned int irq = 2322; irq <= 2335; irq++) {
        KT_EXPECT(t, !oflux_valid_irq_p(irq));
        KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, irq, record, nullptr, nullptr), -22);
    }
    KT_EXPECT(t, oflux_valid_irq_p(2321));
    KT_EXPECT(t, oflux_valid_irq_p(2336));
    KT_EXPECT(t, !oflux_valid_irq_p(2368));
    KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, 7, nullptr, nullptr, nullptr), -22);
    borrowed_irq b7(7);

    KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, 7, record, nullptr, nullptr), 0);
    KT_EXPECT_EQ(t, oflux_root.irqs[7].control, OFLUX_HANDLE_FLAG);
    KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, 7, record, nullptr, nullptr), -16);
    oflux_free_irq(&oflux_root, 7);
    KT_EXPECT_EQ(t, oflux_root.irqs[7].control, 0ul);
    KT_EXPECT(t, oflux_root.irqs[7].handler == nullptr);

    // Start-up installed the critical-section IPI and its two virtual IRQs.
    KT_EXPECT_EQ(t, oflux_root.irqs[OFLUX_CRITICAL_IPI].control, OFLUX_HANDLE_FLAG | OFLUX_STICKY_FLAG);
    KT_EXPECT(t, oflux_virtual_irq_p(__oflux_printk_virq));
    KT_EXPECT(t, oflux_virtual_irq_p(__oflux_work_virq));
    KT_EXPECT(t, __oflux_printk_virq != __oflux_work_virq);
    KT_EXPECT_STREQ(t, oflux_root.name, "Tovix");
}

void virtual_irqs_allocate_lowest_first(ktest *t)
{
    pipeline_env env;
    unsigned int got[OFLUX_NR_VIRQS];
    int n = 0;
    for (unsigned int v; n < OFLUX_NR_VIRQS && (v = oflux_alloc_virq()) != 0;)
        got[n++] = v;
    KT_EXPECT_EQ(t, oflux_alloc_virq(), 0u); // all 32 are taken
    KT_EXPECT(t, n > 2);
    for (int i = 1; i < n; i++)
        KT_EXPECT_EQ(t, got[i], got[i - 1] + 1);
    oflux_free_virq(got[1]);
    oflux_free_virq(got[0]);
    KT_EXPECT_EQ(t, oflux_alloc_virq(), got[0]);
    KT_EXPECT_EQ(t, oflux_alloc_virq(), got[1]);
    for (int i = 0; i < n; i++)
        oflux_free_virq(got[i]);

    // A virtual IRQ allocated and raised reaches its handler.
    unsigned int v = oflux_alloc_virq();
    KT_EXPECT_EQ(t, v, got[0]);
    KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, v, record, nullptr, nullptr), 0);
    reset_events();
    local_irq_enable();
    oflux_raise_irq(v);
    order_is(t, {v});
    oflux_free_irq(&oflux_root, v);
    oflux_free_virq(v);
}

// ---- Hard spinlocks mask in the processor.

void hard_spinlocks_mask_in_hardware(ktest *t)
{
    pipeline_env env;
    DEFINE_OFLUX_SPINLOCK(lock);
    local_irq_enable();

    unsigned long f = __oflux_spin_lock_irqsave(&lock);
    KT_EXPECT(t, hard_irqs_disabled());
    KT_EXPECT(t, irqs_disabled());
    KT_EXPECT(t, !(f & OFLUX_SPIN_STALLED_FLAG));
    KT_EXPECT(t, f & X86_EFLAGS_IF_BIT);
    KT_EXPECT_EQ(t, __oflux_spin_trylock_irq(&lock), 0);
    KT_EXPECT(t, hard_irqs_disabled());
    __oflux_spin_unlock_irqrestore(&lock, f);
    KT_EXPECT(t, !hard_irqs_disabled());
    KT_EXPECT(t, !irqs_disabled());

    // Taken over a stalled stage: bit 31 says so, and the release keeps it.
    local_irq_disable();
    f = __oflux_spin_lock_irqsave(&lock);
    KT_EXPECT(t, f & OFLUX_SPIN_STALLED_FLAG);
    __oflux_spin_unlock_irqbegin(&lock);
    __oflux_spin_unlock_irqcomplete(f);
    KT_EXPECT(t, irqs_disabled());
    KT_EXPECT(t, !hard_irqs_disabled());

    KT_EXPECT_EQ(t, __oflux_spin_trylock_irq(&lock), 1);
    KT_EXPECT(t, hard_irqs_disabled());
    __oflux_spin_unlock_irq(&lock);
    KT_EXPECT(t, !hard_irqs_disabled());
    KT_EXPECT(t, !irqs_disabled()); // unlock_irq unstalls
    KT_EXPECT_EQ(t, lock.arch_lock.head_tail, 0x0303);

    unsigned long g = 0;
    KT_EXPECT_EQ(t, __oflux_spin_trylock_irqsave(&lock, &g), 1);
    KT_EXPECT(t, !(g & OFLUX_SPIN_STALLED_FLAG));
    __oflux_spin_unlock_irqrestore(&lock, g);
    KT_EXPECT(t, !hard_irqs_disabled());
}

} // namespace

KTEST_SUITE(oflux,
            KTEST_CASE(unstall_always_enables_hardware_irqs),
            KTEST_CASE(save_restore_words_and_nesting),
            KTEST_CASE(lock_forms_share_the_saved_word),
            KTEST_CASE(stalled_irqs_replay_highest_first_once),
            KTEST_CASE(unstalled_raise_runs_at_once),
            KTEST_CASE(lock_release_replays),
            KTEST_CASE(raised_during_replay_joins_the_loop),
            KTEST_CASE(locked_irq_is_held_until_unlocked),
            KTEST_CASE(unlock_mark_during_replay_is_replayed),
            KTEST_CASE(request_rules),
            KTEST_CASE(virtual_irqs_allocate_lowest_first),
            KTEST_CASE(hard_spinlocks_mask_in_hardware));
