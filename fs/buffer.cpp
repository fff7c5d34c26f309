// Buffer heads: allocation and the global count, the ring of buffers on a
// page, the per-CPU cache of recent lookups, device buffers by block number,
// the buffer bit lock and the submission of one buffer as a one-segment bio.
//
// Completions run in interrupt context: they only change state bits, unlock
// and drop references.  The per-CPU cache is touched only by its own CPU
// with local interrupts off (or by the hotplug callback once the CPU is
// dead); buffers it pushes out are released after interrupts are back on.
#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/buffer_head.h>
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/highmem.h>
#include <tovix/irqflags.h>
#include <tovix/notifier.h>
#include <tovix/pagemap.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/vsprintf.h>
#include <tovix/wait.h>
#include <tovix/writeback.h>

#include "buffer_internal.h"

namespace {

constexpr unsigned int BH_LRU_SIZE = 8;
constexpr int BH_RECOUNT_EVERY = 4096;

struct bh_lru {
    struct buffer_head *bhs[BH_LRU_SIZE];
};

struct bh_accounting {
    int nr;
    int ratelimit;
};

struct kmem_cache *bh_cachep;
unsigned int max_buffer_heads;

DEFINE_PER_CPU(struct bh_lru, bh_lrus);
DEFINE_PER_CPU(struct bh_accounting, bh_accounting);

void recalc_bh_state()
{
    struct bh_accounting *acc = this_cpu_ptr(&bh_accounting);
    if (acc->ratelimit++ < BH_RECOUNT_EVERY)
        return;
    acc->ratelimit = 0;
    long tot = 0;
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
        if (cpu_online(cpu))
            tot += per_cpu(bh_accounting, cpu).nr;
    buffer_heads_over_limit = tot > (long)max_buffer_heads;
}

// Attach a closed ring to a page: the private word and one page reference.
void detach_page_buffers(struct page *page)
{
    ClearPagePrivate(page);
    set_page_private(page, 0);
    put_page(page);
}

int sleep_on_buffer(void *)
{
    io_schedule();
    return 0;
}

// The device buffer for a block, from the page cache, without the LRU.
struct buffer_head *__find_get_block_slow(struct block_device *bdev, sector_t block)
{
    struct inode *bd_inode = bdev->bd_inode;
    struct address_space *bd_mapping = bd_inode->i_mapping;
    pgoff_t index = (pgoff_t)(block >> (PAGE_SHIFT - bd_inode->i_blkbits));
    struct page *page = pagecache_get_page(bd_mapping, index, PCG_ACCESSED, 0, 0);
    if (!page)
        return nullptr;
    struct buffer_head *ret = nullptr;
    spin_lock(&bd_mapping->private_lock);
    if (page_has_buffers(page)) {
        struct buffer_head *head = page_buffers(page);
        struct buffer_head *bh = head;
        bool all_mapped = true;
        do {
            if (!buffer_mapped(bh))
                all_mapped = false;
            else if (bh->b_blocknr == block) {
                ret = bh;
                get_bh(bh);
                break;
            }
            bh = bh->b_this_page;
        } while (bh != head);
        if (!ret && all_mapped) {
            char b[BDEVNAME_SIZE];
            printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu\n", (unsigned long long)block,
                   (unsigned long long)bh->b_blocknr);
            printk("b_state=0x%08lx, b_size=%zu\n", bh->b_state, bh->b_size);
            printk("device %s blocksize: %d\n", bdevname(bdev, b), 1 << bd_inode->i_blkbits);
        }
    }
    spin_unlock(&bd_mapping->private_lock);
    put_page(page);
    return ret;
}

struct buffer_head *lookup_bh_lru(struct block_device *bdev, sector_t block, unsigned size)
{
    struct buffer_head *ret = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    struct bh_lru *lru = this_cpu_ptr(&bh_lrus);
    for (unsigned int i = 0; i < BH_LRU_SIZE; i++) {
        struct buffer_head *bh = lru->bhs[i];
        if (bh && bh->b_bdev == bdev && bh->b_blocknr == block && bh->b_size == size) {
            for (; i > 0; i--)
                lru->bhs[i] = lru->bhs[i - 1];
            lru->bhs[0] = bh;
            get_bh(bh);
            ret = bh;
            break;
        }
    }
    local_irq_restore(flags);
    return ret;
}

