// The timer wheel's bookkeeping, apart from locks, CPUs and callbacks: how
// a timer is filed, detached and cascaded, which list falls due at each
// jiffy, when the next non-deferrable timer is due, and the slack and
// rounding rules.  Every function takes the current tick value as an
// argument instead of reading `jiffies`, so the host tests drive it with a
// fake clock; the caller holds the base's lock.
#pragma once

#include <tovix/timer.h>

namespace timer_wheel {

inline bool is_deferrable(const timer_list *timer)
{
    return (reinterpret_cast<uintptr_t>(timer->base) & TIMER_DEFERRABLE) != 0;
}

// Empties every list and starts the wheel at `now`.
void init_base(tvec_base *base, u32 now);

// The list a timer with this expiry goes to.
list_head *list_for(tvec_base *base, u32 expires);

// Files the timer by its distance (counters untouched).
void file_timer(tvec_base *base, timer_list *timer);

// Files the timer and counts it; an empty wheel first catches up to `now`.
void add_timer(tvec_base *base, timer_list *timer, u32 now);

// Unlinks a pending timer and uncounts it; 0 if it was not pending.
int detach_if_pending(timer_list *timer, tvec_base *base, bool clear_pending, u32 now);

// Processes the next jiffy if it is due by `now`: cascades the upper levels
// when the root level wraps, advances `timer_jiffies` and moves the due
// timers, in filing order, onto `due` (which must be empty).  False when
// the wheel is already past `now`.
bool take_next_jiffy(tvec_base *base, u32 now, list_head *due);

// Earliest expiry of the non-deferrable timers, or timer_jiffies +
// NEXT_TIMER_MAX_DELTA if there is none.
u32 next_timer_interrupt(tvec_base *base);

// The automatic or explicit slack of mod_timer: a later expiry with as
// many low bits cleared as the allowance permits.
u32 apply_slack(const timer_list *timer, u32 expires, u32 now);

// Rounds to a whole second with a per-CPU skew; `now` is the current jiffy.
u32 round_jiffies_common(u32 j, int cpu, bool force_up, u32 now);

} // namespace timer_wheel
