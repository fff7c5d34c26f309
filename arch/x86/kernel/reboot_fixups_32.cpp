// The board table of the reset fix-ups and its walk (see
// <tovix/x86/reboot_fixups.h>).  Each action does what the board needs
// for the reset line to work; the machine is going down, so nothing here
// reports or undoes anything.
#include <tovix/x86/reboot_fixups.h>

namespace {

// Soft-interrupt, hard-interrupt and NMI counts of the preemption count.
constexpr unsigned int kInterruptContext = 0x1fff00;

constexpr unsigned long kSettleUs = 50;

// CS5530A and its SC1200 twin: bit 0 of configuration byte 0x44 starts a
// warm reset.
void cs5530a_warm_reset(const reboot_fixup_hw *hw, void *dev)
{
    hw->write_config_byte(dev, 0x44, 0x1);
    hw->udelay(kSettleUs);
}

// CS5536: its soft-reset MSR.
void cs5536_warm_reset(const reboot_fixup_hw *hw, void *)
{
    hw->wrmsr(0x51400017, 1, 0);
    hw->udelay(kSettleUs);
}

// RDC R-321x: bits 0x1600 of register 0x40 of bus 0, device 7 (reached
// through the configuration ports themselves), then port 0x92, whose bit 0
// is the fast reset.
void rdc321x_reset(const reboot_fixup_hw *hw, void *)
{
    hw->outl(0x80003840, 0xcf8);
    u32 v = hw->inl(0xcfc) | 0x1600;
    hw->outl(v, 0xcfc);
    hw->outb(1, 0x92);
}

// CE4100: the reset control port, asked again and again.
void ce4100_reset(const reboot_fixup_hw *hw, void *)
{
    for (int i = 0; i < 10; i++) {
        hw->outb(0x2, 0xcf9);
        hw->udelay(kSettleUs);
    }
}

struct device_fixup {
    unsigned int vendor;
    unsigned int device;
    void (*reboot_fixup)(const reboot_fixup_hw *hw, void *dev);
};

constexpr device_fixup fixups_table[] = {
    {0x1078, 0x0100, cs5530a_warm_reset},
    {0x1022, 0x2090, cs5536_warm_reset},
    {0x100b, 0x0510, cs5530a_warm_reset},
    {0x17f3, 0x6030, rdc321x_reset},
    {0x8086, 0x0708, ce4100_reset},
};

} // namespace

void apply_reboot_fixups(const reboot_fixup_hw *hw, unsigned int preempt_count)
{
    if (preempt_count & kInterruptContext)
        return;
    for (const device_fixup &row : fixups_table) {
        void *dev = hw->get_device(row.vendor, row.device);
        if (!dev)
            continue;
        row.reboot_fixup(hw, dev);
        hw->put_device(dev);
    }
}
