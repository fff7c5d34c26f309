// tbd: the test block driver (see tbd.h).  Only exported interfaces of the
// block layer are used, as a loadable driver would.
#include "tbd.h"
#include "tbd_internal.h"

#include <tovix/bio.h>
#include <tovix/bitops.h>
#include <tovix/blk-mq.h>
#include <tovix/blkdev.h>
#include <tovix/debugfs.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/pm_runtime.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/not_built.h>
#include <tovix/pci.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/hdreg.h>

#define MODULE_PARAM_PREFIX "tbd."
#include <tovix/moduleparam.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int TBD_MAX_DEVICES = 16;
constexpr int TBD_MINORS = 16;

unsigned int nr = 0; // no disks unless a boot asks for them
unsigned int size_mb = 4;
unsigned int lbs = 512;
unsigned int pbs = 512;
char *mode = nullptr;
char *image = nullptr;
unsigned int max_sectors = 0;
unsigned int max_segments = 0;
unsigned int max_segment_size = 0;
unsigned int sq_tags = 0;
unsigned int hw_queues = 2;
unsigned int queue_depth = 4;
unsigned int reserved_tags = 1;
char *completion_name = nullptr;
unsigned int slow_us = 0;
unsigned int timeout_ms = 0;
unsigned int wcache = 0;
unsigned int fua = 1;
char *fail = nullptr;
// Disk 0 keeps its bytes in an ivshmem-plain device's shared memory, which
// outlives the machine (a file on the host), so a later boot sees them.
unsigned int ivshmem = 0;
struct tbd_device *ivshmem_dev; // disk 0 when its store is the BAR
u64 ivshmem_base;               // the BAR's physical address
// Disk 0's queue suspends at run time after this many idle milliseconds
// (sq mode only: the other modes have no request queue to hold back);
// negative: never.
int rpm_ms = -1;

int tbd_major;
struct tbd_device *devices[TBD_MAX_DEVICES];
DEFINE_SPINLOCK(devices_lock);
atomic_t late_calls = ATOMIC_INIT(0);
struct dentry *debug_root;

// What the device made of a request.
enum class outcome { done, busy, lost, short_done };
// A failed request: good bytes succeed, the next bad bytes fail with err,
// any after them succeed again.
struct result {
    outcome what;
    unsigned int good; // bytes before the failure (or those a short one did)
    unsigned int bad;
    int err;
    bool faulted;
};

void note_call(struct tbd_device *dev, atomic_t *counter)
{
    atomic_inc(counter);
    if (READ_ONCE(dev->cleaned_up))
        atomic_inc(&late_calls);
}

bool is_mq(const struct tbd_device *dev) { return dev->params.mode == tbd_mode::mq; }

// ---- Storage in an ivshmem BAR.  The BAR lies outside the direct map and
// may be larger than the kernel can keep mapped, and requests run with
// interrupts off: each page is reached through an atomic one-page window.

constexpr unsigned int IVSHMEM_VENDOR = 0x1af4;
constexpr unsigned int IVSHMEM_PLAIN = 0x1110;
constexpr int IVSHMEM_SHM_BAR = 2;

int tbd_ivshmem_setup(struct tbd_device *dev)
{
    if (!ivshmem || dev->index != 0)
        return 0;
    if (dev->params.wcache) {
        pr_err("tbd: tbd.ivshmem takes no write cache\n");
        return -EINVAL;
    }
    struct pci_dev *pdev = pci_get_device(IVSHMEM_VENDOR, IVSHMEM_PLAIN, nullptr);
    if (!pdev) {
        pr_err("tbd: tbd.ivshmem: no ivshmem-plain device\n");
        return -ENODEV;
    }
    u64 start = pci_resource_start(pdev, IVSHMEM_SHM_BAR);
    u64 size = pci_resource_len(pdev, IVSHMEM_SHM_BAR);
    int err = pci_enable_device_mem(pdev);
    if (err || !start || !size || (start | size) & ((1u << 20) - 1) || start + size > 0x100000000ull) {
        pr_err("tbd: tbd.ivshmem: BAR %d at %#llx, %llu bytes, unusable (%d)\n", IVSHMEM_SHM_BAR,
               (unsigned long long)start, (unsigned long long)size, err);
        pci_dev_put(pdev);
        return err ? err : -EINVAL;
    }
    // The device stays referenced while the disk uses its memory.
    ivshmem_base = start;
    ivshmem_dev = dev;
    dev->nr_pages = (unsigned long)(size >> PAGE_SHIFT);
    dev->params.size_mb = (unsigned int)(size >> 20);
    pr_info("tbd%d: storage in ivshmem BAR %d at %#llx, %llu bytes\n", dev->index, IVSHMEM_SHM_BAR,
            (unsigned long long)start, (unsigned long long)size);
    return 1;
}

bool tbd_ivshmem_copy(struct tbd_device *dev, u64 off, char *buf, size_t len, bool to_disk)
{
    if (dev != ivshmem_dev)
        return false;
    while (len) {
        size_t in_page = (size_t)(off & (PAGE_SIZE - 1));
        size_t n = PAGE_SIZE - in_page < len ? PAGE_SIZE - in_page : len;
        char *w = (char *)kmap_atomic_prot_pfn((unsigned long)((ivshmem_base + off) >> PAGE_SHIFT), PAGE_KERNEL);
        if (to_disk)
            memcpy(w + in_page, buf, n);
        else
            memcpy(buf, w + in_page, n);
        kunmap_atomic(w);
        off += n;
        buf += n;
        len -= n;
    }
    return true;
}

// Storage outside the disk's own pages: the ivshmem BAR or a physical range.
bool tbd_outside_copy(struct tbd_device *dev, u64 off, char *buf, size_t len, bool to_disk)
{
    return tbd_ivshmem_copy(dev, off, buf, len, to_disk) || tbd_phys_copy(dev, off, buf, len, to_disk);
}

// ---- Storage.

// Copies between a buffer and an array of pages (high memory allowed).
void copy_pages(struct page **pages, u64 off, char *buf, size_t len, bool to_pages)
{
    while (len) {
        unsigned long idx = (unsigned long)(off >> PAGE_SHIFT);
        size_t in_page = (size_t)(off & (PAGE_SIZE - 1));
        size_t n = PAGE_SIZE - in_page < len ? PAGE_SIZE - in_page : len;
        char *p = (char *)kmap_atomic(pages[idx]);
        if (to_pages)
            memcpy(p + in_page, buf, n);
        else
            memcpy(buf, p + in_page, n);
        kunmap_atomic(p);
        off += n;
        buf += n;
        len -= n;
    }
}

void copy_page_between(struct page *to, struct page *from)
{
    char *d = (char *)kmap_atomic(to);
    char *s = (char *)kmap_atomic(from);
    memcpy(d, s, PAGE_SIZE);
    kunmap_atomic(s);
    kunmap_atomic(d);
}

