// Buffer heads: one block of a page-cache page and the disk block behind it.
//
// Contract:
// - b_state changes only through atomic bit operations; test-and-set and
//   test-and-clear decide races (only the caller that clears BH_Dirty writes).
// - BH_Lock is a sleeping bit lock held for the duration of I/O; completions
//   run in interrupt context and unlock there.
// - b_count pins a buffer: a counted, dirty or locked buffer keeps its page's
//   buffers attached.
// - The buffers of one page form a ring in offset order (b_this_page); the
//   page's private word points at the buffer at offset 0 and holds one page
//   reference for the ring.  The device mapping's private_lock serialises
//   attaching against lookup and freeing; the page lock serialises changes of
//   a page's buffers against page I/O.
#pragma once

#include <tovix/atomic.h>
#include <tovix/bitops.h>
#include <tovix/blk_types.h>
#include <tovix/fs.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/page-flags.h>
#include <tovix/types.h>

struct buffer_head;
struct writeback_control;
struct vm_area_struct;
struct vm_fault;
typedef void(bh_end_io_t)(struct buffer_head *bh, int uptodate);

enum bh_state_bits {
    BH_Uptodate = 0,
    BH_Dirty = 1,
    BH_Lock = 2,
    BH_Req = 3,
    BH_Uptodate_Lock = 4,
    BH_Mapped = 5,
    BH_New = 6,
    BH_Async_Read = 7,
    BH_Async_Write = 8,
    BH_Delay = 9,
    BH_Boundary = 10,
    BH_Write_EIO = 11,
    BH_Unwritten = 12,
    BH_Quiet = 13,
    BH_Meta = 14,
    BH_Prio = 15,
    BH_Defer_Completion = 16,
    BH_PrivateStart = 17,
};

// A page holds at most this many buffers (512-byte blocks).
constexpr unsigned int MAX_BUF_PER_PAGE = PAGE_SIZE / 512;

struct buffer_head {
    unsigned long b_state;
    struct buffer_head *b_this_page;
    struct page *b_page;
    sector_t b_blocknr; // all ones while unmapped
    size_t b_size;
    char *b_data; // the offset alone for a high-memory page
    struct block_device *b_bdev;
    bh_end_io_t *b_end_io;
    void *b_private;
    struct list_head b_assoc_buffers;
    struct address_space *b_assoc_map;
    atomic_t b_count;
};

// Maps file block iblock of inode into bh_result (Mapped/New/Boundary...);
// may widen or narrow b_size to map several blocks at once.
// b_state as the word the bit operations take (one 32-bit word on the target).
static inline volatile bitmap_word *bh_state_word(const struct buffer_head *bh)
{
    static_assert(sizeof(unsigned long) == sizeof(bitmap_word), "b_state is one bit-operation word");
    return (volatile bitmap_word *)&const_cast<struct buffer_head *>(bh)->b_state;
}

typedef int(get_block_t)(struct inode *inode, sector_t iblock, struct buffer_head *bh_result, int create);

#define BUFFER_FNS(bit, name)                                                                                     \
    static inline void set_buffer_##name(struct buffer_head *bh) { set_bit(BH_##bit, bh_state_word(bh)); }          \
    static inline void clear_buffer_##name(struct buffer_head *bh) { clear_bit(BH_##bit, bh_state_word(bh)); }      \
    static inline bool buffer_##name(const struct buffer_head *bh) { return test_bit(BH_##bit, bh_state_word(bh)); }
#define TAS_BUFFER_FNS(bit, name)                                                                              \
    static inline bool test_set_buffer_##name(struct buffer_head *bh)                                          \
    {                                                                                                          \
        return test_and_set_bit(BH_##bit, bh_state_word(bh));                                                       \
    }                                                                                                          \
    static inline bool test_clear_buffer_##name(struct buffer_head *bh)                                        \
    {                                                                                                          \
        return test_and_clear_bit(BH_##bit, bh_state_word(bh));                                                     \
    }

BUFFER_FNS(Uptodate, uptodate)
BUFFER_FNS(Dirty, dirty)
TAS_BUFFER_FNS(Dirty, dirty)
BUFFER_FNS(Lock, locked)
BUFFER_FNS(Req, req)
TAS_BUFFER_FNS(Req, req)
BUFFER_FNS(Mapped, mapped)
BUFFER_FNS(New, new)
BUFFER_FNS(Async_Read, async_read)
BUFFER_FNS(Async_Write, async_write)
BUFFER_FNS(Delay, delay)
BUFFER_FNS(Boundary, boundary)
BUFFER_FNS(Write_EIO, write_io_error)
BUFFER_FNS(Unwritten, unwritten)
BUFFER_FNS(Quiet, quiet)
BUFFER_FNS(Meta, meta)
BUFFER_FNS(Prio, prio)
BUFFER_FNS(Defer_Completion, defer_completion)

#undef BUFFER_FNS
#undef TAS_BUFFER_FNS

static inline bool page_has_buffers(const struct page *page) { return PagePrivate(page); }
static inline struct buffer_head *page_buffers(const struct page *page)
{
    return (struct buffer_head *)page_private(page);
}
static inline unsigned long bh_offset(const struct buffer_head *bh) { return (unsigned long)bh->b_data & (PAGE_SIZE - 1); }

extern "C" {

extern int buffer_heads_over_limit;

void buffer_init(void);

// Allocation and the page ring.
struct buffer_head *alloc_buffer_head(gfp_t gfp);
void free_buffer_head(struct buffer_head *bh);
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, int retry);
void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset);
void init_buffer(struct buffer_head *bh, bh_end_io_t *handler, void *priv);
void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state);
struct buffer_head *create_page_buffers(struct page *page, struct inode *inode, unsigned int b_state);
int try_to_free_buffers(struct page *page);
void attach_page_buffers(struct page *page, struct buffer_head *head);