void bh_lru_install(struct buffer_head *bh)
{
    struct buffer_head *evictee = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    struct bh_lru *lru = this_cpu_ptr(&bh_lrus);
    if (lru->bhs[0] != bh) {
        struct buffer_head *bhs[BH_LRU_SIZE];
        unsigned int out = 0;
        get_bh(bh);
        bhs[out++] = bh;
        for (unsigned int in = 0; in < BH_LRU_SIZE; in++) {
            struct buffer_head *bh2 = lru->bhs[in];
            if (bh2 == bh) {
                __brelse(bh2);
            } else if (bh2) {
                if (out >= BH_LRU_SIZE) {
                    BUG_ON(evictee != nullptr);
                    evictee = bh2;
                } else {
                    bhs[out++] = bh2;
                }
            }
        }
        while (out < BH_LRU_SIZE)
            bhs[out++] = nullptr;
        memcpy(lru->bhs, bhs, sizeof(bhs));
    }
    local_irq_restore(flags);
    if (evictee)
        __brelse(evictee);
}

// Initialise the buffers of a device page for block size `size`; returns
// the device size in blocks.
sector_t init_page_buffers(struct page *page, struct block_device *bdev, sector_t block, int size)
{
    struct buffer_head *head = page_buffers(page);
    struct buffer_head *bh = head;
    int uptodate = PageUptodate(page);
    loff_t sz = i_size_read(bdev->bd_inode);
    sector_t end_block = sz ? (sector_t)(sz >> __builtin_ctz((unsigned)size)) : ~(sector_t)0;
    do {
        if (!buffer_mapped(bh)) {
            init_buffer(bh, nullptr, nullptr);
            bh->b_bdev = bdev;
            bh->b_blocknr = block;
            if (uptodate)
                set_buffer_uptodate(bh);
            if (block < end_block)
                set_buffer_mapped(bh);
        }
        block++;
        bh = bh->b_this_page;
    } while (bh != head);
    return end_block;
}

// One page of device buffers around `block`: <0 no page or buffers (retry
// after freeing memory), 0 the block lies past the device end, 1 go on.
int grow_dev_page(struct block_device *bdev, sector_t block, pgoff_t index, int size, int sizebits)
{
    struct inode *inode = bdev->bd_inode;
    gfp_t gfp = (mapping_gfp_mask(inode->i_mapping) & ~GFP_MAY_FS) | GFP_ZONE_MOVABLE | GFP_MUST_SUCCEED;
    struct page *page = pagecache_get_page(inode->i_mapping, index, PCG_LOCK | PCG_ACCESSED | PCG_CREATE, gfp,
                                           gfp & MAPPING_GFP_MASK);
    if (!page)
        return -1;
    int ret = -1;
    sector_t end_block;
    BUG_ON(!PageLocked(page));
    if (page_has_buffers(page)) {
        struct buffer_head *bh = page_buffers(page);
        if (bh->b_size == (size_t)size) {
            end_block = init_page_buffers(page, bdev, (sector_t)index << sizebits, size);
            goto done;
        }
        if (!try_to_free_buffers(page))
            goto failed;
    }
    {
        struct buffer_head *bh = alloc_page_buffers(page, (unsigned long)size, 0);
        if (!bh)
            goto failed;
        spin_lock(&inode->i_mapping->private_lock);
        struct buffer_head *tail = bh;
        while (tail->b_this_page)
            tail = tail->b_this_page;
        tail->b_this_page = bh;
        attach_page_buffers(page, bh);
        end_block = init_page_buffers(page, bdev, (sector_t)index << sizebits, size);
        spin_unlock(&inode->i_mapping->private_lock);
    }
done:
    ret = (block < end_block) ? 1 : 0;
failed:
    unlock_page(page);
    put_page(page);
    return ret;
}

