// Device services, power states and resets on a function whose
// configuration space the test makes up (a bus with its own pci_ops):
// capability lists that loop, extended and HyperTransport lists; D-state
// transitions, the refusals and the BARs a soft reset loses; a BAR that
// takes several writes to stick; the order of reset methods and a Function
// Level Reset that proceeds past transactions that never clear; detached
// saved states that do not fit.  No QEMU device needed.
#include <tovix/errno.h>
#include <tovix/ioport.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>

#include "../capture.h"

namespace {

// One made-up function: its bytes, and the device behaviour the cases need.
struct fake_fn {
    u8 cfg[4096];
    int bar0_ignore;     // writes to BAR 0 dropped before one sticks
    int bar0_writes;     // writes to BAR 0 seen
    int flr_count;       // Function Level Resets started
    int pmcsr_writes;    // writes to the PM control word
    unsigned int pm_cap; // offset of the PM capability, 0 if none
    int refuse_state;    // a state the PM control word will not take (0: none)
    int writes;          // every write
    unsigned int vpd_cap;   // offset of the VPD capability, 0 if none
    const u8 *vpd;          // its contents, vpd_size bytes (0xff beyond)
    unsigned int vpd_size;
};

fake_fn *fake;

u32 get(unsigned int where, int size)
{
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= (u32)fake->cfg[where + i] << (8 * i);
    return v;
}

void put(unsigned int where, int size, u32 v)
{
    for (int i = 0; i < size; i++)
        fake->cfg[where + i] = v >> (8 * i);
}

int fake_read(struct pci_bus *, unsigned int devfn, int where, int size, u32 *val)
{
    if (devfn != 0 || where < 0 || where + size > 4096) {
        *val = ~0u;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    *val = get(where, size);
    return 0;
}

int fake_write(struct pci_bus *, unsigned int devfn, int where, int size, u32 val)
{
    if (devfn != 0 || where < 0 || where + size > 4096)
        return PCIBIOS_DEVICE_NOT_FOUND;
    fake->writes++;
    // A VPD read request: the four bytes appear in the data register and
    // the flag rises at once.
    if (fake->vpd_cap && where == (int)(fake->vpd_cap + PCI_VPD_ADDR) && size == 2 && !(val & PCI_VPD_ADDR_F)) {
        u32 addr = val & 0x7ffc, data = 0;
        for (int i = 3; i >= 0; i--)
            data = data << 8 | (addr + i < fake->vpd_size ? fake->vpd[addr + i] : 0xff);
        put(fake->vpd_cap + PCI_VPD_DATA, 4, data);
        put(where, 2, (val & 0x7fff) | PCI_VPD_ADDR_F);
        return 0;
    }
    if (where == PCI_BASE_ADDRESS_0) {
        fake->bar0_writes++;
        if (fake->bar0_ignore > 0) {
            fake->bar0_ignore--;
            return 0;
        }
    }
    if (fake->pm_cap && where == (int)(fake->pm_cap + PCI_PM_CTRL)) {
        fake->pmcsr_writes++;
        u16 old = get(where, 2);
        if (fake->refuse_state && (int)(val & 3) == fake->refuse_state)
            val = (val & ~3u) | (old & 3);
        // Leaving D3hot without No_Soft_Reset is a reset: BARs are lost.
        if ((old & 3) == 3 && (val & 3) == 0 && !(old & PCI_PM_CTRL_NO_SOFT_RESET))
            put(PCI_BASE_ADDRESS_0, 4, 0);
        // PME_Status is write-one-to-clear.
        u16 nv = (val & ~PCI_PM_CTRL_PME_STATUS) | (old & PCI_PM_CTRL_PME_STATUS);
        if (val & PCI_PM_CTRL_PME_STATUS)
            nv &= ~PCI_PM_CTRL_PME_STATUS;
        nv = (nv & ~PCI_PM_CTRL_NO_SOFT_RESET) | (old & PCI_PM_CTRL_NO_SOFT_RESET);
        put(where, 2, nv);
        return 0;
    }
    put(where, size, val);
    return 0;
}

struct pci_ops fake_ops = {fake_read, fake_write};

// A root bus and a function on it, set up over a zeroed fake space.
struct rig {
    struct pci_host_bridge host; // no windows: bus and CPU addresses agree
    struct pci_bus bus;
    struct pci_dev dev;
    fake_fn fn;
};

rig *rig_new(ktest *t)
{
    rig *r = static_cast<rig *>(kzalloc(sizeof(rig), GFP_KERNEL_CTX));
    KT_EXPECT(t, r != nullptr);
    if (!r)
        return nullptr;
    fake = &r->fn;
    INIT_LIST_HEAD(&r->bus.devices);
    INIT_LIST_HEAD(&r->bus.children);
    r->bus.ops = &fake_ops;
    INIT_LIST_HEAD(&r->host.windows);
    r->host.bus = &r->bus;
    r->bus.bridge = &r->host.dev;
    r->dev.bus = &r->bus;
    r->dev.devfn = 0;
    r->dev.hdr_type = PCI_HEADER_TYPE_NORMAL;
    r->dev.cfg_size = 256;
    r->dev.current_state = PCI_UNKNOWN;
    r->dev.dev.init_name = "fake";
    mutex_init(&r->dev.dev.mutex);
    INIT_HLIST_HEAD(&r->dev.saved_cap_space);
    list_add_tail(&r->dev.bus_list, &r->bus.devices);
    put(PCI_VENDOR_ID, 2, 0x1234);
    put(PCI_DEVICE_ID, 2, 0xfeed);
    return r;
}

void rig_free(rig *r)
{
    if (!r)
        return;
    pci_free_cap_save_buffers(&r->dev);
    fake = nullptr;
    kfree(r);
}

// A capability with `id` at `pos` whose next pointer is `next`.
void add_cap(unsigned int pos, u8 id, u8 next)
{
    put(PCI_STATUS, 2, get(PCI_STATUS, 2) | PCI_STATUS_CAP_LIST);
    fake->cfg[pos] = id;
    fake->cfg[pos + 1] = next;
}

void set_cap_head(u8 pos) { fake->cfg[PCI_CAPABILITY_LIST] = pos; }

// ---- capability lists

// ---- VPD: reads through the address and data registers, at any byte
// offset, and none that starts or ends past the area's length.
void vpd_reads_stop_at_the_length(ktest *t)
{
    rig *r = rig_new(t);
    if (!r)
        return;
    struct pci_dev *dev = &r->dev;
    static const u8 data[12] = {0x82, 0x05, 0x00, 'T', 'o', 'v', 'i', 'x', 0x78, 0xaa, 0xbb, 0xcc};
    fake->vpd = data;
    fake->vpd_size = sizeof(data);
    fake->vpd_cap = 0x50;
    set_cap_head(0x50);
    add_cap(0x50, PCI_CAP_ID_VPD, 0);
    KT_EXPECT_EQ(t, pci_vpd_pci22_init(dev), 0);
    if (!dev->vpd) {
        rig_free(r);
        return;
    }
    u8 buf[16];
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(t, pci_read_vpd(dev, 0, 8, buf), 8);
    KT_EXPECT_EQ(t, memcmp(buf, data, 8), 0);
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(t, pci_read_vpd(dev, 3, 6, buf), 6);
    KT_EXPECT_EQ(t, memcmp(buf, data + 3, 6), 0);

    // A device whose area is shorter than the register allows (a quirk's
    // limit): the last byte is readable, the one after it is not.
    dev->vpd->len = 12;
    KT_EXPECT_EQ(t, pci_read_vpd(dev, 11, 1, buf), 1);
    KT_EXPECT_EQ(t, buf[0], 0xcc);
    const struct {
        loff_t pos;
        size_t count;
        ssize_t ret;
    } rows[] = {{12, 0, 0}, {12, 1, -EINVAL}, {10, 4, -EINVAL}, {13, 0, -EINVAL}, {-1, 1, -EINVAL}};
    for (const auto &row : rows)
        KT_EXPECT_EQ(t, pci_read_vpd(dev, row.pos, row.count, buf), row.ret);
    dev->vpd->ops->release(dev);
    dev->vpd = nullptr;
    rig_free(r);
}

void capability_walks(ktest *t)
{
    rig *r = rig_new(t);
    if (!r)
        return;
    struct pci_dev *dev = &r->dev;

    // No list bit in the status: nothing, whatever the pointer says.
    set_cap_head(0x40);
    fake->cfg[0x40] = PCI_CAP_ID_MSI;
    KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_MSI), 0);