// Reads see the newest data; a write lands in the cache (the pages) and,
// when durable (no cache, FUA, or a test's own copy), in the durable copy.
void tbd_store(struct tbd_device *dev, u64 off, char *buf, size_t len, bool durable)
{
    if (!dev->durable) {
        if (!tbd_outside_copy(dev, off, buf, len, true))
            copy_pages(dev->pages, off, buf, len, true);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(&dev->wc_lock, flags);
    copy_pages(dev->pages, off, buf, len, true);
    if (durable) {
        copy_pages(dev->durable, off, buf, len, true);
    } else {
        for (unsigned long i = (unsigned long)(off >> PAGE_SHIFT); i <= (unsigned long)((off + len - 1) >> PAGE_SHIFT);
             i++)
            __set_bit(i, dev->dirty);
    }
    spin_unlock_irqrestore(&dev->wc_lock, flags);
}

// Settles every page written since the last flush: a flush makes it
// durable, a power cut puts the durable copy back.
void tbd_settle_cache(struct tbd_device *dev, bool keep_new)
{
    if (!dev->durable)
        return;
    unsigned long flags;
    spin_lock_irqsave(&dev->wc_lock, flags);
    for (unsigned long i = 0; i < dev->nr_pages; i++)
        if (test_bit(i, dev->dirty)) {
            if (keep_new)
                copy_page_between(dev->durable[i], dev->pages[i]);
            else
                copy_page_between(dev->pages[i], dev->durable[i]);
            __clear_bit(i, dev->dirty);
        }
    spin_unlock_irqrestore(&dev->wc_lock, flags);
}

void tbd_cache_flush(struct tbd_device *dev)
{
    atomic_inc(&dev->flushes);
    tbd_settle_cache(dev, true);
}

// Moves the data of one bio, at most limit bytes of it: 0, or -EIO for a
// range past the end.  The only place where data moves.
int tbd_transfer_bio(struct tbd_device *dev, struct bio *bio, bool fua, unsigned int limit)
{
    note_call(dev, &dev->transfers);
    u64 off = (u64)bio->bi_iter.bi_sector << 9;
    u64 bytes = (u64)dev->nr_pages << PAGE_SHIFT;
    if (off + bio->bi_iter.bi_size > bytes)
        return -EIO;
    if (int r = tbd_ops_bio(dev, bio); r != TBD_OPS_MOVE_DATA)
        return r;
    bool write = bio_data_dir(bio) == WRITE;
    struct bvec_iter iter;
    struct bio_vec bv;
    bio_for_each_segment(bv, bio, iter) {
        if (!limit)
            break;
        unsigned int n = bv.bv_len < limit ? bv.bv_len : limit;
        char *p = (char *)kmap_atomic(bv.bv_page);
        if (write)
            tbd_store(dev, off, p + bv.bv_offset, n, fua);
        else if (!tbd_outside_copy(dev, off, p + bv.bv_offset, n, false))
            copy_pages(dev->pages, off, p + bv.bv_offset, n, false);
        kunmap_atomic(p);
        off += n;
        limit -= n;
    }
    return 0;
}

// ---- The operation log.

enum tbd_op op_of(u64 flags, unsigned int bytes, bool fs)
{
    if (!fs)
        return TBD_OP_OTHER;
    if (flags & REQ_DISCARD)
        return TBD_OP_DISCARD;
    if ((flags & REQ_FLUSH) && !bytes)
        return TBD_OP_FLUSH;
    return (flags & REQ_WRITE) ? TBD_OP_WRITE : TBD_OP_READ;
}

void tbd_log(struct tbd_device *dev, enum tbd_op op, u64 sector, u32 count, u64 flags, int hwq, int tag, int segs)
{
    unsigned long irq;
    spin_lock_irqsave(&dev->log_lock, irq);
    struct tbd_log_entry *e = &dev->log[dev->log_seq % TBD_LOG_SIZE];
    e->seq = dev->log_seq++;
    e->op = op;
    e->sector = sector;
    e->count = count;
    e->flags = flags;
    e->cpu = raw_smp_processor_id();
    e->hwq = hwq;
    e->tag = tag;
    e->segments = segs;
    if (dev->log_seq - dev->log_first > (u32)TBD_LOG_SIZE)
        dev->log_first = dev->log_seq - TBD_LOG_SIZE;
    spin_unlock_irqrestore(&dev->log_lock, irq);
}

// ---- Fault rules.

// Whether a rule fires for this operation; a firing rule is used up by one.
bool tbd_fault_check(struct tbd_device *dev, unsigned int dir, u64 pos, u32 nsect, struct tbd_fault *hit)
{
    bool fired = false;
    unsigned long flags;
    spin_lock_irqsave(&dev->fault_lock, flags);
    for (int i = 0; i < dev->nfaults; i++) {
        struct tbd_fault *f = &dev->faults[i];
        if (!(f->dir & dir))
            continue;
        // An empty flush has no sectors: a flush rule matches any.
        if (dir != TBD_DIR_FLUSH && (pos > f->end || pos + nsect - 1 < f->start))
            continue;
        if (f->skip) {
            f->skip--;
            continue;
        }
        *hit = *f;
        if (f->count > 0 && --f->count == 0) {
            for (int j = i; j + 1 < dev->nfaults; j++)
                dev->faults[j] = dev->faults[j + 1];
            dev->nfaults--;
        }
        fired = true;
        break;
    }
    spin_unlock_irqrestore(&dev->fault_lock, flags);
    return fired;
}

// Bytes of an operation at pos that lie before a fault's range, in whole
// logical blocks and at most total.
unsigned int good_bytes(struct tbd_device *dev, const struct tbd_fault *f, u64 pos, unsigned int total)
{
    if (f->start <= pos)
        return 0;
    u64 good = (f->start - pos) << 9;
    good -= good % dev->params.lbs;
    return good < total ? (unsigned int)good : total;
}

// ---- Requests (sq and mq).

result tbd_run_request(struct tbd_device *dev, struct request *rq, int hwq)
{
    unsigned int bytes = blk_rq_bytes(rq);
    bool fs = rq->cmd_type == REQ_TYPE_FS;
    tbd_log(dev, op_of(rq->cmd_flags, bytes, fs), blk_rq_pos(rq), bytes >> 9, rq->cmd_flags, hwq, rq->tag,
            rq->nr_phys_segments);
    if (!fs) {
        if (auto *fn = READ_ONCE(dev->command_observer))
            fn(dev->observer_data, rq);
        int err = tbd_scsi_execute(dev, rq);
        return {outcome::done, err ? 0u : bytes, 0, err, false};
    }
    if (auto *fn = READ_ONCE(dev->bio_observer)) {
        struct bio *bio;
        __rq_for_each_bio(bio, rq) fn(dev->observer_data, bio);
    }
    bool flush = (rq->cmd_flags & REQ_FLUSH) && !bytes;
    unsigned int dir = flush ? TBD_DIR_FLUSH : rq_data_dir(rq) == WRITE ? TBD_DIR_WRITE : TBD_DIR_READ;
    struct tbd_fault f;
    bool faulted = tbd_fault_check(dev, dir, blk_rq_pos(rq), bytes >> 9, &f);
    unsigned int good = bytes, bad = 0;
    if (faulted) {
        if (f.kind == tbd_fault_kind::busy) {
            atomic_inc(&dev->busy_count);
            return {outcome::busy, 0, 0, 0, true};
        }
        if (f.kind == tbd_fault_kind::lost) {
            atomic_inc(&dev->lost_count);
            return {outcome::lost, 0, 0, 0, true};
        }
        good = good_bytes(dev, &f, blk_rq_pos(rq), bytes);
        if (f.kind == tbd_fault_kind::short_done && !good)
            good = dev->params.lbs < bytes ? dev->params.lbs : bytes;
        if (f.kind == tbd_fault_kind::eio) {
            // Through the rule's last sector, in whole logical blocks.
            u64 end = f.end < blk_rq_pos(rq) + (bytes >> 9) ? (f.end + 1 - blk_rq_pos(rq)) << 9 : bytes;
            end = (end + dev->params.lbs - 1) / dev->params.lbs * dev->params.lbs;
            bad = (unsigned int)(end < bytes ? end : bytes) - good;
        }
    }
    if (flush) {
        if (!faulted)
            tbd_cache_flush(dev);
    } else {
        bool durable = (rq->cmd_flags & REQ_FUA) && dev->params.fua;
        // The bytes before the failure, and the bios wholly after it.
        unsigned int at = 0;
        struct bio *bio;
        __rq_for_each_bio(bio, rq)
        {
            unsigned int size = bio->bi_iter.bi_size;
            unsigned int n = 0;
            if (at < good)
                n = size < good - at ? size : good - at;
            else if (bad && at >= good + bad)
                n = size;
            if (n && tbd_transfer_bio(dev, bio, durable, n))
                return {outcome::done, 0, bytes, -EIO, false};
            at += size;
        }
    }
    if (!faulted)
        return {outcome::done, bytes, 0, 0, false};
    if (f.kind == tbd_fault_kind::short_done && good < bytes)
        return {outcome::short_done, good, 0, 0, true};
    atomic_inc(&dev->errors);
    if (flush)
        return {outcome::done, 0, 0, -EIO, true};
    return {outcome::done, good, bad, -EIO, true};
}

// Links a request the driver keeps into one of its lists.
void keep_rq(struct tbd_device *dev, struct request *rq, struct list_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->rq_lock, flags);
    list_add_tail(&rq->ipi_list, list);
    if (list == &dev->held)
        dev->nheld++;
    spin_unlock_irqrestore(&dev->rq_lock, flags);
}