int grow_buffers(struct block_device *bdev, sector_t block, int size)
{
    int sizebits = 0;
    while ((size << sizebits) < (int)PAGE_SIZE)
        sizebits++;
    sector_t index = block >> sizebits;
    if (index >> 32) {
        char b[BDEVNAME_SIZE];
        printk(KERN_ERR "%s: requested out-of-range block %llu for device %s\n", "grow_buffers",
               (unsigned long long)block, bdevname(bdev, b));
        return -EIO;
    }
    return grow_dev_page(bdev, block, (pgoff_t)index, size, sizebits);
}

void end_bio_bh_io_sync(struct bio *bio, int err)
{
    auto *bh = (struct buffer_head *)bio->bi_private;
    if (err == -EOPNOTSUPP)
        set_bit(BIO_F_EOPNOTSUPP, (volatile bitmap_word *)&bio->bi_flags);
    if (bio_flagged(bio, BIO_F_QUIET))
        set_buffer_quiet(bh);
    bh->b_end_io(bh, bio_flagged(bio, BIO_F_UPTODATE));
    bio_put(bio);
}

// Cut a bio that runs past the end of the device; a read's cut-off part of
// the buffer reads as zeros.
void guard_bio_eod(int rw, struct bio *bio, struct buffer_head *bh)
{
    sector_t maxsector = (sector_t)(i_size_read(bio->bi_bdev->bd_inode) >> SECTOR_SHIFT);
    if (!maxsector)
        return;
    if (bio->bi_iter.bi_sector >= maxsector)
        return;
    maxsector -= bio->bi_iter.bi_sector;
    unsigned int bytes = bio->bi_iter.bi_size;
    if ((sector_t)(bytes >> SECTOR_SHIFT) <= maxsector)
        return;
    unsigned int new_bytes = (unsigned int)maxsector << SECTOR_SHIFT;
    bio->bi_iter.bi_size = new_bytes;
    struct bio_vec *bvec = &bio->bi_io_vec[bio->bi_vcnt - 1];
    bvec->bv_len -= bytes - new_bytes;
    if ((rw & RW_MASK) == READ)
        zero_page_range_of(bvec->bv_page, bvec->bv_offset + bvec->bv_len, bvec->bv_offset + bvec->bv_len + bytes - new_bytes);
    (void)bh;
}

int bh_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    return buffer_cpu_notify(action, (unsigned int)(unsigned long)hcpu);
}

struct notifier_block buffer_cpu_nb = {bh_cpu_callback, nullptr, 0};

bool has_bh_in_lru(int cpu, void *)
{
    struct bh_lru *b = &per_cpu(bh_lrus, cpu);
    for (unsigned int i = 0; i < BH_LRU_SIZE; i++)
        if (b->bhs[i])
            return true;
    return false;
}

void invalidate_bh_lru(void *)
{
    unsigned long flags;
    local_irq_save(flags);
    struct bh_lru *b = this_cpu_ptr(&bh_lrus);
    struct buffer_head *drop[BH_LRU_SIZE];
    for (unsigned int i = 0; i < BH_LRU_SIZE; i++) {
        drop[i] = b->bhs[i];
        b->bhs[i] = nullptr;
    }
    local_irq_restore(flags);
    for (unsigned int i = 0; i < BH_LRU_SIZE; i++)
        brelse(drop[i]);
}

} // namespace

int buffer_heads_over_limit;


void zero_page_range_of(struct page *page, unsigned int from, unsigned int to)
{
    if (from >= to)
        return;
    char *p = (char *)kmap_atomic(page);
    memset(p + from, 0, to - from);
    kunmap_atomic(p);
}

