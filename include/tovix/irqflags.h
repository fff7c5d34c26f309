// Interrupt masking.
//
// Root-domain code masks interrupts only virtually: "disabling" sets the
// stall bit of this CPU's root stage, and the processor keeps taking
// interrupts, which the pipeline logs until the stage is unstalled.  The
// processor's interrupt flag (EFLAGS.IF) is cleared only around the few
// instructions that read or change the bit.  A saved flags word is 0x200
// when the root stage was not stalled and 0 when it was, so it may be
// exchanged with the saved words of the _irqsave lock forms.
//
// The hard_* forms mask interrupts in the processor; they are for pipeline
// internals, hard spinlocks, entry code and hardware accesses that the head
// domain must not interrupt either.
#pragma once

#include <tovix/compiler.h>
#include <tovix/percpu.h>

#define X86_EFLAGS_IF_BIT 0x00000200ul

extern "C" {
// The root domain's interrupt enable: clears the stall bit, replays what was
// logged meanwhile, and always returns with hardware interrupts enabled.
void oflux_unstall_root(void);
// Nonzero: stall the root stage.  Zero: oflux_unstall_root().
void oflux_restore_root(unsigned long x);
// From an x86 flags word: IF set unstalls, clear stalls.  Never replays.
void __oflux_restore_root_nosync(unsigned long flags);
// Replays the root log if anything is pending (hardware state preserved).
void __oflux_root_sync(void);
// The replay of the inline unstall: hardware interrupts off on entry and
// on return, root stage unstalled, something logged.
void __oflux_unstall_root_sync(void);
}

#ifdef TOVIX_HOST
// The host test program keeps one virtual stall bit and one simulated
// hardware interrupt flag per thread (tests/host/support/irqflags_host.cpp).
extern "C" {
unsigned long oflux_test_root(void);
unsigned long oflux_test_and_stall_root(void);
void oflux_stall_root(void);
unsigned long hard_local_save_flags(void);
void hard_local_irq_disable(void);
void hard_local_irq_enable(void);
unsigned long hard_local_irq_save(void);
void hard_local_irq_restore(unsigned long flags);
}
#else
struct oflux_percpu_data;
DECLARE_PER_CPU(struct oflux_percpu_data, oflux_percpu);

// The root stage's status word opens this CPU's pipeline record; bit 0 is
// the stall bit.  oflux.h checks the layout.
#define __OFLUX_ROOT_STATUS (*reinterpret_cast<unsigned long *>(&oflux_percpu))
// The level-1 word of the root stage's pending log follows it: nonzero
// exactly when something waits for replay.
#define __OFLUX_ROOT_HIMAP (reinterpret_cast<u32 *>(&oflux_percpu)[1])

static __always_inline unsigned long hard_local_save_flags(void)
{
    unsigned long flags;
    __asm__ __volatile__("pushfl; popl %0" : "=rm"(flags) : : "memory");
    return flags;
}

static __always_inline void hard_local_irq_disable(void)
{
    __asm__ __volatile__("cli" : : : "memory");
}

static __always_inline void hard_local_irq_enable(void)
{
    __asm__ __volatile__("sti" : : : "memory");
}

static __always_inline unsigned long hard_local_irq_save(void)
{
    unsigned long flags = hard_local_save_flags();
    hard_local_irq_disable();
    return flags;
}

static __always_inline void hard_local_irq_restore(unsigned long flags)
{
    __asm__ __volatile__("pushl %0; popfl" : : "g"(flags) : "memory", "cc");
}

// Each stall-bit access is one instruction on this CPU's own word, so no
// interrupt can split it and no other CPU writes the word: the processor's
// interrupts stay as they are.  (The unstall below is the exception: its
// clear and its test of the log must not be split.)
static __always_inline unsigned long oflux_test_root(void)
{
    unsigned long x;
    __asm__ __volatile__("movl %%fs:%1, %0" : "=r"(x) : "m"(__OFLUX_ROOT_STATUS) : "memory");
    return x & 1;
}

