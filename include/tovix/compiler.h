// Compiler glue shared by every kernel source: attributes, barriers and
// section placement.  Kept small: anything with behaviour lives elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef TOVIX_HOST
// The host test build links the kernel library into an ordinary program;
// names that the C library also defines are renamed there so the two never
// collide.  Must come before any header that declares them.
#include <tovix/host_names.h>
#endif

#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define noinline __attribute__((noinline))
#define __noreturn __attribute__((noreturn))
#define __used __attribute__((used))
#define __maybe_unused __attribute__((unused))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __section(s) __attribute__((section(s)))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __scanf(a, b) __attribute__((format(scanf, a, b)))
#define __weak __attribute__((weak))
#define __cold __attribute__((cold))
#define __must_check __attribute__((warn_unused_result))
#define __no_stack_protector __attribute__((no_stack_protector, optimize("no-stack-protector")))
// Functions called from assembly with arguments in EAX, EDX, ECX.
#define __regparm3 __attribute__((regparm(3)))
#define asmlinkage extern "C" __attribute__((regparm(0)))

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define barrier() __asm__ __volatile__("" ::: "memory")
#define ACCESS_ONCE(x) (*(volatile __typeof__(x) *)&(x))
#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x) *)&(x) = (v))

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#ifdef TOVIX_HOST
#define __init
#define __initdata
#define __initconst
#else
// Start-up code and data; freed once the system runs.
#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#endif

#define container_of(ptr, type, member) \
    ((type *)((char *)(ptr) - offsetof(type, member)))
