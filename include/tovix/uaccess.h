// Access to memory that may fault: user memory, and kernel memory that
// may not be mapped.
//
// Every access that may fault is made by an instruction with an
// exception-table entry; a fault that cannot be resolved resumes at the
// entry's recovery code and the routine reports what it did not manage:
// copies the number of bytes not copied, the rest -EFAULT.  With page
// faults disabled (pagefault_disable) a fault is never resolved by
// sleeping, it fails at once.
#pragma once

#include <tovix/preempt.h>
#include <tovix/types.h>
#include <tovix/x86/page.h>
#include <tovix/x86/thread_info.h>

// The address limit: a user range [addr, addr + n) is acceptable when it
// does not wrap and ends at or below the current task's limit.  User
// tasks run with USER_DS; kernel code raises it to KERNEL_DS to let the
// same routines reach kernel memory.
#define KERNEL_DS (mm_segment_t{KERNEL_DS_LIMIT})
#define USER_DS (mm_segment_t{PAGE_OFFSET})

// The record at the base of the running task's kernel stack.
static __always_inline struct thread_info *current_thread_info(void)
{
    unsigned long sp;
    __asm__("movl %%esp, %0" : "=r"(sp));
    return (struct thread_info *)(sp & ~(THREAD_SIZE - 1));
}

static inline mm_segment_t get_fs(void) { return current_thread_info()->addr_limit; }
static inline void set_fs(mm_segment_t fs) { current_thread_info()->addr_limit = fs; }

// Whether [addr, addr + n) lies below the limit without wrapping.
static inline bool access_ok(const void *addr, unsigned long n)
{
    unsigned long a = (unsigned long)addr, end = a + n;
    return end >= a && end <= get_fs().seg;
}

extern "C" {

// Against the current address limit; _copy_from_user zero-fills what it
// could not read.
unsigned long _copy_from_user(void *to, const void *from, unsigned long n);
unsigned long _copy_to_user(void *to, const void *from, unsigned long n);
// No limit check.
unsigned long __copy_from_user_ll(void *to, const void *from, unsigned long n);
unsigned long __copy_from_user_ll_nozero(void *to, const void *from, unsigned long n);
unsigned long __copy_to_user_ll(void *to, const void *from, unsigned long n);
// The length with the terminator; above n when none lies within n bytes;
// 0 on a fault.
long strnlen_user(const char *s, long n);

// Kernel memory that may not be mapped: 0 or -EFAULT, never an oops.
long __probe_kernel_read(void *dst, const void *src, size_t size);
long probe_kernel_read(void *dst, const void *src, size_t size);
long probe_kernel_write(void *dst, const void *src, size_t size);

} // extern "C"

// Page faults taken from here on fail through the exception table instead
// of sleeping (the preemption count says "atomic").
static inline void pagefault_disable(void) { preempt_disable(); }
static inline void pagefault_enable(void) { preempt_enable(); }
