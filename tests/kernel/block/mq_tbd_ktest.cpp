// Multiqueue on the test block driver: tags running out and the submitter
// that waits for one, reserved tags, a refused request offered again
// first, the time-out handler's answers and the processor map following
// hot-plug.  Every expectation comes from the driver's operation log, its
// held requests and the bios' completions, never from timing: waits only
// have a generous upper bound.
#include <tovix/bio.h>
#include <tovix/blk-mq.h>
#include <tovix/blkdev.h>
#include <tovix/cpu.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "tbd/tbd.h"
#include "tbd/tbd_ktest_util.h"

namespace {

using tbdkt::bio_wait;
using tbdkt::disk;
using tbdkt::free_bio;
using tbdkt::make_bio;
using tbdkt::run_on_cpu;
using tbdkt::wait_done;
using tbdkt::wait_held;

struct tbd_log_entry log_buf[TBD_LOG_SIZE];

struct tbd_params mq_params(unsigned int hw_queues, unsigned int depth, unsigned int reserved = 0)
{
    struct tbd_params p = tbdkt::small_params(tbd_mode::mq);
    p.hw_queues = hw_queues;
    p.queue_depth = depth;
    p.reserved_tags = reserved;
    return p;
}

template <typename F> bool wait_for(F cond)
{
    for (unsigned long i = 0; i < tbdkt::kWait / 2 && !cond(); i++)
        msleep(4);
    return cond();
}

// A bio submitted from a thread of its own, which may sleep in submit_bio
// for a tag.
struct submitter {
    struct bio *bio;
    int rw;
    bool returned;
    struct completion done;
};

int submitter_fn(void *data)
{
    auto *s = (struct submitter *)data;
    submit_bio(s->rw, s->bio);
    __atomic_store_n(&s->returned, true, __ATOMIC_RELEASE);
    complete(&s->done);
    return 0;
}

// Ends every held request and waits for the bios: the case's clean-up
// after a failed expectation.  False when some bio never ended.
bool drain(struct tbd_device *dev, struct bio_wait *w, int n)
{
    tbd_set_completion(dev, tbd_completion::inline_done, 0);
    tbd_release_all(dev, 0);
    bool all = true;
    for (int i = 0; i < n; i++)
        if (!__atomic_load_n(&w[i].calls, __ATOMIC_SEQ_CST))
            all = wait_done(&w[i]) && all;
    return all;
}

// The case's disk made, holding what it is handed, its log empty.
bool holding(ktest *t, disk &d)
{
    KT_EXPECT(t, d.ok());
    if (!d.ok())
        return false;
    tbd_set_completion(d.dev, tbd_completion::hold, 0);
    tbd_log_clear(d.dev);
    return true;
}

// ---- Two tags, both held: a third submitter sleeps for one and gets the
// tag released first.

void tag_exhaustion_waits(ktest *t)
{
    disk d(mq_params(1, 2));
    if (!holding(t, d))
        return;
    struct bio_wait w[3];
    struct bio *b[3];
    for (int i = 0; i < 2; i++) {
        b[i] = make_bio(d.bdev, 100 + i * 100, 0x41 + i, &w[i], 1);
        submit_bio(WRITE_SYNC, b[i]);
    }
    bool held = wait_held(d.dev, 2);
    KT_EXPECT(t, held);
    b[2] = make_bio(d.bdev, 300, 0x43, &w[2], 1);
    struct submitter s{b[2], WRITE_SYNC, false, {}};
    init_completion(&s.done);
    wake_up_process(kthread_create(submitter_fn, &s, "mq_tbd_submit"));
    // It cannot get a tag while both are held: nothing reaches the device.
    msleep(100);
    KT_EXPECT_EQ(t, tbd_held_count(d.dev), 2);
    KT_EXPECT_EQ(t, tbd_log_get(d.dev, log_buf, TBD_LOG_SIZE), 2);
    KT_EXPECT_EQ(t, w[2].calls, 0);
    struct request *rqs[2] = {};
    tbd_held_list(d.dev, rqs, 2);
    int freed = rqs[0] ? rqs[0]->tag : -1;
    // One released: the waiter's request takes its tag.
    KT_EXPECT(t, tbd_release_one(d.dev, 0, 0));
    KT_EXPECT(t, wait_done(&w[0]));
    KT_EXPECT(t, wait_for_completion_timeout(&s.done, tbdkt::kWait) != 0);
    KT_EXPECT(t, wait_held(d.dev, 2));
    int n = tbd_log_get(d.dev, log_buf, TBD_LOG_SIZE);
    KT_EXPECT_EQ(t, n, 3);
    if (n == 3) {
        KT_EXPECT_EQ(t, log_buf[2].sector, (u64)300);
        KT_EXPECT_EQ(t, log_buf[2].tag, freed);
        for (int i = 0; i < 3; i++)
            KT_EXPECT(t, log_buf[i].tag >= 0 && log_buf[i].tag < 2);
    }
    bool all = drain(d.dev, w, 3);
    KT_EXPECT(t, all);
    if (!all)
        return;
    for (int i = 0; i < 3; i++) {
        KT_EXPECT(t, w[i].err == 0 && w[i].calls == 1);
        char c = 0;
        tbd_copy_out(d.dev, (100ull + i * 100) << 9, &c, 1);
        KT_EXPECT_EQ(t, c, (char)(0x41 + i));
        free_bio(b[i]);
    }
}

// ---- Reserved tags: normal requests never take them, and one stays for
// a reserved allocation while every normal tag is in use.

void reserved_tags(ktest *t)
{
    disk d(mq_params(1, 4, 1));
    if (!holding(t, d))
        return;
    struct bio_wait w[3];
    struct bio *b[3];
    for (int i = 0; i < 3; i++) {
        b[i] = make_bio(d.bdev, 100 + i * 100, 0x51, &w[i], 1);
        submit_bio(WRITE_SYNC, b[i]);
    }
    KT_EXPECT(t, wait_held(d.dev, 3));
    int n = tbd_log_get(d.dev, log_buf, TBD_LOG_SIZE);
    unsigned int seen = 0;
    for (int i = 0; i < n; i++)
        seen |= 1u << log_buf[i].tag;
    KT_EXPECT_EQ(t, seen, 0xeu);
    // No normal tag is left; the reserved one is.
    KT_EXPECT(t, blk_mq_alloc_request(d.dev->q, WRITE, GFP_ATOMIC_CTX, false) == nullptr);
    struct request *res = blk_mq_alloc_request(d.dev->q, WRITE, GFP_ATOMIC_CTX, true);
    KT_EXPECT(t, res && res->tag == 0);
    KT_EXPECT(t, blk_mq_alloc_request(d.dev->q, WRITE, GFP_ATOMIC_CTX, true) == nullptr);
    if (res)
        blk_mq_free_request(res);
    bool all = drain(d.dev, w, 3);
    KT_EXPECT(t, all);
    if (!all)
        return;
    for (int i = 0; i < 3; i++) {
        KT_EXPECT(t, w[i].err == 0 && w[i].calls == 1);
        free_bio(b[i]);
    }
}

// ---- A request the device refuses waits at the head of its hardware
// queue: the next run offers it first, then the ones behind it.

void busy_then_rerun(ktest *t)
{
    disk d(mq_params(1, 8));
    KT_EXPECT(t, d.ok());
    if (!d.ok())
        return;
    struct tbd_fault f;
    KT_EXPECT_EQ(t, tbd_fault_parse("100-100:w:2:busy", &f), 0);
    KT_EXPECT_EQ(t, tbd_fault_add(d.dev, &f), 0);
    tbd_log_clear(d.dev);
    int busy_before = atomic_read(&d.dev->busy_count);
    // Staged on one processor's context while the queue is stopped, so
    // they go to the device together and in order.
    tbd_stop_queue(d.dev);
    struct bio_wait w[3];
    struct bio *b[3];
    struct staged {
        struct block_device *bdev;
        struct bio_wait *w;
        struct bio **b;
    } st{d.bdev, w, b};
    run_on_cpu(
        0,
        [](void *arg) {
            auto *s = (struct staged *)arg;
            for (int i = 0; i < 3; i++) {
                s->b[i] = make_bio(s->bdev, 100 + i * 100, 0x61 + i, &s->w[i], 1);
                submit_bio(WRITE, s->b[i]);
            }
        },
        &st);
    KT_EXPECT_EQ(t, tbd_log_get(d.dev, log_buf, TBD_LOG_SIZE), 0);
    tbd_start_queue(d.dev);
    bool all = true;
    for (int i = 0; i < 3; i++) {
        bool done = wait_done(&w[i]);
        all = all && done;
        KT_EXPECT(t, done && w[i].err == 0 && w[i].calls == 1);
    }
    if (!all)
        return;
    KT_EXPECT_EQ(t, atomic_read(&d.dev->busy_count) - busy_before, 2);
    int n = tbd_log_get(d.dev, log_buf, TBD_LOG_SIZE);
    static const u64 want[] = {100, 100, 100, 200, 300};
    bool ok = n == 5;
    for (int i = 0; ok && i < n; i++)
        ok = log_buf[i].sector == want[i];
    if (!ok)
        ktest_fail(t, __FILE__, __LINE__, "%d requests; the second at %llu, the fourth at %llu", n,
                   n > 1 ? (unsigned long long)log_buf[1].sector : 0ull,
                   n > 3 ? (unsigned long long)log_buf[3].sector : 0ull);
    for (int i = 0; i < 3; i++) {
        char c = 0;
        tbd_copy_out(d.dev, (100ull + i * 100) << 9, &c, 1);
        KT_EXPECT_EQ(t, c, (char)(0x61 + i));
        free_bio(b[i]);
    }
}

// ---- The time-out handler's answers for a request the device keeps:
// handled ends it with -EIO; reset and not-handled leave it to the driver,
// which completes it later with success.

struct timeout_case {
    const char *name;
    enum blk_eh_timer_return answer;
    int err; // the bio's end
};

const timeout_case kTimeouts[] = {
    {"handled", BLK_EH_HANDLED, -EIO},
    {"reset", BLK_EH_RESET_TIMER, 0},
    {"not handled", BLK_EH_NOT_HANDLED, 0},
};

void timeout_answers(ktest *t)
{
    for (const timeout_case &c : kTimeouts) {
        struct tbd_params p = mq_params(1, 4);
        p.timeout_ms = 500;
        disk d(p);
        KT_EXPECT(t, d.ok());
        if (!d.ok())
            continue;
        tbd_set_timeout_answer(d.dev, c.answer);
        tbd_set_completion(d.dev, tbd_completion::hold, 0);
        int before = atomic_read(&d.dev->timeouts);
        struct bio_wait w;
        struct bio *bio = make_bio(d.bdev, 100, 0x71, &w, 1);
        submit_bio(WRITE_SYNC, bio);
        bool timed_out = wait_for([&] { return atomic_read(&d.dev->timeouts) > before; });
        KT_EXPECT(t, timed_out);
        if (c.answer == BLK_EH_HANDLED) {
            KT_EXPECT(t, wait_done(&w));
            KT_EXPECT_EQ(t, tbd_held_count(d.dev), 0);
        } else {
            // Still the driver's: the bio has not ended.
            if (w.calls || tbd_held_count(d.dev) != 1)
                ktest_fail(t, __FILE__, __LINE__, "%s: bio ended %d times, %d held", c.name, w.calls,
                           tbd_held_count(d.dev));
            KT_EXPECT(t, tbd_release_one(d.dev, 0, 0));
            KT_EXPECT(t, wait_done(&w));
        }
        if (w.calls != 1 || w.err != c.err)
            ktest_fail(t, __FILE__, __LINE__, "%s: bio ended %d times with %d", c.name, w.calls, w.err);
        if (w.calls)
            free_bio(bio);
        else
            drain(d.dev, &w, 1);
    }
}

// ---- The processor map follows hot-plug: a request staged on a processor
// that goes away is still done, its context's share moves, and the map
// comes back with the processor.

// Asynchronous writes are staged in the submitter's software context;
// synchronous ones on a queue of several hardware queues go to the driver
// at once, stopped or not.
void submit_write_fn(void *arg) { submit_bio(WRITE, (struct bio *)arg); }
void submit_sync_write_fn(void *arg) { submit_bio(WRITE_SYNC, (struct bio *)arg); }

void map_follows_hotplug(ktest *t)
{
    if (num_online_cpus() < 4 || !cpu_is_hotpluggable(3))
        return;
    disk d(mq_params(2, 8));
    KT_EXPECT(t, d.ok());
    if (!d.ok())
        return;
    struct request_queue *q = d.dev->q;
    static const unsigned int up[] = {0, 0, 1, 1}, down[] = {0, 0, 1, 0};
    for (unsigned int cpu = 0; cpu < 4; cpu++)
        KT_EXPECT_EQ(t, q->mq_map[cpu], up[cpu]);

    tbd_log_clear(d.dev);
    tbd_stop_queue(d.dev);
    struct bio_wait w[2];
    struct bio *b = make_bio(d.bdev, 500, 0x81, &w[0], 1);
    run_on_cpu(3, submit_write_fn, b);
    KT_EXPECT_EQ(t, tbd_log_get(d.dev, log_buf, TBD_LOG_SIZE), 0);
    int err = cpu_down(3);
    KT_EXPECT_EQ(t, err, 0);
    tbd_start_queue(d.dev);
    KT_EXPECT(t, wait_done(&w[0]));
    KT_EXPECT(t, w[0].err == 0 && w[0].calls == 1);
    int n = tbd_log_get(d.dev, log_buf, TBD_LOG_SIZE);
    KT_EXPECT(t, n == 1 && log_buf[0].sector == 500 && log_buf[0].cpu != 3);
    if (err)
        return;
    for (unsigned int cpu = 0; cpu < 4; cpu++)
        KT_EXPECT_EQ(t, q->mq_map[cpu], down[cpu]);
    free_bio(b);

    KT_EXPECT_EQ(t, cpu_up(3), 0);
    for (unsigned int cpu = 0; cpu < 4; cpu++)
        KT_EXPECT_EQ(t, q->mq_map[cpu], up[cpu]);
    // Processor 3 submits through the second hardware queue again.
    tbd_log_clear(d.dev);
    b = make_bio(d.bdev, 600, 0x82, &w[1], 1);
    run_on_cpu(3, submit_sync_write_fn, b);
    KT_EXPECT(t, wait_done(&w[1]));
    KT_EXPECT(t, w[1].err == 0 && w[1].calls == 1);
    n = tbd_log_get(d.dev, log_buf, TBD_LOG_SIZE);
    KT_EXPECT(t, n == 1 && log_buf[0].hwq == 1);
    free_bio(b);
    char c[2] = {};
    tbd_copy_out(d.dev, 500ull << 9, &c[0], 1);
    tbd_copy_out(d.dev, 600ull << 9, &c[1], 1);
    KT_EXPECT(t, c[0] == (char)0x81 && c[1] == (char)0x82);
}

} // namespace

KTEST_SUITE(mq_tbd, KTEST_CASE(tag_exhaustion_waits), KTEST_CASE(reserved_tags), KTEST_CASE(busy_then_rerun),
            KTEST_CASE(timeout_answers), KTEST_CASE(map_follows_hotplug));
