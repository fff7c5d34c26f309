// Busy-wait delays: a counted instruction loop until the time-stamp counter
// is declared usable, the counter afterwards.
//
// Durations arrive as fractions of a second scaled by 2^32 and become delay
// units with one multiplication by the exact rate, `loops_per_jiffy` x HZ
// units a second, and a shift: no division anywhere.  (Taking HZ / 4 = 62.5
// as 62 would make every delay about 0.8% short of what was asked.)
#include <tovix/delay.h>
#include <tovix/jiffies.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/types.h>
#include <tovix/x86/processor.h>
#include <tovix/export.h>

// Measured by calibrate_delay early in start-up; until then one unit of
// the calibration's converging loop.
unsigned long loops_per_jiffy = 1ul << 12;

extern "C" {
void delay_loop(unsigned long loops);
void delay_tsc(unsigned long loops);

// The routine that spends delay units; use_tsc_delay switches it.
void (*delay_fn)(unsigned long loops) = delay_loop;
}

namespace {

// Synthetic capability bits of word 3, set by processor identification:
// which fence keeps RDTSC from running ahead of earlier instructions.
constexpr int kCapWordSynthetic = 3;
constexpr u32 kCapMfenceRdtsc = 1u << 17;
constexpr u32 kCapLfenceRdtsc = 1u << 18;

// The counter's low word, read in program order.  Until the processor
// identification sets the fence bits the read is unfenced and may be taken
// a few dozen cycles early.
__always_inline u32 rdtsc_ordered_low()
{
    u32 caps = READ_ONCE(boot_cpu_data.x86_capability[kCapWordSynthetic]);
    if (caps & kCapLfenceRdtsc)
        __asm__ __volatile__("lfence" ::: "memory");
    else if (caps & kCapMfenceRdtsc)
        __asm__ __volatile__("mfence" ::: "memory");
    return (u32)rdtsc();
}

// xloops4 is the duration in seconds times 2^34.  Both factors are below
// 2^32, so their product fits 64 bits.
__always_inline void delay_scaled(u32 xloops4)
{
    u64 per_second = (u64)(u32)loops_per_jiffy * HZ;
    u32 units = (u32)(((u64)xloops4 * per_second) >> 34);
    __delay((unsigned long)units + 1);
}

} // namespace

extern "C" {

// One unit is one pass of a decrement-and-branch loop.
void delay_loop(unsigned long loops)
{
    if (!loops)
        return;
    __asm__ __volatile__(".p2align 4\n"
                         "1:\tdecl %0\n\t"
                         "jnz 1b"
                         : "+r"(loops)
                         :
                         : "cc");
}

// One unit is one counter tick.  Preemption is allowed between reads; the
// counters of different processors are never compared, so a task moved to
// another processor carries over only the ticks it had already spent.
void delay_tsc(unsigned long loops)
{
    u32 left = (u32)loops;

    preempt_disable();
    int cpu = raw_smp_processor_id();
    u32 start = rdtsc_ordered_low();
    for (;;) {
        u32 now = rdtsc_ordered_low();
        if (now - start >= left)
            break;
        preempt_enable();
        cpu_relax();
        preempt_disable();
        if (unlikely(cpu != raw_smp_processor_id())) {
            left -= now - start;
            cpu = raw_smp_processor_id();
            start = rdtsc_ordered_low();
        }
    }
    preempt_enable();
}

void __delay(unsigned long loops) { delay_fn(loops); }

void __const_udelay(unsigned long xloops) { delay_scaled((u32)xloops * 4u); }

// 0x431c is one microsecond (0x10c7) times four, folded into one multiply.
void __udelay(unsigned long usecs) { delay_scaled((u32)usecs * 0x431cu); }
EXPORT_SYMBOL(__udelay);

void __ndelay(unsigned long nsecs) { __const_udelay(nsecs * 5ul); }

void use_tsc_delay(void) { delay_fn = delay_tsc; }

int read_current_timer(unsigned long *timer_val)
{
    if (delay_fn != delay_tsc)
        return -1;
    *timer_val = rdtsc_ordered_low();
    return 0;
}

} // extern "C"
