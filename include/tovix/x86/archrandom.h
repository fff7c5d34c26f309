// The processor's random-number instructions: RDRAND (a conditioned random
// word; retried while the processor has none ready) and RDSEED (a raw seed
// word; one try).  They are used only when the boot processor's capability
// words list them, which "nordrand" prevents; without them every call fails
// at once.  Before the CPU is identified the words are empty, so the calls
// fail then too.
#pragma once

#include <tovix/x86/cpufeature.h>

constexpr int RDRAND_RETRY_LOOPS = 10;

static inline bool rdrand_long(unsigned long *v)
{
    int tries = RDRAND_RETRY_LOOPS;
    unsigned long val;
    __asm__ __volatile__("1: rdrand %1\n\t"
                         "jc 2f\n\t"
                         "decl %0\n\t"
                         "jnz 1b\n"
                         "2:"
                         : "+r"(tries), "=r"(val)
                         :
                         : "cc");
    *v = val;
    return tries != 0;
}

static inline bool rdseed_long(unsigned long *v)
{
    unsigned char ok;
    unsigned long val;
    __asm__ __volatile__("rdseed %1\n\t"
                         "setc %0"
                         : "=qm"(ok), "=r"(val)
                         :
                         : "cc");
    *v = val;
    return ok != 0;
}

static inline bool arch_has_random(void) { return boot_cpu_has(X86_FEATURE_RDRAND); }
static inline bool arch_has_random_seed(void) { return boot_cpu_has(X86_FEATURE_RDSEED); }

static inline bool arch_get_random_long(unsigned long *v) { return arch_has_random() && rdrand_long(v); }
static inline bool arch_get_random_int(unsigned int *v)
{
    unsigned long l;
    if (!arch_get_random_long(&l))
        return false;
    *v = (unsigned int)l;
    return true;
}
static inline bool arch_get_random_seed_long(unsigned long *v) { return arch_has_random_seed() && rdseed_long(v); }
static inline bool arch_get_random_seed_int(unsigned int *v)
{
    unsigned long l;
    if (!arch_get_random_seed_long(&l))
        return false;
    *v = (unsigned int)l;
    return true;
}
