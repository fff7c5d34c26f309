// The request path on the test block driver, request_fn and multiqueue
// queues: merging within limits, partial completion, requeue after BUSY
// and short completions, legacy tags and time-outs.  Every expectation is
// read from the driver's operation log or its held requests, never from
// timing.
#include <tovix/bio.h>
#include <tovix/blk-mq.h>
#include <tovix/blkdev.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>

#include "tbd/tbd.h"
#include "tbd/tbd_ktest_util.h"

namespace {

using tbdkt::bio_wait;
using tbdkt::disk;
using tbdkt::free_bio;
using tbdkt::make_bio;
using tbdkt::wait_done;
using tbdkt::wait_held;

constexpr tbd_mode kModes[] = {tbd_mode::sq, tbd_mode::mq};
const char *mode_name(tbd_mode m) { return m == tbd_mode::sq ? "sq" : "mq"; }

struct tbd_log_entry log_buf[TBD_LOG_SIZE];

// ---- Merging within the queue's limits.

struct merge_case {
    unsigned int lbs;
    unsigned int max_sectors, max_segments, max_segment_size;
    bool adjacent;       // the pages follow each other in memory
    unsigned int nbios;  // back to back on the disk
    unsigned int pages;  // of each bio
    int requests;        // what the device sees
    unsigned int sectors, segments; // each request's
};

const merge_case kMerges[] = {
    // No limit near: all in one request, a segment per page.
    {512, 0, 0, 0, false, 4, 1, 1, 32, 4},
    // Sectors limit the requests.
    {512, 16, 0, 0, false, 8, 1, 4, 16, 2},
    {1024, 24, 0, 0, false, 6, 1, 2, 24, 3},
    // Segments do.
    {512, 0, 2, 0, false, 8, 1, 4, 16, 2},
    {4096, 0, 3, 0, false, 9, 1, 3, 24, 3},
    // Adjacent pages of one bio share a segment up to its size; across
    // bios a merge only adds the counts up.
    {512, 0, 0, 8192, true, 1, 4, 1, 32, 2},
    {4096, 0, 0, 0, true, 1, 4, 1, 32, 1},
    {512, 0, 0, 0, true, 4, 1, 1, 32, 4},
};

void merges_within_limits(ktest *t)
{
    for (tbd_mode mode : kModes)
        for (const merge_case &c : kMerges) {
            struct tbd_params p = tbdkt::small_params(mode);
            p.lbs = p.pbs = c.lbs;
            p.max_sectors = c.max_sectors;
            p.max_segments = c.max_segments;
            p.max_segment_size = c.max_segment_size;
            // Enough tags that no bio waits for one; one hardware queue,
            // whose bios gather on the plug.
            p.queue_depth = 16;
            p.hw_queues = 1;
            disk d(p);
            KT_EXPECT(t, d.ok());
            if (!d.ok())
                continue;
            // Every other page of one block, or consecutive ones.
            struct page *block = alloc_pages(GFP_KERNEL_CTX, 5);
            KT_EXPECT(t, block != nullptr);
            if (!block)
                continue;
            struct bio_wait w[16];
            struct bio *bios[16];
            struct blk_plug plug;
            blk_start_plug(&plug);
            unsigned int pg_index = 0;
            for (unsigned int i = 0; i < c.nbios; i++) {
                bios[i] = make_bio(d.bdev, 64 + i * 8 * c.pages, -1, &w[i], c.pages);
                for (unsigned int j = 0; j < c.pages; j++, pg_index++) {
                    struct page *pg = block + (c.adjacent ? pg_index : 2 * pg_index);
                    memset(page_address(pg), 0x30 + (int)pg_index, PAGE_SIZE);
                    bio_add_page(bios[i], pg, PAGE_SIZE, 0);
                }
                submit_bio(WRITE, bios[i]);
            }
            blk_finish_plug(&plug);
            bool all = true;
            for (unsigned int i = 0; i < c.nbios; i++) {
                bool done = wait_done(&w[i]);
                all = all && done;
                KT_EXPECT(t, done);
                if (done)
                    KT_EXPECT_EQ(t, w[i].err, 0);
            }
            if (!all)
                return; // pages still in flight: leave them
            for (unsigned int i = 0; i < c.nbios; i++)
                bio_put(bios[i]);
            int n = tbd_log_get(d.dev, log_buf, TBD_LOG_SIZE);
            int writes = 0;
            for (int i = 0; i < n; i++) {
                if (log_buf[i].op != TBD_OP_WRITE || log_buf[i].sector < 64)
                    continue;
                writes++;
                if (log_buf[i].count != c.sectors || (unsigned)log_buf[i].segments != c.segments)
                    ktest_fail(t, __FILE__, __LINE__, "%s lbs %u limits %u/%u/%u: request of %u sectors, %d segments",
                               mode_name(mode), c.lbs, c.max_sectors, c.max_segments, c.max_segment_size,
                               log_buf[i].count, log_buf[i].segments);
            }
            if (writes != c.requests)
                ktest_fail(t, __FILE__, __LINE__, "%s lbs %u limits %u/%u/%u: %d requests, want %d", mode_name(mode),
                           c.lbs, c.max_sectors, c.max_segments, c.max_segment_size, writes, c.requests);
            // Each page landed where its bio said.
            char *back = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL_CTX);
            for (unsigned int i = 0; i < c.nbios * c.pages; i++) {
                tbd_copy_out(d.dev, (64ull + i * 8) << 9, back, PAGE_SIZE);
                KT_EXPECT(t, back[0] == 0x30 + (int)i && back[PAGE_SIZE - 1] == 0x30 + (int)i);
            }
            kfree(back);
            __free_pages(block, 5);
        }
}