// Unlinks a kept request (rq_lock held).  The link shares its place with
// the elevator's hash node, which must read as unhashed again.
void unkeep_rq(struct tbd_device *dev, struct request *rq, bool held)
{
    list_del(&rq->ipi_list);
    INIT_HLIST_NODE(&rq->hash);
    if (held)
        dev->nheld--;
}

// A request ended outside request_fn gave its legacy tag back: requests
// that found no free tag wait for this.
void tbd_tag_freed(struct request_queue *q)
{
    auto *dev = (struct tbd_device *)q->queuedata;
    if (!is_mq(dev) && dev->params.sq_tags)
        blk_run_queue_async(q);
}

// The completion step of either queue kind: the request ends with
// rq->errors.
void tbd_softirq_done(struct request *rq)
{
    struct request_queue *q = rq->q;
    if (q->mq_ops) {
        blk_mq_end_io(rq, rq->errors);
        return;
    }
    blk_end_request_all(rq, rq->errors);
    tbd_tag_freed(q);
}

void tbd_complete_async(struct request *rq)
{
    if (rq->q->mq_ops)
        blk_mq_complete_request(rq);
    else
        blk_complete_request(rq);
}

// Microseconds of the monotonic clock, wrapping: deadlines are compared by
// their signed difference.
static u32 slow_clock_us() { return (u32)(ktime_to_ns(ktime_get()) / NSEC_PER_USEC); }

// Ends (or keeps) a request the device has handled.  sq: queue lock held.
void tbd_finish(struct tbd_device *dev, struct request *rq, const result &r)
{
    bool mq = is_mq(dev);
    int err = r.err;
    if (err && r.bad) {
        // The part before and the failed part end now; what is left
        // succeeded and ends as any request does.
        if (mq) {
            if (r.good)
                blk_update_request(rq, 0, r.good);
            if (!blk_update_request(rq, err, r.bad)) {
                __blk_mq_end_io(rq, err);
                return;
            }
        } else {
            if (r.good)
                __blk_end_request(rq, 0, r.good);
            if (!__blk_end_request(rq, err, r.bad))
                return;
        }
        err = 0;
    }
    // A pass-through command's status lives in rq->errors: it ends at once.
    tbd_completion how = rq->cmd_type == REQ_TYPE_FS ? READ_ONCE(dev->completion) : tbd_completion::inline_done;
    if (how == tbd_completion::hold && !r.faulted) {
        keep_rq(dev, rq, &dev->held);
        return;
    }
    if (how == tbd_completion::timer) {
        unsigned int us = READ_ONCE(dev->slow_us);
        rq->errors = err;
        // The deadline is on the clock the waiters' delays are measured
        // with: the tick count can lag it on a busy host, and a deadline
        // in ticks would then end the delay early.
        rq->special = (void *)(unsigned long)(slow_clock_us() + us);
        unsigned long flags;
        spin_lock_irqsave(&dev->rq_lock, flags);
        bool first = list_empty(&dev->slow);
        list_add_tail(&rq->ipi_list, &dev->slow);
        if (first)
            mod_timer(&dev->slow_timer, jiffies + usecs_to_jiffies(us) + 1);
        spin_unlock_irqrestore(&dev->rq_lock, flags);
        return;
    }
    if (how == tbd_completion::softirq) {
        rq->errors = err;
        tbd_complete_async(rq);
        return;
    }
    if (mq)
        blk_mq_end_io(rq, err);
    else
        __blk_end_request_all(rq, err);
}

// The slow timer: completes the requests whose delay is over.
void tbd_slow_timer(unsigned long data)
{
    auto *dev = (struct tbd_device *)data;
    LIST_HEAD(due);
    unsigned long flags;
    spin_lock_irqsave(&dev->rq_lock, flags);
    while (!list_empty(&dev->slow)) {
        struct request *rq = list_first_entry(&dev->slow, struct request, ipi_list);
        s32 left = (s32)((u32)(unsigned long)rq->special - slow_clock_us());
        if (left > 0) {
            mod_timer(&dev->slow_timer, jiffies + usecs_to_jiffies((unsigned int)left) + 1);
            break;
        }
        unkeep_rq(dev, rq, false);
        list_add_tail(&rq->queuelist, &due);
    }
    spin_unlock_irqrestore(&dev->rq_lock, flags);
    while (!list_empty(&due)) {
        struct request *rq = list_first_entry(&due, struct request, queuelist);
        list_del_init(&rq->queuelist);
        tbd_complete_async(rq);
    }
}

