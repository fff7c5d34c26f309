// Notifier chains: ordering, stopping, counted walks and registration
// misuse on every kind of chain, then each kind's own locking rules, the
// error conversions and the die chain.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"
#include "support/host_sched.h"
#include "support/host_wait.h"

#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/kdebug.h>
#include <tovix/kernel.h>
#include <tovix/notifier.h>
#include <tovix/srcu.h>

// Host stand-in controls.
int host_synchronize_rcu_calls();
int host_synchronize_srcu_calls();
int host_rcu_read_depth();
void host_reset_irq_state();

namespace {

// Runs `op` on another thread, which must go to sleep on the semaphore
// (and not finish) until `release` runs here.
void expect_waits_for(const std::function<void()> &op, const std::function<void()> &release)
{
    int base = host_sleeps();
    std::atomic<bool> finished{false};
    std::thread t([&] {
        op();
        finished = true;
    });
    for (int i = 0; i < 20000 && host_sleeps() == base; i++)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_GT(host_sleeps(), base);
    EXPECT_FALSE(finished.load());
    release();
    t.join();
    EXPECT_TRUE(finished.load());
}

using V = std::vector<int>;

// A block that logs its id and answers a fixed value, or runs a hook.
struct probe {
    notifier_block nb;
    int id;
    int answer;
    V *log;
    std::function<int(probe *, unsigned long, void *)> hook;
};

int probe_call(notifier_block *nb, unsigned long action, void *data)
{
    probe *p = container_of(nb, probe, nb);
    p->log->push_back(p->id);
    if (p->log->size() > 100)
        return NOTIFY_STOP; // the chain has become a loop: end the walk
    if (p->hook)
        return p->hook(p, action, data);
    return p->answer;
}

probe make_probe(V &log, int id, int priority, int answer = NOTIFY_OK)
{
    probe p{};
    p.nb.notifier_call = probe_call;
    p.nb.priority = priority;
    p.id = id;
    p.answer = answer;
    p.log = &log;
    return p;
}

// Keeps the boot state and the host interrupt/preemption state per test.
class Notifier : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_reset_irq_state();
        saved_state_ = system_state;
        system_state = SYSTEM_RUNNING;
        host_printk_log().clear();
    }
    void TearDown() override { system_state = saved_state_; }

    probe make(int id, int priority, int answer = NOTIFY_OK) { return make_probe(log_, id, priority, answer); }

    V log_;
    enum system_states saved_state_;
};

// ---------------------------------------------------------------- all kinds

enum class Kind { Atomic, Blocking, BlockingBooting, Raw };

const char *kind_name(Kind k)
{
    switch (k) {
    case Kind::Atomic: return "Atomic";
    case Kind::Blocking: return "Blocking";
    case Kind::BlockingBooting: return "BlockingBooting";
    case Kind::Raw: return "Raw";
    }
    return "?";
}