// ---- Partial completion: each bio ends when its own bytes are done, with
// the error of its own part.

void partial_completion(ktest *t)
{
    for (tbd_mode mode : kModes) {
        // One hardware queue: the two bios meet on the plug.
        struct tbd_params p = tbdkt::small_params(mode);
        p.hw_queues = 1;
        disk d(p);
        KT_EXPECT(t, d.ok());
        if (!d.ok())
            continue;
        tbd_set_completion(d.dev, tbd_completion::hold, 0);
        struct bio_wait w[2];
        struct bio *b[2];
        struct blk_plug plug;
        blk_start_plug(&plug);
        for (int i = 0; i < 2; i++) {
            b[i] = make_bio(d.bdev, 200 + i * 16, 0x40 + i, &w[i], 2);
            submit_bio(WRITE_SYNC, b[i]);
        }
        blk_finish_plug(&plug);
        KT_EXPECT(t, wait_held(d.dev, 1));
        struct request *rq = nullptr;
        KT_EXPECT_EQ(t, tbd_held_list(d.dev, &rq, 1), 1);
        if (!rq)
            continue;
        KT_EXPECT_EQ(t, blk_rq_bytes(rq), 4u * PAGE_SIZE);
        // One page of the first bio: nothing ends yet.
        KT_EXPECT(t, tbd_release_one(d.dev, 0, PAGE_SIZE));
        KT_EXPECT_EQ(t, blk_rq_pos(rq), (sector_t)208);
        KT_EXPECT_EQ(t, w[0].calls, 0);
        // Its second page, failed, and one page of the second bio.
        ktest_capture_begin();
        KT_EXPECT(t, tbd_release_one(d.dev, -EIO, PAGE_SIZE));
        const char *log = ktest_capture_end();
        KT_EXPECT(t, strstr(log, ", sector 208") != nullptr);
        KT_EXPECT(t, wait_done(&w[0]));
        KT_EXPECT_EQ(t, w[0].err, -EIO);
        KT_EXPECT(t, tbd_release_one(d.dev, 0, PAGE_SIZE));
        KT_EXPECT_EQ(t, w[1].calls, 0);
        KT_EXPECT_EQ(t, tbd_held_count(d.dev), 1);
        KT_EXPECT(t, tbd_release_one(d.dev, 0, 0));
        KT_EXPECT(t, wait_done(&w[1]));
        KT_EXPECT_EQ(t, w[1].err, 0);
        KT_EXPECT_EQ(t, w[0].calls + w[1].calls, 2);
        KT_EXPECT_EQ(t, tbd_held_count(d.dev), 0);
        free_bio(b[0]);
        free_bio(b[1]);
    }
}