    // 0x40 (vendor) -> 0x50 (MSI) -> 0x60 (PM) -> end.
    set_cap_head(0x40);
    add_cap(0x40, PCI_CAP_ID_VNDR, 0x50);
    add_cap(0x50, PCI_CAP_ID_MSI, 0x61); // low bits of a pointer are ignored
    add_cap(0x60, PCI_CAP_ID_PM, 0x00);
    KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_MSI), 0x50);
    KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_PM), 0x60);
    KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_EXP), 0);
    KT_EXPECT_EQ(t, pci_find_next_capability(dev, 0x50, PCI_CAP_ID_PM), 0x60);
    KT_EXPECT_EQ(t, pci_find_next_capability(dev, 0x60, PCI_CAP_ID_PM), 0);
    KT_EXPECT_EQ(t, pci_bus_find_capability(&r->bus, 0, PCI_CAP_ID_PM), 0x60);

    // A pointer below 0x40 ends the list; so does an ID of 0xff.
    add_cap(0x50, PCI_CAP_ID_MSI, 0x3c);
    KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_PM), 0);
    add_cap(0x50, 0xff, 0x60);
    KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_PM), 0);

    // A list that loops back on itself ends after its entries run out.
    add_cap(0x40, PCI_CAP_ID_VNDR, 0x50);
    add_cap(0x50, PCI_CAP_ID_VNDR, 0x40);
    int before = fake->writes;
    KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_PM), 0);
    KT_EXPECT_EQ(t, fake->writes, before);

    // A CardBus header keeps its head at 0x14; other types have none.
    add_cap(0x50, PCI_CAP_ID_PM, 0x00);
    dev->hdr_type = PCI_HEADER_TYPE_CARDBUS;
    fake->cfg[PCI_CB_CAPABILITY_LIST] = 0x50;
    KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_PM), 0x50);
    dev->hdr_type = 3;
    KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_PM), 0);
    dev->hdr_type = PCI_HEADER_TYPE_NORMAL;

    // HyperTransport: host/secondary types compare three bits, others five.
    set_cap_head(0x80);
    add_cap(0x80, PCI_CAP_ID_HT, 0x90);
    fake->cfg[0x83] = 0x3f; // 001x xxxx: host/secondary
    add_cap(0x90, PCI_CAP_ID_HT, 0x00);
    fake->cfg[0x93] = 0xa8 | 0x02; // 10101 xxx: an interrupt-discovery block
    KT_EXPECT_EQ(t, pci_find_ht_capability(dev, 0x20), 0x80);
    KT_EXPECT_EQ(t, pci_find_ht_capability(dev, 0xa8), 0x90);
    KT_EXPECT_EQ(t, pci_find_ht_capability(dev, 0x00), 0);
    KT_EXPECT_EQ(t, pci_find_next_ht_capability(dev, 0x80, 0x20), 0);

    // Extended capabilities: none while the space is 256 bytes.
    put(0x100, 4, (0x140u << 20) | (1 << 16) | 0x0001);
    put(0x140, 4, (0x000u << 20) | (1 << 16) | 0x000b);
    KT_EXPECT_EQ(t, pci_find_ext_capability(dev, 0x000b), 0);
    dev->cfg_size = 4096;
    KT_EXPECT_EQ(t, pci_find_ext_capability(dev, 0x0001), 0x100);
    KT_EXPECT_EQ(t, pci_find_ext_capability(dev, 0x000b), 0x140);
    KT_EXPECT_EQ(t, pci_find_ext_capability(dev, 0x0002), 0);
    KT_EXPECT_EQ(t, pci_find_next_ext_capability(dev, 0x100, 0x0001), 0);
    // A header pointing at itself does not hold the walk.
    put(0x140, 4, (0x140u << 20) | (1 << 16) | 0x000b);
    KT_EXPECT_EQ(t, pci_find_ext_capability(dev, 0x0002), 0);
    // An empty header means no list at all.
    put(0x100, 4, 0);
    KT_EXPECT_EQ(t, pci_find_ext_capability(dev, 0x000b), 0);
    rig_free(r);
}