// After BUSY: start the queue again.  A restart that comes before the
// block layer has put the refused request back is the block layer's to
// notice, as it would be for a device's completion interrupt.
void tbd_restart_timer(unsigned long data)
{
    auto *dev = (struct tbd_device *)data;
    if (is_mq(dev)) {
        blk_mq_start_stopped_hw_queues(dev->q, true);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(dev->q->queue_lock, flags);
    blk_start_queue(dev->q);
    spin_unlock_irqrestore(dev->q->queue_lock, flags);
}

// Held or lost requests are the time-out's to answer; others are on their
// way to completion.
enum blk_eh_timer_return tbd_timed_out(struct request *rq)
{
    auto *dev = (struct tbd_device *)rq->q->queuedata;
    atomic_inc(&dev->timeouts);
    enum blk_eh_timer_return ret = BLK_EH_RESET_TIMER;
    unsigned long flags;
    spin_lock_irqsave(&dev->rq_lock, flags);
    struct request *pos;
    bool held = false, found = false;
    list_for_each_entry(pos, &dev->held, ipi_list) if (pos == rq) found = held = true;
    list_for_each_entry(pos, &dev->lost, ipi_list) if (pos == rq) found = true;
    if (found) {
        ret = (enum blk_eh_timer_return)dev->timeout_answer;
        if (ret == BLK_EH_HANDLED) {
            unkeep_rq(dev, rq, held);
            rq->errors = -EIO;
        }
    }
    spin_unlock_irqrestore(&dev->rq_lock, flags);
    return ret;
}

// Preparation answers the rule's for a request starting in its range
// (queue lock held).
int tbd_prep_rq(struct request_queue *q, struct request *rq)
{
    auto *dev = (struct tbd_device *)q->queuedata;
    atomic_inc(&dev->prep_calls);
    int answer = dev->prep_answer;
    if (answer == BLKPREP_OK || blk_rq_pos(rq) < dev->prep_start || blk_rq_pos(rq) > dev->prep_end)
        return BLKPREP_OK;
    if (dev->prep_count > 0 && --dev->prep_count == 0)
        dev->prep_answer = BLKPREP_OK;
    if (answer == BLKPREP_KILL) {
        atomic_inc(&dev->prep_kills);
    } else if (answer == BLKPREP_DEFER) {
        atomic_inc(&dev->prep_defers);
        dev->prep_deferred = true;
    }
    return answer;
}

void tbd_request_fn(struct request_queue *q)
{
    auto *dev = (struct tbd_device *)q->queuedata;
    struct request *rq;
    dev->prep_deferred = false;
    while ((rq = blk_peek_request(q)) != nullptr) {
        if (dev->params.sq_tags) {
            if (blk_queue_start_tag(q, rq))
                break;
        } else {
            blk_start_request(rq);
        }
        result r = tbd_run_request(dev, rq, 0);
        switch (r.what) {
        case outcome::busy:
            blk_requeue_request(q, rq);
            blk_stop_queue(q);
            mod_timer(&dev->restart_timer, jiffies + 1);
            return;
        case outcome::lost:
            keep_rq(dev, rq, &dev->lost);
            break;
        case outcome::short_done:
            __blk_end_request(rq, 0, r.good);
            blk_requeue_request(q, rq);
            break;
        case outcome::done:
            tbd_finish(dev, rq, r);
            break;
        }
    }
    // A deferred request is tried again a little later.
    if (dev->prep_deferred)
        blk_delay_queue(q, 3);
}

int tbd_queue_rq(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
    auto *dev = (struct tbd_device *)hctx->queue->queuedata;
    result r = tbd_run_request(dev, rq, (int)hctx->queue_num);
    switch (r.what) {
    case outcome::busy:
        blk_mq_stop_hw_queue(hctx);
        mod_timer(&dev->restart_timer, jiffies + 1);
        return BLK_MQ_RQ_QUEUE_BUSY;
    case outcome::lost:
        keep_rq(dev, rq, &dev->lost);
        break;
    case outcome::short_done:
        blk_update_request(rq, 0, r.good);
        blk_mq_requeue_request(rq);
        blk_mq_kick_requeue_list(rq->q);
        break;
    case outcome::done:
        tbd_finish(dev, rq, r);
        break;
    }
    return BLK_MQ_RQ_QUEUE_OK;
}

struct blk_mq_ops tbd_mq_ops = {
    .queue_rq = tbd_queue_rq,
    .map_queue = blk_mq_map_queue,
    .timeout = tbd_timed_out,
    .complete = tbd_softirq_done,
};

// ---- Bio mode.

void tbd_make_request(struct request_queue *q, struct bio *bio)
{
    auto *dev = (struct tbd_device *)q->queuedata;
    // A make-request queue hands bios over even after its clean-up: the
    // driver itself refuses them then, as such drivers must.
    if (READ_ONCE(dev->cleaned_up)) {
        bio_endio(bio, -ENODEV);
        return;
    }
    unsigned int bytes = bio->bi_iter.bi_size;
    u64 pos = bio->bi_iter.bi_sector;
    tbd_log(dev, op_of(bio->bi_rw, bytes, true), pos, bytes >> 9, bio->bi_rw, 0, -1, bio->bi_vcnt);
    if (auto *fn = READ_ONCE(dev->bio_observer))
        fn(dev->observer_data, bio);
    bool flush_only = (bio->bi_rw & REQ_FLUSH) && !bytes;
    unsigned int dir = flush_only ? TBD_DIR_FLUSH : bio_data_dir(bio) == WRITE ? TBD_DIR_WRITE : TBD_DIR_READ;
    struct tbd_fault f;
    bool faulted = tbd_fault_check(dev, dir, pos, bytes >> 9, &f);
    if (faulted) {
        // Nothing here can be handed back or kept: every kind fails the
        // bio, after the part before the bad sectors.
        atomic_inc(&dev->errors);
        unsigned int good = good_bytes(dev, &f, pos, bytes);
        if (good && !flush_only)
            tbd_transfer_bio(dev, bio, false, good);
        bio_endio(bio, -EIO);
        return;
    }
    if (bio->bi_rw & REQ_FLUSH)
        tbd_cache_flush(dev);
    int err = flush_only ? 0 : tbd_transfer_bio(dev, bio, (bio->bi_rw & REQ_FUA) && dev->params.fua, bytes);
    bio_endio(bio, err);
}

// ---- Block device operations.

int tbd_open(struct block_device *bdev, fmode_t)
{
    auto *dev = (struct tbd_device *)bdev->bd_disk->private_data;
    note_call(dev, &dev->opens);
    return 0;
}

void tbd_release(struct gendisk *disk, fmode_t)
{
    // The last close may come after the disk is gone: that is allowed.
    auto *dev = (struct tbd_device *)disk->private_data;
    atomic_inc(&dev->releases);
}

int tbd_getgeo(struct block_device *bdev, struct hd_geometry *geo)
{
    auto *dev = (struct tbd_device *)bdev->bd_disk->private_data;
    note_call(dev, &dev->getgeos);
    // 64 heads of 32 sectors: one cylinder per MiB.
    geo->heads = 64;
    geo->sectors = 32;
    geo->cylinders = (unsigned short)(get_capacity(bdev->bd_disk) >> 11);
    geo->start = 0;
    return 0;
}

const struct block_device_operations tbd_fops = {
    .open = tbd_open,
    .release = tbd_release,
    .rw_page = tbd_rw_page,
    .ioctl = tbd_scsi_ioctl,
    .check_events = tbd_check_events,
    .revalidate_disk = tbd_revalidate_disk,
    .getgeo = tbd_getgeo,
};

// ---- Debugfs.

enum dbg_file {
    DBG_LOG,
    DBG_FAIL,
    DBG_COMPLETION,
    DBG_SLOW_US,
    DBG_HELD,
    DBG_RELEASE,
    DBG_POWER_CUT,
    DBG_STATS,
    DBG_PREP,
    DBG_NR
};
const char *const dbg_names[DBG_NR] = {"log",     "fail",      "completion", "slow_us", "held",
                                       "release", "power_cut", "stats",      "prep"};
const umode_t dbg_modes[DBG_NR] = {0644, 0644, 0644, 0644, 0444, 0200, 0200, 0444, 0644};
const char *const prep_names[] = {"ok", "kill", "defer"};
const char *const completion_names[] = {"inline", "softirq", "timer", "hold"};

struct dbg_ref {
    struct tbd_device *dev;
    enum dbg_file which;
};

const char *kind_name(tbd_fault_kind k)
{
    switch (k) {
    case tbd_fault_kind::eio:
        return "eio";
    case tbd_fault_kind::short_done:
        return "short";
    case tbd_fault_kind::lost:
        return "lost";
    case tbd_fault_kind::busy:
        return "busy";
    }
    return "?";
}

int dbg_show(struct seq_file *m, void *)
{
    auto *ref = (struct dbg_ref *)m->private_data;
    struct tbd_device *dev = ref->dev;
    switch (ref->which) {
    case DBG_LOG: {
        static const char *const ops[] = {"R", "W", "F", "D", "O"};
        auto *buf = (struct tbd_log_entry *)vmalloc(sizeof(struct tbd_log_entry) * TBD_LOG_SIZE);
        if (!buf)
            return -ENOMEM;
        int n = tbd_log_get(dev, buf, TBD_LOG_SIZE);
        for (int i = 0; i < n; i++)
            seq_printf(m, "%u %s %llu %u %llx %d %d %d %d\n", buf[i].seq, ops[buf[i].op],
                       (unsigned long long)buf[i].sector, buf[i].count, (unsigned long long)buf[i].flags, buf[i].cpu,
                       buf[i].hwq, buf[i].tag, buf[i].segments);
        vfree(buf);
        break;
    }
    case DBG_FAIL: {
        unsigned long flags;
        spin_lock_irqsave(&dev->fault_lock, flags);
        for (int i = 0; i < dev->nfaults; i++) {
            const struct tbd_fault *f = &dev->faults[i];
            seq_printf(m, "%llu-%llu:%s%s%s:%d:%s:%u\n", (unsigned long long)f->start, (unsigned long long)f->end,
                       f->dir & TBD_DIR_READ ? "r" : "", f->dir & TBD_DIR_WRITE ? "w" : "",
                       f->dir & TBD_DIR_FLUSH ? "f" : "", f->count, kind_name(f->kind), f->skip + 1);
        }
        spin_unlock_irqrestore(&dev->fault_lock, flags);
        break;
    }
    case DBG_COMPLETION:
        seq_printf(m, "%s\n", completion_names[(int)READ_ONCE(dev->completion)]);
        break;
    case DBG_SLOW_US:
        seq_printf(m, "%u\n", READ_ONCE(dev->slow_us));
        break;
    case DBG_HELD: {
        unsigned long flags;
        spin_lock_irqsave(&dev->rq_lock, flags);
        seq_printf(m, "%d\n", dev->nheld);
        struct request *rq;
        list_for_each_entry(rq, &dev->held, ipi_list)
            seq_printf(m, "%llu %u\n", (unsigned long long)blk_rq_pos(rq), blk_rq_sectors(rq));
        spin_unlock_irqrestore(&dev->rq_lock, flags);
        break;
    }
    case DBG_STATS:
        seq_printf(m, "transfers %d\nflushes %d\npower_cuts %d\nlost %d\nbusy %d\nerrors %d\ntimeouts %d\ndirty %lu\n",
                   atomic_read(&dev->transfers), atomic_read(&dev->flushes), atomic_read(&dev->power_cuts),
                   atomic_read(&dev->lost_count), atomic_read(&dev->busy_count), atomic_read(&dev->errors),
                   atomic_read(&dev->timeouts), tbd_cache_dirty(dev));
        break;
    case DBG_PREP: {
        unsigned long flags;
        spin_lock_irqsave(dev->q->queue_lock, flags);
        int answer = dev->prep_answer;
        seq_printf(m, "%llu-%llu %s %d\n", (unsigned long long)dev->prep_start, (unsigned long long)dev->prep_end,
                   answer >= 0 && answer <= 2 ? prep_names[answer] : "?", dev->prep_count);
        spin_unlock_irqrestore(dev->q->queue_lock, flags);
        seq_printf(m, "calls %d\nkills %d\ndeferrals %d\n", atomic_read(&dev->prep_calls),
                   atomic_read(&dev->prep_kills), atomic_read(&dev->prep_defers));
        break;
    }
    default:
        break;
    }
    return 0;
}

int dbg_open(struct inode *inode, struct file *file) { return single_open(file, dbg_show, inode->i_private); }

// Parses "WORD [N [N]]" into the word and up to two numbers.
int split_words(char *s, char **word, long *a, long *b)
{
    *a = *b = 0;
    while (*s == ' ')
        s++;
    *word = s;
    while (*s && *s != ' ')
        s++;
    if (*s)
        *s++ = 0;
    char *end;
    if (*s) {
        *a = simple_strtol(s, &end, 0);
        s = end;
        while (*s == ' ')
            s++;
        if (*s)
            *b = simple_strtol(s, &end, 0);
    }
    return 0;
}

ssize_t dbg_write(struct file *file, const char *ubuf, size_t count, loff_t *ppos)
{
    auto *ref = (struct dbg_ref *)((struct seq_file *)file->private_data)->private_data;
    struct tbd_device *dev = ref->dev;
    char buf[96];
    loff_t pos = 0;
    size_t n = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
    ssize_t got = simple_write_to_buffer(buf, sizeof(buf) - 1, &pos, ubuf, n);
    if (got < 0)
        return got;
    buf[got] = 0;
    while (got && (buf[got - 1] == '\n' || buf[got - 1] == ' '))
        buf[--got] = 0;
    switch (ref->which) {
    case DBG_LOG:
        tbd_log_clear(dev);
        break;
    case DBG_FAIL: {
        if (!strcmp(buf, "clear")) {
            tbd_fault_clear(dev);
            break;
        }
        struct tbd_fault f;
        int ret = tbd_fault_parse(buf, &f);
        if (!ret)
            ret = tbd_fault_add(dev, &f);
        if (ret)
            return ret;
        break;
    }
    case DBG_COMPLETION: {
        int i = 0;
        while (i < 4 && strcmp(buf, completion_names[i]))
            i++;
        if (i == 4)
            return -EINVAL;
        tbd_set_completion(dev, (tbd_completion)i, READ_ONCE(dev->slow_us));
        break;
    }
    case DBG_SLOW_US: {
        unsigned int us;
        if (kstrtouint(buf, 0, &us))
            return -EINVAL;
        WRITE_ONCE(dev->slow_us, us);
        break;
    }
    case DBG_RELEASE: {
        char *word;
        long err, bytes;
        split_words(buf, &word, &err, &bytes);
        if (err < 0 || bytes < 0)
            return -EINVAL;
        if (!strcmp(word, "all"))
            tbd_release_all(dev, (int)-err);
        else if (!strcmp(word, "one"))
            tbd_release_one(dev, (int)-err, (unsigned int)bytes);
        else
            return -EINVAL;
        break;
    }
    case DBG_POWER_CUT:
        tbd_power_cut(dev);
        break;
    case DBG_PREP: {
        if (dev->params.mode != tbd_mode::sq)
            return -EINVAL;
        if (!strcmp(buf, "clear")) {
            tbd_set_prep(dev, 0, 0, BLKPREP_OK, 0);
            break;
        }
        // "START-END ANSWER [COUNT]": the range parses as a fault rule's.
        char *word;
        long count, unused;
        char *sp = strchr(buf, ' ');
        if (!sp)
            return -EINVAL;
        *sp = 0;
        split_words(sp + 1, &word, &count, &unused);
        int answer = 0;
        while (answer < 3 && strcmp(word, prep_names[answer]))
            answer++;
        struct tbd_fault f;
        char range[64];
        snprintf(range, sizeof(range), "%s:rw", buf);
        if (answer == 3 || tbd_fault_parse(range, &f))
            return -EINVAL;
        tbd_set_prep(dev, f.start, f.end, answer, (int)count);
        break;
    }
    default:
        return -EINVAL;
    }
    *ppos += (loff_t)count;
    return (ssize_t)count;
}

constexpr struct file_operations make_dbg_fops()
{
    struct file_operations f{};
    f.llseek = seq_lseek;
    f.read = seq_read;
    f.write = dbg_write;
    f.open = dbg_open;
    f.release = single_release;
    return f;
}
constinit const struct file_operations dbg_fops = make_dbg_fops();

void tbd_debugfs_add(struct tbd_device *dev)
{
    if (!debug_root)
        return;
    char name[16];
    snprintf(name, sizeof(name), "tbd%d", dev->index);
    dev->debug_dir = debugfs_create_dir(name, debug_root);
    if (!dev->debug_dir)
        return;
    auto *refs = (struct dbg_ref *)kzalloc(DBG_NR * sizeof(struct dbg_ref), GFP_KERNEL_CTX);
    if (!refs)
        return;
    // The references live as long as the device record, which is never
    // freed (late calls must still find it).
    for (int i = 0; i < DBG_NR; i++) {
        refs[i] = {dev, (enum dbg_file)i};
        debugfs_create_file(dbg_names[i], dbg_modes[i], dev->debug_dir, &refs[i], &dbg_fops);
    }
}

// ---- Set-up.

bool valid_block_size(unsigned int s) { return s >= 512 && s <= 4096 && !(s & (s - 1)); }

void free_page_array(struct page **pages, unsigned long n)
{
    if (!pages)
        return;
    for (unsigned long i = 0; i < n; i++)
        if (pages[i])
            __free_page(pages[i]);
    vfree(pages);
}

struct page **alloc_page_array(unsigned long n)
{
    auto **pages = (struct page **)vzalloc(n * sizeof(struct page *));
    if (!pages)
        return nullptr;
    for (unsigned long i = 0; i < n; i++) {
        pages[i] = alloc_page(GFP_KERNEL_CTX | GFP_ZONE_HIGHMEM | GFP_ZEROED);
        if (!pages[i]) {
            free_page_array(pages, n);
            return nullptr;
        }
    }
    return pages;
}

void tbd_free_storage(struct tbd_device *dev)
{
    tbd_phys_free(dev);
    if (ivshmem_dev == dev)
        ivshmem_dev = nullptr;
    free_page_array(dev->pages, dev->nr_pages);
    free_page_array(dev->durable, dev->nr_pages);
    kfree(dev->dirty);
    dev->pages = dev->durable = nullptr;
    dev->dirty = nullptr;
}

int tbd_make_queue(struct tbd_device *dev)
{
    const struct tbd_params *p = &dev->params;
    if (p->mode == tbd_mode::mq) {
        auto *set = (struct blk_mq_tag_set *)kzalloc(sizeof(struct blk_mq_tag_set), GFP_KERNEL_CTX);
        if (!set)
            return -ENOMEM;
        set->ops = &tbd_mq_ops;
        set->nr_hw_queues = p->hw_queues ? p->hw_queues : 1;
        set->queue_depth = p->queue_depth ? p->queue_depth : 4;
        set->reserved_tags = p->reserved_tags;
        set->flags = BLK_MQ_F_SHOULD_MERGE | BLK_MQ_F_SG_MERGE;
        set->timeout = p->timeout_ms ? (unsigned int)msecs_to_jiffies(p->timeout_ms) : 0;
        set->driver_data = dev;
        if (blk_mq_alloc_tag_set(set)) {
            kfree(set);
            return -ENOMEM;
        }
        struct request_queue *q = blk_mq_init_queue(set);
        if (IS_ERR_OR_NULL(q)) {
            blk_mq_free_tag_set(set);
            kfree(set);
            return -ENOMEM;
        }
        dev->tag_set = set;
        dev->q = q;
        q->queuedata = dev;
        blk_queue_softirq_done(q, tbd_softirq_done);
    } else if (p->mode == tbd_mode::sq) {
        dev->q = blk_init_queue(tbd_request_fn, &dev->lock);
        if (!dev->q)
            return -ENOMEM;
        dev->q->queuedata = dev;
        blk_queue_softirq_done(dev->q, tbd_softirq_done);
        blk_queue_prep_rq(dev->q, tbd_prep_rq);
        if (p->timeout_ms) {
            blk_queue_rq_timeout(dev->q, (unsigned int)msecs_to_jiffies(p->timeout_ms));
            blk_queue_rq_timed_out(dev->q, tbd_timed_out);
        }
        if (p->sq_tags && blk_queue_init_tags(dev->q, (int)p->sq_tags, nullptr)) {
            blk_cleanup_queue(dev->q);
            dev->q = nullptr;
            return -ENOMEM;
        }
    } else {
        dev->q = blk_alloc_queue(GFP_KERNEL_CTX);
        if (!dev->q)
            return -ENOMEM;
        blk_queue_make_request(dev->q, tbd_make_request);
        dev->q->queuedata = dev;
    }
    struct request_queue *q = dev->q;
    blk_queue_logical_block_size(q, (unsigned short)p->lbs);
    blk_queue_physical_block_size(q, p->pbs);
    if (p->max_sectors)
        blk_queue_max_hw_sectors(q, p->max_sectors);
    if (p->max_segments)
        blk_queue_max_segments(q, (unsigned short)p->max_segments);
    if (p->max_segment_size)
        blk_queue_max_segment_size(q, p->max_segment_size);
    if (p->wcache)
        blk_queue_flush(q, (unsigned int)(REQ_FLUSH | (p->fua ? REQ_FUA : 0)));
    return 0;
}

// The tag set goes only with a queue that never reached a disk: a queue
// that did may be released much later (an open file holds the disk), and
// its release still walks the set's contexts and requests.  The set then
// stays with the device record, which is never freed either.
void tbd_free_queue(struct tbd_device *dev, bool registered)
{
    blk_cleanup_queue(dev->q);
    if (dev->tag_set && !registered) {
        blk_mq_free_tag_set((struct blk_mq_tag_set *)dev->tag_set);
        kfree(dev->tag_set);
        dev->tag_set = nullptr;
    }
}

// ---- Run-time PM of disk 0 (tbd.rpm_ms).  The disk's device suspends
// once its queue has been idle for the delay; the queue holds requests
// back while the device is down and asks for a resume when one arrives.
atomic_t rpm_suspends = ATOMIC_INIT(0);
atomic_t rpm_resumes = ATOMIC_INIT(0);

struct tbd_device *tbd_of_disk_dev(struct device *ddev) { return (struct tbd_device *)dev_to_disk(ddev)->private_data; }

int tbd_runtime_suspend(struct device *ddev)
{
    struct request_queue *q = tbd_of_disk_dev(ddev)->q;
    int err = blk_pre_runtime_suspend(q);
    if (err)
        return err;
    atomic_inc(&rpm_suspends);
    blk_post_runtime_suspend(q, 0);
    return 0;
}

int tbd_runtime_resume(struct device *ddev)
{
    struct request_queue *q = tbd_of_disk_dev(ddev)->q;
    blk_pre_runtime_resume(q);
    atomic_inc(&rpm_resumes);
    blk_post_runtime_resume(q, 0);
    return 0;
}

struct dev_pm_domain tbd_rpm_domain = {
    .ops = {.runtime_suspend = tbd_runtime_suspend, .runtime_resume = tbd_runtime_resume},
};

// Before add_disk: the partition scan's requests are already counted.
void tbd_rpm_setup(struct tbd_device *dev)
{
    if (dev->index != 0 || rpm_ms < 0)
        return;
    if (dev->params.mode != tbd_mode::sq) {
        printk(KERN_WARNING "tbd: rpm_ms needs mode=sq; disk 0 stays powered\n");
        return;
    }
    struct device *ddev = disk_to_dev(dev->disk);
    ddev->pm_domain = &tbd_rpm_domain;
    pm_runtime_set_active(ddev);
    pm_runtime_enable(ddev);
    blk_pm_runtime_init(dev->q, ddev);
    pm_runtime_mark_last_busy(ddev);
    pm_runtime_set_autosuspend_delay(ddev, rpm_ms);
}

struct tbd_device *tbd_setup(int index, const struct tbd_params *p, const char *image_path)
{
    if (!valid_block_size(p->lbs) || !valid_block_size(p->pbs) || p->pbs < p->lbs || !p->size_mb)
        return nullptr;
    if (p->mode == tbd_mode::mq && (p->hw_queues > 4 || p->reserved_tags >= p->queue_depth))
        return nullptr;
    auto *dev = (struct tbd_device *)vzalloc(sizeof(struct tbd_device));
    if (!dev)
        return nullptr;
    dev->index = index;
    dev->params = *p;
    spin_lock_init(&dev->lock);
    spin_lock_init(&dev->rq_lock);
    spin_lock_init(&dev->wc_lock);
    spin_lock_init(&dev->fault_lock);
    spin_lock_init(&dev->log_lock);
    INIT_LIST_HEAD(&dev->held);
    INIT_LIST_HEAD(&dev->lost);
    INIT_LIST_HEAD(&dev->slow);
    setup_timer(&dev->slow_timer, tbd_slow_timer, (unsigned long)dev);
    setup_timer(&dev->restart_timer, tbd_restart_timer, (unsigned long)dev);
    dev->completion = p->slow_us && p->completion == tbd_completion::inline_done ? tbd_completion::timer : p->completion;
    dev->slow_us = p->slow_us;
    dev->timeout_answer = BLK_EH_HANDLED;
    dev->nr_pages = p->size_mb << (20 - PAGE_SHIFT);
    if (tbd_phys_setup(dev) < 0)
        goto fail;
    if (!dev->phys_base && tbd_ivshmem_setup(dev) < 0)
        goto fail;
    // A disk in a physical range or a BAR has no pages of its own.
    dev->pages = dev->phys_base || ivshmem_dev == dev ? (struct page **)vzalloc(dev->nr_pages * sizeof(struct page *))
                                : alloc_page_array(dev->nr_pages);
    if (!dev->pages)
        goto fail;
    if (p->wcache) {
        dev->durable = alloc_page_array(dev->nr_pages);
        dev->dirty = (u32 *)kzalloc(BITS_TO_LONGS(dev->nr_pages) * sizeof(bitmap_word), GFP_KERNEL_CTX);
        if (!dev->durable || !dev->dirty)
            goto fail;
    }
    if (image_path && *image_path && tbd_load_image(dev, image_path))
        goto fail;
    if (tbd_make_queue(dev))
        goto fail;

    dev->disk = alloc_disk(p->minors);
    if (!dev->disk)
        goto fail_queue;
    dev->disk->major = tbd_major;
    dev->disk->first_minor = index * TBD_MINORS;
    dev->disk->fops = &tbd_fops;
    dev->disk->private_data = dev;
    dev->disk->queue = dev->q;
    dev->disk->flags |= p->flags;
    snprintf(dev->disk->disk_name, sizeof(dev->disk->disk_name), "tbd%d", index);
    // A BAR disk is as large as the BAR.
    set_capacity(dev->disk, (sector_t)(ivshmem_dev == dev ? dev->params.size_mb : p->size_mb) << 11);
    tbd_debugfs_add(dev);
    tbd_ops_setup(dev);
    tbd_rpm_setup(dev);
    add_disk(dev->disk);
    tbd_ops_added(dev);
    return dev;

fail_queue:
    tbd_free_queue(dev, false);
fail:
    tbd_free_storage(dev);
    vfree(dev);
    return nullptr;
}

int tbd_claim_index(struct tbd_device *dev)
{
    spin_lock(&devices_lock);
    for (int i = 0; i < TBD_MAX_DEVICES; i++)
        if (!devices[i]) {
            devices[i] = dev;
            spin_unlock(&devices_lock);
            return i;
        }
    spin_unlock(&devices_lock);
    return -1;
}

// tbd.fail=DISK:SPEC[,DISK:SPEC...]
void tbd_apply_boot_faults(void)
{
    if (!fail)
        return;
    char rule[64];
    const char *s = fail;
    while (*s) {
        size_t n = 0;
        while (s[n] && s[n] != ',')
            n++;
        if (n < sizeof(rule)) {
            memcpy(rule, s, n);
            rule[n] = 0;
            char *spec;
            unsigned long disk = simple_strtoul(rule, &spec, 10);
            struct tbd_fault f;
            struct tbd_device *dev = disk < TBD_MAX_DEVICES ? devices[disk] : nullptr;
            if (*spec != ':' || !dev || tbd_fault_parse(spec + 1, &f) || tbd_fault_add(dev, &f))
                pr_err("tbd: bad fault rule %s\n", rule);
        } else {
            pr_err("tbd: fault rule too long\n");
        }
        s += n;
        if (*s == ',')
            s++;
    }
}

int __init tbd_init(void)
{
    tbd_major = register_blkdev(0, "tbd");
    if (tbd_major < 0)
        return tbd_major;
    if (debugfs_initialized())
        debug_root = debugfs_create_dir("tbd", nullptr);
    struct tbd_params p = tbd_default_params();
    for (unsigned i = 0; i < nr && i < TBD_MAX_DEVICES; i++) {
        struct tbd_device *dev = tbd_setup((int)i, &p, i == 0 ? image : nullptr);
        if (!dev) {
            pr_err("tbd: disk %u could not be made\n", i);
            break;
        }
        devices[i] = dev;
    }
    tbd_apply_boot_faults();
    return 0;
}
device_initcall(tbd_init);

tbd_completion completion_of(const char *s)
{
    for (int i = 0; s && i < 4; i++)
        if (!strcmp(s, completion_names[i]))
            return (tbd_completion)i;
    return tbd_completion::inline_done;
}

} // namespace