// One chain of each kind behind the same operations, so that what every
// kind shares is checked on each of them.
class NotifierKinds : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override
    {
        host_reset_irq_state();
        host_printk_log().clear();
        saved_state_ = system_state;
        system_state = GetParam() == Kind::BlockingBooting ? SYSTEM_BOOTING : SYSTEM_RUNNING;
        ATOMIC_INIT_NOTIFIER_HEAD(&atomic_);
        BLOCKING_INIT_NOTIFIER_HEAD(&blocking_);
        RAW_INIT_NOTIFIER_HEAD(&raw_);
    }
    void TearDown() override
    {
        system_state = saved_state_;
        // Every walk and change left the locks and the preemption count as
        // it found them.
        EXPECT_EQ(blocking_.rwsem.count, 0);
        EXPECT_FALSE(spin_is_locked(&atomic_.lock));
        EXPECT_EQ(preempt_count(), 0);
        EXPECT_FALSE(oflux_test_root());
    }

    probe make(int id, int priority, int answer = NOTIFY_OK) { return make_probe(log_, id, priority, answer); }

    int reg(probe &p)
    {
        switch (GetParam()) {
        case Kind::Atomic: return atomic_notifier_chain_register(&atomic_, &p.nb);
        case Kind::Blocking:
        case Kind::BlockingBooting: return blocking_notifier_chain_register(&blocking_, &p.nb);
        case Kind::Raw: return raw_notifier_chain_register(&raw_, &p.nb);
        }
        return -1;
    }

    int unreg(probe &p)
    {
        switch (GetParam()) {
        case Kind::Atomic: return atomic_notifier_chain_unregister(&atomic_, &p.nb);
        case Kind::Blocking:
        case Kind::BlockingBooting: return blocking_notifier_chain_unregister(&blocking_, &p.nb);
        case Kind::Raw: return raw_notifier_chain_unregister(&raw_, &p.nb);
        }
        return -1;
    }

    // The plain call when nothing asks for the counted one.
    int call(unsigned long val, void *v, int nr_to_call = -1, int *nr_calls = nullptr)
    {
        bool plain = nr_to_call == -1 && !nr_calls;
        switch (GetParam()) {
        case Kind::Atomic:
            return plain ? atomic_notifier_call_chain(&atomic_, val, v)
                         : __atomic_notifier_call_chain(&atomic_, val, v, nr_to_call, nr_calls);
        case Kind::Blocking:
        case Kind::BlockingBooting:
            return plain ? blocking_notifier_call_chain(&blocking_, val, v)
                         : __blocking_notifier_call_chain(&blocking_, val, v, nr_to_call, nr_calls);
        case Kind::Raw:
            return plain ? raw_notifier_call_chain(&raw_, val, v)
                         : __raw_notifier_call_chain(&raw_, val, v, nr_to_call, nr_calls);
        }
        return -1;
    }

    // The ids in the order one walk calls them.
    V walk()
    {
        log_.clear();
        call(0, nullptr);
        return log_;
    }

    atomic_notifier_head atomic_;
    blocking_notifier_head blocking_;
    raw_notifier_head raw_;
    V log_;
    enum system_states saved_state_;
};

TEST_P(NotifierKinds, PriorityOrderKeepsRegistrationOrderAmongEquals)
{
    probe a = make(1, 0), b = make(2, 10), c = make(3, 0), d = make(4, 5);
    for (probe *p : {&a, &b, &c, &d})
        EXPECT_EQ(reg(*p), 0);
    EXPECT_EQ(walk(), (V{2, 4, 1, 3}));

    // Negative priorities go after zero, a new highest goes first, a new
    // equal goes after the last block of its priority.
    probe e = make(5, -1), f = make(6, 11), g = make(7, 5);
    for (probe *p : {&e, &f, &g})
        EXPECT_EQ(reg(*p), 0);
    EXPECT_EQ(walk(), (V{6, 2, 4, 7, 1, 3, 5}));

    // Removal from the front, the middle and the end keeps the rest in order.
    EXPECT_EQ(unreg(f), 0);
    EXPECT_EQ(unreg(g), 0);
    EXPECT_EQ(unreg(e), 0);
    EXPECT_EQ(walk(), (V{2, 4, 1, 3}));
    for (probe *p : {&a, &b, &c, &d})
        EXPECT_EQ(unreg(*p), 0);
    EXPECT_EQ(walk(), V{});
}

