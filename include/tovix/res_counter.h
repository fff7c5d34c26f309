// A counter of bytes with a limit, chained to a parent so that a charge is
// applied to every level of a hierarchy at once.  Each level has its own
// lock, taken with interrupts off; a charge walks upward one lock at a
// time and undoes the levels it took when a higher one refuses.
#pragma once

#include <tovix/spinlock.h>
#include <tovix/types.h>

// Member selectors of reads and resets (the low half of a control file's
// private value).
enum {
    RES_USAGE,
    RES_MAX_USAGE,
    RES_LIMIT,
    RES_FAILCNT,
    RES_SOFT_LIMIT,
};

#define RES_COUNTER_MAX (~0ULL)

struct res_counter {
    u64 usage;
    u64 max_usage;
    u64 limit;
    u64 soft_limit;
    u64 failcnt;
    spinlock_t lock;
    struct res_counter *parent;
};

extern "C" {

void res_counter_init(struct res_counter *counter, struct res_counter *parent);
// 0, or -ENOMEM with *limit_fail_at the first level that refused; nothing
// stays charged on failure.
int res_counter_charge(struct res_counter *counter, unsigned long val, struct res_counter **limit_fail_at);
// Charges every level whatever the limits; -ENOMEM when one went over.
int res_counter_charge_nofail(struct res_counter *counter, unsigned long val, struct res_counter **limit_fail_at);
// Uncharges from counter up to (not including) top; the new usage of counter.
u64 res_counter_uncharge_until(struct res_counter *counter, struct res_counter *top, unsigned long val);
u64 res_counter_uncharge(struct res_counter *counter, unsigned long val);
u64 res_counter_read_u64(struct res_counter *counter, int member);
ssize_t res_counter_read(struct res_counter *counter, int member, char *userbuf, size_t nbytes,
                         loff_t *pos, int (*read_strategy)(unsigned long long val, char *s));
// "-1": unlimited; other negatives -EINVAL; a size with an optional K/M/G
// suffix and nothing after it, rounded up to a page (all ones on overflow).
int res_counter_memparse_write_strategy(const char *buf, unsigned long long *resp);
void res_counter_reset_max(struct res_counter *counter);
void res_counter_reset_failcnt(struct res_counter *counter);
// Sets the limit unless usage is above it: 0 or -EBUSY.
int res_counter_set_limit(struct res_counter *counter, unsigned long long limit);
void res_counter_set_soft_limit(struct res_counter *counter, unsigned long long soft_limit);
// Bytes of usage above the soft limit (0 when under).
unsigned long long res_counter_soft_limit_excess(struct res_counter *counter);
// Bytes left under the limit (0 when at or over).
unsigned long long res_counter_margin(struct res_counter *counter);

} // extern "C"
