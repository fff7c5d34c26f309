// The compressed image stream: the stream after its header page is cut
// into blocks of up to 32 pages, each stored as a 4-byte little-endian
// length, the LZO1X-1 data and filler to a page boundary; a CRC-32 of the
// uncompressed bytes goes into the signature page.
//
// Workers (compressors or decompressors, and one CRC thread) never do
// I/O and touch only their own record: the calling task posts work by
// setting `ready` and waking `go`; a worker publishes its result, sets
// `stop` and wakes `done`; the task reads results only after it saw
// `stop`.  The CRC thread reads the uncompressed buffers of the blocks
// handed to it, so the task refills none of them before the CRC thread
// reported back.
#include "swap.h"
#include "power.h"

#include <tovix/atomic.h>
#include <tovix/bio.h>
#include <tovix/cpumask.h>
#include <tovix/crc32.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/kernel.h>
#include <tovix/kthread.h>
#include <tovix/lzo.h>
#include <tovix/mm.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/vmalloc.h>
#include <tovix/wait.h>

namespace {

// The library's own requirement: its dictionary holds pointers.
constexpr size_t LZO_WRK_SIZE = LZO1X_1_MEM_COMPRESS;

struct cmp_data {
    struct task_struct *thr;
    atomic_t ready;
    atomic_t stop;
    int ret;
    wait_queue_head_t go;
    wait_queue_head_t done;
    unsigned long unc_len;
    unsigned long cmp_len;
    unsigned char unc[LZO_UNC_SIZE];
    unsigned char cmp[LZO_CMP_SIZE];
    unsigned char wrk[LZO_WRK_SIZE];
};

struct dec_data {
    struct task_struct *thr;
    atomic_t ready;
    atomic_t stop;
    int ret;
    wait_queue_head_t go;
    wait_queue_head_t done;
    unsigned long unc_len;
    unsigned long cmp_len;
    unsigned char unc[LZO_UNC_SIZE];
    unsigned char cmp[LZO_CMP_SIZE];
};

struct crc_data {
    struct task_struct *thr;
    atomic_t ready;
    atomic_t stop;
    unsigned int run_threads;
    wait_queue_head_t go;
    wait_queue_head_t done;
    u32 *crc32;
    unsigned long *unc_len[LZO_THREADS];
    unsigned char *unc[LZO_THREADS];
};

// Sleeps on wq until cond() holds.
template <typename Cond> void wait_for(wait_queue_head_t *wq, int state, Cond cond)
{
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    for (;;) {
        prepare_to_wait_event(wq, &wait, state);
        if (cond())
            break;
        schedule();
    }
    finish_wait(wq, &wait);
}

// A worker's idle wait: true when asked to stop.
template <typename D> bool worker_wait(D *d)
{
    wait_for(&d->go, TASK_INTERRUPTIBLE, [d] { return atomic_read(&d->ready) || kthread_should_stop(); });
    return kthread_should_stop();
}

template <typename D> void worker_done(D *d)
{
    atomic_set(&d->stop, 1);
    wake_up(&d->done);
}

// The task's wait for a worker's result; clears `stop` for the next round.
template <typename D> void wait_result(D *d)
{
    wait_for(&d->done, TASK_UNINTERRUPTIBLE, [d] { return atomic_read(&d->stop) != 0; });
    atomic_set(&d->stop, 0);
}

template <typename D> void post(D *d)
{
    atomic_set(&d->ready, 1);
    wake_up(&d->go);
}

int crc32_threadfn(void *data)
{
    auto *d = (struct crc_data *)data;
    for (;;) {
        if (worker_wait(d)) {
            d->thr = nullptr;
            worker_done(d);
            break;
        }
        atomic_set(&d->ready, 0);
        for (unsigned int i = 0; i < d->run_threads; i++)
            *d->crc32 = crc32_le(*d->crc32, d->unc[i], *d->unc_len[i]);
        worker_done(d);
    }
    return 0;
}

int lzo_compress_threadfn(void *data)
{
    auto *d = (struct cmp_data *)data;
    for (;;) {
        if (worker_wait(d)) {
            d->thr = nullptr;
            d->ret = -1;
            worker_done(d);
            break;
        }
        atomic_set(&d->ready, 0);
        d->ret = lzo1x_1_compress(d->unc, d->unc_len, d->cmp + LZO_HEADER, &d->cmp_len, d->wrk);
        worker_done(d);
    }
    return 0;
}

int lzo_decompress_threadfn(void *data)
{
    auto *d = (struct dec_data *)data;
    for (;;) {
        if (worker_wait(d)) {
            d->thr = nullptr;
            d->ret = -1;
            worker_done(d);
            break;
        }
        atomic_set(&d->ready, 0);
        d->unc_len = LZO_UNC_SIZE;
        d->ret = lzo1x_decompress_safe(d->cmp + LZO_HEADER, d->cmp_len, d->unc, &d->unc_len, nullptr);
        worker_done(d);
    }
    return 0;
}

void put_le32(unsigned char *p, u32 v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

u32 get_le32(const unsigned char *p)
{
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

void print_progress(const char *what, unsigned int i, unsigned int m)
{
    if (!(i % m))
        pr_info("PM: Image %s progress: %3d%%\n", what, (int)(i / m * 10));
}

// The record fields before the buffers: what must start cleared.
template <typename D> void clear_control(D *d) { memset((void *)d, 0, __builtin_offsetof(D, unc)); }

template <typename D> void init_record(D *d)
{
    clear_control(d);
    atomic_set(&d->ready, 0);
    atomic_set(&d->stop, 0);
    init_waitqueue_head(&d->go);
    init_waitqueue_head(&d->done);
}

void init_crc(struct crc_data *crc)
{
    memset(crc, 0, sizeof(*crc));
    atomic_set(&crc->ready, 0);
    atomic_set(&crc->stop, 0);
    init_waitqueue_head(&crc->go);
    init_waitqueue_head(&crc->done);
}

// Writer and reader set their workers up alike.  On failure whatever was
// already made is left in *datap and *crcp, so the caller's clean-up stops
// the threads that did start and frees the records.
template <typename D>
int start_workers(D **datap, struct crc_data **crcp, unsigned int nr_threads, struct swap_map_handle *handle,
                  int (*threadfn)(void *), const char *name, const char *word)
{
    unsigned int thr;
    D *data = (D *)vmalloc(sizeof(*data) * nr_threads);
    *datap = data;
    if (!data) {
        pr_err("PM: Failed to allocate LZO data\n");
        return -ENOMEM;
    }
    for (thr = 0; thr < nr_threads; thr++)
        init_record(&data[thr]);
    struct crc_data *crc = (struct crc_data *)kmalloc(sizeof(*crc), GFP_KERNEL_CTX);
    *crcp = crc;
    if (!crc) {
        pr_err("PM: Failed to allocate crc\n");
        return -ENOMEM;
    }
    init_crc(crc);

    for (thr = 0; thr < nr_threads; thr++) {
        struct task_struct *t = kthread_run(threadfn, &data[thr], "%s/%u", name, thr);
        if (IS_ERR(t)) {
            pr_err("PM: Cannot start %s threads\n", word);
            return -ENOMEM;
        }
        data[thr].thr = t;
    }
    handle->crc32 = 0;
    crc->crc32 = &handle->crc32;
    for (thr = 0; thr < nr_threads; thr++) {
        crc->unc[thr] = data[thr].unc;
        crc->unc_len[thr] = &data[thr].unc_len;
    }
    struct task_struct *t = kthread_run(crc32_threadfn, crc, "image_crc32");
    if (IS_ERR(t)) {
        pr_err("PM: Cannot start CRC32 thread\n");
        return -ENOMEM;
    }
    crc->thr = t;
    return 0;
}

} // namespace

extern "C" {

unsigned int hib_lzo_threads(void)
{
    unsigned int n = num_online_cpus();
    n = n > 1 ? n - 1 : 1;
    return n < LZO_THREADS ? n : LZO_THREADS;
}

int save_image_lzo(struct swap_map_handle *handle, struct snapshot_handle *snapshot, unsigned int nr_to_write)
{
    unsigned int nr_threads = hib_lzo_threads();
    struct bio *bio = nullptr;
    struct cmp_data *data = nullptr;
    struct crc_data *crc = nullptr;
    unsigned int nr_pages = 0, m, thr, run_threads;
    ktime_t start = ktime_get(), stop;
    int ret = 0, err2;

    unsigned char *page = (unsigned char *)__get_free_page(GFP_NOIO_CTX | GFP_HIGH_PRIO);
    if (!page) {
        pr_err("PM: Failed to allocate LZO page\n");
        return -ENOMEM;
    }
    ret = start_workers(&data, &crc, nr_threads, handle, lzo_compress_threadfn, "image_compress", "compression");
    if (ret)
        goto out_clean;

    handle->reqd_free_pages = low_free_pages() / 2;
    pr_info("PM: Using %u thread(s) for compression.\nPM: Compressing and saving image data (%u pages)...\n",
            nr_threads, nr_to_write);
    m = nr_to_write / 10;
    if (!m)
        m = 1;
    start = ktime_get();
    for (;;) {
        for (thr = 0; thr < nr_threads; thr++) {
            unsigned long off;
            for (off = 0; off < LZO_UNC_SIZE; off += PAGE_SIZE) {
                ret = swsusp_stream->read_next(snapshot);
                if (ret < 0)
                    goto out_finish;
                if (!ret)
                    break;
                memcpy(data[thr].unc + off, data_of(*snapshot), PAGE_SIZE);
                print_progress("saving", nr_pages, m);
                nr_pages++;
            }
            if (!off)
                break;
            data[thr].unc_len = off;
            post(&data[thr]);
        }
        ret = 0;
        if (!thr)
            break;

        crc->run_threads = thr;
        post(crc);

        for (run_threads = thr, thr = 0; thr < run_threads; thr++) {
            struct cmp_data *d = &data[thr];
            wait_result(d);
            if (d->ret < 0) {
                pr_err("PM: LZO compression failed\n");
                ret = d->ret;
                goto out_wait_crc;
            }
            if (!d->cmp_len || d->cmp_len > lzo_worst((unsigned int)d->unc_len)) {
                pr_err("PM: Invalid LZO compressed length\n");
                ret = -1;
                goto out_wait_crc;
            }
            put_le32(d->cmp, (u32)d->cmp_len);
            for (unsigned long off = 0; off < LZO_HEADER + d->cmp_len; off += PAGE_SIZE) {
                memcpy(page, d->cmp + off, PAGE_SIZE);
                ret = swap_write_page(handle, page, &bio);
                if (ret)
                    goto out_wait_crc;
            }
        }
        wait_result(crc);
    }
    goto out_finish;

out_wait_crc:
    // The CRC thread still reads the buffers of this pass.
    wait_result(crc);
    // Compressors of this pass not yet waited for finish before the stop.
    for (thr++; thr < run_threads; thr++)
        wait_result(&data[thr]);
out_finish:
    err2 = hib_wait_on_bio_chain(&bio);
    stop = ktime_get();
    if (!ret)
        ret = err2;
    if (!ret)
        pr_info("PM: Image saving done.\n");
    swsusp_show_speed(start, stop, nr_to_write, "Wrote");
out_clean:
    if (crc) {
        if (crc->thr)
            kthread_stop(crc->thr);
        kfree(crc);
    }
    if (data) {
        for (thr = 0; thr < nr_threads; thr++)
            if (data[thr].thr)
                kthread_stop(data[thr].thr);
        vfree(data);
    }
    free_page((unsigned long)page);
    return ret;
}

int load_image_lzo(struct swap_map_handle *handle, struct snapshot_handle *snapshot, unsigned int nr_to_read)
{
    unsigned int nr_threads = hib_lzo_threads();
    struct bio *bio = nullptr;
    struct dec_data *data = nullptr;
    struct crc_data *crc = nullptr;
    unsigned char **page = nullptr;
    unsigned int ring_size = 0, want, have = 0, asked = 0, ring = 0, pg = 0, eof = 0;
    unsigned int nr_pages = 0, m, thr, run_threads = 0;
    unsigned long read_pages, low;
    ktime_t start = ktime_get(), stop;
    int ret = 0;

    page = (unsigned char **)vmalloc(sizeof(*page) * LZO_MAX_RD_PAGES);
    if (!page) {
        pr_err("PM: Failed to allocate LZO page\n");
        return -ENOMEM;
    }
    ret = start_workers(&data, &crc, nr_threads, handle, lzo_decompress_threadfn, "image_decompress", "decompression");
    if (ret)
        goto out_clean;

    // Read ahead into half of the low memory the image does not need.
    low = low_free_pages();
    read_pages = 0;
    if (low > swsusp_stream->image_size())
        read_pages = (low - swsusp_stream->image_size()) / 2;
    if (read_pages < LZO_MIN_RD_PAGES)
        read_pages = LZO_MIN_RD_PAGES;
    if (read_pages > LZO_MAX_RD_PAGES)
        read_pages = LZO_MAX_RD_PAGES;
    for (unsigned long i = 0; i < read_pages; i++) {
        gfp_t gfp = i < LZO_CMP_PAGES ? GFP_NOIO_CTX | GFP_HIGH_PRIO : GFP_NOIO_CTX | GFP_QUIET | GFP_FAIL_FAST;
        page[i] = (unsigned char *)__get_free_page(gfp);
        if (!page[i]) {
            if (i < LZO_CMP_PAGES) {
                pr_err("PM: Failed to allocate LZO pages\n");
                ret = -ENOMEM;
                goto out_clean;
            }
            break;
        }
        ring_size = (unsigned int)i + 1;
    }
    want = ring_size;

    pr_info("PM: Using %u thread(s) for decompression.\nPM: Loading and decompressing image data (%u pages)...\n",
            nr_threads, nr_to_read);
    m = nr_to_read / 10;
    if (!m)
        m = 1;
    start = ktime_get();

    ret = swsusp_stream->write_next(snapshot);
    if (ret <= 0)
        goto out_finish;

    for (;;) {
        unsigned int i;
        for (i = 0; !eof && i < want; i++) {
            ret = swap_read_page(handle, page[ring], &bio);
            if (ret) {
                // Past the last entry the image simply ends; a failure on
                // a named page is the load's.
                if (handle->cur && handle->cur->entries[handle->k])
                    goto out_finish;
                eof = 1;
                break;
            }
            if (++ring >= ring_size)
                ring = 0;
        }
        ret = 0;
        asked += i;
        want -= i;
        // The chain ended with nothing in flight: every request is in, so
        // a block the ring holds only part of will never be completed.
        if (eof == 1 && !asked)
            eof = 2;

        if (!have) {
            if (!asked)
                break;
            ret = hib_wait_on_bio_chain(&bio);
            if (ret)
                goto out_finish;
            have += asked;
            asked = 0;
            if (eof)
                eof = 2;
        }

        if (crc->run_threads) {
            wait_result(crc);
            crc->run_threads = 0;
        }

        for (thr = 0; have && thr < nr_threads; thr++) {
            struct dec_data *d = &data[thr];
            d->cmp_len = get_le32(page[pg]);
            if (!d->cmp_len || d->cmp_len > lzo_worst(LZO_UNC_SIZE)) {
                pr_err("PM: Invalid LZO compressed length\n");
                ret = -1;
                goto out_threads;
            }
            unsigned int need = (unsigned int)DIV_ROUND_UP(d->cmp_len + LZO_HEADER, PAGE_SIZE);
            if (need > have) {
                if (eof > 1) {
                    ret = -1;
                    goto out_threads;
                }
                break;
            }
            for (unsigned long off = 0; off < LZO_HEADER + d->cmp_len; off += PAGE_SIZE) {
                memcpy(d->cmp + off, page[pg], PAGE_SIZE);
                have--;
                want++;
                if (++pg >= ring_size)
                    pg = 0;
            }
            post(d);
        }

        if (have < LZO_CMP_PAGES && asked) {
            ret = hib_wait_on_bio_chain(&bio);
            if (ret)
                goto out_threads;
            have += asked;
            asked = 0;
            if (eof)
                eof = 2;
        }

        for (run_threads = thr, thr = 0; thr < run_threads; thr++) {
            struct dec_data *d = &data[thr];
            wait_result(d);
            if (d->ret < 0) {
                pr_err("PM: LZO decompression failed\n");
                ret = d->ret;
                goto out_rest;
            }
            if (!d->unc_len || d->unc_len > LZO_UNC_SIZE || d->unc_len & (PAGE_SIZE - 1)) {
                pr_err("PM: Invalid LZO uncompressed length\n");
                ret = -1;
                goto out_rest;
            }
            for (unsigned long off = 0; off < d->unc_len; off += PAGE_SIZE) {
                memcpy(data_of(*snapshot), d->unc + off, PAGE_SIZE);
                print_progress("loading", nr_pages, m);
                nr_pages++;
                ret = swsusp_stream->write_next(snapshot);
                if (ret <= 0) {
                    crc->run_threads = thr + 1;
                    post(crc);
                    goto out_rest;
                }
            }
        }
        crc->run_threads = thr;
        post(crc);
    }
    goto out_finish;

out_threads:
    // Blocks already posted in this pass finish before their buffers go.
    run_threads = thr;
    thr = (unsigned int)-1;
out_rest:
    for (thr++; thr < run_threads; thr++)
        wait_result(&data[thr]);
out_finish:
    if (crc && crc->run_threads) {
        wait_result(crc);
        crc->run_threads = 0;
    }
    {
        // Requests still in flight write into the ring: let them land.
        int err2 = hib_wait_on_bio_chain(&bio);
        if (!ret)
            ret = err2;
    }
    stop = ktime_get();
    if (!ret) {
        pr_info("PM: Image loading done.\n");
        swsusp_stream->write_finalize(snapshot);
        if (!swsusp_stream->image_loaded(snapshot))
            ret = -ENODATA;
        if (!ret && (swsusp_header->flags & HIB_F_CRC32) && handle->crc32 != swsusp_header->crc32) {
            pr_err("PM: Invalid image CRC32!\n");
            ret = -ENODATA;
        }
    }
    swsusp_show_speed(start, stop, nr_to_read, "Read");
out_clean:
    for (unsigned int i = 0; i < ring_size; i++)
        free_page((unsigned long)page[i]);
    if (crc) {
        if (crc->thr)
            kthread_stop(crc->thr);
        kfree(crc);
    }
    if (data) {
        for (thr = 0; thr < nr_threads; thr++)
            if (data[thr].thr)
                kthread_stop(data[thr].thr);
        vfree(data);
    }
    vfree(page);
    return ret;
}

} // extern "C"
