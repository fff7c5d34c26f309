// The I/O schedulers against a small disk of the test block driver in
// request_fn mode: only the order and the moment of service matter here.
// The test controls order by stopping the queue (requests stay with the
// scheduler), by letting the driver hold fetched requests, and by
// completing them itself; no assertion depends on how fast anything runs.
#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/completion.h>
#include <tovix/cred.h>
#include <tovix/delay.h>
#include <tovix/elevator.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/highmem.h>
#include <tovix/iocontext.h>
#include <tovix/ioprio.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/percpu-alloc.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>

#include "../../../block/cfq-iosched.h"
#include "tbd/tbd.h"
#include "tbd/tbd_ktest_util.h"

namespace {

constexpr unsigned int TD_SECTORS = 4096;

struct served {
    sector_t sector;
    unsigned int sectors;
    int dir;
};

// A 2 MiB disk of the test block driver in request_fn mode, opened for
// the case; its operation log says what the device was handed, in order.
struct tdisk {
    struct tbd_device *dev;
    struct block_device *bdev;
    struct request_queue *q;
    spinlock_t *lock; // the queue lock
    struct tbd_log_entry log[TBD_LOG_SIZE];
};

struct tdisk *td_create(const char *sched)
{
    struct tbd_params p = tbdkt::small_params(tbd_mode::sq);
    p.size_mb = TD_SECTORS / 2048;
    p.flags = GENHD_FL_NO_PART_SCAN;
    auto *td = (struct tdisk *)vzalloc(sizeof(struct tdisk));
    td->dev = tbdkt::create_opened(p, &td->bdev);
    td->q = td->dev->q;
    td->lock = td->q->queue_lock;
    if (sched)
        elevator_change(td->q, sched);
    tbd_log_clear(td->dev);
    return td;
}

// Completes every request the driver holds.
int td_complete_held(struct tdisk *td) { return tbd_release_all(td->dev, 0); }

void td_hold(struct tdisk *td) { tbd_set_completion(td->dev, tbd_completion::hold, 0); }

void td_destroy(struct tdisk *td)
{
    tbd_set_completion(td->dev, tbd_completion::inline_done, 0);
    td_complete_held(td);
    blkdev_put(td->bdev, FM_READ | FM_WRITE);
    tbd_destroy(td->dev);
    vfree(td);
}

void td_stop(struct tdisk *td) { tbd_stop_queue(td->dev); }
void td_start(struct tdisk *td) { tbd_start_queue(td->dev); }

// Requests the device was handed so far, and the i-th of them.
int td_nlog(struct tdisk *td) { return tbd_log_get(td->dev, td->log, TBD_LOG_SIZE); }
struct served td_entry(struct tdisk *td, int i)
{
    int n = td_nlog(td);
    if (i >= n)
        return {(sector_t)-1, 0, -1};
    const struct tbd_log_entry &e = td->log[i];
    return {(sector_t)e.sector, e.count, e.op == TBD_OP_WRITE ? WRITE : READ};
}

// ---- Bios that count their completions.
struct bio_tracker {
    atomic_t done;
    atomic_t errors;
};

void tracked_endio(struct bio *bio, int error)
{
    auto *t = (struct bio_tracker *)bio->bi_private;
    if (error)
        atomic_inc(&t->errors);
    struct bio_vec *bv;
    int i;
    bio_for_each_segment_all(bv, bio, i) __free_page(bv->bv_page);
    bio_put(bio);
    atomic_inc(&t->done);
}

// Submits a bio of `sectors` (a multiple of 8) at `sector` without waiting.
void td_submit(struct tdisk *td, int rw, sector_t sector, unsigned int sectors, struct bio_tracker *t,
               unsigned char fill = 0)
{
    unsigned int npages = sectors / 8;
    struct bio *bio = bio_alloc(GFP_KERNEL_CTX, npages);
    bio->bi_bdev = td->bdev;
    bio->bi_iter.bi_sector = sector;
    for (unsigned int i = 0; i < npages; i++) {
        struct page *pg = alloc_page(GFP_KERNEL_CTX);
        memset(page_address(pg), fill, PAGE_SIZE);
        bio_add_page(bio, pg, PAGE_SIZE, 0);
    }
    bio->bi_private = t;
    bio->bi_end_io = tracked_endio;
    submit_bio(rw, bio);
}

// Waits (polling, no deadline on speed) until n bios completed.
// With a disk given, requests its driver holds are completed meanwhile.
bool wait_done(struct bio_tracker *t, int n, struct tdisk *td = nullptr)
{
    for (int i = 0; i < 60000 && atomic_read(&t->done) < n; i++) {
        if (td)
            td_complete_held(td);
        msleep(1);
    }
    return atomic_read(&t->done) == n;
}

// A task's exit ends its context's I/O a little after kthread_stop returns.
bool wait_inactive(struct io_context *ioc)
{
    for (int i = 0; i < 60000 && atomic_read(&ioc->active_ref); i++)
        msleep(1);
    return atomic_read(&ioc->active_ref) == 0;
}

const char *sched_name(struct tdisk *td) { return td->q->elevator->type->elevator_name; }

// ---- The framework.

void scheduler_attribute(ktest *t)
{
    char page[4096];
    struct tdisk *td = td_create("cfq");

    memset(page, 0, sizeof(page));
    elv_iosched_show(td->q, page);
    KT_EXPECT_STREQ(t, page, "noop deadline [cfq] \n");

    // The current name: accepted, instance untouched.
    struct elevator_queue *before = td->q->elevator;
    mutex_lock(&td->q->sysfs_lock);
    KT_EXPECT_EQ(t, elv_iosched_store(td->q, "cfq", 3), 3);
    KT_EXPECT(t, td->q->elevator == before);
    // A trailing newline is stripped.
    KT_EXPECT_EQ(t, elv_iosched_store(td->q, "deadline\n", 9), 9);
    KT_EXPECT_STREQ(t, sched_name(td), "deadline");
    KT_EXPECT_EQ(t, elv_iosched_store(td->q, " noop ", 6), 6);
    KT_EXPECT_STREQ(t, sched_name(td), "noop");
    // An unknown name fails and leaves the scheduler in place.
    KT_EXPECT_EQ(t, elv_iosched_store(td->q, "bogus", 5), -EINVAL);
    KT_EXPECT_STREQ(t, sched_name(td), "noop");
    mutex_unlock(&td->q->sysfs_lock);
    memset(page, 0, sizeof(page));
    elv_iosched_show(td->q, page);
    KT_EXPECT_STREQ(t, page, "[noop] deadline cfq \n");
    td_destroy(td);

    // A queue without a scheduler: "none", and any write does nothing.
    struct request_queue *mq = blk_alloc_queue(GFP_KERNEL_CTX);
    memset(page, 0, sizeof(page));
    elv_iosched_show(mq, page);
    KT_EXPECT_STREQ(t, page, "none\n");
    KT_EXPECT_EQ(t, elv_iosched_store(mq, "deadline", 8), 8);
    KT_EXPECT(t, mq->elevator == nullptr);
    KT_EXPECT_EQ(t, elevator_change(mq, "noop"), -ENXIO);
    blk_cleanup_queue(mq);

    // A second type under a taken name is refused and keeps no cache.
    struct elevator_type dup{};
    strcpy(dup.elevator_name, "noop");
    dup.icq_size = sizeof(struct io_cq);
    dup.icq_align = __alignof__(struct io_cq);
    KT_EXPECT_EQ(t, elv_register(&dup), -EBUSY);
    KT_EXPECT(t, dup.icq_cache == nullptr);
    struct elevator_type small{};
    strcpy(small.elevator_name, "tiny");
    small.icq_size = 4;
    small.icq_align = 4;
    KT_EXPECT_EQ(t, elv_register(&small), -EINVAL);
}

void default_and_boot_choice(ktest *t)
{
    struct tdisk *td = td_create(nullptr);
    const char *want = chosen_elevator[0] ? chosen_elevator : "cfq";
    struct elevator_type *found = elevator_get(want, false);
    if (!found)
        want = "cfq";
    KT_EXPECT_STREQ(t, sched_name(td), want);
    td_destroy(td);
}

void dispatch_sort_sweep(ktest *t)
{
    // Boundary 100, dispatch list 120, 150: 130 goes between, 50 after 150.
    struct tdisk *td = td_create("noop");
    struct request rqs[4];
    sector_t pos[4] = {120, 150, 130, 50};
    spin_lock_irq(td->lock);
    td->q->end_sector = 100;
    for (int i = 0; i < 4; i++) {
        memset(&rqs[i], 0, sizeof(rqs[i]));
        INIT_LIST_HEAD(&rqs[i].queuelist);
        rqs[i].__sector = pos[i];
        rqs[i].__data_len = 4096;
        rqs[i].cmd_type = REQ_TYPE_FS;
        rqs[i].q = td->q;
        td->q->nr_sorted++;
        elv_dispatch_sort(td->q, &rqs[i]);
    }
    sector_t order[4];
    int n = 0;
    struct request *rq;
    list_for_each_entry(rq, &td->q->queue_head, queuelist) order[n++] = blk_rq_pos(rq);
    INIT_LIST_HEAD(&td->q->queue_head);
    spin_unlock_irq(td->lock);
    KT_EXPECT_EQ(t, n, 4);
    KT_EXPECT_EQ(t, order[0], 120);
    KT_EXPECT_EQ(t, order[1], 130);
    KT_EXPECT_EQ(t, order[2], 150);
    KT_EXPECT_EQ(t, order[3], 50);
    td_destroy(td);
}

// Merges through the scheduler: the one-hit hint, the back-merge hash, a
// scheduler's own front merge; and the order noop keeps.
void merges_and_noop_order(ktest *t)
{
    struct bio_tracker tr{};
    struct tdisk *td = td_create("noop");
    td_stop(td);
    td_submit(td, READ, 64, 8, &tr);
    td_submit(td, READ, 0, 8, &tr);
    td_submit(td, READ, 8, 8, &tr);  // back merge onto [0, 8) through the hint
    td_submit(td, READ, 32, 8, &tr);
    td_submit(td, READ, 16, 8, &tr); // back merge onto [0, 16) through the hash
    td_submit(td, READ, 56, 8, &tr); // ends where 64 starts: noop has no front lookup
    KT_EXPECT_EQ(t, td->q->nr_sorted, 4u);
    td_start(td);
    KT_EXPECT(t, wait_done(&tr, 6));
    KT_EXPECT_EQ(t, td_nlog(td), 4);
    served want[] = {{64, 8, 0}, {0, 24, 0}, {32, 8, 0}, {56, 8, 0}};
    for (int i = 0; i < 4 && i < td_nlog(td); i++) {
        KT_EXPECT_EQ(t, td_entry(td, i).sector, want[i].sector);
        KT_EXPECT_EQ(t, td_entry(td, i).sectors, want[i].sectors);
    }
    KT_EXPECT_EQ(t, td->q->nr_sorted, 0u);

    // Without extended merges only the hint is tried.
    tbd_log_clear(td->dev);
    td_stop(td);
    spin_lock_irq(td->lock);
    queue_flag_set(QF_NOXMERGES, td->q);
    spin_unlock_irq(td->lock);
    td_submit(td, READ, 200, 8, &tr);
    td_submit(td, READ, 300, 8, &tr);
    td_submit(td, READ, 208, 8, &tr); // the hint still names 200's request
    td_submit(td, READ, 308, 8, &tr); // would need the hash
    td_start(td);
    KT_EXPECT(t, wait_done(&tr, 10));
    KT_EXPECT_EQ(t, td_nlog(td), 3);
    if (td_nlog(td) == 3) {
        KT_EXPECT_EQ(t, td_entry(td, 0).sector, 200);
        KT_EXPECT_EQ(t, td_entry(td, 0).sectors, 16u);
    }
    td_destroy(td);

    // Deadline looks for front merges itself.
    struct bio_tracker tr2{};
    td = td_create("deadline");
    td_stop(td);
    td_submit(td, READ, 64, 8, &tr2);
    td_submit(td, READ, 0, 8, &tr2);
    td_submit(td, READ, 56, 8, &tr2);
    KT_EXPECT_EQ(t, td->q->nr_sorted, 2u);
    td_start(td);
    KT_EXPECT(t, wait_done(&tr2, 3));
    KT_EXPECT_EQ(t, td_nlog(td), 2);
    KT_EXPECT_EQ(t, td_entry(td, 0).sector, 56);
    KT_EXPECT_EQ(t, td_entry(td, 0).sectors, 16u);
    td_destroy(td);
}

// ---- Deadline.

struct dl_case {
    const char *read_expire;
    const char *fifo_batch;
    struct {
        int rw;
        sector_t sector;
    } in[5];
    int n;
    sector_t order[5];
};

void deadline_order(ktest *t)
{
    dl_case cases[] = {
        // Batches in sector order from the oldest request.
        {nullptr, nullptr, {{READ, 300}, {READ, 0}, {READ, 200}, {READ, 100}}, 4, {300, 0, 100, 200}},
        // Expired reads go oldest first.
        {"-5", "1", {{READ, 300}, {READ, 0}, {READ, 200}, {READ, 100}}, 4, {300, 0, 200, 100}},
        // With writes waiting, the third choice serves writes.
        {nullptr, "1", {{READ, 0}, {READ, 100}, {READ, 200}, {READ, 300}, {WRITE, 1000}}, 5, {0, 100, 1000, 200, 300}},
        // A batch of 16 is not cut short by waiting writes.
        {nullptr, nullptr, {{READ, 0}, {READ, 100}, {READ, 200}, {WRITE, 1000}, {READ, 300}}, 5, {0, 100, 200, 300, 1000}},
    };
    for (auto &c : cases) {
        struct bio_tracker tr{};
        struct tdisk *td = td_create("deadline");
        struct elevator_queue *e = td->q->elevator;
        if (c.read_expire)
            e->type->elevator_attrs[0].store(e, c.read_expire, strlen(c.read_expire));
        if (c.fifo_batch)
            e->type->elevator_attrs[4].store(e, c.fifo_batch, strlen(c.fifo_batch));
        td_stop(td);
        for (int i = 0; i < c.n; i++)
            td_submit(td, c.in[i].rw, c.in[i].sector, 8, &tr);
        td_start(td);
        KT_EXPECT(t, wait_done(&tr, c.n));
        KT_EXPECT_EQ(t, td_nlog(td), c.n);
        for (int i = 0; i < c.n && i < td_nlog(td); i++)
            KT_EXPECT_EQ(t, td_entry(td, i).sector, c.order[i]);
        td_destroy(td);
    }
}

void deadline_tunables(ktest *t)
{
    struct tdisk *td = td_create("deadline");
    struct elevator_queue *e = td->q->elevator;
    struct elv_fs_entry *a = e->type->elevator_attrs;
    char page[64];
    struct {
        int idx;
        const char *write;
        const char *read;
    } cases[] = {
        {0, nullptr, "500\n"}, {1, nullptr, "5000\n"}, {2, nullptr, "2\n"}, {3, nullptr, "1\n"},
        {4, nullptr, "16\n"},  {0, "-5", "0\n"},       {3, "7", "1\n"},     {4, "-3", "0\n"},
        {0, "10 ms", "12\n"}, // 10 ms is 2.5 ticks, kept as 3
    };
    for (auto &c : cases) {
        if (c.write)
            KT_EXPECT_EQ(t, a[c.idx].store(e, c.write, strlen(c.write)), (ssize_t)strlen(c.write));
        memset(page, 0, sizeof(page));
        a[c.idx].show(e, page);
        KT_EXPECT_STREQ(t, page, c.read);
    }
    td_destroy(td);
}

// ---- CFQ.

struct cfq_data *cfqd_of(struct tdisk *td) { return (struct cfq_data *)td->q->elevator->elevator_data; }

struct submitter {
    struct tdisk *td;
    int rw;
    sector_t sector;
    int ioprio; // -1: leave
    struct bio_tracker *tr;
    struct io_context *ioc; // a reference taken before exit
    struct completion submitted;
    struct completion may_exit;
};

int submitter_fn(void *data)
{
    auto *s = (struct submitter *)data;
    if (s->ioprio >= 0)
        set_task_ioprio(current, s->ioprio);
    td_submit(s->td, s->rw, s->sector, 8, s->tr);
    s->ioc = current->io_context;
    if (s->ioc)
        get_io_context(s->ioc);
    complete(&s->submitted);
    wait_for_completion(&s->may_exit);
    return 0;
}

// The suite's threads end on their own once let go, and an ended kthread
// may be freed before kthread_stop looks at it: each is held from its
// start until it has been stopped.
struct task_struct *held(struct task_struct *k)
{
    get_task_struct(k);
    return k;
}

void stop_held(struct task_struct *k)
{
    kthread_stop(k);
    put_task_struct(k);
}

struct task_struct *start_submitter(struct submitter *s)
{
    init_completion(&s->submitted);
    init_completion(&s->may_exit);
    struct task_struct *k = held(kthread_run(submitter_fn, s, "elvsub"));
    wait_for_completion(&s->submitted);
    return k;
}

struct cfq_queue *queue_of_ioc(struct tdisk *td, struct io_context *ioc, bool sync)
{
    spin_lock_irq(td->lock);
    struct cfq_io_cq *cic = icq_to_cic(ioc ? ioc_lookup_icq(ioc, td->q) : nullptr);
    struct cfq_queue *q = cic ? cic->cfqq[sync] : nullptr;
    spin_unlock_irq(td->lock);
    return q;
}

void cfq_queues_per_process(ktest *t)
{
    struct bio_tracker tr{};
    struct tdisk *td = td_create("cfq");
    struct cfq_data *cfqd = cfqd_of(td);
    td_stop(td);

    struct submitter a{td, READ, 0, -1, &tr, nullptr, {}, {}};
    struct submitter b{td, READ, 1000, -1, &tr, nullptr, {}, {}};
    struct submitter c{td, WRITE, 2000, -1, &tr, nullptr, {}, {}};
    struct submitter d{td, WRITE, 3000, -1, &tr, nullptr, {}, {}};
    struct submitter e{td, WRITE, 3500, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0), &tr, nullptr, {}, {}};
    struct submitter f{td, WRITE, 3600, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0), &tr, nullptr, {}, {}};
    struct submitter *all[] = {&a, &b, &c, &d, &e, &f};
    struct task_struct *ks[6];
    for (int i = 0; i < 6; i++)
        ks[i] = start_submitter(all[i]);

    // Each reader has a sync queue of its own.
    struct cfq_queue *qa = queue_of_ioc(td, a.ioc, true);
    struct cfq_queue *qb = queue_of_ioc(td, b.ioc, true);
    KT_EXPECT(t, qa && qb && qa != qb);
    if (qa && qb) {
        KT_EXPECT(t, cfqq_flag(qa, CFQ_CFQQ_FLAG_sync) && cfqq_flag(qa, CFQ_CFQQ_FLAG_idle_window));
        KT_EXPECT_EQ(t, qa->pid, ks[0]->pid);
        KT_EXPECT_EQ(t, qb->pid, ks[1]->pid);
    }
    // Writers of one priority share the async queue of that priority.
    struct cfq_queue *qc = queue_of_ioc(td, c.ioc, false);
    struct cfq_queue *qd = queue_of_ioc(td, d.ioc, false);
    KT_EXPECT(t, qc && qc == qd);
    KT_EXPECT(t, qc == cfqd->async_cfqq[1][IOPRIO_NORM]);
    KT_EXPECT(t, queue_of_ioc(td, e.ioc, false) == cfqd->async_cfqq[1][0]);
    KT_EXPECT(t, queue_of_ioc(td, f.ioc, false) == cfqd->async_idle_cfqq);
    KT_EXPECT(t, cfqd->async_cfqq[1][0] != nullptr && cfqd->async_cfqq[1][0]->ioprio == 0);
    KT_EXPECT_EQ(t, cfqd->rq_queued, 6);
    KT_EXPECT_EQ(t, cfqd->busy_queues, 5u);
    KT_EXPECT_EQ(t, cfqd->busy_sync_queues, 2u);

    td_start(td);
    KT_EXPECT(t, wait_done(&tr, 6));

    // Exiting tasks end their contexts' I/O: the icq is exited once and
    // the scheduler lets go of their queues.
    for (int i = 0; i < 6; i++)
        complete(&all[i]->may_exit);
    for (int i = 0; i < 6; i++)
        stop_held(ks[i]);
    for (auto *s : all) {
        KT_EXPECT(t, s->ioc != nullptr);
        if (!s->ioc)
            continue;
        KT_EXPECT(t, wait_inactive(s->ioc));
        KT_EXPECT_EQ(t, atomic_read(&s->ioc->nr_tasks), 0);
        // The last active reference drops before the exiting task tells
        // the schedulers: wait for that too.
        for (int i = 0; i < 60000; i++) {
            spin_lock_irq(td->lock);
            struct io_cq *q = ioc_lookup_icq(s->ioc, td->q);
            bool exited = q && (q->flags & ICQ_EXITED);
            spin_unlock_irq(td->lock);
            if (exited)
                break;
            msleep(1);
        }
        spin_lock_irq(td->lock);
        struct io_cq *icq = ioc_lookup_icq(s->ioc, td->q);
        KT_EXPECT(t, icq && (icq->flags & ICQ_EXITED));
        struct cfq_io_cq *cic = icq_to_cic(icq);
        KT_EXPECT(t, cic && !cic->cfqq[0] && !cic->cfqq[1]);
        spin_unlock_irq(td->lock);
        put_io_context(s->ioc);
    }
    KT_EXPECT_EQ(t, cfqd->busy_queues, 0u);
    td_destroy(td);
}

