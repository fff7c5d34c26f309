// Memory failure handling: taking a physical page whose contents the
// hardware reports as corrupted out of use (PG_hwpoison), unmapping it
// from every process, signalling those that mapped it, dropping clean
// cache copies; and soft offlining, which retires a still-readable page
// by migrating its contents away first.
#pragma once

#include <tovix/atomic.h>
#include <tovix/mm.h>

// mf_flags
constexpr int MF_COUNT_INCREASED = 1; // the caller already holds a page reference
constexpr int MF_ACTION_REQUIRED = 2; // the current task is consuming the data now
constexpr int MF_MUST_KILL = 4;       // kill even if the page is clean
constexpr int MF_SOFT_OFFLINE = 8;    // a queued soft-offline request

// Outcomes, named in the log by action_name.
enum mf_outcome {
    IGNORED = 0,
    FAILED = 1,
    DELAYED = 2,
    RECOVERED = 3,
};

extern "C" {

extern atomic_long_t num_poisoned_pages;
extern int sysctl_memory_failure_early_kill;
extern int sysctl_memory_failure_recovery;

// The injection filter (set by an outside tool; off by default).
extern u32 hwpoison_filter_enable;
extern u32 hwpoison_filter_dev_major;
extern u32 hwpoison_filter_dev_minor;
extern u64 hwpoison_filter_flags_mask;
extern u64 hwpoison_filter_flags_value;
extern u64 hwpoison_filter_memcg;

// 0, -EBUSY, -ENXIO (frame outside the kernel's memory).
int memory_failure(unsigned long pfn, int trapno, int flags);
// From any context: handled later by this CPU's work item.
void memory_failure_queue(unsigned long pfn, int trapno, int flags);
int soft_offline_page(struct page *page, int flags);
// Takes the poison off again (for testing): 0 or -ENXIO.
int unpoison_memory(unsigned long pfn);
int hwpoison_filter(struct page *p);
void shake_page(struct page *p, int access);

} // extern "C"
