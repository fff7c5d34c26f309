// The checked user copies: the address-limit test in front of the
// architecture's unchecked copies, and the report of a copy into a kernel
// object smaller than the copy.  A bad range is refused before any access.
#include <tovix/bug.h>
#include <tovix/export.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>

extern "C" {

unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n)
{
    if (access_ok(from, n))
        return __copy_from_user_ll(to, from, n);
    memset(to, 0, n);
    return n;
}
EXPORT_SYMBOL(_copy_from_user);

unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n)
{
    if (access_ok(to, n))
        return __copy_to_user_ll(to, from, n);
    return n;
}
EXPORT_SYMBOL(_copy_to_user);

unsigned long clear_user(void __user *to, unsigned long n)
{
    if (access_ok(to, n))
        return __clear_user(to, n);
    return n;
}

void copy_from_user_overflow(void) { WARN(1, "Buffer overflow detected!\n"); }

} // extern "C"
