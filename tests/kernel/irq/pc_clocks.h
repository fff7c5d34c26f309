// The PC's two clocks as interrupt sources for the end-to-end suites: the
// PIT's channel 0 on IRQ 0, and the CMOS clock's periodic interrupt on
// IRQ 8, behind the slave 8259.  IRQ 0 and channel 0 belong to the
// kernel's tick: a case borrows them and gives them back at the tick's
// rate; the CMOS clock goes back to the firmware's setting.  The lines
// themselves are the 8259 driver's to mask and unmask.
#pragma once

#include <tovix/interrupt.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/x86/timer.h>
#include <tovix/x86/io.h>
#include <tovix/x86/processor.h>

namespace pctest {

constexpr unsigned int PIT_HZ = 1193182;

// Channel 0 as a rate generator at hz.
inline void pit_periodic(unsigned int hz)
{
    unsigned int latch = (PIT_HZ + hz / 2) / hz;
    outb(0x34, 0x43);
    outb(latch & 0xff, 0x40);
    outb(latch >> 8, 0x40);
}

// Channel 0 counts down once and then raises its output for good: one
// edge, one interrupt, nothing after it.
inline void pit_one_shot(unsigned int count)
{
    outb(0x30, 0x43);
    outb(count & 0xff, 0x40);
    outb(count >> 8, 0x40);
}

// The output pin of channel 0, through the read-back command.
inline bool pit_output_high()
{
    outb(0xe2, 0x43);
    return inb(0x40) & 0x80;
}

// IRQ 0 taken from the kernel's tick for the scope, and given back with
// channel 0 ticking at the tick's rate again; jiffies stand still meanwhile.
class borrowed_tick {
public:
    borrowed_tick() { remove_irq(0, &irq0); }
    ~borrowed_tick()
    {
        pit_periodic(HZ);
        setup_irq(0, &irq0);
    }
    borrowed_tick(const borrowed_tick &) = delete;
    borrowed_tick &operator=(const borrowed_tick &) = delete;
};

// CMOS clock registers, reached through the index port 0x70 (bit 7 left
// clear: NMIs stay enabled) and the data port 0x71.
constexpr u8 RTC_REG_A = 0x0a; // bits 0-3: periodic rate, 32768 >> (rate - 1) Hz
constexpr u8 RTC_REG_B = 0x0b;
constexpr u8 RTC_REG_C = 0x0c; // flags; reading it acknowledges the interrupt
constexpr u8 RTC_PIE = 0x40;   // register B: periodic interrupt enable
constexpr u8 RTC_RATE_1024HZ = 6;
constexpr u8 RTC_RATE_256HZ = 8;

// One index/data pair with hardware interrupts off, so that a handler's
// access cannot come in between.
inline u8 cmos_read(u8 reg)
{
    unsigned long f = hard_local_irq_save();
    outb(reg, 0x70);
    u8 v = inb(0x71);
    hard_local_irq_restore(f);
    return v;
}

inline void cmos_write(u8 reg, u8 v)
{
    unsigned long f = hard_local_irq_save();
    outb(reg, 0x70);
    outb(v, 0x71);
    hard_local_irq_restore(f);
}

// The clock's line drops until the next period raises it again: without
// this, the edge-triggered 8259 input sees no new interrupt.
inline void rtc_ack() { cmos_read(RTC_REG_C); }

// Periodic interrupts at the rate for the scope; registers A and B are put
// back and a flag left in C is cleared.
class rtc_periodic {
public:
    explicit rtc_periodic(u8 rate) : a_(cmos_read(RTC_REG_A)), b_(cmos_read(RTC_REG_B))
    {
        cmos_write(RTC_REG_A, (u8)((a_ & 0x70) | rate));
        rtc_ack();
        cmos_write(RTC_REG_B, (u8)(b_ | RTC_PIE));
    }
    ~rtc_periodic()
    {
        cmos_write(RTC_REG_B, b_);
        rtc_ack();
        cmos_write(RTC_REG_A, (u8)(a_ & 0x7f));
    }
    rtc_periodic(const rtc_periodic &) = delete;
    rtc_periodic &operator=(const rtc_periodic &) = delete;

private:
    u8 a_, b_;
};

// Spins until done() holds; false when it still does not after some
// seconds of emulated work (a device that never interrupts).
template <typename F> bool spin_until(F done)
{
    for (unsigned long spins = 0; spins < 200000000ul; spins++) {
        if (done())
            return true;
        cpu_relax();
    }
    return done();
}

} // namespace pctest