TEST_P(NotifierKinds, AnswerIsTheLastCallbacksAndTheStopBitEndsTheWalk)
{
    EXPECT_EQ(call(0, nullptr), NOTIFY_DONE) << "empty chain";

    probe a = make(1, 3, NOTIFY_OK), mid = make(2, 2), z = make(3, 1, NOTIFY_DONE);
    for (probe *p : {&a, &mid, &z})
        reg(*p);
    struct {
        int answer;
        V ran;
        int result;
    } cases[] = {
        // Earlier answers are forgotten: the last one counts.
        {NOTIFY_OK, {1, 2, 3}, NOTIFY_DONE},
        {NOTIFY_STOP, {1, 2}, NOTIFY_STOP},
        {NOTIFY_BAD, {1, 2}, NOTIFY_BAD},
        {NOTIFY_STOP_MASK, {1, 2}, NOTIFY_STOP_MASK},
        {notifier_from_errno(-ENOMEM), {1, 2}, notifier_from_errno(-ENOMEM)},
        {0x7fff, {1, 2, 3}, NOTIFY_DONE}, // large, but no stop bit
    };
    for (auto &cs : cases) {
        mid.answer = cs.answer;
        log_.clear();
        EXPECT_EQ(call(0, nullptr), cs.result) << std::hex << cs.answer;
        EXPECT_EQ(log_, cs.ran) << std::hex << cs.answer;
    }
    for (probe *p : {&a, &mid, &z})
        unreg(*p);
}

TEST_P(NotifierKinds, ActionAndDataReachEveryCallback)
{
    int payload = 0;
    std::vector<std::pair<unsigned long, void *>> seen;
    probe a = make(1, 1), b = make(2, 0);
    for (probe *p : {&a, &b}) {
        p->hook = [&](probe *, unsigned long action, void *data) {
            seen.emplace_back(action, data);
            return NOTIFY_OK;
        };
        reg(*p);
    }
    EXPECT_EQ(call(0x1234, &payload), NOTIFY_OK);
    ASSERT_EQ(seen.size(), 2u);
    for (auto &s : seen) {
        EXPECT_EQ(s.first, 0x1234ul);
        EXPECT_EQ(s.second, &payload);
    }
    unreg(a);
    unreg(b);
}

TEST_P(NotifierKinds, CountedWalks)
{
    probe p[5] = {make(1, 5), make(2, 4), make(3, 3), make(4, 2), make(5, 1)};
    for (auto &q : p) {
        q.answer = 0x10 + q.id; // distinct answers without the stop bit
        reg(q);
    }
    struct {
        int nr_to_call;
        int stop_id; // 0: nobody stops
        V ran;
    } cases[] = {
        {2, 0, {1, 2}},
        {0, 0, {}},
        {1, 0, {1}},
        {-1, 0, {1, 2, 3, 4, 5}},
        {5, 0, {1, 2, 3, 4, 5}},
        {9, 0, {1, 2, 3, 4, 5}},
        {4, 3, {1, 2, 3}}, // the stopping call is counted
        {2, 3, {1, 2}},
        {3, 3, {1, 2, 3}},
    };
    for (auto &cs : cases) {
        for (auto &q : p)
            q.answer = 0x10 + q.id + (q.id == cs.stop_id ? NOTIFY_STOP_MASK : 0);
        log_.clear();
        int nr_calls = 0;
        int ret = call(0, nullptr, cs.nr_to_call, &nr_calls);
        EXPECT_EQ(log_, cs.ran) << cs.nr_to_call << " stop " << cs.stop_id;
        EXPECT_EQ(nr_calls, (int)cs.ran.size()) << cs.nr_to_call << " stop " << cs.stop_id;
        int last = cs.ran.empty() ? 0 : cs.ran.back();
        EXPECT_EQ(ret, last ? p[last - 1].answer : NOTIFY_DONE) << cs.nr_to_call;
    }
    // A count without a counter.
    log_.clear();
    EXPECT_EQ(call(0, nullptr, 2, nullptr), 0x12);
    EXPECT_EQ(log_, (V{1, 2}));
    for (auto &q : p)
        unreg(q);
}

TEST_P(NotifierKinds, UnregisterOfAMissingBlock)
{
    probe a = make(1, 0), b = make(2, 0), stranger = make(3, 0);
    reg(a);
    reg(b);
    EXPECT_EQ(unreg(stranger), -ENOENT);
    EXPECT_EQ(unreg(a), 0);
    EXPECT_EQ(unreg(a), -ENOENT) << "second unregister";
    EXPECT_EQ(walk(), (V{2}));
    EXPECT_EQ(unreg(b), 0);
    EXPECT_EQ(unreg(b), -ENOENT) << "empty chain";
}

