// The legacy 8237 DMA controllers lose their programming across suspend
// to RAM; on the way back they are reset and left with every channel
// pointing at address 0 with a one-byte count, the cascade enabled.
#include <tovix/dma.h>
#include <tovix/init.h>
#include <tovix/spinlock.h>
#include <tovix/syscore_ops.h>
#include <tovix/x86/io.h>

namespace {

constexpr u16 kDma1Reset = 0x0D;
constexpr u16 kDma2Reset = 0xDA;
constexpr u16 kDma2Mask = 0xD4;
// Page registers by channel; channel 4 has none (it carries no transfers).
constexpr u16 kPagePort[MAX_DMA_CHANNELS] = {0x87, 0x83, 0x81, 0x82, 0, 0x8B, 0x89, 0x8A};

// Channels 0-3 sit on the byte controller (address, count at 2n, 2n+1),
// 4-7 on the word controller (at 0xC0 + 4(n-4), 0xC2 + 4(n-4)).
u16 addr_port(unsigned int ch) { return ch < 4 ? (u16)(ch * 2) : (u16)(0xC0 + (ch - 4) * 4); }
u16 count_port(unsigned int ch) { return (u16)(addr_port(ch) + (ch < 4 ? 1 : 2)); }

int __init i8237A_init_ops(void)
{
    register_syscore_ops(&i8237_syscore_ops);
    return 0;
}

} // namespace

device_initcall(i8237A_init_ops);

extern "C" {

void i8237A_resume(void)
{
    unsigned long flags;
    spin_lock_irqsave(&dma_spin_lock, flags);
    // A master clear also resets the byte-pointer flip-flop, so each
    // 16-bit register below takes its low byte first.
    outb(0, kDma1Reset);
    outb(0, kDma2Reset);
    for (unsigned int ch = 0; ch < MAX_DMA_CHANNELS; ch++) {
        if (kPagePort[ch])
            outb(0, kPagePort[ch]);
        outb(0, addr_port(ch));
        outb(0, addr_port(ch));
        // The count register holds the count less one.
        outb(0, count_port(ch));
        outb(0, count_port(ch));
    }
    // Unmasking channel 4 joins the first controller to the second;
    // without it channels 0-3 do not work.
    outb(0, kDma2Mask);
    spin_unlock_irqrestore(&dma_spin_lock, flags);
}

struct syscore_ops i8237_syscore_ops = {
    .node = {},
    .suspend = nullptr,
    .resume = i8237A_resume,
    .shutdown = nullptr,
};

} // extern "C"
