// Board reset fix-ups: a few boards reset only after a chipset register
// has been written first.  They run just before the keyboard controller
// is told to pulse the reset line.  The walk over the board table reaches
// PCI and the hardware only through the operations it is handed, so it
// runs the same in the kernel and against recorded fakes.
#pragma once

#include <tovix/types.h>

struct reboot_fixup_hw {
    // The device with these IDs, with a reference that put_device drops,
    // or null when the machine has none.
    void *(*get_device)(unsigned int vendor, unsigned int device);
    void (*put_device)(void *dev);
    void (*write_config_byte)(void *dev, int where, u8 val);
    void (*wrmsr)(u32 msr, u32 lo, u32 hi);
    void (*outb)(u8 val, u16 port);
    void (*outl)(u32 val, u16 port);
    u32 (*inl)(u16 port);
    void (*udelay)(unsigned long usecs);
};

// Runs the fix-up of every board device present, in table order.  Nothing
// at all when preempt_count shows interrupt context (soft, hard or NMI):
// PCI must not be searched there.
void apply_reboot_fixups(const struct reboot_fixup_hw *hw, unsigned int preempt_count);