// The carry of the bit set is the answer: the compiler branches on it or
// builds from it whatever word its caller wants.
static __always_inline unsigned long oflux_test_and_stall_root(void)
{
    bool was;
    __asm__ __volatile__("btsl $0, %%fs:%1" : "=@ccc"(was), "+m"(__OFLUX_ROOT_STATUS) : : "memory");
    return was;
}

static __always_inline void oflux_stall_root(void)
{
    __asm__ __volatile__("orl $1, %%fs:%0" : "+m"(__OFLUX_ROOT_STATUS) : : "memory", "cc");
}

// oflux_unstall_root() in line: the call is made only when the log holds
// something to replay.  Both the clear of the stall bit and the test of
// the log run with the processor's interrupts off, so nothing can be
// logged on this CPU between them: an IRQ that came before the cli is in
// the log we test, one that comes after the sti finds the stage unstalled
// and is played at once.  A mark made by another CPU can land after the
// test whichever way the test is written; such a mark comes with its own
// interrupt to this CPU, as it always has.  Ends with hardware interrupts
// enabled whatever they were on entry, as the out-of-line form does.
static __always_inline void __oflux_unstall_root_inline(void)
{
    u32 pending;
    __asm__ __volatile__("cli; andl $-2, %%fs:%0; movl %%fs:%2, %1"
                         : "+m"(__OFLUX_ROOT_STATUS), "=&r"(pending)
                         : "m"(__OFLUX_ROOT_HIMAP)
                         : "memory", "cc");
    if (unlikely(pending))
        __oflux_unstall_root_sync();
    hard_local_irq_enable();
}

static __always_inline void __oflux_restore_root_inline(unsigned long x)
{
    if (x)
        oflux_stall_root();
    else
        __oflux_unstall_root_inline();
}
#endif

static __always_inline bool hard_irqs_disabled_flags(unsigned long flags)
{
    return !(flags & X86_EFLAGS_IF_BIT);
}

static __always_inline bool hard_irqs_disabled(void)
{
    return hard_irqs_disabled_flags(hard_local_save_flags());
}

// ---- The root domain's ("virtual") interrupt masking.

// Saved word for a stall state: 0x200 unstalled, 0 stalled.
static __always_inline unsigned long arch_mangle_irq_bits(unsigned long stalled)
{
    return stalled ? 0 : X86_EFLAGS_IF_BIT;
}

static __always_inline unsigned long arch_local_save_flags(void)
{
    return arch_mangle_irq_bits(oflux_test_root());
}

static __always_inline unsigned long arch_local_irq_save(void)
{
    return arch_mangle_irq_bits(oflux_test_and_stall_root());
}

#ifdef TOVIX_HOST
// The host stand-ins count the calls of the out-of-line forms.
#define __oflux_unstall_root_inline() oflux_unstall_root()
#define __oflux_restore_root_inline(x) oflux_restore_root(x)
#endif

static __always_inline void arch_local_irq_restore(unsigned long flags)
{
    __oflux_restore_root_inline(!(flags & X86_EFLAGS_IF_BIT));
}

static __always_inline bool arch_irqs_disabled_flags(unsigned long flags)
{
    return !(flags & X86_EFLAGS_IF_BIT);
}

// For a hot path that stalls the root stage and gives it back within the
// same function, with nothing to hand on: no saved word to build and test.
// local_irq_stall() stalls and says whether the stage was stalled already;
// local_irq_unstall_unless(was) ends the section.  Every path between the
// two must leave the stage stalled, as a local_irq_save section does.
static __always_inline bool local_irq_stall(void) { return oflux_test_and_stall_root() != 0; }

static __always_inline void local_irq_unstall_unless(bool was)
{
    if (!was)
        __oflux_unstall_root_inline();
}

#define local_irq_disable() oflux_stall_root()
#define local_irq_enable() __oflux_unstall_root_inline()
#define local_irq_save(flags)                 \
    do {                                      \
        (flags) = arch_local_irq_save();      \
    } while (0)
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_save_flags(flags)               \
    do {                                      \
        (flags) = arch_local_save_flags();    \
    } while (0)
#define irqs_disabled() (oflux_test_root() != 0)
#define irqs_disabled_flags(flags) arch_irqs_disabled_flags(flags)