// ---- interrupt pin swizzling across bridges

void pin_swizzle(ktest *t)
{
    rig *r = rig_new(t);
    if (!r)
        return;
    struct pci_dev *dev = &r->dev;
    // Pin p of device d: ((p - 1 + d) mod 4) + 1.
    static const struct {
        unsigned int slot;
        u8 pin, want;
    } rows[] = {
        {3, 2, 1}, {0, 1, 1}, {1, 1, 2}, {1, 4, 1}, {4, 3, 3}, {31, 1, 4},
    };
    for (const auto &row : rows) {
        dev->devfn = PCI_DEVFN(row.slot, 0);
        KT_EXPECT_EQ(t, pci_swizzle_interrupt_pin(dev, row.pin), row.want);
    }
    rig_free(r);
}

// ---- power states

constexpr unsigned int PM = 0x60;

void add_pm(u16 pmc, u16 pmcsr)
{
    set_cap_head(PM);
    add_cap(PM, PCI_CAP_ID_PM, 0);
    put(PM + PCI_PM_PMC, 2, pmc | 3);
    put(PM + PCI_PM_CTRL, 2, pmcsr);
    fake->pm_cap = PM;
}

// The waits are the kernel's sleeps, counted on its own tick: read off the
// time-of-day clock instead, a tick the emulator delivers late on a busy
// host ends a sleep that began on a lagging count early by that much.
bool waited_ms(unsigned long start, unsigned int ms) { return time_after_eq(jiffies, start + msecs_to_jiffies(ms)); }