void cfq_slices_idling_preemption(ktest *t)
{
    struct tdisk *td = td_create("cfq");
    struct cfq_data *cfqd = cfqd_of(td);
    struct elevator_queue *e = td->q->elevator;
    td_hold(td);
    // A long idle window: the timer cannot run out while the test looks.
    e->type->elevator_attrs[8].store(e, "10000", 5);

    struct {
        int ioprio;
        unsigned int slice;
    } cases[] = {
        {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0), 45},
        {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4), 25},
        {IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7), 10},
    };
    struct submitter subs[3];
    struct task_struct *ks[3];
    struct bio_tracker tr{};
    int n = 0;
    for (auto &c : cases) {
        struct submitter *s = &subs[n];
        *s = submitter{td, READ, (sector_t)(n * 64), c.ioprio, &tr, nullptr, {}, {}};
        ks[n] = start_submitter(s);
        struct cfq_queue *cq = queue_of_ioc(td, s->ioc, true);
        KT_EXPECT(t, cq != nullptr);
        // The earlier reader idles waiting for its next request; a close
        // request of another reader takes the disk over.
        KT_EXPECT(t, cfqd->active_queue == cq);
        KT_EXPECT(t, td_complete_held(td) == 1);
        n++;
        KT_EXPECT(t, wait_done(&tr, n));
        spin_lock_irq(td->lock);
        // Its slice starts at its first completion, sized by priority; the
        // empty sync queue then waits for its task's next request.
        KT_EXPECT(t, cfqd->active_queue == cq);
        if (cq) {
            KT_EXPECT(t, !cfqq_flag(cq, CFQ_CFQQ_FLAG_slice_new));
            KT_EXPECT_EQ(t, cq->allocated_slice, c.slice);
            KT_EXPECT_EQ(t, cq->ioprio, (unsigned short)IOPRIO_PRIO_DATA((unsigned int)c.ioprio));
            KT_EXPECT(t, cfqq_flag(cq, CFQ_CFQQ_FLAG_wait_request));
        }
        KT_EXPECT(t, timer_pending(&cfqd->idle_slice_timer));
        spin_unlock_irq(td->lock);
    }

    // An async queue in its slice gives way to a sync request at once.
    struct bio_tracker wtr{};
    struct submitter w{td, WRITE, 3000, -1, &wtr, nullptr, {}, {}};
    struct task_struct *wk = start_submitter(&w);
    struct cfq_queue *wq = queue_of_ioc(td, w.ioc, false);
    KT_EXPECT(t, wq != nullptr && cfqd->active_queue == wq);
    struct submitter r{td, READ, 3900, -1, &wtr, nullptr, {}, {}};
    struct task_struct *rk = start_submitter(&r);
    struct cfq_queue *rq = queue_of_ioc(td, r.ioc, true);
    KT_EXPECT(t, rq != nullptr && cfqd->active_queue == rq);
    // Writes in flight hold back a sync queue that idles: the read goes
    // to the driver once the write is done.
    KT_EXPECT_EQ(t, tbd_held_count(td->dev), 1);
    KT_EXPECT(t, wait_done(&wtr, 2, td));

    for (auto &s : subs)
        complete(&s.may_exit);
    complete(&w.may_exit);
    complete(&r.may_exit);
    for (auto *k : ks)
        stop_held(k);
    stop_held(wk);
    stop_held(rk);
    for (auto &s : subs)
        put_io_context(s.ioc);
    put_io_context(w.ioc);
    put_io_context(r.ioc);
    td_destroy(td);
}

