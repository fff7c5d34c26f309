// The legacy DMA controllers' channel registers as a test programs and
// reads them: channel 1 on the byte controller and 6 on the word
// controller, scrambled as a suspend could leave them, and the state the
// resume hook must give back (address, count register and page all 0).
#pragma once

#include <tovix/dma.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <tovix/x86/io.h>

namespace i8237_regs {

inline void clear_flip_flops()
{
    outb(0, 0x0C);
    outb(0, 0xD8);
}

inline u16 read_word(u16 port)
{
    clear_flip_flops();
    u16 lo = inb(port);
    u16 hi = inb(port);
    return (u16)(lo | hi << 8);
}

inline void write_word(u16 port, u16 v)
{
    clear_flip_flops();
    outb((u8)v, port);
    outb((u8)(v >> 8), port);
}

struct channel {
    u16 addr, count, page;
};
inline constexpr channel kChannels[] = {{0x02, 0x03, 0x83}, {0xC8, 0xCA, 0x89}};

// True when the values written read back (the controller is there).
inline bool scramble()
{
    unsigned long flags;
    spin_lock_irqsave(&dma_spin_lock, flags);
    for (const channel &c : kChannels) {
        write_word(c.addr, 0x1234);
        write_word(c.count, 0x0567);
        outb(0x56, c.page);
    }
    bool programmed = read_word(kChannels[0].addr) == 0x1234 && inb(kChannels[1].page) == 0x56;
    spin_unlock_irqrestore(&dma_spin_lock, flags);
    return programmed;
}

// How many of the channels' registers are not back at 0.
inline int left_scrambled()
{
    int bad = 0;
    unsigned long flags;
    spin_lock_irqsave(&dma_spin_lock, flags);
    for (const channel &c : kChannels)
        bad += (read_word(c.addr) != 0) + (read_word(c.count) != 0) + (inb(c.page) != 0);
    spin_unlock_irqrestore(&dma_spin_lock, flags);
    return bad;
}

} // namespace i8237_regs
