// Sets of CPUs: which exist (possible), are plugged in (present), run the
// kernel (online) and take scheduler work (active), plus masks of any CPUs.
//
// At most 8 CPUs, so one 32-bit word holds every mask.  Masks are always
// handled with their full size of 8 bits; nr_cpu_ids, the number of
// possible CPU IDs, bounds iteration and marks "no CPU" results: a search
// that finds nothing returns a value >= nr_cpu_ids.
#pragma once

#include <tovix/bitmap.h>
#include <tovix/string.h>

#define NR_CPUS 8
#define nr_cpumask_bits NR_CPUS

struct cpumask {
    bitmap_word bits[BITS_TO_LONGS(NR_CPUS)];
};
using cpumask_t = cpumask;
static_assert(sizeof(cpumask) == 4, "a CPU mask is one 32-bit word");

#define cpumask_bits(maskp) ((maskp)->bits)
// Every CPU the kernel can have.
#define CPU_MASK_ALL { { ((bitmap_word)1 << NR_CPUS) - 1 } }

extern "C" {
extern cpumask __cpu_possible_mask, __cpu_present_mask, __cpu_online_mask, __cpu_active_mask;
extern unsigned int nr_cpu_ids;

// First set CPU, or first after n, at most NR_CPUS.
int __first_cpu(const cpumask *srcp);
int __next_cpu(int n, const cpumask *srcp);
// Next CPU after n in both masks.
unsigned int cpumask_next_and(int n, const cpumask *src1p, const cpumask *src2p);
// First CPU of the mask other than cpu.
unsigned int cpumask_any_but(const cpumask *mask, unsigned int cpu);
// Sets in dstp the (i mod online count)-th online CPU, the node's local
// CPUs first; 0, or -EAGAIN with nothing set when there is no such CPU.
int cpumask_set_cpu_local_first(int i, int numa_node, cpumask *dstp);
}

#define cpu_possible_mask (&__cpu_possible_mask)
#define cpu_present_mask (&__cpu_present_mask)
#define cpu_online_mask (&__cpu_online_mask)
#define cpu_active_mask (&__cpu_active_mask)

// ------------------------------------------------------------- single CPUs

static inline bool cpumask_test_cpu(unsigned int cpu, const cpumask *m)
{
    return cpu < NR_CPUS && test_bit(cpu, m->bits);
}
static inline void cpumask_set_cpu(unsigned int cpu, cpumask *m) { set_bit(cpu, m->bits); }
static inline void cpumask_clear_cpu(unsigned int cpu, cpumask *m) { clear_bit(cpu, m->bits); }
static inline void __cpumask_set_cpu(unsigned int cpu, cpumask *m) { __set_bit(cpu, m->bits); }
static inline void __cpumask_clear_cpu(unsigned int cpu, cpumask *m) { __clear_bit(cpu, m->bits); }
static inline bool cpumask_test_and_set_cpu(unsigned int cpu, cpumask *m) { return test_and_set_bit(cpu, m->bits); }
static inline bool cpumask_test_and_clear_cpu(unsigned int cpu, cpumask *m)
{
    return test_and_clear_bit(cpu, m->bits);
}

// ------------------------------------------------------------------ search

static inline unsigned int cpumask_first(const cpumask *m)
{
    return (unsigned int)find_first_bit(m->bits, nr_cpumask_bits);
}
// The next CPU after n; n == -1 starts the walk.
static inline unsigned int cpumask_next(int n, const cpumask *m)
{
    return (unsigned int)find_next_bit(m->bits, nr_cpumask_bits, (unsigned long)(n + 1));
}
static inline unsigned int cpumask_next_zero(int n, const cpumask *m)
{
    return (unsigned int)find_next_zero_bit(m->bits, nr_cpumask_bits, (unsigned long)(n + 1));
}
static inline unsigned int cpumask_first_and(const cpumask *a, const cpumask *b) { return cpumask_next_and(-1, a, b); }
static inline unsigned int cpumask_any(const cpumask *m) { return cpumask_first(m); }

#define for_each_cpu(cpu, mask) \
    for ((cpu) = -1; (cpu) = cpumask_next((int)(cpu), (mask)), (unsigned int)(cpu) < nr_cpu_ids;)
#define for_each_cpu_not(cpu, mask) \
    for ((cpu) = -1; (cpu) = cpumask_next_zero((int)(cpu), (mask)), (unsigned int)(cpu) < nr_cpu_ids;)
#define for_each_cpu_and(cpu, mask, and_mask) \
    for ((cpu) = -1; (cpu) = cpumask_next_and((int)(cpu), (mask), (and_mask)), (unsigned int)(cpu) < nr_cpu_ids;)

#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)
#define for_each_present_cpu(cpu) for_each_cpu((cpu), cpu_present_mask)

// ------------------------------------------------------------ whole masks