// SCSI, integrity and special operations: SYNCHRONIZE CACHE.
void tbd_flush_cache(struct tbd_device *dev) { tbd_cache_flush(dev); }

module_param(nr, uint, 0444);
module_param(size_mb, uint, 0444);
module_param(lbs, uint, 0444);
module_param(pbs, uint, 0444);
module_param(mode, charp, 0444);
module_param(image, charp, 0444);
module_param(max_sectors, uint, 0444);
module_param(max_segments, uint, 0444);
module_param(max_segment_size, uint, 0444);
module_param(sq_tags, uint, 0444);
module_param(hw_queues, uint, 0444);
module_param(queue_depth, uint, 0444);
module_param(reserved_tags, uint, 0444);
module_param_named(completion, completion_name, charp, 0444);
module_param(slow_us, uint, 0444);
module_param(timeout_ms, uint, 0444);
module_param(wcache, uint, 0444);
module_param(fua, uint, 0444);
module_param(fail, charp, 0444);
module_param(ivshmem, uint, 0444);
module_param(rpm_ms, int, 0444);

extern "C" {

struct tbd_params tbd_default_params(void)
{
    tbd_mode m = tbd_mode::bio;
    if (mode && !strcmp(mode, "sq"))
        m = tbd_mode::sq;
    else if (mode && !strcmp(mode, "mq"))
        m = tbd_mode::mq;
    struct tbd_params p = {
        .size_mb = size_mb,
        .lbs = lbs,
        .pbs = pbs < lbs ? lbs : pbs,
        .mode = m,
        .minors = TBD_MINORS,
        .flags = 0,
        .max_sectors = max_sectors,
        .max_segments = max_segments,
        .max_segment_size = max_segment_size,
        .sq_tags = sq_tags,
        .hw_queues = hw_queues,
        .queue_depth = queue_depth,
        .reserved_tags = reserved_tags,
        .completion = completion_of(completion_name),
        .slow_us = slow_us,
        .timeout_ms = timeout_ms,
        .wcache = wcache != 0,
        .fua = fua != 0,
    };
    return p;
}

struct tbd_device *tbd_get(int index)
{
    if (index < 0 || index >= TBD_MAX_DEVICES)
        return nullptr;
    spin_lock(&devices_lock);
    struct tbd_device *dev = devices[index];
    spin_unlock(&devices_lock);
    return dev;
}

struct tbd_device *tbd_create(const struct tbd_params *params)
{
    // The slot is reserved first so that the name is unique.
    static struct tbd_device placeholder;
    int index = tbd_claim_index(&placeholder);
    if (index < 0)
        return nullptr;
    struct tbd_device *dev = tbd_setup(index, params, nullptr);
    spin_lock(&devices_lock);
    devices[index] = dev;
    spin_unlock(&devices_lock);
    return dev;
}

void tbd_destroy(struct tbd_device *dev)
{
    // Nothing the driver keeps may outlive the queue.
    tbd_set_completion(dev, tbd_completion::inline_done, 0);
    tbd_fault_clear(dev);
    tbd_release_all(dev, -EIO);
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&dev->rq_lock, flags);
        struct request *rq = list_empty(&dev->lost) ? nullptr : list_first_entry(&dev->lost, struct request, ipi_list);
        if (rq)
            unkeep_rq(dev, rq, false);
        spin_unlock_irqrestore(&dev->rq_lock, flags);
        if (!rq)
            break;
        rq->errors = -EIO;
        tbd_complete_async(rq);
    }
    tbd_ops_teardown(dev);
    del_gendisk(dev->disk);
    tbd_free_queue(dev, true);
    del_timer_sync(&dev->slow_timer);
    del_timer_sync(&dev->restart_timer);
    WRITE_ONCE(dev->cleaned_up, true);
    debugfs_remove_recursive(dev->debug_dir);
    dev->debug_dir = nullptr;
    spin_lock(&devices_lock);
    if (devices[dev->index] == dev)
        devices[dev->index] = nullptr;
    spin_unlock(&devices_lock);
    // The disk record may outlive this (open files hold it); the driver's
    // state stays too, so that a late call is seen and counted.
    put_disk(dev->disk);
}