// ---- The device refuses or cuts a request short: it comes back until done.

struct retry_case {
    const char *rule;
    int entries;            // requests the device sees
    sector_t second_sector; // where the second one starts
};

const retry_case kRetries[] = {
    {"300-300:w:3:busy", 4, 300},
    {"304-304:w:1:short", 2, 304},
    {"300-300:w:1:short", 2, 301},
};

void busy_and_short(ktest *t)
{
    for (tbd_mode mode : kModes)
        for (const retry_case &c : kRetries) {
            disk d(tbdkt::small_params(mode));
            KT_EXPECT(t, d.ok());
            if (!d.ok())
                continue;
            struct tbd_fault f;
            KT_EXPECT_EQ(t, tbd_fault_parse(c.rule, &f), 0);
            KT_EXPECT_EQ(t, tbd_fault_add(d.dev, &f), 0);
            tbd_log_clear(d.dev);
            struct bio_wait w;
            struct bio *bio = make_bio(d.bdev, 300, 0x51, &w, 2);
            submit_bio(WRITE_SYNC, bio);
            bool done = wait_done(&w);
            KT_EXPECT(t, done);
            if (!done)
                return;
            KT_EXPECT_EQ(t, w.err, 0);
            KT_EXPECT_EQ(t, w.calls, 1);
            free_bio(bio);
            int n = tbd_log_get(d.dev, log_buf, TBD_LOG_SIZE);
            if (n != c.entries || n < 2 || log_buf[0].sector != 300 || log_buf[0].count != 16 ||
                log_buf[1].sector != c.second_sector || log_buf[n - 1].sector + log_buf[n - 1].count != 316)
                ktest_fail(t, __FILE__, __LINE__, "%s %s: %d requests, the second at %llu", mode_name(mode), c.rule, n,
                           n > 1 ? (unsigned long long)log_buf[1].sector : 0ull);
            char *back = (char *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL_CTX);
            tbd_copy_out(d.dev, 300ull << 9, back, 2 * PAGE_SIZE);
            KT_EXPECT(t, back[0] == 0x51 && back[2 * PAGE_SIZE - 1] == 0x51);
            kfree(back);
        }
}

// ---- Legacy tags: two tags, of which async writes may use one.

void legacy_tags(ktest *t)
{
    static const struct {
        int rw;
        int in_flight;
    } cases[] = {{READ, 2}, {WRITE, 1}};
    for (const auto &c : cases) {
        struct tbd_params p = tbdkt::small_params(tbd_mode::sq);
        p.sq_tags = 2;
        disk d(p);
        KT_EXPECT(t, d.ok());
        if (!d.ok())
            continue;
        tbd_set_completion(d.dev, tbd_completion::hold, 0);
        struct bio_wait w[4];
        struct bio *b[4];
        for (int i = 0; i < 4; i++) {
            // Far apart: no merging.
            b[i] = make_bio(d.bdev, 100 + i * 100, 0x60, &w[i], 1);
            submit_bio(c.rw, b[i]);
        }
        int released = 0;
        bool all = true;
        while (released < 4) {
            int want = 4 - released < c.in_flight ? 4 - released : c.in_flight;
            bool got = wait_held(d.dev, want);
            KT_EXPECT(t, got);
            struct request *held[4];
            int n = tbd_held_list(d.dev, held, 4);
            for (int i = 0; i < n; i++)
                KT_EXPECT(t, held[i]->tag >= 0 && held[i]->tag < c.in_flight);
            if (!got || !tbd_release_one(d.dev, 0, 0)) {
                all = false;
                break;
            }
            released++;
        }
        for (int i = 0; i < 4 && all; i++) {
            all = wait_done(&w[i]);
            KT_EXPECT(t, all);
            KT_EXPECT_EQ(t, w[i].err, 0);
        }
        if (!all)
            return;
        for (int i = 0; i < 4; i++)
            free_bio(b[i]);
    }
}