void buffer_io_error(struct buffer_head *bh)
{
    char b[BDEVNAME_SIZE];
    if (!buffer_quiet(bh) && printk_ratelimit())
        printk(KERN_ERR "Buffer I/O error on device %s, logical block %Lu\n", bdevname(bh->b_bdev, b),
               (unsigned long long)bh->b_blocknr);
}

void buffer_lost_write(struct buffer_head *bh)
{
    char b[BDEVNAME_SIZE];
    if (!buffer_quiet(bh) && printk_ratelimit()) {
        printk(KERN_ERR "Buffer I/O error on device %s, logical block %Lu\n", bdevname(bh->b_bdev, b),
               (unsigned long long)bh->b_blocknr);
        printk(KERN_WARNING "lost page write due to I/O error on %s\n", bdevname(bh->b_bdev, b));
    }
}

extern "C" {

struct buffer_head *alloc_buffer_head(gfp_t gfp)
{
    auto *ret = (struct buffer_head *)kmem_cache_zalloc(bh_cachep, gfp);
    if (ret) {
        INIT_LIST_HEAD(&ret->b_assoc_buffers);
        preempt_disable();
        this_cpu_ptr(&bh_accounting)->nr++;
        recalc_bh_state();
        preempt_enable();
    }
    return ret;
}

void free_buffer_head(struct buffer_head *bh)
{
    BUG_ON(!list_empty(&bh->b_assoc_buffers));
    kmem_cache_free(bh_cachep, bh);
    preempt_disable();
    this_cpu_ptr(&bh_accounting)->nr--;
    recalc_bh_state();
    preempt_enable();
}

void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset)
{
    bh->b_page = page;
    BUG_ON(offset >= PAGE_SIZE);
    if (PageHighMem(page))
        bh->b_data = (char *)(uintptr_t)offset;
    else
        bh->b_data = (char *)page_address(page) + offset;
}

void init_buffer(struct buffer_head *bh, bh_end_io_t *handler, void *priv)
{
    bh->b_end_io = handler;
    bh->b_private = priv;
}

struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, int retry)
{
    for (;;) {
        struct buffer_head *head = nullptr;
        long offset = (long)PAGE_SIZE;
        bool failed = false;
        while ((offset -= (long)size) >= 0) {
            struct buffer_head *bh = alloc_buffer_head(GFP_NOFS_CTX);
            if (!bh) {
                failed = true;
                break;
            }
            bh->b_this_page = head;
            bh->b_blocknr = ~(sector_t)0;
            head = bh;
            bh->b_size = size;
            set_bh_page(bh, page, (unsigned long)offset);
        }
        if (!failed)
            return head;
        while (head) {
            struct buffer_head *bh = head;
            head = head->b_this_page;
            free_buffer_head(bh);
        }
        if (!retry)
            return nullptr;
        free_more_memory();
    }
}

void attach_page_buffers(struct page *page, struct buffer_head *head)
{
    get_page(page);
    SetPagePrivate(page);
    set_page_private(page, (unsigned long)head);
}

void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state)
{
    struct buffer_head *head = alloc_page_buffers(page, blocksize, 1);
    struct buffer_head *bh = head, *tail = nullptr;
    do {
        bh->b_state |= b_state;
        tail = bh;
        bh = bh->b_this_page;
    } while (bh);
    tail->b_this_page = head;

    spinlock_t *lock = page->mapping ? &page->mapping->private_lock : nullptr;
    if (lock)
        spin_lock(lock);
    if (PageUptodate(page) || PageDirty(page)) {
        bh = head;
        do {
            if (PageDirty(page))
                set_buffer_dirty(bh);
            if (PageUptodate(page))
                set_buffer_uptodate(bh);
            bh = bh->b_this_page;
        } while (bh != head);
    }
    attach_page_buffers(page, head);
    if (lock)
        spin_unlock(lock);
}

struct buffer_head *create_page_buffers(struct page *page, struct inode *inode, unsigned int b_state)
{
    BUG_ON(!PageLocked(page));
    if (!page_has_buffers(page))
        create_empty_buffers(page, 1ul << inode->i_blkbits, b_state);
    return page_buffers(page);
}