void cfq_tunables(ktest *t)
{
    struct tdisk *td = td_create("cfq");
    struct elevator_queue *e = td->q->elevator;
    struct elv_fs_entry *a = e->type->elevator_attrs;
    char page[64];
    struct {
        const char *name;
        const char *write;
        const char *read;
    } cases[] = {
        {"quantum", nullptr, "8\n"},          {"fifo_expire_sync", nullptr, "124\n"},
        {"fifo_expire_async", nullptr, "248\n"}, {"back_seek_max", nullptr, "16384\n"},
        {"back_seek_penalty", nullptr, "2\n"}, {"slice_sync", nullptr, "100\n"},
        {"slice_async", nullptr, "40\n"},     {"slice_async_rq", nullptr, "2\n"},
        {"slice_idle", nullptr, "8\n"},       {"group_idle", nullptr, "8\n"},
        {"low_latency", nullptr, "1\n"},      {"target_latency", nullptr, "300\n"},
        {"quantum", "0", "1\n"},              {"slice_idle", "5", "8\n"},
        {"slice_idle", "0", "0\n"},           {"low_latency", "5", "1\n"},
        {"back_seek_penalty", "0", "1\n"},    {"slice_sync", "0", "4\n"},
    };
    for (auto &c : cases) {
        struct elv_fs_entry *ent = nullptr;
        for (struct elv_fs_entry *p = a; p->attr.name; p++)
            if (!strcmp(p->attr.name, c.name))
                ent = p;
        KT_EXPECT(t, ent != nullptr);
        if (!ent)
            continue;
        if (c.write)
            KT_EXPECT_EQ(t, ent->store(e, c.write, strlen(c.write)), (ssize_t)strlen(c.write));
        memset(page, 0, sizeof(page));
        ent->show(e, page);
        KT_EXPECT_STREQ(t, page, c.read);
    }
    td_destroy(td);
}