// ---- Time-outs: a lost request is ended by its time-out; a held one
// whose time-out answers "reset" still completes normally later.

void time_outs(ktest *t)
{
    for (tbd_mode mode : kModes) {
        struct tbd_params p = tbdkt::small_params(mode);
        p.timeout_ms = 1000;
        disk d(p);
        KT_EXPECT(t, d.ok());
        if (!d.ok())
            continue;
        struct tbd_fault f;
        KT_EXPECT_EQ(t, tbd_fault_parse("500-500:r:1:lost", &f), 0);
        KT_EXPECT_EQ(t, tbd_fault_add(d.dev, &f), 0);
        struct bio_wait w;
        struct bio *bio = make_bio(d.bdev, 500, 0, &w, 1);
        submit_bio(READ, bio);
        bool done = wait_done(&w);
        KT_EXPECT(t, done);
        if (!done)
            return;
        KT_EXPECT_EQ(t, w.err, -EIO);
        KT_EXPECT_EQ(t, tbd_lost_count(d.dev), 0);
        KT_EXPECT(t, atomic_read(&d.dev->timeouts) >= 1);
        free_bio(bio);

        // Held, and the time-out only restarts its clock.
        tbd_set_timeout_answer(d.dev, BLK_EH_RESET_TIMER);
        tbd_set_completion(d.dev, tbd_completion::hold, 0);
        int before = atomic_read(&d.dev->timeouts);
        bio = make_bio(d.bdev, 600, 0x70, &w, 1);
        submit_bio(WRITE_SYNC, bio);
        KT_EXPECT(t, wait_held(d.dev, 1));
        for (unsigned long i = 0; i < tbdkt::kWait / 4 && atomic_read(&d.dev->timeouts) < before + 2; i++)
            msleep(4);
        KT_EXPECT(t, atomic_read(&d.dev->timeouts) >= before + 2);
        KT_EXPECT_EQ(t, w.calls, 0);
        KT_EXPECT(t, tbd_release_one(d.dev, 0, 0));
        done = wait_done(&w);
        KT_EXPECT(t, done);
        if (!done)
            return;
        KT_EXPECT_EQ(t, w.err, 0);
        KT_EXPECT_EQ(t, w.calls, 1);
        free_bio(bio);
    }
}

// ---- The driver's preparation answers (request_fn queues): a killed
// request ends with -EIO quietly and never reaches the device; a deferred
// one stays at the head and goes once preparation lets it.

struct prep_case {
    const char *name;
    int answer;
    int count;    // rule fires this often (0: until cleared)
    int err;      // what the bio at the rule's sector ends with
    bool written; // its data reached the disk
};

const prep_case kPreps[] = {
    {"ok", PREP_OK, 0, 0, true},
    {"kill", PREP_KILL, 1, -EIO, false},
    {"kill always", PREP_KILL, 0, -EIO, false},
    {"defer thrice", PREP_DEFER, 3, 0, true},
    {"defer until cleared", PREP_DEFER, 0, 0, true},
};

// Waits until cond() holds (bounded by the generous wait).
template <typename F> bool wait_for(F cond)
{
    for (unsigned long i = 0; i < tbdkt::kWait / 2 && !cond(); i++)
        msleep(4);
    return cond();
}