int try_to_free_buffers(struct page *page)
{
    BUG_ON(!PageLocked(page));
    if (PageWriteback(page))
        return 0;
    if (!page_has_buffers(page))
        return 0;
    struct address_space *mapping = page->mapping;
    if (mapping)
        spin_lock(&mapping->private_lock);
    struct buffer_head *head = page_buffers(page);
    struct buffer_head *bh = head;
    bool busy = false;
    do {
        if (buffer_write_io_error(bh) && mapping)
            set_bit(AS_EIO, (volatile bitmap_word *)&mapping->flags);
        if (atomic_read(&bh->b_count) || (bh->b_state & ((1ul << BH_Dirty) | (1ul << BH_Lock))))
            busy = true;
        bh = bh->b_this_page;
    } while (bh != head);
    if (busy) {
        if (mapping)
            spin_unlock(&mapping->private_lock);
        return 0;
    }
    bh = head;
    do {
        if (bh->b_assoc_map)
            remove_assoc_queue(bh);
        bh = bh->b_this_page;
    } while (bh != head);
    detach_page_buffers(page);
    if (mapping) {
        // Every buffer is clean: so is the page, as far as accounting goes.
        cancel_dirty_page(page, PAGE_SIZE);
        spin_unlock(&mapping->private_lock);
    }
    bh = head;
    do {
        struct buffer_head *next = bh->b_this_page;
        free_buffer_head(bh);
        bh = next;
    } while (bh != head);
    return 1;
}

struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned size)
{
    BUG_ON(irqs_disabled());
    struct buffer_head *bh = lookup_bh_lru(bdev, block, size);
    if (!bh) {
        bh = __find_get_block_slow(bdev, block);
        if (bh)
            bh_lru_install(bh);
    }
    if (bh)
        touch_buffer(bh);
    return bh;
}

struct buffer_head *__getblk(struct block_device *bdev, sector_t block, unsigned size)
{
    struct buffer_head *bh = __find_get_block(bdev, block, size);
    if (bh)
        return bh;
    struct request_queue *q = bdev_get_queue(bdev);
    unsigned int lbs = q ? queue_logical_block_size(q) : 0;
    if (!lbs)
        lbs = 512;
    if ((size & (lbs - 1)) || size < 512 || size > PAGE_SIZE) {
        printk(KERN_ERR "getblk(): invalid block size %d requested\n", (int)size);
        printk(KERN_ERR "logical block size: %d\n", (int)lbs);
        dump_stack();
        return nullptr;
    }
    for (;;) {
        bh = __find_get_block(bdev, block, size);
        if (bh)
            return bh;
        int ret = grow_buffers(bdev, block, (int)size);
        if (ret == -EIO || ret == 0)
            return nullptr;
        if (ret < 0)
            free_more_memory();
    }
}

struct buffer_head *__bread(struct block_device *bdev, sector_t block, unsigned size)
{
    struct buffer_head *bh = __getblk(bdev, block, size);
    if (!bh || buffer_uptodate(bh))
        return bh;
    lock_buffer(bh);
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return bh;
    }
    get_bh(bh);
    bh->b_end_io = end_buffer_read_sync;
    submit_bh(READ, bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return bh;
    brelse(bh);
    return nullptr;
}

void __breadahead(struct block_device *bdev, sector_t block, unsigned size)
{
    struct buffer_head *bh = __getblk(bdev, block, size);
    if (bh) {
        ll_rw_block(READA, 1, &bh);
        brelse(bh);
    }
}

void unmap_underlying_metadata(struct block_device *bdev, sector_t block)
{
    struct buffer_head *old_bh = __find_get_block_slow(bdev, block);
    if (old_bh) {
        clear_buffer_dirty(old_bh);
        wait_on_buffer(old_bh);
        clear_buffer_req(old_bh);
        __brelse(old_bh);
    }
}