// ---- Switching with I/O in flight.

struct completer_ctx {
    struct tdisk *td;
    atomic_t stop;
};

int completer_fn(void *data)
{
    auto *c = (struct completer_ctx *)data;
    while (!atomic_read(&c->stop)) {
        td_complete_held(c->td);
        msleep(1);
    }
    td_complete_held(c->td);
    return 0;
}

void switch_with_io_in_flight(ktest *t)
{
    struct tdisk *td = td_create("cfq");
    td_hold(td);
    struct completer_ctx cc{td, {0}};
    struct task_struct *k = held(kthread_run(completer_fn, &cc, "elvcomp"));
    struct bio_tracker tr{};
    const char *names[] = {"deadline", "noop", "cfq", "deadline", "cfq"};
    int n = 0;
    for (const char *name : names) {
        for (int i = 0; i < 16; i++, n++)
            td_submit(td, (i & 1) ? WRITE : READ, (sector_t)((n * 8) % (TD_SECTORS - 8)), 8, &tr,
                      (unsigned char)n);
        KT_EXPECT_EQ(t, elevator_change(td->q, name), 0);
        KT_EXPECT_STREQ(t, sched_name(td), name);
    }
    KT_EXPECT(t, wait_done(&tr, n));
    KT_EXPECT_EQ(t, atomic_read(&tr.errors), 0);
    atomic_set(&cc.stop, 1);
    stop_held(k);
    KT_EXPECT_EQ(t, tbd_held_count(td->dev), 0);
    KT_EXPECT_EQ(t, td->q->nr_sorted, 0u);
    td_destroy(td);
}