void prep_answers(ktest *t)
{
    for (const prep_case &c : kPreps) {
        disk d(tbdkt::small_params(tbd_mode::sq));
        KT_EXPECT(t, d.ok());
        if (!d.ok())
            continue;
        tbd_set_prep(d.dev, 400, 407, c.answer, c.count);
        tbd_log_clear(d.dev);
        int calls_before = atomic_read(&d.dev->prep_calls);
        ktest_capture_begin();
        struct bio_wait w;
        struct bio *bio = make_bio(d.bdev, 400, 0x5a, &w, 1);
        submit_bio(WRITE_SYNC, bio);
        if (c.answer == PREP_DEFER && !c.count) {
            // Tried again and again, never handed to the device.
            bool retried = wait_for([&] { return atomic_read(&d.dev->prep_defers) >= 3; });
            if (!retried || w.calls || tbd_log_get(d.dev, log_buf, TBD_LOG_SIZE))
                ktest_fail(t, __FILE__, __LINE__, "%s: %d deferrals, bio ended %d times", c.name,
                           atomic_read(&d.dev->prep_defers), w.calls);
            tbd_set_prep(d.dev, 0, 0, PREP_OK, 0);
        }
        bool done = wait_done(&w);
        // A request outside the rule's range is untouched, also after a
        // kill.
        struct bio_wait w2;
        struct bio *other = make_bio(d.bdev, 800, 0x5b, &w2, 1);
        submit_bio(WRITE_SYNC, other);
        bool done2 = wait_done(&w2);
        const char *cap = ktest_capture_end();
        KT_EXPECT(t, done && done2);
        if (!done || !done2)
            return;
        if (w.err != c.err || w.calls != 1 || w2.err)
            ktest_fail(t, __FILE__, __LINE__, "%s: ended %d times with %d (want %d); the other with %d", c.name,
                       w.calls, w.err, c.err, w2.err);
        // A killed request is quiet.
        KT_EXPECT(t, strstr(cap, "I/O error") == nullptr);
        KT_EXPECT(t, atomic_read(&d.dev->prep_calls) > calls_before);
        if (c.answer == PREP_KILL)
            KT_EXPECT_EQ(t, atomic_read(&d.dev->prep_kills), 1);
        if (c.answer == PREP_DEFER && c.count)
            KT_EXPECT_EQ(t, atomic_read(&d.dev->prep_defers), c.count);
        // The device saw the request only when it was not killed.
        int n = tbd_log_get(d.dev, log_buf, TBD_LOG_SIZE);
        int at_rule = 0;
        for (int i = 0; i < n; i++)
            if (log_buf[i].sector == 400)
                at_rule++;
        KT_EXPECT_EQ(t, at_rule, c.written ? 1 : 0);
        char back[2];
        tbd_copy_out(d.dev, 400ull << 9, &back[0], 1);
        tbd_copy_out(d.dev, 800ull << 9, &back[1], 1);
        KT_EXPECT_EQ(t, back[0], c.written ? 0x5a : 0);
        KT_EXPECT_EQ(t, back[1], 0x5b);
        free_bio(bio);
        free_bio(other);
    }
}

// ---- Requests the driver hands back, and a queue the driver stops: the
// device sees nothing while stopped, then everything, each bio ending once.

constexpr int kSpread = 4;

// Submits kSpread one-page writes far apart (no merging), lowest first.
void submit_spread(struct block_device *bdev, struct bio_wait *w, struct bio **b, int fill)
{
    for (int i = 0; i < kSpread; i++) {
        b[i] = make_bio(bdev, 100 + i * 100, fill + i, &w[i], 1);
        submit_bio(WRITE_SYNC, b[i]);
    }
}

