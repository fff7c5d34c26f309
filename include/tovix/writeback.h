// Dirty pages and write-back requests: dirtying and counting pages,
// walking a mapping to write them, and the flusher of each device that
// writes dirty inodes back.
#pragma once

#include <tovix/types.h>

struct work_struct;

struct address_space;
struct backing_dev_info;
struct inode;
struct page;
struct zone;

enum writeback_sync_modes {
    WB_SYNC_NONE, // best effort
    WB_SYNC_ALL,  // integrity: wait and write everything tagged
};

struct writeback_control {
    long nr_to_write;
    long pages_skipped;
    loff_t range_start;
    loff_t range_end; // inclusive
    enum writeback_sync_modes sync_mode;
    unsigned for_kupdate : 1;
    unsigned for_background : 1;
    unsigned tagged_writepages : 1;
    unsigned for_reclaim : 1;
    unsigned range_cyclic : 1;
    unsigned for_sync : 1;
};

// writepage: not written now, page still locked, keep it active.
constexpr int AOP_WRITEPAGE_ACTIVATE = 0x80000;

typedef int (*writepage_t)(struct page *page, struct writeback_control *wbc, void *data);

extern "C" {
// ---- mm/page-writeback.cpp (the dirtying half; mm.h declares set_page_dirty)
int set_page_dirty_lock(struct page *page);
int set_page_dirty_balance(struct page *page);
int __set_page_dirty_nobuffers(struct page *page);
int __set_page_dirty_no_writeback(struct page *page);
void account_page_dirtied(struct page *page, struct address_space *mapping);
void account_page_redirty(struct page *page);
int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page);
int clear_page_dirty_for_io(struct page *page);
int __test_set_page_writeback(struct page *page, bool keep_write);
int test_clear_page_writeback(struct page *page);
void bdi_writeout_inc(struct backing_dev_info *bdi);
void wait_for_stable_page(struct page *page);
void tag_pages_for_writeback(struct address_space *mapping, unsigned long start, unsigned long end);
int mapping_tagged(struct address_space *mapping, int tag);
int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
                      void *data);
int generic_writepages(struct address_space *mapping, struct writeback_control *wbc);
int do_writepages(struct address_space *mapping, struct writeback_control *wbc);
int write_one_page(struct page *page, int wait);
// Start-up: the write-out proportion and its period timer.
void page_writeback_init(void);
// Period of the flusher's wake-ups, centiseconds.
extern unsigned int dirty_writeback_interval;

// ---- fs/fs-writeback.cpp (fs.h declares __mark_inode_dirty)
int write_inode_now(struct inode *inode, int sync);
int sync_inode_metadata(struct inode *inode, int wait);
// Waits while the inode is being written (takes its i_lock).
void inode_wait_for_writeback(struct inode *inode);
// The flusher's work function (the device's wb.dwork).
void bdi_writeback_workfn(struct work_struct *work);

// ---- fs/buffer_not_built.cpp: the buffer-head defaults of mappings
// without slots of their own.
int __set_page_dirty_buffers(struct page *page);
void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length);
int try_to_free_buffers(struct page *page);

// ---- mm/vmscan.cpp: takes a clean, otherwise unused page out of its
// mapping; 1 if it went (the caller keeps its own reference).
int remove_mapping(struct address_space *mapping, struct page *page);

// ---- inode write-back through the per-device flusher
// Why a write-back request was made.
enum wb_reason {
    WB_REASON_BACKGROUND,
    WB_REASON_TRY_TO_FREE_PAGES,
    WB_REASON_SYNC,
    WB_REASON_PERIODIC,
    WB_REASON_LAPTOP_TIMER,
    WB_REASON_FREE_MORE_MEM,
    WB_REASON_FS_FREE_SPACE,
    WB_REASON_FORKER_THREAD,
    WB_REASON_MAX,
};
struct super_block;
// The device whose writeback lists hold the inode.
struct backing_dev_info *inode_to_bdi(struct inode *inode);
int sync_inode(struct inode *inode, struct writeback_control *wbc);
// Both wait for the flusher; the caller holds sb->s_umount.
void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
int try_to_writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
int try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void sync_inodes_sb(struct super_block *sb);
void bdi_start_writeback(struct backing_dev_info *bdi, long nr_pages, enum wb_reason reason);
void bdi_start_background_writeback(struct backing_dev_info *bdi);
void wakeup_flusher_threads(long nr_pages, enum wb_reason reason);
int writeback_in_progress(struct backing_dev_info *bdi);
// Age after which dirty data is written by the periodic flush, centiseconds.
extern unsigned int dirty_expire_interval;
// Nonzero: log every inode dirtying.
extern int block_dump;
// The dirty thresholds the flusher's background work follows, pages.
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern int vm_highmem_is_dirtyable;
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
unsigned long bdi_dirty_limit(struct backing_dev_info *bdi, unsigned long dirty);
// Whether the zone may take more dirty pages (its share of the limit).
bool zone_dirty_ok(struct zone *zone);
// Nonzero: laptop mode, the delay in ticks after disk activity before a
// full write-out.
extern int laptop_mode;
// Reclaim waits here while writeback is far past the dirty limit.
void throttle_vm_writeout(gfp_t gfp_mask);
// Recomputes the per-CPU check interval from the thresholds.
void writeback_set_ratelimit(void);
// Estimates the device's write bandwidth and its dirty rate limit; the
// caller holds bdi->wb.list_lock.
void __bdi_update_bandwidth(struct backing_dev_info *bdi, unsigned long thresh, unsigned long bg_thresh,
                            unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
                            unsigned long start_time);
void laptop_io_completion(struct backing_dev_info *info);
void laptop_sync_completion(void);
void laptop_mode_timer_fn(unsigned long data);
}

