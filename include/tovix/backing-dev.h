// Backing devices: what stores a mapping's pages, how much it reads ahead,
// whether its dirty pages are counted and written back, and its share of
// recent write-outs.  The flusher and the device's class entry are not
// built: no device is registered, so no write-back work is ever queued.
#pragma once

#include <tovix/cpumask.h>
#include <tovix/flex_proportions.h>
#include <tovix/irqflags.h>
#include <tovix/list.h>
#include <tovix/percpu_counter.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>

struct backing_dev_info;
struct dentry;
struct device;
struct zone;

// backing_dev_info.state bits.
enum bdi_state {
    BDI_wb_alloc,
    BDI_async_congested,
    BDI_sync_congested,
    BDI_registered,
    BDI_writeback_running,
    BDI_unused,
};

enum bdi_stat_item {
    BDI_RECLAIMABLE,
    BDI_WRITEBACK,
    BDI_DIRTIED,
    BDI_WRITTEN,
    NR_BDI_STAT_ITEMS,
};

// Capabilities.
constexpr unsigned int BDICAP_NO_DIRTY_ACCOUNT = 0x1;
constexpr unsigned int BDICAP_NO_WRITEBACK = 0x2;
constexpr unsigned int BDICAP_MAP_COPY = 0x4;
constexpr unsigned int BDICAP_NO_WRITEBACK_ACCOUNT = 0x80;
constexpr unsigned int BDICAP_SWAP_BACKED = 0x100;
constexpr unsigned int BDICAP_STABLE_WRITES = 0x200;
constexpr unsigned int BDICAP_STRICT_LIMIT = 0x400;
constexpr unsigned int BDICAP_NO_ACCT_AND_WRITEBACK =
    BDICAP_NO_WRITEBACK | BDICAP_NO_DIRTY_ACCOUNT | BDICAP_NO_WRITEBACK_ACCOUNT;

typedef int(congested_fn_t)(void *, int);

struct bdi_writeback {
    struct backing_dev_info *bdi;
    unsigned int nr;
    unsigned long last_old_flush;
    struct delayed_work dwork;
    struct list_head b_dirty;
    struct list_head b_io;
    struct list_head b_more_io;
    spinlock_t list_lock;
};

struct backing_dev_info {
    struct list_head bdi_list;
    unsigned long ra_pages;
    unsigned long state;
    unsigned int capabilities;
    congested_fn_t *congested_fn;
    void *congested_data;
    const char *name;
    struct percpu_counter bdi_stat[NR_BDI_STAT_ITEMS];
    unsigned long bw_time_stamp;
    unsigned long dirtied_stamp;
    unsigned long written_stamp;
    unsigned long write_bandwidth;
    unsigned long avg_write_bandwidth;
    unsigned long dirty_ratelimit;
    unsigned long balanced_dirty_ratelimit;
    struct fprop_local_percpu completions;
    int dirty_exceeded;
    unsigned int min_ratio;
    unsigned int max_ratio, max_prop_frac;
    struct bdi_writeback wb;
    spinlock_t wb_lock;
    struct list_head work_list;
    struct device *dev;
    struct timer_list laptop_mode_wb_timer;
    struct dentry *debug_dir;
    struct dentry *debug_stats;
};

// Congestion directions.
enum {
    BLK_RW_ASYNC = 0,
    BLK_RW_SYNC = 1,
};

// Default readahead window, pages.
constexpr unsigned long VM_MAX_READAHEAD_PAGES = 32;

extern "C" {
extern struct backing_dev_info default_backing_dev_info;
extern struct backing_dev_info noop_backing_dev_info;
extern struct list_head bdi_list;
extern spinlock_t bdi_lock;

// ---- mm/backing-dev.cpp
int bdi_init(struct backing_dev_info *bdi);
void bdi_destroy(struct backing_dev_info *bdi);
int bdi_register(struct backing_dev_info *bdi, struct device *parent, const char *fmt, ...);
int bdi_register_dev(struct backing_dev_info *bdi, dev_t dev);
int bdi_setup_and_register(struct backing_dev_info *bdi, const char *name, unsigned int cap);
void bdi_unregister(struct backing_dev_info *bdi);
bool bdi_has_dirty_io(struct backing_dev_info *bdi);
void bdi_wakeup_thread_delayed(struct backing_dev_info *bdi);
void set_bdi_congested(struct backing_dev_info *bdi, int sync);
void clear_bdi_congested(struct backing_dev_info *bdi, int sync);
long congestion_wait(int sync, long timeout);
long wait_iff_congested(struct zone *zone, int sync, long timeout);
int bdi_congested(struct backing_dev_info *bdi, int bdi_bits);
int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio);
int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio);
// The "writeback" workqueue the flusher would run on.
extern struct workqueue_struct *bdi_wq;
// Registration's device class and the sum of all devices' min_ratio.
extern struct class_ *bdi_class;
extern unsigned int bdi_min_ratio;
}

// The per-device counters take a batch that grows with the logarithm of
// the number of CPUs.
static inline s32 bdi_stat_batch(void)
{
    unsigned int n = nr_cpu_ids ? nr_cpu_ids : 1;
    return 8 * (1 + (31 - __builtin_clz(n)));
}
// Updates with interrupts already off (the __ forms) or not.
static inline void __add_bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item, s64 amount)
{
    __percpu_counter_add(&bdi->bdi_stat[item], amount, bdi_stat_batch());
}
static inline void __inc_bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
    __add_bdi_stat(bdi, item, 1);
}
static inline void __dec_bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
    __add_bdi_stat(bdi, item, -1);
}
static inline void inc_bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
    unsigned long flags;
    local_irq_save(flags);
    __inc_bdi_stat(bdi, item);
    local_irq_restore(flags);
}
static inline void dec_bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
    unsigned long flags;
    local_irq_save(flags);
    __dec_bdi_stat(bdi, item);
    local_irq_restore(flags);
}
// The rough value, never below 0; the exact sum.
static inline s64 bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
    return percpu_counter_read_positive(&bdi->bdi_stat[item]);
}
static inline s64 bdi_stat_sum(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
    return percpu_counter_sum_positive(&bdi->bdi_stat[item]);
}

static inline bool bdi_cap_writeback_dirty(const struct backing_dev_info *bdi)
{
    return !(bdi->capabilities & BDICAP_NO_WRITEBACK);
}
static inline bool bdi_cap_account_dirty(const struct backing_dev_info *bdi)
{
    return !(bdi->capabilities & BDICAP_NO_DIRTY_ACCOUNT);
}
static inline bool bdi_cap_account_writeback(const struct backing_dev_info *bdi)
{
    return !(bdi->capabilities & BDICAP_NO_WRITEBACK_ACCOUNT);
}
static inline bool bdi_cap_stable_pages_required(const struct backing_dev_info *bdi)
{
    return bdi->capabilities & BDICAP_STABLE_WRITES;
}
static inline bool bdi_cap_swap_backed(const struct backing_dev_info *bdi)
{
    return bdi->capabilities & BDICAP_SWAP_BACKED;
}
static inline bool bdi_read_congested(struct backing_dev_info *bdi) { return bdi_congested(bdi, 1 << BDI_sync_congested); }
static inline bool bdi_write_congested(struct backing_dev_info *bdi) { return bdi_congested(bdi, 1 << BDI_async_congested); }