TEST_P(NotifierKinds, RegisteringTwiceIsReportedAndLeavesOneEntry)
{
    probe a = make(1, 0), b = make(2, 10);
    reg(a);
    reg(b);
    EXPECT_EQ(reg(a), 0);
    EXPECT_NE(host_printk_log().find("double register"), std::string::npos) << host_printk_log();
    // A warning with its stack dump.
    EXPECT_NE(host_printk_log().find("[ cut here ]"), std::string::npos) << host_printk_log();
    EXPECT_NE(host_printk_log().find("<stack trace>"), std::string::npos) << host_printk_log();
    EXPECT_EQ(walk(), (V{2, 1}));

    // With its priority raised since it was linked in, a's new place would
    // be ahead of b while it is still behind b: linking it there would
    // close a loop.
    host_printk_log().clear();
    a.nb.priority = 20;
    EXPECT_EQ(reg(a), 0);
    EXPECT_NE(host_printk_log().find("double register"), std::string::npos);
    EXPECT_EQ(walk(), (V{2, 1}));
    EXPECT_EQ(unreg(a), 0);
    EXPECT_EQ(unreg(b), 0);
    EXPECT_EQ(walk(), V{});
}

INSTANTIATE_TEST_SUITE_P(All, NotifierKinds,
                         ::testing::Values(Kind::Atomic, Kind::Blocking, Kind::BlockingBooting, Kind::Raw),
                         [](const ::testing::TestParamInfo<Kind> &info) { return kind_name(info.param); });

// ---------------------------------------------------------------- raw chains

TEST_F(Notifier, RawCallbackMayUnregisterItself)
{
    RAW_NOTIFIER_HEAD(chain);
    probe a = make(1, 3), self = make(2, 2), c = make(3, 1);
    self.hook = [&](probe *p, unsigned long, void *) {
        EXPECT_EQ(raw_notifier_chain_unregister(&chain, &p->nb), 0);
        // The block is gone for good: poison its link as a registrant
        // reusing the memory would.
        p->nb.next = reinterpret_cast<notifier_block *>(0x10);
        return NOTIFY_OK;
    };
    for (probe *p : {&a, &self, &c})
        raw_notifier_chain_register(&chain, &p->nb);
    EXPECT_EQ(raw_notifier_call_chain(&chain, 0, nullptr), NOTIFY_OK);
    EXPECT_EQ(log_, (V{1, 2, 3}));
    log_.clear();
    raw_notifier_call_chain(&chain, 0, nullptr);
    EXPECT_EQ(log_, (V{1, 3}));
    raw_notifier_chain_unregister(&chain, &a.nb);
    raw_notifier_chain_unregister(&chain, &c.nb);
}

// ---------------------------------------------------------------- atomic chains

TEST_F(Notifier, AtomicCallbacksRunInsideAnRcuReadSection)
{
    ATOMIC_NOTIFIER_HEAD(chain);
    int count_inside = -1;
    probe a = make(1, 0);
    a.hook = [&](probe *, unsigned long, void *) {
        count_inside = host_rcu_read_depth();
        return NOTIFY_OK;
    };
    atomic_notifier_chain_register(&chain, &a.nb);
    atomic_notifier_call_chain(&chain, 0, nullptr);
    EXPECT_EQ(count_inside, 1) << "one read-side section for the walk";
    EXPECT_EQ(host_rcu_read_depth(), 0);
    EXPECT_EQ(preempt_count(), 0);
    atomic_notifier_chain_unregister(&chain, &a.nb);
}