void power_states(ktest *t)
{
    rig *r = rig_new(t);
    if (!r)
        return;
    struct pci_dev *dev = &r->dev;
    add_pm(PCI_PM_CAP_D1, 0);
    put(PCI_BASE_ADDRESS_0, 4, 0xfebf0000);
    dev->resource[0].start = 0xfebf0000;
    dev->resource[0].end = 0xfebfffff;
    dev->resource[0].flags = IORESOURCE_MEM;

    pci_pm_init(dev);
    KT_EXPECT_EQ(t, dev->pm_cap, PM);
    KT_EXPECT(t, dev->d1_support && !dev->d2_support);
    KT_EXPECT_EQ(t, dev->d3_delay, 10u);
    dev->current_state = PCI_D0;

    // Not offered: D2.  Offered: D1, and back.
    KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D2), -EIO);
    KT_EXPECT_EQ(t, dev->current_state, PCI_D0);
    KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D1), 0);
    KT_EXPECT_EQ(t, get(PM + PCI_PM_CTRL, 2) & 3, 1u);
    KT_EXPECT_EQ(t, dev->current_state, PCI_D1);
    KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D0), 0);

    // D3hot, then no way up except through D0.
    unsigned long start = jiffies;
    KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D3hot), 0);
    KT_EXPECT(t, waited_ms(start, 10));
    KT_EXPECT_EQ(t, dev->current_state, PCI_D3hot);
    KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D1), -EINVAL);
    KT_EXPECT_EQ(t, dev->current_state, PCI_D3hot);

    // Leaving D3hot without No_Soft_Reset lost BAR 0: it is written back,
    // after the 10 ms the function needs.
    start = jiffies;
    KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D0), 0);
    KT_EXPECT(t, waited_ms(start, 10));
    KT_EXPECT_EQ(t, dev->current_state, PCI_D0);
    KT_EXPECT_EQ(t, get(PCI_BASE_ADDRESS_0, 4), 0xfebf0000u);

    // Same state again: no write at all.
    int w = fake->pmcsr_writes;
    KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D0), 0);
    KT_EXPECT_EQ(t, fake->pmcsr_writes, w);

    // D1/D2 forbidden by a quirk: asked for D1, nothing happens.
    dev->no_d1d2 = 1;
    KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D1), 0);
    KT_EXPECT_EQ(t, dev->current_state, PCI_D0);
    KT_EXPECT_EQ(t, fake->pmcsr_writes, w);
    dev->no_d1d2 = 0;

    // The no-D3 quirk keeps the device in D0.
    dev->dev_flags = PCI_DEV_FLAGS_NO_D3;
    KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D3hot), 0);
    KT_EXPECT_EQ(t, dev->current_state, PCI_D0);
    dev->dev_flags = 0;

    // A function that refuses a state keeps the one it reports, and the
    // refusal is said.
    dev->d2_support = 1;
    fake->refuse_state = PCI_D2;
    {
        ktest_util::capture cap;
        KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D2), 0);
        KT_EXPECT(t, strstr(cap.finish(), "Refused to change power state, currently in D0") != nullptr);
    }
    KT_EXPECT_EQ(t, dev->current_state, PCI_D0);
    rig_free(r);
}

