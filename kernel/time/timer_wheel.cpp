// The timer wheel's bookkeeping: see timer_wheel.h.  All tick arithmetic
// is in u32 and every order test casts the difference to s32, so the wrap
// at 2^32 behaves alike on the target and on a 64-bit host.
#include "timer_wheel.h"

#include <tovix/bitops.h>

namespace timer_wheel {

namespace {

constexpr u32 TV2_SPAN = 1u << (TVR_BITS + TVN_BITS);
constexpr u32 TV3_SPAN = 1u << (TVR_BITS + 2 * TVN_BITS);
constexpr u32 TV4_SPAN = 1u << (TVR_BITS + 3 * TVN_BITS);

inline bool after(u32 a, u32 b) { return (s32)(b - a) < 0; }
inline bool after_eq(u32 a, u32 b) { return (s32)(a - b) >= 0; }

inline u32 level_index(u32 expires, int level)
{
    return (expires >> (TVR_BITS + (level - 2) * TVN_BITS)) & TVN_MASK;
}

tvec *upper_level(tvec_base *base, int level)
{
    switch (level) {
    case 2: return &base->tv2;
    case 3: return &base->tv3;
    case 4: return &base->tv4;
    default: return &base->tv5;
    }
}

// Refiles every timer of one upper-level list one level down (or into the
// root level); answers the index, so the caller knows whether the next
// level up wrapped too.
u32 cascade(tvec_base *base, tvec *tv, u32 index)
{
    list_head moving;
    list_replace_init(&tv->vec[index], &moving);
    list_head *pos, *next;
    list_for_each_safe(pos, next, &moving) {
        timer_list *timer = list_entry(pos, timer_list, entry);
        file_timer(base, timer);
    }
    return index;
}

} // namespace

void init_base(tvec_base *base, u32 now)
{
    for (auto &l : base->tv1.vec)
        INIT_LIST_HEAD(&l);
    for (int level = 2; level <= 5; level++)
        for (auto &l : upper_level(base, level)->vec)
            INIT_LIST_HEAD(&l);
    base->timer_jiffies = now;
    base->next_timer = now;
    base->active_timers = 0;
    base->all_timers = 0;
}

list_head *list_for(tvec_base *base, u32 expires)
{
    u32 idx = expires - base->timer_jiffies;
    if (idx < TVR_SIZE)
        return &base->tv1.vec[expires & TVR_MASK];
    if (idx < TV2_SPAN)
        return &base->tv2.vec[level_index(expires, 2)];
    if (idx < TV3_SPAN)
        return &base->tv3.vec[level_index(expires, 3)];
    if (idx < TV4_SPAN)
        return &base->tv4.vec[level_index(expires, 4)];
    if ((s32)idx < 0) // already due: the next jiffy processed takes it
        return &base->tv1.vec[base->timer_jiffies & TVR_MASK];
    return &base->tv5.vec[expires >> (TVR_BITS + 3 * TVN_BITS)];
}

void file_timer(tvec_base *base, timer_list *timer) { list_add_tail(&timer->entry, list_for(base, timer->expires)); }

void add_timer(tvec_base *base, timer_list *timer, u32 now)
{
    if (!base->all_timers)
        base->timer_jiffies = now;
    file_timer(base, timer);
    if (!is_deferrable(timer)) {
        if (!base->active_timers++ || after(base->next_timer, timer->expires))
            base->next_timer = timer->expires;
    }
    base->all_timers++;
}

int detach_if_pending(timer_list *timer, tvec_base *base, bool clear_pending, u32 now)
{
    list_head *entry = &timer->entry;
    if (!entry->next)
        return 0;
    __list_del(entry->prev, entry->next);
    if (clear_pending)
        entry->next = nullptr;
    entry->prev = reinterpret_cast<list_head *>(TIMER_ENTRY_POISON);
    if (!is_deferrable(timer)) {
        base->active_timers--;
        // Forces a fresh search the next time someone asks.
        if (timer->expires == base->next_timer)
            base->next_timer = base->timer_jiffies;
    }
    if (!--base->all_timers)
        base->timer_jiffies = now;
    return 1;
}

bool take_next_jiffy(tvec_base *base, u32 now, list_head *due)
{
    if (!after_eq(now, base->timer_jiffies))
        return false;
    u32 index = base->timer_jiffies & TVR_MASK;
    if (!index) {
        for (int level = 2; level <= 5; level++) {
            u32 i = level == 5 ? base->timer_jiffies >> (TVR_BITS + 3 * TVN_BITS)
                               : level_index(base->timer_jiffies, level);
            if (cascade(base, upper_level(base, level), i))
                break;
        }
    }
    base->timer_jiffies++;
    list_replace_init(&base->tv1.vec[index], due);
    return true;
}

u32 next_timer_interrupt(tvec_base *base)
{
    u32 timer_jiffies = base->timer_jiffies;
    u32 expires = timer_jiffies + NEXT_TIMER_MAX_DELTA;
    bool found = false;

    // The root level holds whole jiffies in order: the first non-deferrable
    // timer met from the current slot on is the earliest there, unless the
    // walk wrapped, in which case an upper level may still hold an earlier one.
    u32 index = timer_jiffies & TVR_MASK, slot = index;
    do {
        timer_list *timer;
        list_for_each_entry(timer, &base->tv1.vec[slot], entry) {
            if (is_deferrable(timer))
                continue;
            found = true;
            expires = timer->expires;
            if (!index || slot < index)
                goto cascade;
            return expires;
        }
        slot = (slot + 1) & TVR_MASK;
    } while (slot != index);

cascade:
    u32 t = timer_jiffies;
    if (index)
        t += TVR_SIZE - index;
    t >>= TVR_BITS;

    // An upper-level slot spans many jiffies in no order: take its minimum.
    for (int level = 2; level <= 5; level++) {
        tvec *tv = upper_level(base, level);
        index = slot = t & TVN_MASK;
        do {
            timer_list *timer;
            list_for_each_entry(timer, &tv->vec[slot], entry) {
                if (is_deferrable(timer))
                    continue;
                found = true;
                if (after(expires, timer->expires))
                    expires = timer->expires;
            }
            if (found) {
                if (!index || slot < index)
                    break;
                return expires;
            }
            slot = (slot + 1) & TVN_MASK;
        } while (slot != index);
        if (index)
            t += TVN_SIZE - index;
        t >>= TVN_BITS;
    }
    return expires;
}

u32 apply_slack(const timer_list *timer, u32 expires, u32 now)
{
    u32 expires_limit;
    if (timer->slack >= 0) {
        expires_limit = expires + (u32)timer->slack;
    } else {
        s32 delta = (s32)(expires - now);
        if (delta < 256)
            return expires;
        expires_limit = expires + (u32)(delta / 256);
    }
    u32 mask = expires ^ expires_limit;
    if (!mask)
        return expires;
    int bit = fls((int)mask) - 1;
    return expires_limit & ~((1u << bit) - 1);
}

u32 round_jiffies_common(u32 j, int cpu, bool force_up, u32 now)
{
    u32 original = j;
    u32 skew = 3u * (u32)cpu;
    j += skew;
    u32 rem = j % HZ;
    if (rem < HZ / 4 && !force_up)
        j -= rem;
    else
        j = j - rem + HZ;
    j -= skew;
    return after(j, now) ? j : original;
}

} // namespace timer_wheel
