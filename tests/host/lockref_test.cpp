// The lock-and-count pair of the dentry cache: which forms take a
// reference at which counts, which leave the lock held for the caller, the
// dead mark, and counts kept exact by concurrent users.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <tovix/lockref.h>
#include <tovix/spinlock.h>

namespace {

struct lockref make(int count)
{
    struct lockref r;
    spin_lock_init(&r.lock);
    r.count = count;
    return r;
}

// What each conditional get does at the interesting counts: the dead
// mark, zero, one and more.
TEST(Lockref, ConditionalGets)
{
    struct row {
        int count;
        bool not_zero, not_dead;
    } rows[] = {
        {LOCKREF_DEAD, false, false},
        {-1, false, false},
        {0, false, true},
        {1, true, true},
        {7, true, true},
    };
    for (const row &r : rows) {
        struct lockref a = make(r.count);
        EXPECT_EQ(lockref_get_not_zero(&a) != 0, r.not_zero) << r.count;
        EXPECT_EQ(a.count, r.count + (r.not_zero ? 1 : 0)) << r.count;
        EXPECT_FALSE(spin_is_locked(&a.lock));

        struct lockref b = make(r.count);
        EXPECT_EQ(lockref_get_not_dead(&b) != 0, r.not_dead) << r.count;
        EXPECT_EQ(b.count, r.count + (r.not_dead ? 1 : 0)) << r.count;
        EXPECT_FALSE(spin_is_locked(&b.lock));
    }
}

// The _or_lock forms hand the lock to the caller exactly when they do not
// change the count: a first reference, or a last one to be dropped.
TEST(Lockref, OrLockFormsLeaveTheLockHeld)
{
    struct row {
        int count;
        bool get_ok, put_ok;
    } rows[] = {
        {0, false, false},
        {1, true, false},
        {2, true, true},
        {LOCKREF_DEAD, false, false},
    };
    for (const row &r : rows) {
        struct lockref a = make(r.count);
        bool got = lockref_get_or_lock(&a) != 0;
        EXPECT_EQ(got, r.get_ok) << r.count;
        EXPECT_EQ(a.count, r.count + (got ? 1 : 0));
        EXPECT_EQ(spin_is_locked(&a.lock) != 0, !got) << r.count;
        if (!got)
            spin_unlock(&a.lock);

        struct lockref b = make(r.count);
        bool put = lockref_put_or_lock(&b) != 0;
        EXPECT_EQ(put, r.put_ok) << r.count;
        EXPECT_EQ(b.count, r.count - (put ? 1 : 0));
        EXPECT_EQ(spin_is_locked(&b.lock) != 0, !put) << r.count;
        if (!put)
            spin_unlock(&b.lock);
    }
}

TEST(Lockref, MarkDeadNeedsTheLock)
{
    struct lockref a = make(3);
    spin_lock(&a.lock);
    lockref_mark_dead(&a);
    spin_unlock(&a.lock);
    EXPECT_EQ(a.count, -128);
    EXPECT_FALSE(lockref_get_not_dead(&a));
    EXPECT_EQ(a.count, -128);

    struct lockref b = make(3);
    EXPECT_DEATH(lockref_mark_dead(&b), "");
}

// Gets and puts from several threads leave the count exact.
TEST(Lockref, ConcurrentGetsAndPutsStayExact)
{
    struct lockref a = make(1);
    constexpr int kThreads = 4, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&a] {
            for (int n = 0; n < kRounds; n++) {
                lockref_get(&a);
                if (!lockref_put_or_lock(&a)) {
                    // Never the last reference here: the base one stays.
                    ADD_FAILURE();
                    spin_unlock(&a.lock);
                }
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(a.count, 1);
}

} // namespace
