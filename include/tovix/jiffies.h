// The tick counter.  `jiffies_64` counts timer ticks (HZ per second) from
// a start value chosen so that the low word wraps five minutes after boot,
// which flushes out comparisons that are not wrap-safe.  `jiffies` is its
// low word, read without a lock.
#pragma once

#include <tovix/seqlock.h>
#include <tovix/types.h>

#define HZ 250
#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

extern "C" {
extern u64 jiffies_64;
extern volatile unsigned long jiffies;
// Writers of `jiffies_64` (the tick) hold it; 64-bit readers retry on it.
extern seqlock_t jiffies_lock;
u64 get_jiffies_64(void);
}

// Wrap-safe order of two tick values: true when a lies after b.
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

// A tick value already passed.
#define time_is_before_jiffies(a) time_after(jiffies, a)
