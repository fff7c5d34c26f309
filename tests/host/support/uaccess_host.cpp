// User memory for the host test program: ordinary memory, except one
// range a test may declare faulting (host_user_hole), and the address
// limit (get_fs/set_fs), at first the whole address space.  These stand in
// for the unchecked copies of the architecture; the checks in front of
// them (lib/usercopy.cpp) are the kernel's own.  A copy moves bytes in
// order up to the first byte of the hole, like the kernel's copies at an
// unmapped page, and reports the rest as not done.
#include <cstdint>

#include "host_support.h"

#include <tovix/uaccess.h>

namespace {

mm_segment_t g_limit = {~0ul};
uintptr_t g_hole_start, g_hole_end; // [start, end); empty when equal

bool faults(const volatile void *p)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= g_hole_start && a < g_hole_end;
}

// Copies up to the first byte whose user side faults; the bytes left.
unsigned long copy(void *to, const void *from, unsigned long n, bool user_is_to)
{
    auto *d = static_cast<volatile unsigned char *>(to);
    auto *s = static_cast<const volatile unsigned char *>(from);
    for (unsigned long i = 0; i < n; i++) {
        if (faults(user_is_to ? (const volatile void *)(d + i) : (const volatile void *)(s + i)))
            return n - i;
        d[i] = s[i];
    }
    return 0;
}

} // namespace

host_user_hole::host_user_hole(const void *start, size_t len)
{
    g_hole_start = reinterpret_cast<uintptr_t>(start);
    g_hole_end = g_hole_start + len;
}

host_user_hole::~host_user_hole() { g_hole_start = g_hole_end = 0; }

host_user_limit::host_user_limit(const void *limit) : old_(get_fs().seg)
{
    set_fs(mm_segment_t{reinterpret_cast<unsigned long>(limit)});
}

host_user_limit::~host_user_limit() { set_fs(mm_segment_t{old_}); }

extern "C" {

mm_segment_t get_fs(void) { return g_limit; }
void set_fs(mm_segment_t fs) { g_limit = fs; }

unsigned long __copy_from_user_ll_nozero(void *to, const void __user *from, unsigned long n)
{
    return copy(to, from, n, false);
}

unsigned long __copy_from_user_ll(void *to, const void __user *from, unsigned long n)
{
    unsigned long left = copy(to, from, n, false);
    auto *d = static_cast<volatile unsigned char *>(to);
    for (unsigned long i = n - left; i < n; i++)
        d[i] = 0;
    return left;
}

unsigned long __copy_to_user_ll(void __user *to, const void *from, unsigned long n) { return copy(to, from, n, true); }

unsigned long __clear_user(void __user *to, unsigned long n)
{
    auto *d = static_cast<volatile unsigned char *>(to);
    for (unsigned long i = 0; i < n; i++) {
        if (faults(d + i))
            return n - i;
        d[i] = 0;
    }
    return 0;
}

} // extern "C"