void write_boundary_block(struct block_device *bdev, sector_t bblock, unsigned blocksize)
{
    struct buffer_head *bh = __find_get_block(bdev, bblock + 1, blocksize);
    if (bh) {
        if (buffer_dirty(bh))
            ll_rw_block(WRITE, 1, &bh);
        put_bh(bh);
    }
}

void invalidate_bh_lrus(void)
{
    on_each_cpu_cond(has_bh_in_lru, invalidate_bh_lru, nullptr, true, GFP_KERNEL_CTX);
}

void __lock_buffer(struct buffer_head *bh)
{
    out_of_line_wait_on_bit_lock((void *)&bh->b_state, BH_Lock, sleep_on_buffer, TASK_UNINTERRUPTIBLE);
}

void unlock_buffer(struct buffer_head *bh)
{
    clear_bit_unlock(BH_Lock, bh_state_word(bh));
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wake_up_bit((void *)&bh->b_state, BH_Lock);
}

void __wait_on_buffer(struct buffer_head *bh)
{
    out_of_line_wait_on_bit((void *)&bh->b_state, BH_Lock, sleep_on_buffer, TASK_UNINTERRUPTIBLE);
}

void touch_buffer(struct buffer_head *bh) { mark_page_accessed(bh->b_page); }

void __brelse(struct buffer_head *bh)
{
    if (atomic_read(&bh->b_count)) {
        put_bh(bh);
        return;
    }
    WARN(1, KERN_ERR "VFS: brelse: Trying to free free buffer\n");
}

void __bforget(struct buffer_head *bh)
{
    clear_buffer_dirty(bh);
    if (bh->b_assoc_map) {
        struct address_space *buffer_mapping = bh->b_page->mapping;
        spin_lock(&buffer_mapping->private_lock);
        if (bh->b_assoc_map)
            remove_assoc_queue(bh);
        spin_unlock(&buffer_mapping->private_lock);
    }
    __brelse(bh);
}

int _submit_bh(int rw, struct buffer_head *bh, unsigned long bio_flags)
{
    BUG_ON(!buffer_locked(bh));
    BUG_ON(!buffer_mapped(bh));
    BUG_ON(!bh->b_end_io);
    BUG_ON(buffer_delay(bh));
    BUG_ON(buffer_unwritten(bh));

    if (test_set_buffer_req(bh) && (rw & WRITE))
        clear_buffer_write_io_error(bh);

    struct bio *bio = bio_alloc_bioset(GFP_NOIO_CTX, 1, fs_bio_set);
    bio->bi_iter.bi_sector = bh->b_blocknr * (bh->b_size >> 9);
    bio->bi_bdev = bh->b_bdev;
    bio->bi_io_vec[0].bv_page = bh->b_page;
    bio->bi_io_vec[0].bv_len = (unsigned int)bh->b_size;
    bio->bi_io_vec[0].bv_offset = (unsigned int)bh_offset(bh);
    bio->bi_vcnt = 1;
    bio->bi_iter.bi_size = (unsigned int)bh->b_size;
    bio->bi_end_io = end_bio_bh_io_sync;
    bio->bi_private = bh;
    bio->bi_flags |= bio_flags;

    guard_bio_eod(rw, bio, bh);

    if (buffer_meta(bh))
        rw |= (int)REQ_META;
    if (buffer_prio(bh))
        rw |= (int)REQ_PRIO;

    bio_get(bio);
    submit_bio(rw, bio);
    int ret = bio_flagged(bio, BIO_F_EOPNOTSUPP) ? -EOPNOTSUPP : 0;
    bio_put(bio);
    return ret;
}

int submit_bh(int rw, struct buffer_head *bh) { return _submit_bh(rw, bh, 0); }