// Device buffers by block number (in units of size).
struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned size);
struct buffer_head *__getblk(struct block_device *bdev, sector_t block, unsigned size);
struct buffer_head *__bread(struct block_device *bdev, sector_t block, unsigned size);
void __breadahead(struct block_device *bdev, sector_t block, unsigned size);
void unmap_underlying_metadata(struct block_device *bdev, sector_t block);
void write_boundary_block(struct block_device *bdev, sector_t bblock, unsigned blocksize);
void invalidate_bh_lrus(void);

// Locking and waiting.
void __lock_buffer(struct buffer_head *bh);
void unlock_buffer(struct buffer_head *bh);
void __wait_on_buffer(struct buffer_head *bh);
void touch_buffer(struct buffer_head *bh);

void __brelse(struct buffer_head *bh);
void __bforget(struct buffer_head *bh);

// I/O on single buffers.
int _submit_bh(int rw, struct buffer_head *bh, unsigned long bio_flags);
int submit_bh(int rw, struct buffer_head *bh);
void ll_rw_block(int rw, int nr, struct buffer_head *bhs[]);
void write_dirty_buffer(struct buffer_head *bh, int rw);
int __sync_dirty_buffer(struct buffer_head *bh, int rw);
int sync_dirty_buffer(struct buffer_head *bh);
int bh_submit_read(struct buffer_head *bh);
int bh_uptodate_or_lock(struct buffer_head *bh);
void end_buffer_read_sync(struct buffer_head *bh, int uptodate);
void end_buffer_read_nobh(struct buffer_head *bh, int uptodate);
void end_buffer_write_sync(struct buffer_head *bh, int uptodate);
void free_more_memory(void);
int buffer_cpu_notify(unsigned long action, unsigned int cpu);

// Dirty buffers and an inode's associated metadata buffers.
void mark_buffer_dirty(struct buffer_head *bh);
int __set_page_dirty_buffers(struct page *page);
void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode);
int sync_mapping_buffers(struct address_space *mapping);
void invalidate_inode_buffers(struct inode *inode);
int remove_inode_buffers(struct inode *inode);
int inode_has_buffers(struct inode *inode);
long sys_bdflush(int func, long data);

// Page I/O through buffers.
int block_read_full_page(struct page *page, get_block_t *get_block);
int block_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count);
int block_write_full_page(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
void mark_buffer_async_write(struct buffer_head *bh);
void end_buffer_async_write(struct buffer_head *bh, int uptodate);
void buffer_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback);
int __block_write_begin(struct page *page, loff_t pos, unsigned len, get_block_t *get_block);
int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                      struct page **pagep, get_block_t *get_block);
int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                    struct page *page, void *fsdata);
int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                      unsigned copied, struct page *page, void *fsdata);
int block_commit_write(struct page *page, unsigned from, unsigned to);
void page_zero_new_buffers(struct page *page, unsigned from, unsigned to);
int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                     struct page **pagep, void **fsdata, get_block_t *get_block, loff_t *bytes);
int generic_cont_expand_simple(struct inode *inode, loff_t size);
int __block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t *get_block);
int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t *get_block);
int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block);
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
sector_t generic_block_bmap(struct address_space *mapping, sector_t block, get_block_t *get_block);
int nobh_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                     struct page **pagep, void **fsdata, get_block_t *get_block);
int nobh_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                   struct page *page, void *fsdata);
int nobh_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
int nobh_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block);

// Extent maps for block-mapped files.
int __generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, loff_t start, loff_t len,
                           get_block_t *get_block);
int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
                         get_block_t *get_block);

} // extern "C"

// Inline helpers over the named interface.
static inline void get_bh(struct buffer_head *bh) { atomic_inc(&bh->b_count); }
static inline void put_bh(struct buffer_head *bh)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    atomic_dec(&bh->b_count);
}
static inline void brelse(struct buffer_head *bh)
{
    if (bh)
        __brelse(bh);
}
static inline void bforget(struct buffer_head *bh)
{
    if (bh)
        __bforget(bh);
}
static inline int trylock_buffer(struct buffer_head *bh) { return !test_and_set_bit_lock(BH_Lock, bh_state_word(bh)); }
static inline void lock_buffer(struct buffer_head *bh)
{
    if (!trylock_buffer(bh))
        __lock_buffer(bh);
}
static inline void wait_on_buffer(struct buffer_head *bh)
{
    if (buffer_locked(bh))
        __wait_on_buffer(bh);
}
static inline struct buffer_head *sb_bread(struct super_block *sb, sector_t block)
{
    return __bread(sb->s_bdev, block, sb->s_blocksize);
}
static inline struct buffer_head *sb_getblk(struct super_block *sb, sector_t block)
{
    return __getblk(sb->s_bdev, block, sb->s_blocksize);
}
static inline void map_bh(struct buffer_head *bh, struct super_block *sb, sector_t block)
{
    set_buffer_mapped(bh);
    bh->b_bdev = sb->s_bdev;
    bh->b_blocknr = block;
    bh->b_size = sb->s_blocksize;
}
