// Host stand-ins for the CMPXCHG8B bodies of the 64-bit atomics: the same
// loops on the compiler's 8-byte compare-and-exchange, so the host tests
// check the same answers the kernel's assembly must give.
#include <tovix/atomic64.h>

namespace {

// A compare-and-exchange whose new value is the expected one: memory never
// changes, and `expected` comes back holding the current value.
s64 read64(const atomic64_t *v)
{
    s64 cur = 0;
    __atomic_compare_exchange_n(const_cast<s64 *>(&v->counter), &cur, cur, false,
                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return cur;
}

// Stores next(cur) unless stop(cur); retries until no one intervened.
// Returns the last value seen and whether it stored.
template <typename Next, typename Stop>
bool update(atomic64_t *v, s64 &cur, Next next, Stop stop)
{
    cur = read64(v);
    for (;;) {
        if (stop(cur))
            return false;
        if (__atomic_compare_exchange_n(&v->counter, &cur, next(cur), false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return true;
    }
}

constexpr auto never = [](s64) { return false; };

// Wrapping arithmetic, as the processor's add-with-carry does it.
s64 add(s64 a, s64 b) { return (s64)((u64)a + (u64)b); }

} // namespace

extern "C" {

s64 atomic64_read_cx8(const atomic64_t *v) { return read64(v); }

void atomic64_set_cx8(atomic64_t *v, s64 i, s64 old_guess)
{
    s64 cur = old_guess;
    while (!__atomic_compare_exchange_n(&v->counter, &cur, i, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
    }
}

s64 atomic64_xchg_cx8(atomic64_t *v, s64 i)
{
    s64 cur;
    update(v, cur, [i](s64) { return i; }, never);
    return cur;
}

s64 atomic64_add_return_cx8(s64 a, atomic64_t *v)
{
    s64 cur;
    update(v, cur, [a](s64 c) { return add(c, a); }, never);
    return add(cur, a);
}

s64 atomic64_sub_return_cx8(s64 a, atomic64_t *v)
{
    return atomic64_add_return_cx8((s64)(0 - (u64)a), v);
}

s64 atomic64_inc_return_cx8(atomic64_t *v) { return atomic64_add_return_cx8(1, v); }
s64 atomic64_dec_return_cx8(atomic64_t *v) { return atomic64_add_return_cx8(-1, v); }

s64 atomic64_dec_if_positive_cx8(atomic64_t *v)
{
    s64 cur;
    update(v, cur, [](s64 c) { return add(c, -1); }, [](s64 c) { return add(c, -1) < 0; });
    return add(cur, -1);
}

int atomic64_add_unless_cx8(atomic64_t *v, s64 a, s64 u)
{
    s64 cur;
    return update(v, cur, [a](s64 c) { return add(c, a); }, [u](s64 c) { return c == u; });
}

int atomic64_inc_not_zero_cx8(atomic64_t *v)
{
    s64 cur;
    return update(v, cur, [](s64 c) { return add(c, 1); }, [](s64 c) { return c == 0; });
}

} // extern "C"