TEST_F(Notifier, AtomicChangesKeepTheCallersInterruptState)
{
    ATOMIC_NOTIFIER_HEAD(chain);
    probe a = make(1, 0);
    for (bool stalled : {false, true}) {
        host_reset_irq_state();
        if (stalled)
            oflux_stall_root();
        EXPECT_EQ(atomic_notifier_chain_register(&chain, &a.nb), 0);
        EXPECT_EQ(oflux_test_root() != 0, stalled);
        EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &a.nb), 0);
        EXPECT_EQ(oflux_test_root() != 0, stalled);
        EXPECT_EQ(preempt_count(), 0);
    }
    host_reset_irq_state();
}

TEST_F(Notifier, AtomicUnregisterWaitsForAGracePeriodFoundOrNot)
{
    ATOMIC_NOTIFIER_HEAD(chain);
    probe a = make(1, 0);
    atomic_notifier_chain_register(&chain, &a.nb);
    int before = host_synchronize_rcu_calls();
    EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &a.nb), 0);
    EXPECT_EQ(host_synchronize_rcu_calls(), before + 1);
    EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &a.nb), -ENOENT);
    EXPECT_EQ(host_synchronize_rcu_calls(), before + 2);
    // Raw and blocking chains have no RCU walkers to wait for.
    RAW_NOTIFIER_HEAD(raw);
    BLOCKING_NOTIFIER_HEAD(blocking);
    raw_notifier_chain_register(&raw, &a.nb);
    raw_notifier_chain_unregister(&raw, &a.nb);
    blocking_notifier_chain_register(&blocking, &a.nb);
    blocking_notifier_chain_unregister(&blocking, &a.nb);
    EXPECT_EQ(host_synchronize_rcu_calls(), before + 2);
}

int in_srcu_section;
int note_srcu_section(notifier_block *nb, unsigned long, void *)
{
    auto *nh = static_cast<srcu_notifier_head *>(static_cast<void *>(nb + 1));
    in_srcu_section = (int)(nh->srcu.per_cpu_ref->c[0] + nh->srcu.per_cpu_ref->c[1]);
    return NOTIFY_OK;
}

TEST_F(Notifier, SrcuWalkIsASectionAndUnregisterWaitsFoundOrNot)
{
    // The block and the head side by side, so the callback finds the head.
    struct {
        notifier_block nb;
        srcu_notifier_head nh;
    } s{};
    s.nb.notifier_call = note_srcu_section;
    srcu_init_notifier_head(&s.nh);
    EXPECT_EQ(srcu_notifier_chain_register(&s.nh, &s.nb), 0);
    in_srcu_section = 0;
    EXPECT_EQ(srcu_notifier_call_chain(&s.nh, 0, nullptr), NOTIFY_OK);
    EXPECT_EQ(in_srcu_section, 1);
    EXPECT_EQ(s.nh.srcu.per_cpu_ref->c[0] + s.nh.srcu.per_cpu_ref->c[1], 0u);
    int before = host_synchronize_srcu_calls();
    EXPECT_EQ(srcu_notifier_chain_unregister(&s.nh, &s.nb), 0);
    EXPECT_EQ(host_synchronize_srcu_calls(), before + 1);
    EXPECT_EQ(srcu_notifier_chain_unregister(&s.nh, &s.nb), -ENOENT);
    EXPECT_EQ(host_synchronize_srcu_calls(), before + 2);
    cleanup_srcu_struct(&s.nh.srcu);
}

// ---------------------------------------------------------------- blocking chains

TEST_F(Notifier, BlockingWalkHoldsTheSemaphoreForReading)
{
    for (auto state : {SYSTEM_BOOTING, SYSTEM_RUNNING}) {
        system_state = state;
        BLOCKING_NOTIFIER_HEAD(chain);
        s32 count_inside = -1;
        probe a = make(1, 0);
        a.hook = [&](probe *, unsigned long, void *) {
            count_inside = chain.rwsem.count;
            return NOTIFY_OK;
        };
        blocking_notifier_chain_register(&chain, &a.nb);
        EXPECT_EQ(chain.rwsem.count, 0);
        blocking_notifier_call_chain(&chain, 0, nullptr);
        EXPECT_EQ(count_inside, RWSEM_ACTIVE_READ_BIAS) << state;
        EXPECT_EQ(chain.rwsem.count, 0);
    }
}