// ---- I/O priorities and contexts.

void ioprio_calls(ktest *t)
{
    // A task that never did I/O reads as class none, level 4.
    struct bio_tracker tr{};
    struct tdisk *td = td_create("cfq");
    struct submitter idle{td, READ, 0, -1, &tr, nullptr, {}, {}};
    init_completion(&idle.submitted);
    init_completion(&idle.may_exit);
    struct task_struct *k = held(kthread_create(submitter_fn, &idle, "elvidle"));
    KT_EXPECT_EQ(t, sys_ioprio_get(IOPRIO_WHO_PROCESS, k->pid), 4);

    const int be3 = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 3);
    struct {
        int which, value;
        long want;
    } sets[] = {
        {IOPRIO_WHO_PROCESS, be3, 0},
        {IOPRIO_WHO_PROCESS, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 8), -EINVAL},
        {IOPRIO_WHO_PROCESS, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 1), -EINVAL},
        {IOPRIO_WHO_PROCESS, IOPRIO_PRIO_VALUE(4, 0), -EINVAL},
        {IOPRIO_WHO_PROCESS, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 100), 0},
        {7, be3, -EINVAL},
    };
    for (auto &c : sets)
        KT_EXPECT_EQ(t, sys_ioprio_set(c.which, k->pid, c.value), c.want);
    KT_EXPECT_EQ(t, sys_ioprio_get(IOPRIO_WHO_PROCESS, k->pid), IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 100));
    KT_EXPECT_EQ(t, sys_ioprio_set(IOPRIO_WHO_PROCESS, k->pid, be3), 0);
    KT_EXPECT_EQ(t, sys_ioprio_get(IOPRIO_WHO_PROCESS, k->pid), be3);
    KT_EXPECT_EQ(t, sys_ioprio_get(7, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_ioprio_get(IOPRIO_WHO_PROCESS, 999999), -ESRCH);

    // Real time needs the administrator capability.
    struct cred *nc = prepare_creds();
    cap_lower(nc->cap_effective, CAP_SYS_ADMIN);
    const struct cred *old = override_creds(nc);
    KT_EXPECT_EQ(t, sys_ioprio_set(IOPRIO_WHO_PROCESS, k->pid, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 0)), -EPERM);
    revert_creds(old);
    put_cred(nc);
    KT_EXPECT_EQ(t, sys_ioprio_set(IOPRIO_WHO_PROCESS, k->pid, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 0)), 0);

    wake_up_process(k);
    wait_for_completion(&idle.submitted);
    complete(&idle.may_exit);
    KT_EXPECT(t, wait_done(&tr, 1));
    stop_held(k);
    // The context outlives its task while referenced; priority intact.
    KT_EXPECT(t, idle.ioc && idle.ioc->ioprio == IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 0));
    if (idle.ioc)
        put_io_context(idle.ioc);

    // Creating a context for a task that has one keeps the existing one.
    struct io_context *mine = get_task_io_context(current, GFP_KERNEL_CTX);
    KT_EXPECT(t, mine != nullptr);
    KT_EXPECT_EQ(t, create_task_io_context(current, GFP_KERNEL_CTX), 0);
    KT_EXPECT(t, current->io_context == mine);
    // A bio tied to the submitting task holds its context until freed,
    // without counting as the task's activity.
    long refs = atomic_long_read(&mine->refcount);
    int active = atomic_read(&mine->active_ref);
    struct bio *b = bio_alloc(GFP_KERNEL_CTX, 0);
    KT_EXPECT_EQ(t, bio_associate_current(b), 0);
    KT_EXPECT_EQ(t, bio_associate_current(b), -EBUSY);
    KT_EXPECT_EQ(t, atomic_long_read(&mine->refcount), refs + 1);
    KT_EXPECT_EQ(t, atomic_read(&mine->active_ref), active);
    bio_put(b);
    KT_EXPECT_EQ(t, atomic_long_read(&mine->refcount), refs);
    put_io_context(mine);
    td_destroy(td);
}

} // namespace

KTEST_SUITE(elevator, KTEST_CASE(scheduler_attribute), KTEST_CASE(default_and_boot_choice),
            KTEST_CASE(dispatch_sort_sweep), KTEST_CASE(merges_and_noop_order), KTEST_CASE(deadline_order),
            KTEST_CASE(deadline_tunables), KTEST_CASE(cfq_queues_per_process),
            KTEST_CASE(cfq_slices_idling_preemption), KTEST_CASE(cfq_tunables),
            KTEST_CASE(switch_with_io_in_flight), KTEST_CASE(ioprio_calls));