// Target states: with nothing allowed to wake the system, D3hot; without a
// PM capability, D0.
void target_states(ktest *t)
{
    rig *r = rig_new(t);
    if (!r)
        return;
    struct pci_dev *dev = &r->dev;
    pci_pm_init(dev);
    KT_EXPECT_EQ(t, dev->pm_cap, 0);
    KT_EXPECT_EQ(t, pci_target_state(dev), PCI_D0);
    KT_EXPECT_EQ(t, pci_choose_state(dev, pm_message_t{PM_EVENT_SUSPEND}), PCI_D0);
    KT_EXPECT_EQ(t, pci_raw_set_power_state(dev, PCI_D3hot), -EIO);

    add_pm(PCI_PM_CAP_PME_D0 | PCI_PM_CAP_PME_D1, 0);
    pci_pm_init(dev);
    KT_EXPECT_EQ(t, dev->pme_support, 0x3u);
    KT_EXPECT_EQ(t, pci_target_state(dev), PCI_D3hot);
    KT_EXPECT_EQ(t, pci_choose_state(dev, pm_message_t{PM_EVENT_ON}), PCI_D0);
    KT_EXPECT_EQ(t, pci_choose_state(dev, pm_message_t{PM_EVENT_FREEZE}), PCI_D3hot);
    KT_EXPECT(t, pci_pme_capable(dev, PCI_D1));
    KT_EXPECT(t, !pci_pme_capable(dev, PCI_D3hot));

    // A latched PME# is reported once and cleared, and disarms the device.
    put(PM + PCI_PM_CTRL, 2, PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE);
    KT_EXPECT(t, pci_check_pme_status(dev));
    KT_EXPECT_EQ(t, get(PM + PCI_PM_CTRL, 2) & (PCI_PM_CTRL_PME_STATUS | PCI_PM_CTRL_PME_ENABLE), 0u);
    KT_EXPECT(t, !pci_check_pme_status(dev));
    // System wake-up is not allowed to anybody yet.
    KT_EXPECT_EQ(t, pci_enable_wake(dev, PCI_D1, true), -EINVAL);
    rig_free(r);
}

// ---- save and restore

void restore_retries(ktest *t)
{
    rig *r = rig_new(t);
    if (!r)
        return;
    struct pci_dev *dev = &r->dev;
    put(PCI_COMMAND, 2, PCI_COMMAND_MEMORY);
    put(PCI_BASE_ADDRESS_0, 4, 0xfebf0000);
    put(PCI_INTERRUPT_LINE, 1, 11);

    // Without a saved state nothing is written.
    pci_restore_state(dev);
    KT_EXPECT_EQ(t, fake->writes, 0);

    KT_EXPECT_EQ(t, pci_save_state(dev), 0);
    put(PCI_COMMAND, 2, 0);
    put(PCI_BASE_ADDRESS_0, 4, 0);
    put(PCI_INTERRUPT_LINE, 1, 0);
    // The BAR drops three writes; the restore keeps at it, 1 ms apart.
    fake->bar0_ignore = 3;
    fake->writes = 0;
    pci_restore_state(dev);
    KT_EXPECT_EQ(t, get(PCI_BASE_ADDRESS_0, 4), 0xfebf0000u);
    KT_EXPECT_EQ(t, fake->bar0_writes, 4);
    KT_EXPECT_EQ(t, get(PCI_COMMAND, 2), (u32)PCI_COMMAND_MEMORY);
    KT_EXPECT_EQ(t, get(PCI_INTERRUPT_LINE, 1), 11u);
    // Only what differed was written: BAR 0 four times, command, line.
    KT_EXPECT_EQ(t, fake->writes, 6);
    KT_EXPECT(t, !dev->state_saved);

    // A BAR that never takes the value gets eleven writes, then is left.
    KT_EXPECT_EQ(t, pci_save_state(dev), 0);
    put(PCI_BASE_ADDRESS_0, 4, 0);
    fake->bar0_ignore = 100;
    fake->bar0_writes = 0;
    pci_restore_state(dev);
    KT_EXPECT_EQ(t, fake->bar0_writes, 11);
    rig_free(r);
}