TEST_F(Notifier, BlockingEmptyChainIsAnsweredWithoutTheSemaphore)
{
    BLOCKING_NOTIFIER_HEAD(chain);
    // A writer holds the semaphore: a reader would have to sleep.
    down_write(&chain.rwsem);
    int nr_calls = 0;
    EXPECT_EQ(__blocking_notifier_call_chain(&chain, 0, nullptr, -1, &nr_calls), NOTIFY_DONE);
    EXPECT_EQ(blocking_notifier_call_chain(&chain, 0, nullptr), NOTIFY_DONE);
    EXPECT_EQ(nr_calls, 0);
    EXPECT_EQ(chain.rwsem.count, RWSEM_ACTIVE_WRITE_BIAS);

    // With a block on the chain the walk does need the semaphore: it waits
    // for the writer.
    probe a = make(1, 0);
    chain.head = &a.nb;
    expect_waits_for([&] { blocking_notifier_call_chain(&chain, 0, nullptr); }, [&] { up_write(&chain.rwsem); });
    chain.head = nullptr;
    EXPECT_EQ(chain.rwsem.count, 0);
}

TEST_F(Notifier, BlockingRegistrationSkipsTheSemaphoreOnlyWhileBooting)
{
    BLOCKING_NOTIFIER_HEAD(chain);
    probe a = make(1, 0), b = make(2, 0);
    down_read(&chain.rwsem); // somebody is walking

    system_state = SYSTEM_BOOTING;
    EXPECT_EQ(blocking_notifier_chain_register(&chain, &a.nb), 0);
    EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &a.nb), 0);
    EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &a.nb), -ENOENT);
    EXPECT_EQ(chain.head, nullptr);
    // The conditional form always takes the semaphore: it waits for the
    // walker.
    expect_waits_for([&] { EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &b.nb), 0); },
                     [&] { up_read(&chain.rwsem); });
    EXPECT_EQ(chain.head, &b.nb);

    system_state = SYSTEM_RUNNING;
    down_read(&chain.rwsem);
    expect_waits_for([&] { EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &b.nb), 0); },
                     [&] { up_read(&chain.rwsem); });
    EXPECT_EQ(chain.head, nullptr);
    down_read(&chain.rwsem);
    expect_waits_for([&] { EXPECT_EQ(blocking_notifier_chain_register(&chain, &b.nb), 0); },
                     [&] { up_read(&chain.rwsem); });
    EXPECT_EQ(chain.head, &b.nb);
    EXPECT_EQ(chain.rwsem.count, 0);
}

TEST_F(Notifier, BlockingCondRegisterAddsABlockOnce)
{
    BLOCKING_NOTIFIER_HEAD(chain);
    probe a = make(1, 5), b = make(2, 5), c = make(3, 9);
    EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &a.nb), 0);
    EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &b.nb), 0);
    EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &a.nb), 0);
    EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &c.nb), 0);
    // Found further down than its current priority would place it.
    a.nb.priority = 10;
    EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &a.nb), 0);
    blocking_notifier_call_chain(&chain, 0, nullptr);
    EXPECT_EQ(log_, (V{3, 1, 2}));
    EXPECT_EQ(host_printk_log(), "") << "an expected repeat is not misuse";
    EXPECT_EQ(chain.rwsem.count, 0);
    for (probe *p : {&a, &b, &c})
        EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &p->nb), 0);
}