static inline void cpumask_setall(cpumask *d) { bitmap_fill(d->bits, nr_cpumask_bits); }
static inline void cpumask_clear(cpumask *d) { bitmap_zero(d->bits, nr_cpumask_bits); }
static inline void cpumask_copy(cpumask *d, const cpumask *s) { bitmap_copy(d->bits, s->bits, nr_cpumask_bits); }
static inline bool cpumask_and(cpumask *d, const cpumask *a, const cpumask *b)
{
    return bitmap_and(d->bits, a->bits, b->bits, nr_cpumask_bits);
}
static inline void cpumask_or(cpumask *d, const cpumask *a, const cpumask *b)
{
    bitmap_or(d->bits, a->bits, b->bits, nr_cpumask_bits);
}
static inline void cpumask_xor(cpumask *d, const cpumask *a, const cpumask *b)
{
    bitmap_xor(d->bits, a->bits, b->bits, nr_cpumask_bits);
}
static inline bool cpumask_andnot(cpumask *d, const cpumask *a, const cpumask *b)
{
    return bitmap_andnot(d->bits, a->bits, b->bits, nr_cpumask_bits);
}
static inline void cpumask_complement(cpumask *d, const cpumask *s)
{
    bitmap_complement(d->bits, s->bits, nr_cpumask_bits);
}
static inline bool cpumask_equal(const cpumask *a, const cpumask *b)
{
    return bitmap_equal(a->bits, b->bits, nr_cpumask_bits);
}
static inline bool cpumask_intersects(const cpumask *a, const cpumask *b)
{
    return bitmap_intersects(a->bits, b->bits, nr_cpumask_bits);
}
static inline bool cpumask_subset(const cpumask *a, const cpumask *b)
{
    return bitmap_subset(a->bits, b->bits, nr_cpumask_bits);
}
static inline bool cpumask_empty(const cpumask *m) { return bitmap_empty(m->bits, nr_cpumask_bits); }
static inline bool cpumask_full(const cpumask *m) { return bitmap_full(m->bits, nr_cpumask_bits); }
static inline unsigned int cpumask_weight(const cpumask *m)
{
    return (unsigned int)bitmap_weight(m->bits, nr_cpumask_bits);
}

// --------------------------------------------------------------- text forms

// "ff": the hexadecimal form.
static inline int cpumask_scnprintf(char *buf, int len, const cpumask *m)
{
    return bitmap_scnprintf(buf, (unsigned int)len, m->bits, nr_cpumask_bits);
}
// "0-3,7": the list form.
static inline int cpulist_scnprintf(char *buf, int len, const cpumask *m)
{
    return bitmap_scnlistprintf(buf, (unsigned int)len, m->bits, nr_cpumask_bits);
}
// The hexadecimal form up to the first newline.
static inline int cpumask_parse(const char *buf, cpumask *m)
{
    const char *nl = strchr(buf, '\n');
    unsigned int len = nl ? (unsigned int)(nl - buf) : (unsigned int)strlen(buf);
    return bitmap_parse(buf, len, m->bits, nr_cpumask_bits);
}
static inline int cpulist_parse(const char *buf, cpumask *m)
{
    return bitmap_parselist(buf, m->bits, nr_cpumask_bits);
}

// ------------------------------------------------------ the global masks

static inline void set_cpu_possible(unsigned int cpu, bool on)
{
    if (on)
        cpumask_set_cpu(cpu, &__cpu_possible_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_possible_mask);
}
static inline void set_cpu_present(unsigned int cpu, bool on)
{
    if (on)
        cpumask_set_cpu(cpu, &__cpu_present_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_present_mask);
}
// Coming online makes a CPU active too; going offline leaves active to
// the scheduler, which clears it before the CPU goes.  Active is set
// first: the CPU that waits for the new one to show online goes on at
// once to wake its bound threads there, and a wake-up that found it
// online but not yet active would place them on another CPU and unbind
// them.  (The bit operations are locked, so the order is kept.)
static inline void set_cpu_online(unsigned int cpu, bool on)
{
    if (on) {
        cpumask_set_cpu(cpu, &__cpu_active_mask);
        cpumask_set_cpu(cpu, &__cpu_online_mask);
    } else
        cpumask_clear_cpu(cpu, &__cpu_online_mask);
}
static inline void set_cpu_active(unsigned int cpu, bool on)
{
    if (on)
        cpumask_set_cpu(cpu, &__cpu_active_mask);
    else
        cpumask_clear_cpu(cpu, &__cpu_active_mask);
}

static inline bool cpu_possible(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_possible_mask); }
static inline bool cpu_present(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_present_mask); }
static inline bool cpu_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }
static inline bool cpu_active(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_active_mask); }

static inline unsigned int num_possible_cpus() { return cpumask_weight(cpu_possible_mask); }
static inline unsigned int num_present_cpus() { return cpumask_weight(cpu_present_mask); }
static inline unsigned int num_online_cpus() { return cpumask_weight(cpu_online_mask); }
static inline unsigned int num_active_cpus() { return cpumask_weight(cpu_active_mask); }

// The mask of one CPU, for a device bound to the CPU that registers it.
inline constexpr cpumask cpu_bit_masks[NR_CPUS] = {{{1u << 0}}, {{1u << 1}}, {{1u << 2}}, {{1u << 3}},
                                                   {{1u << 4}}, {{1u << 5}}, {{1u << 6}}, {{1u << 7}}};
static inline const struct cpumask *cpumask_of(unsigned int cpu) { return &cpu_bit_masks[cpu]; }