// A PCI Express function's control words travel with a detached copy; a
// copy whose buffer does not fit the function is refused.
void detached_states(ktest *t)
{
    rig *r = rig_new(t);
    if (!r)
        return;
    struct pci_dev *dev = &r->dev;
    set_cap_head(0x80);
    add_cap(0x80, PCI_CAP_ID_EXP, 0);
    put(0x80 + PCI_EXP_FLAGS, 2, 2 | (PCI_EXP_TYPE_ENDPOINT << 4));
    dev->pcie_cap = 0x80;
    dev->pcie_flags_reg = 2 | (PCI_EXP_TYPE_ENDPOINT << 4);
    pci_allocate_cap_save_buffers(dev);
    KT_EXPECT(t, pci_find_saved_cap(dev, PCI_CAP_ID_EXP) != nullptr);
    KT_EXPECT(t, pci_find_saved_cap(dev, PCI_CAP_ID_PCIX) == nullptr);

    put(0x80 + PCI_EXP_DEVCTL, 2, 0x2810);
    KT_EXPECT_EQ(t, pci_save_state(dev), 0);
    struct pci_saved_state *copy = pci_store_saved_state(dev);
    KT_EXPECT(t, copy != nullptr);
    put(0x80 + PCI_EXP_DEVCTL, 2, 0);
    KT_EXPECT_EQ(t, pci_load_and_free_saved_state(dev, &copy), 0);
    pci_restore_state(dev);
    KT_EXPECT_EQ(t, get(0x80 + PCI_EXP_DEVCTL, 2), 0x2810u);

    // The same copy offered to a function whose buffer is another size.
    KT_EXPECT_EQ(t, pci_save_state(dev), 0);
    copy = pci_store_saved_state(dev);
    KT_EXPECT(t, copy != nullptr);
    struct pci_cap_saved_state *buf = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
    buf->cap.size -= 2;
    KT_EXPECT_EQ(t, pci_load_and_free_saved_state(dev, &copy), -EINVAL);
    KT_EXPECT(t, copy == nullptr);
    KT_EXPECT(t, !dev->state_saved);
    buf->cap.size += 2;
    // Nothing saved, nothing to store.
    KT_EXPECT(t, pci_store_saved_state(dev) == nullptr);
    rig_free(r);
}

// ---- reset methods

