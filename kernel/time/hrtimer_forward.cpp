// The high-resolution timers' arithmetic that needs no lock or CPU: the
// saturating addition, the 64-bit division and moving a periodic timer
// forward.  Portable, so the host tests run it as the kernel does.
//
// The kernel is built without wrapping signed arithmetic, so every sum that
// may overflow is formed in u64 and only then looked at as signed.
#include <tovix/hrtimer.h>
#include <tovix/math64.h>

namespace {

// Far below KTIME_MAX ("never"), so that a saturated expiry still differs
// from no event at all.
constexpr ktime_t KTIME_SAFE_MAX = 2147483647LL * NSEC_PER_SEC;

} // namespace

extern "C" {

ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs)
{
    ktime_t res = (ktime_t)((u64)lhs + (u64)rhs);
    if (res < 0 || res < lhs || res < rhs)
        return KTIME_SAFE_MAX;
    return res;
}

u64 ktime_divns(const ktime_t kt, s64 div)
{
    bool negative = kt < 0;
    u64 dclc = negative ? 0 - (u64)kt : (u64)kt;
    u64 d = (u64)div;
    // A divisor wider than 32 bits: shift both until it fits; the quotient
    // loses only what the shifted-out bits held.
    while (d >> 32) {
        d >>= 1;
        dclc >>= 1;
    }
    do_div(dclc, (u32)d);
    return negative ? 0 - dclc : dclc;
}

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
    ktime_t delta = (ktime_t)((u64)now - (u64)hrtimer_get_expires(timer));
    if (delta < 0)
        return 0;
    if (interval < timer->base->resolution)
        interval = timer->base->resolution;

    u64 orun = 1;
    if (delta >= interval) {
        orun = ktime_divns(delta, interval);
        hrtimer_add_expires_ns(timer, orun * (u64)interval);
        if (hrtimer_get_expires(timer) > now)
            return orun;
        // Exactly on a period: one more to get past `now`.
        orun++;
    }
    timer->_softexpires = ktime_add_safe(timer->_softexpires, interval);
    timer->node.expires = ktime_add_safe(timer->node.expires, interval);
    return orun;
}

} // extern "C"
