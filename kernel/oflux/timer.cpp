// The pipeline's clock data for a co-kernel: the timer frequency it
// reports and the emulated 64-bit time-stamp counter over the pipeline's
// clock source (the PIT's channel 2, or any clock source with a pipeline
// read routine).
#include <tovix/irqflags.h>
#include <tovix/oflux_timer.h>
#include <tovix/x86/io.h>

extern "C" {

unsigned long __oflux_hrtimer_freq;

u16 __oflux_last_8253_counter2;

u64 __oflux_get_cs_tsc(void)
{
    unsigned long flags = hard_local_irq_save();
    u64 result;
    if (__oflux_cs_mask == ~0ull) {
        result = __oflux_cs_read(__oflux_cs);
    } else if ((u32)__oflux_cs_mask == 0xffffffffu) {
        // A 32-bit source: carry into the high word when the low word
        // went back.
        u32 low = (u32)__oflux_cs_read(__oflux_cs);
        u32 high = (u32)(__oflux_cs_last_tsc >> 32);
        if (low < (u32)__oflux_cs_last_tsc)
            high++;
        result = ((u64)high << 32) | low;
    } else {
        u64 m = __oflux_cs_mask;
        u64 v = __oflux_cs_read(__oflux_cs) & m;
        u64 last = __oflux_cs_last_tsc;
        if (v < (last & m))
            v += m + 1;
        result = (last & ~m) + v;
    }
    __oflux_cs_last_tsc = result;
    hard_local_irq_restore(flags);
    return result;
}

u64 __oflux_get_8253_tsc(void)
{
    // Latch channel 2's count, then read it low byte first.
    outb(0xd8, 0x43);
    u16 count = inb(0x42);
    count |= (u16)(inb(0x42) << 8);
    int delta = (int)__oflux_last_8253_counter2 - (int)count;
    // Counting down: a count above the last one means the channel
    // wrapped.  Two reads within one PIT tick give the same count: no
    // time passed, and none may be added.
    if (delta < 0)
        delta += 0xfffe;
    __oflux_last_8253_counter2 = count;
    __oflux_cs_last_tsc += (u64)delta;
    return __oflux_cs_last_tsc;
}

} // extern "C"