void ll_rw_block(int rw, int nr, struct buffer_head *bhs[])
{
    for (int i = 0; i < nr; i++) {
        struct buffer_head *bh = bhs[i];
        if (!trylock_buffer(bh))
            continue;
        if (rw == WRITE) {
            if (test_clear_buffer_dirty(bh)) {
                bh->b_end_io = end_buffer_write_sync;
                get_bh(bh);
                submit_bh(WRITE, bh);
                continue;
            }
        } else {
            if (!buffer_uptodate(bh)) {
                bh->b_end_io = end_buffer_read_sync;
                get_bh(bh);
                submit_bh(rw, bh);
                continue;
            }
        }
        unlock_buffer(bh);
    }
}

void write_dirty_buffer(struct buffer_head *bh, int rw)
{
    lock_buffer(bh);
    if (!test_clear_buffer_dirty(bh)) {
        unlock_buffer(bh);
        return;
    }
    bh->b_end_io = end_buffer_write_sync;
    get_bh(bh);
    submit_bh(rw, bh);
}

int __sync_dirty_buffer(struct buffer_head *bh, int rw)
{
    WARN_ON(atomic_read(&bh->b_count) < 1);
    lock_buffer(bh);
    if (!test_clear_buffer_dirty(bh)) {
        unlock_buffer(bh);
        return 0;
    }
    get_bh(bh);
    bh->b_end_io = end_buffer_write_sync;
    int ret = submit_bh(rw, bh);
    wait_on_buffer(bh);
    if (!ret && !buffer_uptodate(bh))
        ret = -EIO;
    return ret;
}

int sync_dirty_buffer(struct buffer_head *bh) { return __sync_dirty_buffer(bh, WRITE_SYNC); }

int bh_submit_read(struct buffer_head *bh)
{
    BUG_ON(!buffer_locked(bh));
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return 0;
    }
    get_bh(bh);
    bh->b_end_io = end_buffer_read_sync;
    submit_bh(READ, bh);
    wait_on_buffer(bh);
    return buffer_uptodate(bh) ? 0 : -EIO;
}

int bh_uptodate_or_lock(struct buffer_head *bh)
{
    if (!buffer_uptodate(bh)) {
        lock_buffer(bh);
        if (!buffer_uptodate(bh))
            return 0;
        unlock_buffer(bh);
    }
    return 1;
}

void end_buffer_read_nobh(struct buffer_head *bh, int uptodate)
{
    if (uptodate)
        set_buffer_uptodate(bh);
    else
        clear_buffer_uptodate(bh);
    unlock_buffer(bh);
}

void end_buffer_read_sync(struct buffer_head *bh, int uptodate)
{
    end_buffer_read_nobh(bh, uptodate);
    put_bh(bh);
}

void end_buffer_write_sync(struct buffer_head *bh, int uptodate)
{
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        buffer_lost_write(bh);
        set_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
    }
    unlock_buffer(bh);
    put_bh(bh);
}

void free_more_memory(void)
{
    wakeup_flusher_threads(1024, WB_REASON_FREE_MORE_MEM);
    yield();
}

int buffer_cpu_notify(unsigned long action, unsigned int cpu)
{
    if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
        struct bh_lru *b = &per_cpu(bh_lrus, cpu);
        for (unsigned int i = 0; i < BH_LRU_SIZE; i++) {
            brelse(b->bhs[i]);
            b->bhs[i] = nullptr;
        }
        preempt_disable();
        this_cpu_ptr(&bh_accounting)->nr += per_cpu(bh_accounting, cpu).nr;
        per_cpu(bh_accounting, cpu).nr = 0;
        preempt_enable();
    }
    return NOTIFY_OK;
}

void buffer_init(void)
{
    bh_cachep = kmem_cache_create("buffer_head", sizeof(struct buffer_head), 0,
                                  SLAB_RECLAIMABLE | SLAB_PANIC_ON_FAILURE | SLAB_SPREAD_HINT, nullptr);
    // Buffer heads may describe about a tenth of the memory usable for buffers.
    unsigned long nrpages = (nr_free_buffer_pages() * 10) / 100;
    max_buffer_heads = (unsigned int)(nrpages * (PAGE_SIZE / sizeof(struct buffer_head)));
    register_cpu_notifier(&buffer_cpu_nb);
}

} // extern "C"
