// Per-CPU variables.  Every CPU reaches its own copy through the FS segment,
// whose base is that CPU's offset; until the per-CPU areas are set up the
// boot CPU runs on the linked copy with offset 0.
#pragma once

#include <tovix/types.h>

#define DEFINE_PER_CPU(type, name) __section(".data..percpu") __typeof__(type) name
#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name) \
    __section(".data..percpu..page_aligned") __aligned(4096) __typeof__(type) name

#ifndef TOVIX_HOST
// Typed access to this CPU's copy of a per-CPU variable of 1, 2 or 4 bytes.
// Each access is exactly as wide as the variable: a store of a constant has
// no register to take its width from, so the width is spelled out.
template <typename T> static __always_inline T this_cpu_read_impl(const T &var)
{
    static_assert(sizeof(T) == 4 || sizeof(T) == 2 || sizeof(T) == 1);
    T v;
    if constexpr (sizeof(T) == 1)
        __asm__ __volatile__("movb %%fs:%1, %0" : "=q"(v) : "m"(var));
    else if constexpr (sizeof(T) == 2)
        __asm__ __volatile__("movw %%fs:%1, %0" : "=r"(v) : "m"(var));
    else
        __asm__ __volatile__("movl %%fs:%1, %0" : "=r"(v) : "m"(var));
    return v;
}
template <typename T, typename V> static __always_inline void this_cpu_write_impl(T &var, V val)
{
    static_assert(sizeof(T) == 4 || sizeof(T) == 2 || sizeof(T) == 1);
    if constexpr (sizeof(T) == 1)
        __asm__ __volatile__("movb %1, %%fs:%0" : "=m"(var) : "qi"((T)val));
    else if constexpr (sizeof(T) == 2)
        __asm__ __volatile__("movw %1, %%fs:%0" : "=m"(var) : "ri"((T)val));
    else
        __asm__ __volatile__("movl %1, %%fs:%0" : "=m"(var) : "ri"((T)val));
}
// Adds to this CPU's copy of a 4-byte counter in one instruction, which
// an interrupt cannot split: the caller needs no stall or preemption guard.
template <typename T> static __always_inline void this_cpu_add_impl(T &var, int delta)
{
    static_assert(sizeof(T) == 4);
    __asm__ __volatile__("addl %1, %%fs:%0" : "+m"(var) : "ri"(delta) : "memory", "cc");
}
#define this_cpu_read(var) this_cpu_read_impl(var)
#define this_cpu_write(var, val) this_cpu_write_impl(var, val)
#define this_cpu_add(var, delta) this_cpu_add_impl(var, delta)
#endif

// This CPU's offset from the linked copies of per-CPU variables.
DECLARE_PER_CPU(unsigned long, this_cpu_off);
DECLARE_PER_CPU(int, cpu_number);

// The number of the CPU this runs on; the caller keeps it from moving.
// The host test program plays CPU 0.
static __always_inline int raw_smp_processor_id()
{
#ifdef TOVIX_HOST
    return 0;
#else
    return this_cpu_read(cpu_number);
#endif
}

// This CPU's copy of a per-CPU variable; preemption must be disabled.
// The host build has one copy of each.
template <typename T> static __always_inline T *this_cpu_ptr(T *var)
{
#ifdef TOVIX_HOST
    return var;
#else
    return (T *)((char *)var + this_cpu_read(this_cpu_off));
#endif
}