int tbd_late_calls(void) { return atomic_read(&late_calls); }

void tbd_copy_out(struct tbd_device *dev, u64 off, void *buf, size_t len)
{
    if (!tbd_outside_copy(dev, off, (char *)buf, len, false))
        copy_pages(dev->pages, off, (char *)buf, len, false);
}

int tbd_load_image(struct tbd_device *dev, const char *path)
{
    struct file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f)) {
        pr_err("tbd: cannot open image %s: %ld\n", path, PTR_ERR(f));
        return (int)PTR_ERR(f);
    }
    char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL_CTX);
    loff_t pos = 0;
    u64 cap = (u64)dev->nr_pages << PAGE_SHIFT;
    int ret = 0;
    while (buf && (u64)pos < cap) {
        ssize_t n = vfs_read(f, buf, PAGE_SIZE, &pos);
        if (n < 0) {
            ret = (int)n;
            break;
        }
        if (n == 0)
            break;
        tbd_store(dev, (u64)pos - (u64)n, buf, (size_t)n, true);
    }
    if (!buf)
        ret = -ENOMEM;
    kfree(buf);
    filp_close(f, nullptr);
    return ret;
}

void tbd_copy_in(struct tbd_device *dev, u64 off, const void *buf, size_t len)
{
    tbd_store(dev, off, (char *)const_cast<void *>(buf), len, true);
}