void reset_methods(ktest *t)
{
    rig *r = rig_new(t);
    if (!r)
        return;
    struct pci_dev *dev = &r->dev;

    // Nothing applies to a plain function on a root bus.
    KT_EXPECT_EQ(t, pci_probe_reset_function(dev), -ENOTTY);

    // A PM capability without No_Soft_Reset: the PM reset, only from D0.
    add_pm(0, 0);
    pci_pm_init(dev);
    dev->current_state = PCI_D3hot;
    KT_EXPECT_EQ(t, pci_probe_reset_function(dev), 0);
    KT_EXPECT_EQ(t, __pci_reset_function(dev), -EINVAL);
    dev->current_state = PCI_D0;
    fake->pmcsr_writes = 0;
    KT_EXPECT_EQ(t, __pci_reset_function(dev), 0);
    KT_EXPECT_EQ(t, fake->pmcsr_writes, 2);
    // With No_Soft_Reset the PM method does not apply.
    put(PM + PCI_PM_CTRL, 2, PCI_PM_CTRL_NO_SOFT_RESET);
    KT_EXPECT_EQ(t, pci_probe_reset_function(dev), -ENOTTY);
    put(PM + PCI_PM_CTRL, 2, 0);

    // Function Level Reset comes first even though PM reset applies; its
    // transactions never clear, and it goes ahead after 700 ms.
    add_cap(PM, PCI_CAP_ID_PM, 0x80);
    add_cap(0x80, PCI_CAP_ID_EXP, 0);
    put(0x80 + PCI_EXP_FLAGS, 2, 2 | (PCI_EXP_TYPE_ENDPOINT << 4));
    put(0x80 + PCI_EXP_DEVCAP, 4, PCI_EXP_DEVCAP_FLR);
    put(0x80 + PCI_EXP_DEVSTA, 2, PCI_EXP_DEVSTA_TRPND);
    dev->pcie_cap = 0x80;
    dev->pcie_flags_reg = 2 | (PCI_EXP_TYPE_ENDPOINT << 4);
    pci_allocate_cap_save_buffers(dev);
    fake->pmcsr_writes = 0;
    unsigned long start = jiffies;
    {
        ktest_util::capture cap;
        KT_EXPECT_EQ(t, __pci_reset_function(dev), 0);
        KT_EXPECT(t, strstr(cap.finish(), "transaction is not cleared; proceeding with reset anyway") != nullptr);
    }
    KT_EXPECT(t, waited_ms(start, 700));
    KT_EXPECT(t, get(0x80 + PCI_EXP_DEVCTL, 2) & PCI_EXP_DEVCTL_BCR_FLR);
    KT_EXPECT_EQ(t, fake->pmcsr_writes, 0);

    // The full reset hides and restores the function around the FLR.
    put(0x80 + PCI_EXP_DEVSTA, 2, 0);
    put(PCI_COMMAND, 2, PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
    put(PCI_INTERRUPT_LINE, 1, 10);
    KT_EXPECT_EQ(t, pci_reset_function(dev), 0);
    KT_EXPECT_EQ(t, get(PCI_COMMAND, 2), (u32)(PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER));
    KT_EXPECT_EQ(t, get(PCI_INTERRUPT_LINE, 1), 10u);

    // No bridge above: no bus reset; the fundamental reset is not offered.
    KT_EXPECT_EQ(t, pci_probe_reset_bus(&r->bus), -ENOTTY);
    KT_EXPECT_EQ(t, pci_set_pcie_reset_state(dev, pcie_warm_reset), -EINVAL);
    rig_free(r);
}

// ---- BAR regions

bool range_free(resource_size_t start, resource_size_t len)
{
    struct resource *r = request_mem_region(start, len, "probe");
    if (!r)
        return false;
    release_mem_region(start, len);
    return true;
}

void regions(ktest *t)
{
    rig *r = rig_new(t);
    if (!r)
        return;
    struct pci_dev *dev = &r->dev;
    // Four 4 KiB memory BARs in a hole of the test machine's map; BAR 4 is
    // empty and BAR 5 is not memory or I/O.
    constexpr resource_size_t base = 0xd0000000;
    for (int i = 0; i < 4; i++) {
        dev->resource[i].start = base + i * 0x1000;
        dev->resource[i].end = base + i * 0x1000 + 0xfff;
        dev->resource[i].flags = IORESOURCE_MEM;
    }
    KT_EXPECT_EQ(t, pci_select_bars(dev, IORESOURCE_MEM), 0xf);
    KT_EXPECT_EQ(t, pci_select_bars(dev, IORESOURCE_IO), 0);
    enum pci_bar_type type;
    KT_EXPECT_EQ(t, pci_resource_bar(dev, 2, &type), 0x18);
    KT_EXPECT_EQ(t, type, pci_bar_unknown);
    dev->rom_base_reg = PCI_ROM_ADDRESS;
    KT_EXPECT_EQ(t, pci_resource_bar(dev, PCI_ROM_RESOURCE, &type), PCI_ROM_ADDRESS);
    KT_EXPECT_EQ(t, type, pci_bar_mem32);

    // Somebody else holds BAR 3: the request fails and gives 0-2 back.
    struct resource *other = request_mem_region(base + 0x3000, 0x1000, "other");
    KT_EXPECT(t, other != nullptr);
    {
        ktest_util::capture cap;
        KT_EXPECT_EQ(t, pci_request_regions(dev, "fake"), -EBUSY);
        KT_EXPECT(t, strstr(cap.finish(), "BAR 3: can't reserve") != nullptr);
    }
    for (int i = 0; i < 3; i++)
        KT_EXPECT(t, range_free(base + i * 0x1000, 0x1000));
    release_mem_region(base + 0x3000, 0x1000);

    KT_EXPECT_EQ(t, pci_request_regions(dev, "fake"), 0);
    for (int i = 0; i < 4; i++)
        KT_EXPECT(t, !range_free(base + i * 0x1000, 0x1000));
    pci_release_region(dev, 1);
    KT_EXPECT(t, range_free(base + 0x1000, 0x1000));
    pci_release_selected_regions(dev, 0x3f & ~(1 << 1));
    for (int i = 0; i < 4; i++)
        KT_EXPECT(t, range_free(base + i * 0x1000, 0x1000));

    // An exclusive claim is marked so: no user-space mapping of it.
    KT_EXPECT_EQ(t, pci_request_region_exclusive(dev, 0, "fake"), 0);
    KT_EXPECT(t, iomem_is_exclusive(base));
    pci_release_region(dev, 0);
    KT_EXPECT(t, range_free(base, 0x1000));
    rig_free(r);
}

// ---- PCI Express sizes and INTx masking

void express_sizes_and_intx(ktest *t)
{
    rig *r = rig_new(t);
    if (!r)
        return;
    struct pci_dev *dev = &r->dev;
    set_cap_head(0x80);
    add_cap(0x80, PCI_CAP_ID_EXP, 0);
    dev->pcie_cap = 0x80;
    dev->pcie_flags_reg = 2 | (PCI_EXP_TYPE_ENDPOINT << 4);
    dev->pcie_mpss = 1; // 256 bytes supported

    // The rows hold with no fabric tuning (whatever "pci=" chose).
    int saved_config = pcie_bus_config;
    pcie_bus_config = PCIE_BUS_TUNE_OFF;
    static const struct {
        int rq, rc;
    } rq_rows[] = {{8192, -EINVAL}, {384, -EINVAL}, {64, -EINVAL}, {0, -EINVAL}, {128, 0}, {4096, 0}, {512, 0}};
    for (const auto &row : rq_rows) {
        KT_EXPECT_EQ(t, pcie_set_readrq(dev, row.rq), row.rc);
        if (!row.rc)
            KT_EXPECT_EQ(t, pcie_get_readrq(dev), row.rq);
    }
    KT_EXPECT_EQ(t, pcie_set_mps(dev, 512), -EINVAL);
    KT_EXPECT_EQ(t, pcie_set_mps(dev, 192), -EINVAL);
    KT_EXPECT_EQ(t, pcie_set_mps(dev, 256), 0);
    KT_EXPECT_EQ(t, pcie_get_mps(dev), 256);
    KT_EXPECT_EQ(t, get(0x80 + PCI_EXP_DEVCTL, 2), (1u << 5) | (2u << 12));
    // Performance tuning keeps read requests within the payload size.
    pcie_bus_config = PCIE_BUS_PERFORMANCE;
    KT_EXPECT_EQ(t, pcie_set_readrq(dev, 4096), 0);
    KT_EXPECT_EQ(t, pcie_get_readrq(dev), 256);
    pcie_bus_config = saved_config;

    // The command register of this function takes the INTx-disable bit.
    KT_EXPECT(t, pci_intx_mask_supported(dev));
    KT_EXPECT_EQ(t, get(PCI_COMMAND, 2), 0u);
    dev->broken_intx_masking = 1;
    KT_EXPECT(t, !pci_intx_mask_supported(dev));
    dev->broken_intx_masking = 0;

    // Masking only when this function raised the interrupt; unmasking
    // only when nothing is pending.
    KT_EXPECT(t, !pci_check_and_mask_intx(dev));
    put(PCI_STATUS, 2, get(PCI_STATUS, 2) | PCI_STATUS_INTERRUPT);
    KT_EXPECT(t, pci_check_and_mask_intx(dev));
    KT_EXPECT(t, get(PCI_COMMAND, 2) & PCI_COMMAND_INTX_DISABLE);
    KT_EXPECT(t, !pci_check_and_unmask_intx(dev));
    put(PCI_STATUS, 2, get(PCI_STATUS, 2) & ~PCI_STATUS_INTERRUPT);
    KT_EXPECT(t, pci_check_and_unmask_intx(dev));
    KT_EXPECT_EQ(t, get(PCI_COMMAND, 2) & PCI_COMMAND_INTX_DISABLE, 0u);
    rig_free(r);
}

KTEST_SUITE(pci_services, KTEST_CASE(capability_walks), KTEST_CASE(vpd_reads_stop_at_the_length), KTEST_CASE(pin_swizzle), KTEST_CASE(power_states),
            KTEST_CASE(target_states), KTEST_CASE(restore_retries), KTEST_CASE(detached_states),
            KTEST_CASE(reset_methods), KTEST_CASE(regions), KTEST_CASE(express_sizes_and_intx));

} // namespace