// Every bio ended once without error, its data on the disk and the log
// holding each exactly once (in submission order when ordered).
void check_spread(ktest *t, const char *what, struct tbd_device *dev, struct bio_wait *w, struct bio **b, int fill,
                  bool ordered)
{
    bool all = true;
    for (int i = 0; i < kSpread; i++) {
        bool done = wait_done(&w[i]);
        all = all && done;
        if (!done || w[i].err || w[i].calls != 1)
            ktest_fail(t, __FILE__, __LINE__, "%s: bio %d ended %d times with %d", what, i, w[i].calls, w[i].err);
    }
    if (!all)
        return;
    int n = tbd_log_get(dev, log_buf, TBD_LOG_SIZE);
    int seen[kSpread] = {};
    bool in_order = n == kSpread;
    for (int i = 0; i < n; i++) {
        int idx = (int)(log_buf[i].sector / 100) - 1;
        if (idx >= 0 && idx < kSpread && log_buf[i].sector % 100 == 0)
            seen[idx]++;
        if (idx != i)
            in_order = false;
    }
    for (int i = 0; i < kSpread; i++)
        if (seen[i] != 1)
            ktest_fail(t, __FILE__, __LINE__, "%s: the device saw sector %d %d times", what, 100 + i * 100, seen[i]);
    if (ordered && !in_order)
        ktest_fail(t, __FILE__, __LINE__, "%s: dispatched out of order (%d requests)", what, n);
    for (int i = 0; i < kSpread; i++) {
        char c = 0;
        tbd_copy_out(dev, (100ull + i * 100) << 9, &c, 1);
        KT_EXPECT_EQ(t, c, (char)(fill + i));
        free_bio(b[i]);
    }
}

// One hardware queue with room for every request of a case.
struct tbd_params one_queue(tbd_mode mode)
{
    struct tbd_params p = tbdkt::small_params(mode);
    p.hw_queues = 1;
    p.queue_depth = 8;
    return p;
}

void requeue_keeps_order(ktest *t)
{
    for (tbd_mode mode : kModes) {
        disk d(one_queue(mode));
        KT_EXPECT(t, d.ok());
        if (!d.ok())
            continue;
        tbd_set_completion(d.dev, tbd_completion::hold, 0);
        struct bio_wait w[kSpread];
        struct bio *b[kSpread];
        submit_spread(d.bdev, w, b, 0x21);
        bool held = wait_held(d.dev, kSpread);
        KT_EXPECT(t, held);
        if (!held) {
            tbd_release_all(d.dev, 0);
            for (int i = 0; i < kSpread; i++)
                wait_done(&w[i]);
            continue;
        }
        for (int i = 0; i < kSpread; i++)
            KT_EXPECT_EQ(t, w[i].calls, 0);
        // Back to the queue; this time they complete.
        tbd_log_clear(d.dev);
        tbd_set_completion(d.dev, tbd_completion::inline_done, 0);
        KT_EXPECT_EQ(t, tbd_requeue_held(d.dev), kSpread);
        // A request_fn queue puts them back at the head in their order;
        // multiqueue only promises each comes again.
        check_spread(t, mode_name(mode), d.dev, w, b, 0x21, mode == tbd_mode::sq);
    }
}

void stop_and_start(ktest *t)
{
    for (tbd_mode mode : kModes) {
        disk d(one_queue(mode));
        KT_EXPECT(t, d.ok());
        if (!d.ok())
            continue;
        tbd_log_clear(d.dev);
        tbd_stop_queue(d.dev);
        struct bio_wait w[kSpread];
        struct bio *b[kSpread];
        submit_spread(d.bdev, w, b, 0x31);
        // Whatever runs the queue meanwhile (timers, other processors)
        // must leave a stopped queue alone.
        msleep(100);
        int seen = tbd_log_get(d.dev, log_buf, TBD_LOG_SIZE);
        int ended = 0;
        for (int i = 0; i < kSpread; i++)
            ended += w[i].calls;
        if (seen || ended)
            ktest_fail(t, __FILE__, __LINE__, "%s: stopped, yet the device saw %d requests and %d bios ended",
                       mode_name(mode), seen, ended);
        tbd_start_queue(d.dev);
        check_spread(t, mode_name(mode), d.dev, w, b, 0x31, mode == tbd_mode::sq);
    }
}

} // namespace

KTEST_SUITE(rq, KTEST_CASE(merges_within_limits), KTEST_CASE(partial_completion), KTEST_CASE(busy_and_short),
            KTEST_CASE(legacy_tags), KTEST_CASE(time_outs), KTEST_CASE(prep_answers), KTEST_CASE(requeue_keeps_order),
            KTEST_CASE(stop_and_start));