void tbd_set_completion(struct tbd_device *dev, tbd_completion mode, unsigned int us)
{
    WRITE_ONCE(dev->slow_us, us);
    WRITE_ONCE(dev->completion, mode);
}

int tbd_held_count(struct tbd_device *dev)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->rq_lock, flags);
    int n = dev->nheld;
    spin_unlock_irqrestore(&dev->rq_lock, flags);
    return n;
}

int tbd_held_list(struct tbd_device *dev, struct request **out, int max)
{
    int n = 0;
    unsigned long flags;
    spin_lock_irqsave(&dev->rq_lock, flags);
    struct request *rq;
    list_for_each_entry(rq, &dev->held, ipi_list) if (n < max) out[n++] = rq;
    spin_unlock_irqrestore(&dev->rq_lock, flags);
    return n;
}

bool tbd_release_one(struct tbd_device *dev, int error, unsigned int bytes)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->rq_lock, flags);
    if (list_empty(&dev->held)) {
        spin_unlock_irqrestore(&dev->rq_lock, flags);
        return false;
    }
    struct request *rq = list_first_entry(&dev->held, struct request, ipi_list);
    unsigned int left = blk_rq_bytes(rq);
    bool partial = bytes && bytes < left;
    if (!partial)
        unkeep_rq(dev, rq, true);
    spin_unlock_irqrestore(&dev->rq_lock, flags);
    if (is_mq(dev)) {
        if (partial)
            blk_update_request(rq, error, bytes);
        else
            blk_mq_end_io(rq, error);
    } else {
        if (partial)
            blk_end_request(rq, error, bytes);
        else
            blk_end_request_all(rq, error);
        tbd_tag_freed(dev->q);
    }
    return true;
}

