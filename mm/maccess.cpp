// Reads and writes of kernel memory that may not be mapped: the user-copy
// routines with the address limit raised to the whole address space and
// page faults disabled, so a fault takes the exception-table fixup
// instead of an oops (or a sleep).
#include <tovix/errno.h>
#include <tovix/uaccess.h>

extern "C" {

long __probe_kernel_read(void *dst, const void *src, size_t size)
{
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    pagefault_disable();
    unsigned long left = __copy_from_user_ll_nozero(dst, src, size);
    pagefault_enable();
    set_fs(old_fs);
    return left ? -EFAULT : 0;
}

long probe_kernel_read(void *dst, const void *src, size_t size) { return __probe_kernel_read(dst, src, size); }

long probe_kernel_write(void *dst, const void *src, size_t size)
{
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    pagefault_disable();
    unsigned long left = __copy_to_user_ll(dst, src, size);
    pagefault_enable();
    set_fs(old_fs);
    return left ? -EFAULT : 0;
}

} // extern "C"
