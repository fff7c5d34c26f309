// Shared by the SETovix kernel suites (the kernel.setovix boots, with
// security=setovix): the test policy embedded in the test image, and the
// access vector cache's test views.
#pragma once

#include <tovix/types.h>

struct av_decision;
struct ratelimit_state;

// Loads the embedded test policy through the security server the first
// time it is called: 0 once it is in force, -ENOENT when the image carries
// none (the caller then skips what needs it), or the load's error.
int stx_ktest_policy(void);

// Whether the server gives `sid` the context text `want`.
bool stx_sid_is(u32 sid, const char *want);

// Whether /proc/filesystems has the line: 1, 0, or -1 without memory.
int filesystem_listed(const char *line);

// Keeps the kernel log's rate limit off while it lives, so each record
// the case looks for is printed.
class stx_unlimited_log {
public:
    stx_unlimited_log();
    ~stx_unlimited_log();

private:
    int interval_;
};

// The cache's views (avc.cpp, test image only).
int avc_ktest_active_nodes(void);
// The nodes on all chains.
int avc_ktest_chained_nodes(void);
int avc_ktest_count(u32 ssid, u32 tsid, u16 tclass);
bool avc_ktest_cached(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd);
// Caches `avd` as a miss would; false when refused (stale) or not cached.
bool avc_ktest_insert(u32 ssid, u32 tsid, u16 tclass, const struct av_decision *avd);
// Drops every node, without callbacks or a new sequence number.
void avc_ktest_flush(void);
// The per-CPU counters summed.
void avc_ktest_totals(u32 *lookups, u32 *misses, u32 *allocations, u32 *reclaims, u32 *frees);