int tbd_release_all(struct tbd_device *dev, int error)
{
    int n = 0;
    while (tbd_release_one(dev, error, 0))
        n++;
    return n;
}

void tbd_set_prep(struct tbd_device *dev, u64 start, u64 end, int answer, int count)
{
    if (dev->params.mode != tbd_mode::sq)
        return;
    unsigned long flags;
    spin_lock_irqsave(dev->q->queue_lock, flags);
    dev->prep_start = start;
    dev->prep_end = end;
    dev->prep_count = count;
    dev->prep_answer = answer;
    __blk_run_queue(dev->q);
    spin_unlock_irqrestore(dev->q->queue_lock, flags);
}

void tbd_set_observers(struct tbd_device *dev, void (*bio_fn)(void *data, struct bio *bio),
                       void (*cmd_fn)(void *data, struct request *rq), void *data)
{
    WRITE_ONCE(dev->observer_data, data);
    WRITE_ONCE(dev->bio_observer, bio_fn);
    WRITE_ONCE(dev->command_observer, cmd_fn);
}

int tbd_requeue_held(struct tbd_device *dev)
{
    LIST_HEAD(back);
    int n = 0;
    unsigned long flags;
    spin_lock_irqsave(&dev->rq_lock, flags);
    while (!list_empty(&dev->held)) {
        struct request *rq = list_first_entry(&dev->held, struct request, ipi_list);
        unkeep_rq(dev, rq, true);
        // Newest first onto the local list: requeueing puts each at the
        // head of the queue, so the oldest ends up first again.
        list_add(&rq->queuelist, &back);
        n++;
    }
    spin_unlock_irqrestore(&dev->rq_lock, flags);
    if (!n)
        return 0;
    if (is_mq(dev)) {
        while (!list_empty(&back)) {
            struct request *rq = list_first_entry(&back, struct request, queuelist);
            list_del_init(&rq->queuelist);
            blk_mq_requeue_request(rq);
        }
        blk_mq_kick_requeue_list(dev->q);
        return n;
    }
    spin_lock_irqsave(dev->q->queue_lock, flags);
    while (!list_empty(&back)) {
        struct request *rq = list_first_entry(&back, struct request, queuelist);
        list_del_init(&rq->queuelist);
        blk_requeue_request(dev->q, rq);
    }
    __blk_run_queue(dev->q);
    spin_unlock_irqrestore(dev->q->queue_lock, flags);
    return n;
}

void tbd_stop_queue(struct tbd_device *dev)
{
    if (is_mq(dev)) {
        blk_mq_stop_hw_queues(dev->q);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(dev->q->queue_lock, flags);
    blk_stop_queue(dev->q);
    spin_unlock_irqrestore(dev->q->queue_lock, flags);
}

void tbd_start_queue(struct tbd_device *dev)
{
    if (is_mq(dev)) {
        blk_mq_start_hw_queues(dev->q);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(dev->q->queue_lock, flags);
    blk_start_queue(dev->q);
    spin_unlock_irqrestore(dev->q->queue_lock, flags);
}

int tbd_lost_count(struct tbd_device *dev)
{
    int n = 0;
    unsigned long flags;
    spin_lock_irqsave(&dev->rq_lock, flags);
    struct list_head *pos;
    list_for_each(pos, &dev->lost) n++;
    spin_unlock_irqrestore(&dev->rq_lock, flags);
    return n;
}

void tbd_set_timeout_answer(struct tbd_device *dev, int answer) { WRITE_ONCE(dev->timeout_answer, answer); }

int tbd_fault_parse(const char *s, struct tbd_fault *f)
{
    *f = {};
    f->kind = tbd_fault_kind::eio;
    char *e;
    if (*s == '*') {
        f->end = ~0ull;
        s++;
    } else {
        f->start = simple_strtoull(s, &e, 0);
        if (e == s || *e != '-')
            return -EINVAL;
        s = e + 1;
        f->end = simple_strtoull(s, &e, 0);
        if (e == s || f->end < f->start)
            return -EINVAL;
        s = e;
    }
    if (*s++ != ':')
        return -EINVAL;
    for (; *s && *s != ':'; s++) {
        if (*s == 'r')
            f->dir |= TBD_DIR_READ;
        else if (*s == 'w')
            f->dir |= TBD_DIR_WRITE;
        else if (*s == 'f')
            f->dir |= TBD_DIR_FLUSH;
        else if (*s == 'a')
            f->dir |= TBD_DIR_READ | TBD_DIR_WRITE | TBD_DIR_FLUSH;
        else
            return -EINVAL;
    }
    if (!f->dir)
        return -EINVAL;
    if (!*s)
        return 0;
    s++;
    f->count = (int)simple_strtoul(s, &e, 0);
    if (e == s)
        return -EINVAL;
    s = e;
    if (!*s)
        return 0;
    if (*s++ != ':')
        return -EINVAL;
    static const struct {
        const char *name;
        tbd_fault_kind kind;
    } kinds[] = {{"eio", tbd_fault_kind::eio},
                 {"short", tbd_fault_kind::short_done},
                 {"lost", tbd_fault_kind::lost},
                 {"busy", tbd_fault_kind::busy}};
    bool known = false;
    for (const auto &k : kinds) {
        size_t n = strlen(k.name);
        if (!strncmp(s, k.name, n) && (s[n] == 0 || s[n] == ':')) {
            f->kind = k.kind;
            s += n;
            known = true;
            break;
        }
    }
    if (!known)
        return -EINVAL;
    if (!*s)
        return 0;
    if (*s++ != ':')
        return -EINVAL;
    unsigned long nth = simple_strtoul(s, &e, 0);
    if (e == s || *e || !nth)
        return -EINVAL;
    f->skip = (unsigned int)(nth - 1);
    return 0;
}

int tbd_fault_add(struct tbd_device *dev, const struct tbd_fault *f)
{
    int ret = -ENOSPC;
    unsigned long flags;
    spin_lock_irqsave(&dev->fault_lock, flags);
    if (dev->nfaults < TBD_MAX_FAULTS) {
        dev->faults[dev->nfaults++] = *f;
        ret = 0;
    }
    spin_unlock_irqrestore(&dev->fault_lock, flags);
    return ret;
}

void tbd_fault_clear(struct tbd_device *dev)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->fault_lock, flags);
    dev->nfaults = 0;
    spin_unlock_irqrestore(&dev->fault_lock, flags);
}

int tbd_log_get(struct tbd_device *dev, struct tbd_log_entry *out, int max)
{
    int n = 0;
    unsigned long flags;
    spin_lock_irqsave(&dev->log_lock, flags);
    for (u32 s = dev->log_first; s != dev->log_seq && n < max; s++)
        out[n++] = dev->log[s % TBD_LOG_SIZE];
    spin_unlock_irqrestore(&dev->log_lock, flags);
    return n;
}

void tbd_log_clear(struct tbd_device *dev)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->log_lock, flags);
    dev->log_first = dev->log_seq;
    spin_unlock_irqrestore(&dev->log_lock, flags);
}

void tbd_power_cut(struct tbd_device *dev)
{
    atomic_inc(&dev->power_cuts);
    tbd_settle_cache(dev, false);
}

unsigned long tbd_cache_dirty(struct tbd_device *dev)
{
    if (!dev->durable)
        return 0;
    unsigned long n = 0;
    unsigned long flags;
    spin_lock_irqsave(&dev->wc_lock, flags);
    for (unsigned long i = 0; i < dev->nr_pages; i++)
        n += test_bit(i, dev->dirty) ? 1 : 0;
    spin_unlock_irqrestore(&dev->wc_lock, flags);
    return n;
}

} // extern "C"