TEST_F(Notifier, BlockingWalkersShareTheSemaphore)
{
    constexpr int kThreads = 4;
    BLOCKING_NOTIFIER_HEAD(chain);
    std::atomic<int> inside{0}, met{0};
    probe a = make(1, 0);
    a.log = nullptr;
    a.nb.notifier_call = [](notifier_block *nb, unsigned long, void *data) -> int {
        (void)nb;
        auto *ctr = static_cast<std::pair<std::atomic<int> *, std::atomic<int> *> *>(data);
        ctr->first->fetch_add(1);
        // Wait (bounded) until every walker is inside at once: on a busy
        // host a thread may start seconds after the others.
        if (host_wait::until([&] { return ctr->first->load() == kThreads; }))
            ctr->second->fetch_add(1);
        return NOTIFY_OK;
    };
    blocking_notifier_chain_register(&chain, &a.nb);
    std::pair<std::atomic<int> *, std::atomic<int> *> ctr{&inside, &met};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&] { EXPECT_EQ(blocking_notifier_call_chain(&chain, 0, &ctr), NOTIFY_OK); });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(met.load(), kThreads);
    EXPECT_EQ(chain.rwsem.count, 0);
    blocking_notifier_chain_unregister(&chain, &a.nb);
}

// ---------------------------------------------------------------- error conversion

TEST(NotifierErrno, RoundTripsAndFixedAnswers)
{
    for (int err : {-EPERM, -ENOENT, -ENOMEM, -EBUSY, -EINVAL, -4095}) {
        int v = notifier_from_errno(err);
        EXPECT_TRUE(v & NOTIFY_STOP_MASK) << err;
        EXPECT_EQ(notifier_to_errno(v), err);
    }
    EXPECT_EQ(notifier_from_errno(0), NOTIFY_OK);
    struct {
        int answer, err;
    } fixed[] = {
        {NOTIFY_DONE, 0}, {NOTIFY_OK, 0}, {NOTIFY_STOP, 0}, {NOTIFY_STOP_MASK, 0},
        {NOTIFY_BAD, -EPERM}, {0x0002, -EPERM}, {0x800d, -ENOMEM},
    };
    for (auto &f : fixed)
        EXPECT_EQ(notifier_to_errno(f.answer), f.err) << std::hex << f.answer;
}

// ---------------------------------------------------------------- the die chain

TEST_F(Notifier, DieChainSeesTheEventRecordAndCanClaimIt)
{
    auto *regs = reinterpret_cast<pt_regs *>(0x1000);
    die_args seen{};
    unsigned long seen_val = 0;
    probe debugger = make(1, 1);
    debugger.hook = [&](probe *, unsigned long val, void *data) {
        seen_val = val;
        seen = *static_cast<die_args *>(data);
        return val == DIE_INT3 ? NOTIFY_STOP : NOTIFY_DONE;
    };
    probe after = make(2, 0);

    EXPECT_EQ(notify_die(DIE_OOPS, "oops", regs, 2, 14, 11), NOTIFY_DONE) << "nobody listens";
    EXPECT_EQ(register_die_notifier(&debugger.nb), 0);
    EXPECT_EQ(register_die_notifier(&after.nb), 0);

    EXPECT_EQ(notify_die(DIE_INT3, "int3", regs, 0x55, 3, 5), NOTIFY_STOP);
    EXPECT_EQ(log_, (V{1}));
    EXPECT_EQ(seen_val, (unsigned long)DIE_INT3);
    EXPECT_EQ(seen.regs, regs);
    EXPECT_STREQ(seen.str, "int3");
    EXPECT_EQ(seen.err, 0x55);
    EXPECT_EQ(seen.trapnr, 3);
    EXPECT_EQ(seen.signr, 5);

    log_.clear();
    EXPECT_EQ(notify_die(DIE_GPF, "general protection fault", regs, -1, 13, 11), NOTIFY_OK);
    EXPECT_EQ(log_, (V{1, 2}));
    EXPECT_EQ(seen.err, -1);

    EXPECT_EQ(unregister_die_notifier(&debugger.nb), 0);
    EXPECT_EQ(unregister_die_notifier(&after.nb), 0);
    EXPECT_EQ(unregister_die_notifier(&after.nb), -ENOENT);
    log_.clear();
    EXPECT_EQ(notify_die(DIE_INT3, "int3", regs, 0, 3, 5), NOTIFY_DONE);
    EXPECT_EQ(log_, V{});
}

} // namespace
