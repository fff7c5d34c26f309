// Native PCI Express hot plug on q35: an empty pcie-root-port (slot 5,
// "rp5") driven by pciehp.  The suite asks the runner, through console
// lines, to add an edu to that port and later to remove it (QMP device_add
// and device_del, see cmake/pci_pcihp_tests.cmake); QEMU presses the slot's
// attention button each time, and the driver's button sequence brings the
// card up (power, link, scan, resources) and takes it away (removal, power
// off).  The slot's control files are read and written as user space does.
//
// Suite "pci_hotplug".
#include <tovix/delay.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pci.h>
#include <tovix/pci_hotplug.h>
#include <tovix/pcieport.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/kstrtox.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>

#include "../../../drivers/pci/hotplug/pciehp.h"
#include "../capture.h"
#include "../fs/fs_fixture.h"
#include "../fs/sysfs_mount.h"
#include "bridge_bus.h"

namespace {

constexpr u16 EDU_VENDOR = 0x1234;
constexpr u16 EDU_DEVICE = 0x11e8;
constexpr int SLOT_NR = 5;
// The card's arrival and departure take the button's 5 s, the link's
// second and the power-off's second; a loaded host stretches all of it.
// These bounds only end a run the kernel would never finish.
constexpr unsigned int WAIT_SECONDS = 240;


// The root port whose slot carries the number, with its hot-plug slot.
struct pci_dev *find_port(ktest *t, struct pci_slot **slotp)
{
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        if (!dev->subordinate)
            continue;
        struct pci_slot *slot;
        list_for_each_entry(slot, &dev->subordinate->slots, list) {
            if (slot->hotplug && slot->number == 0 && !strcmp(pci_slot_name(slot), "5")) {
                *slotp = slot;
                return dev;
            }
        }
    }
    ktest_fail(t, __FILE__, __LINE__, "no hot-plug slot %d (q35, pcie_ports=native, pcie-root-port slot=5)", SLOT_NR);
    return nullptr;
}

// Waits, bounded, for the card at device 0 below the port to be present
// (or gone); the device, referenced, when present.
struct pci_dev *wait_card(struct pci_dev *port, bool present)
{
    unsigned long deadline = jiffies + WAIT_SECONDS * HZ;
    for (;;) {
        pci_lock_rescan_remove();
        struct pci_dev *dev = pci_get_slot(port->subordinate, PCI_DEVFN(0, 0));
        bool added = dev && dev->is_added;
        pci_unlock_rescan_remove();
        if (present ? added : !dev)
            return dev;
        if (dev)
            pci_dev_put(dev);
        if (time_after(jiffies, deadline))
            return nullptr;
        msleep(100);
    }
}

// Waits for the slot's power-on sequence to end with the power indicator
// on: the emulator refuses an unplug while the indicator still blinks, and
// the card shows up before the sequence ends.
bool wait_indicator_on(struct pci_dev *port)
{
    unsigned long deadline = jiffies + WAIT_SECONDS * HZ;
    for (;;) {
        u16 sltctl = 0;
        pcie_capability_read_word(port, PCI_EXP_SLTCTL, &sltctl);
        if ((sltctl & PCI_EXP_SLTCTL_PIC) == PCI_EXP_SLTCTL_PWR_IND_ON)
            return true;
        if (time_after(jiffies, deadline))
            return false;
        msleep(10);
    }
}

// The pciehp record of the port's slot.
struct slot *pciehp_slot(struct pci_slot *ps) { return static_cast<struct slot *>(ps->hotplug->private_); }

u8 slot_state(struct slot *s)
{
    mutex_lock(&s->lock);
    u8 state = s->state;
    mutex_unlock(&s->lock);
    return state;
}

// Waits, bounded, for the slot's state; whether it was reached.
bool wait_state(struct slot *s, u8 state)
{
    unsigned long deadline = jiffies + WAIT_SECONDS * HZ;
    while (slot_state(s) != state) {
        if (time_after(jiffies, deadline))
            return false;
        msleep(10);
    }
    return true;
}

// A second press of the attention button within its 5 s cancels the
// first: the slot goes back to rest with its indicators as they were (off:
// the slot is empty and unpowered), and nothing is powered.  The presses
// come through the controller's event path as the interrupt's would.
void button_twice_cancels(ktest *t)
{
    struct pci_slot *ps = nullptr;
    struct pci_dev *port = find_port(t, &ps);
    if (!port)
        return;
    struct slot *s = pciehp_slot(ps);
    KT_EXPECT_EQ(t, slot_state(s), STATIC_STATE);

    ktest_util::capture cap;
    pciehp_handle_attention_button(s);
    KT_EXPECT(t, wait_state(s, BLINKINGON_STATE));
    u16 sltctl;
    pcie_capability_read_word(port, PCI_EXP_SLTCTL, &sltctl);
    KT_EXPECT_EQ(t, sltctl & PCI_EXP_SLTCTL_PIC, PCI_EXP_SLTCTL_PWR_IND_BLINK);
    pciehp_handle_attention_button(s);
    KT_EXPECT(t, wait_state(s, STATIC_STATE));
    const char *log = cap.finish();
    if (strstr(log, "Button cancel on Slot(5)")) {
        KT_EXPECT(t, strstr(log, "PCI slot #5 - action canceled due to button press") != nullptr);
        KT_EXPECT(t, strstr(log, "No adapter on slot(5)") == nullptr);
        pcie_capability_read_word(port, PCI_EXP_SLTCTL, &sltctl);
        KT_EXPECT_EQ(t, sltctl & PCI_EXP_SLTCTL_PIC, PCI_EXP_SLTCTL_PWR_IND_OFF);
        KT_EXPECT_EQ(t, sltctl & PCI_EXP_SLTCTL_AIC, PCI_EXP_SLTCTL_ATTN_IND_OFF);
        KT_EXPECT_EQ(t, sltctl & PCI_EXP_SLTCTL_PCC, PCI_EXP_SLTCTL_PWR_OFF);
    } else {
        // The host held the second press back past the 5 s: the first
        // press went its way (an empty slot: nothing enabled) and the
        // second started anew.  Not the case this test is about; let the
        // second run out before the slot is used again.
        pr_info("pcihp: the second press came after the button's delay; cancel not checked\n");
        KT_EXPECT(t, strstr(log, "No adapter on slot(5)") != nullptr);
        msleep(6000);
        KT_EXPECT(t, wait_state(s, STATIC_STATE));
    }
    pci_dev_put(port);
}

// Reads a control file as a number; -1 on failure.
long read_number(sysfs_mount &sys, const char *file)
{
    char path[64], buf[32];
    snprintf(path, sizeof(path), "bus/pci/slots/%d/%s", SLOT_NR, file);
    if (sys.read(path, buf, sizeof(buf)) <= 0)
        return -1;
    return (long)simple_strtoul(buf, nullptr, 10);
}

void add_and_remove(ktest *t)
{
    sysfs_mount sys;
    struct pci_slot *slot = nullptr;
    struct pci_dev *port = find_port(t, &slot);
    if (!port || !sys.mnt)
        return;

    // The slot's directory: the address of the port's secondary bus, and
    // the control files this controller serves (no MRL sensor: no latch).
    char buf[64], want[32];
    KT_EXPECT(t, sys.read("bus/pci/slots/5/address", buf, sizeof(buf)) > 0);
    snprintf(want, sizeof(want), "0000:%02x:00\n", port->subordinate->number);
    KT_EXPECT_STREQ(t, buf, want);
    KT_EXPECT(t, sys.exists("bus/pci/slots/5/power"));
    KT_EXPECT(t, sys.exists("bus/pci/slots/5/adapter"));
    KT_EXPECT(t, sys.exists("bus/pci/slots/5/attention"));
    KT_EXPECT(t, !sys.exists("bus/pci/slots/5/latch"));
    KT_EXPECT(t, !sys.exists("bus/pci/slots/5/test"));

    // Empty and powered off; nothing to enable, and "2" is no power state.
    KT_EXPECT_EQ(t, read_number(sys, "adapter"), 0);
    KT_EXPECT_EQ(t, read_number(sys, "power"), 0);
    KT_EXPECT_EQ(t, sys.write("bus/pci/slots/5/power", "2"), -EINVAL);
    KT_EXPECT_EQ(t, sys.write("bus/pci/slots/5/power", "1"), -ENODEV);
    // 257 is 1 in the low byte: an enable, refused for the empty slot.
    KT_EXPECT_EQ(t, sys.write("bus/pci/slots/5/power", "257"), -ENODEV);
    KT_EXPECT_EQ(t, read_number(sys, "power"), 0);

    // The attention indicator through its file: 1 on, 2 blink, 0 off; a
    // value it does not know leaves it as it was.
    struct {
        const char *text;
        u16 aic;
        long shown;
    } attention[] = {
        {"1", PCI_EXP_SLTCTL_ATTN_IND_ON, 1},
        {"2", PCI_EXP_SLTCTL_ATTN_IND_BLINK, 2},
        {"7", PCI_EXP_SLTCTL_ATTN_IND_BLINK, 2},
        {"0", PCI_EXP_SLTCTL_ATTN_IND_OFF, 0},
    };
    for (auto a : attention) {
        KT_EXPECT_EQ(t, sys.write("bus/pci/slots/5/attention", a.text), 1);
        u16 ctl = 0;
        pcie_capability_read_word(port, PCI_EXP_SLTCTL, &ctl);
        KT_EXPECT_EQ(t, ctl & PCI_EXP_SLTCTL_AIC, a.aic);
        KT_EXPECT_EQ(t, read_number(sys, "attention"), a.shown);
    }

    pr_info("pcihp: slot %d empty, ready for device_add\n", SLOT_NR);
    struct pci_dev *card = wait_card(port, true);
    if (!card) {
        ktest_fail(t, __FILE__, __LINE__, "no card below %s within %u s", pci_name(port), WAIT_SECONDS);
        return;
    }
    KT_EXPECT_EQ(t, card->vendor, EDU_VENDOR);
    KT_EXPECT_EQ(t, card->device, EDU_DEVICE);
    KT_EXPECT(t, card->bus == port->subordinate);
    KT_EXPECT(t, card->slot == slot);
    // Its BAR was placed inside the port's window and written to the card.
    struct resource *bar = &card->resource[0];
    KT_EXPECT(t, bar->parent != nullptr);
    KT_EXPECT_EQ(t, resource_size(bar), 1u << 20);
    u32 bar0 = 0;
    pci_read_config_dword(card, PCI_BASE_ADDRESS_0, &bar0);
    KT_EXPECT_EQ(t, (resource_size_t)(bar0 & PCI_BASE_ADDRESS_MEM_MASK), bar->start);
    KT_EXPECT_EQ(t, read_number(sys, "power"), 1);
    KT_EXPECT_EQ(t, read_number(sys, "adapter"), 1);
    // Powered and present: an enable is refused without touching the card.
    KT_EXPECT_EQ(t, sys.write("bus/pci/slots/5/power", "1"), -EINVAL);

    // A slot reset (the driver's secondary bus reset) with the card's
    // configuration saved and put back around it: the card keeps its
    // place; the link and presence events it causes are masked.
    KT_EXPECT_EQ(t, pci_probe_reset_slot(nullptr), -ENOTTY);
    KT_EXPECT_EQ(t, pci_probe_reset_slot(slot), 0);
    u16 cmd_before = 0, cmd_after = 0;
    pci_read_config_word(card, PCI_COMMAND, &cmd_before);
    KT_EXPECT_EQ(t, pci_reset_slot(slot), 0);
    u32 bar0_after = 0;
    pci_read_config_dword(card, PCI_BASE_ADDRESS_0, &bar0_after);
    pci_read_config_word(card, PCI_COMMAND, &cmd_after);
    KT_EXPECT_EQ(t, bar0_after, bar0);
    KT_EXPECT_EQ(t, cmd_after, cmd_before);
    KT_EXPECT_EQ(t, pci_try_reset_slot(slot), 0);
    pci_read_config_dword(card, PCI_BASE_ADDRESS_0, &bar0_after);
    KT_EXPECT_EQ(t, bar0_after, bar0);

    // The button's sequence has ended with the power indicator on.
    KT_EXPECT(t, wait_indicator_on(port));
    u16 sltctl = 0;
    pcie_capability_read_word(port, PCI_EXP_SLTCTL, &sltctl);
    KT_EXPECT_EQ(t, sltctl & PCI_EXP_SLTCTL_PIC, PCI_EXP_SLTCTL_PWR_IND_ON);
    KT_EXPECT_EQ(t, sltctl & PCI_EXP_SLTCTL_PCC, PCI_EXP_SLTCTL_PWR_ON);
    pci_dev_put(card);

    pr_info("pcihp: card up in slot %d, ready for device_del\n", SLOT_NR);
    if (wait_card(port, false)) {
        ktest_fail(t, __FILE__, __LINE__, "card below %s still there after %u s", pci_name(port), WAIT_SECONDS);
        return;
    }
    // Off, and the indicator with it.  QEMU finishes the removal once the
    // slot is off; the presence bit follows.
    unsigned long deadline = jiffies + WAIT_SECONDS * HZ;
    while (read_number(sys, "adapter") != 0 && !time_after(jiffies, deadline))
        msleep(100);
    KT_EXPECT_EQ(t, read_number(sys, "adapter"), 0);
    KT_EXPECT_EQ(t, read_number(sys, "power"), 0);
    pcie_capability_read_word(port, PCI_EXP_SLTCTL, &sltctl);
    KT_EXPECT_EQ(t, sltctl & PCI_EXP_SLTCTL_PIC, PCI_EXP_SLTCTL_PWR_IND_OFF);
    KT_EXPECT_EQ(t, sltctl & PCI_EXP_SLTCTL_PCC, PCI_EXP_SLTCTL_PWR_OFF);

    // Unbinding the driver takes the slot and its notifications away;
    // binding again brings both back.
    struct device *service = nullptr;
    device_for_each_child(&port->dev, &service, [](struct device *d, void *data) {
        if (d->bus == &pcie_port_bus_type && to_pcie_device(d)->service == PCIE_PORT_SERVICE_HP) {
            *static_cast<struct device **>(data) = d;
            return 1;
        }
        return 0;
    });
    if (!service || !service->driver) {
        ktest_fail(t, __FILE__, __LINE__, "no bound hot-plug service below %s", pci_name(port));
        pci_dev_put(port);
        return;
    }
    device_release_driver(service);
    KT_EXPECT(t, !sys.exists("bus/pci/slots/5"));
    pcie_capability_read_word(port, PCI_EXP_SLTCTL, &sltctl);
    KT_EXPECT_EQ(t, sltctl & (PCI_EXP_SLTCTL_ABPE | PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_DLLSCE), 0);
    KT_EXPECT(t, device_attach(service) == 1);
    KT_EXPECT(t, sys.exists("bus/pci/slots/5/power"));
    pcie_capability_read_word(port, PCI_EXP_SLTCTL, &sltctl);
    // (QEMU's port keeps no link-state enable: the button's is the one
    // that shows.)
    KT_EXPECT_EQ(t, sltctl & PCI_EXP_SLTCTL_ABPE, PCI_EXP_SLTCTL_ABPE);
    pci_dev_put(port);
}

// ---- the hot-plug core with a made-up controller driver

struct fake_slot {
    struct hotplug_slot hs;
    struct hotplug_slot_info info;
    struct hotplug_slot_ops ops;
    int enables, disables, releases, tests;
    u32 test_value;
    u8 attention;
    int error; // what the operations answer
};

fake_slot *to_fake(struct hotplug_slot *hs) { return container_of(hs, fake_slot, hs); }
int fake_enable(struct hotplug_slot *hs) { to_fake(hs)->enables++; return to_fake(hs)->error; }
int fake_disable(struct hotplug_slot *hs) { to_fake(hs)->disables++; return to_fake(hs)->error; }
int fake_set_attention(struct hotplug_slot *hs, u8 v) { to_fake(hs)->attention = v; return to_fake(hs)->error; }
int fake_test(struct hotplug_slot *hs, u32 v)
{
    to_fake(hs)->tests++;
    to_fake(hs)->test_value = v;
    return to_fake(hs)->error;
}
int fake_get_power(struct hotplug_slot *, u8 *v) { *v = 1; return 0; }
int fake_get_latch(struct hotplug_slot *, u8 *v) { *v = 1; return 0; }
void fake_release(struct hotplug_slot *hs) { to_fake(hs)->releases++; }

void fake_init(fake_slot *f)
{
    memset(f, 0, sizeof(*f));
    f->hs.ops = &f->ops;
    f->hs.info = &f->info;
    f->hs.release = fake_release;
    f->hs.private_ = f;
}

// The bus behind the bridge at 00:05.0.  Not the root bus: the firmware
// names a slot there for every device number (_SUN), and a driver that takes
// one over leaves it behind, under the driver's name, when it goes.
struct pci_bus *fake_bus() { return bus_behind_root_bridge(5); }

// Registers at a device number nothing uses on that bus.
int fake_register(fake_slot *f, int devnr, const char *name)
{
    struct pci_bus *bus = fake_bus();
    return bus ? __pci_hp_register(&f->hs, bus, devnr, name, nullptr, "hp_test") : -ENXIO;
}

void registration_and_files(ktest *t)
{
    sysfs_mount sys;
    if (!sys.mnt) {
        ktest_fail(t, __FILE__, __LINE__, "no sysfs");
        return;
    }
    KT_EXPECT(t, fake_bus() != nullptr);
    if (!fake_bus())
        return;
    static fake_slot f;
    fake_init(&f);

    // What the core refuses, before anything is made.
    KT_EXPECT_EQ(t, __pci_hp_register(nullptr, fake_bus(), 20, "hp-test", nullptr, "hp_test"), -ENODEV);
    f.hs.info = nullptr;
    KT_EXPECT_EQ(t, fake_register(&f, 20, "hp-test"), -EINVAL);
    f.hs.info = &f.info;
    f.hs.release = nullptr;
    KT_EXPECT_EQ(t, fake_register(&f, 20, "hp-test"), -EINVAL);
    f.hs.release = fake_release;
    // A slot never registered is not deregistered, and not released.
    KT_EXPECT_EQ(t, pci_hp_deregister(&f.hs), -ENODEV);
    KT_EXPECT_EQ(t, pci_hp_deregister(nullptr), -ENODEV);
    KT_EXPECT_EQ(t, f.releases, 0);
    KT_EXPECT(t, !sys.exists("bus/pci/slots/hp-test"));

    // Each file exists when the driver can serve it.
    // (A power getter alone makes the "power" file too.)
    struct {
        bool power_ops, attention_op, latch_op, test_op, power_getter;
    } variants[] = {
        {true, true, true, true, false},
        {false, false, false, false, false},
        {true, false, true, false, false},
        {false, true, false, true, false},
        {true, false, false, false, true},
    };
    for (auto v : variants) {
        fake_init(&f);
        if (v.power_getter) {
            f.ops.get_power_status = fake_get_power;
        } else if (v.power_ops) {
            f.ops.enable_slot = fake_enable;
            f.ops.disable_slot = fake_disable;
        }
        if (v.attention_op)
            f.ops.set_attention_status = fake_set_attention;
        if (v.latch_op)
            f.ops.get_latch_status = fake_get_latch;
        if (v.test_op)
            f.ops.hardware_test = fake_test;
        KT_EXPECT_EQ(t, fake_register(&f, 20, "hp-test"), 0);
        KT_EXPECT(t, f.hs.pci_slot != nullptr);
        KT_EXPECT_EQ(t, sys.exists("bus/pci/slots/hp-test/power"), v.power_ops);
        KT_EXPECT_EQ(t, sys.exists("bus/pci/slots/hp-test/attention"), v.attention_op);
        KT_EXPECT_EQ(t, sys.exists("bus/pci/slots/hp-test/latch"), v.latch_op);
        KT_EXPECT_EQ(t, sys.exists("bus/pci/slots/hp-test/test"), v.test_op);
        KT_EXPECT(t, !sys.exists("bus/pci/slots/hp-test/adapter"));
        if (v.power_getter) {
            // The getter answers, not the cache (still 0).
            char buf[8];
            KT_EXPECT(t, sys.read("bus/pci/slots/hp-test/power", buf, sizeof(buf)) > 0);
            KT_EXPECT_STREQ(t, buf, "1\n");
            // Writes reach no operation and succeed.
            KT_EXPECT_EQ(t, sys.write("bus/pci/slots/hp-test/power", "1"), 1);
        }
        KT_EXPECT_EQ(t, pci_hp_deregister(&f.hs), 0);
        KT_EXPECT_EQ(t, f.releases, 1);
        KT_EXPECT(t, !sys.exists("bus/pci/slots/hp-test"));
        // Once gone, it is gone.
        KT_EXPECT_EQ(t, pci_hp_deregister(&f.hs), -ENODEV);
        KT_EXPECT_EQ(t, f.releases, 1);
    }
}

void control_file_writes(ktest *t)
{
    sysfs_mount sys;
    if (!sys.mnt) {
        ktest_fail(t, __FILE__, __LINE__, "no sysfs");
        return;
    }
    static fake_slot f;
    fake_init(&f);
    f.ops.enable_slot = fake_enable;
    f.ops.disable_slot = fake_disable;
    f.ops.set_attention_status = fake_set_attention;
    f.ops.hardware_test = fake_test;
    f.ops.get_latch_status = fake_get_latch;
    KT_EXPECT_EQ(t, fake_register(&f, 21, "hp-writes"), 0);

    // "power": the low byte decides; 0 disables, 1 enables, the rest is
    // refused and calls nothing.
    struct {
        const char *text;
        int enables, disables;
        bool refused;
    } power[] = {
        {"1", 1, 0, false}, {"0", 1, 1, false}, {"257", 2, 1, false}, {"256", 2, 2, false},
        {"2", 2, 2, true},  {"255", 2, 2, true},
    };
    for (auto p : power) {
        ktest_util::capture cap;
        ssize_t n = sys.write("bus/pci/slots/hp-writes/power", p.text);
        KT_EXPECT_EQ(t, n, p.refused ? (ssize_t)-EINVAL : (ssize_t)strlen(p.text));
        KT_EXPECT_EQ(t, f.enables, p.enables);
        KT_EXPECT_EQ(t, f.disables, p.disables);
        KT_EXPECT_EQ(t, strstr(cap.finish(), "pci_hotplug: Illegal value specified for power") != nullptr, p.refused);
    }
    // The driver's error is the write's.
    f.error = -EBUSY;
    KT_EXPECT_EQ(t, sys.write("bus/pci/slots/hp-writes/power", "1"), -EBUSY);
    KT_EXPECT_EQ(t, sys.write("bus/pci/slots/hp-writes/attention", "1"), -EBUSY);
    f.error = 0;

    // Without a getter the cached status is read; the driver updates it.
    char buf[16];
    KT_EXPECT(t, sys.read("bus/pci/slots/hp-writes/power", buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "0\n");
    struct hotplug_slot_info info = {1, 2, 0, 1};
    KT_EXPECT_EQ(t, pci_hp_change_slot_info(&f.hs, &info), 0);
    KT_EXPECT_EQ(t, pci_hp_change_slot_info(&f.hs, nullptr), -ENODEV);
    KT_EXPECT_EQ(t, pci_hp_change_slot_info(nullptr, &info), -ENODEV);
    KT_EXPECT(t, sys.read("bus/pci/slots/hp-writes/power", buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "1\n");
    KT_EXPECT(t, sys.read("bus/pci/slots/hp-writes/attention", buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "2\n");
    // With one, the driver answers.
    KT_EXPECT(t, sys.read("bus/pci/slots/hp-writes/latch", buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "1\n");

    KT_EXPECT_EQ(t, sys.write("bus/pci/slots/hp-writes/attention", "258"), 3);
    KT_EXPECT_EQ(t, f.attention, 2);
    KT_EXPECT_EQ(t, sys.write("bus/pci/slots/hp-writes/test", "70000"), 5);
    KT_EXPECT_EQ(t, f.tests, 1);
    KT_EXPECT_EQ(t, f.test_value, 70000u);

    KT_EXPECT_EQ(t, pci_hp_deregister(&f.hs), 0);
    KT_EXPECT_EQ(t, f.releases, 1);
}

// A conventional function without firmware settings gets the defaults: a
// cache line of 8 dwords, latency timer 0x40, SERR and parity off.
void configure_defaults(ktest *t)
{
    struct pci_dev *edu = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
    if (!edu) {
        ktest_fail(t, __FILE__, __LINE__, "no edu (boot with -device edu)");
        return;
    }
    u8 cls, lat;
    u16 cmd;
    pci_read_config_byte(edu, PCI_CACHE_LINE_SIZE, &cls);
    pci_read_config_byte(edu, PCI_LATENCY_TIMER, &lat);
    pci_read_config_word(edu, PCI_COMMAND, &cmd);

    pci_write_config_byte(edu, PCI_CACHE_LINE_SIZE, 0);
    pci_write_config_byte(edu, PCI_LATENCY_TIMER, 0);
    pci_write_config_word(edu, PCI_COMMAND, cmd | PCI_COMMAND_SERR | PCI_COMMAND_PARITY);
    {
        ktest_util::capture cap;
        pci_configure_slot(edu);
        KT_EXPECT(t, strstr(cap.finish(), "using default PCI settings") != nullptr);
    }
    u8 v8;
    u16 v16;
    pci_read_config_byte(edu, PCI_CACHE_LINE_SIZE, &v8);
    KT_EXPECT_EQ(t, v8, 8);
    pci_read_config_byte(edu, PCI_LATENCY_TIMER, &v8);
    // The edu's latency timer is read-only zero in QEMU; whatever it keeps
    // must be either the default or that.
    KT_EXPECT(t, v8 == 0x40 || v8 == 0);
    pci_read_config_word(edu, PCI_COMMAND, &v16);
    KT_EXPECT_EQ(t, v16 & (PCI_COMMAND_SERR | PCI_COMMAND_PARITY), 0);
    // The other command bits are untouched.
    KT_EXPECT_EQ(t, v16 & (u16)~(PCI_COMMAND_SERR | PCI_COMMAND_PARITY),
                 cmd & (u16)~(PCI_COMMAND_SERR | PCI_COMMAND_PARITY));

    pci_write_config_byte(edu, PCI_CACHE_LINE_SIZE, cls);
    pci_write_config_byte(edu, PCI_LATENCY_TIMER, lat);
    pci_write_config_word(edu, PCI_COMMAND, cmd);
    pci_dev_put(edu);
}

// A pci-bridge hot-added to the port, which firmware gave bus numbers to
// spare (1-4): the bridge gets the first free number below the port, its
// bus appears with it and goes with it.
void bridge_add_and_remove(ktest *t)
{
    struct pci_slot *slot = nullptr;
    struct pci_dev *port = find_port(t, &slot);
    if (!port)
        return;
    struct pci_bus *sec = port->subordinate;
    KT_EXPECT(t, sec->busn_res.end > sec->busn_res.start);
    unsigned int want = sec->number + 1;

    pr_info("pcihp: slot %d empty, ready for device_add\n", SLOT_NR);
    struct pci_dev *bridge = wait_card(port, true);
    if (!bridge) {
        ktest_fail(t, __FILE__, __LINE__, "no bridge below %s within %u s", pci_name(port), WAIT_SECONDS);
        return;
    }
    KT_EXPECT_EQ(t, bridge->hdr_type, PCI_HEADER_TYPE_BRIDGE);
    struct pci_bus *child = bridge->subordinate;
    KT_EXPECT(t, child != nullptr);
    if (child) {
        KT_EXPECT_EQ(t, child->number, want);
        KT_EXPECT(t, pci_find_bus(0, (int)want) == child);
        KT_EXPECT(t, child->busn_res.end <= sec->busn_res.end);
        u8 primary = 0, secondary = 0, subordinate = 0;
        pci_read_config_byte(bridge, PCI_PRIMARY_BUS, &primary);
        pci_read_config_byte(bridge, PCI_SECONDARY_BUS, &secondary);
        pci_read_config_byte(bridge, PCI_SUBORDINATE_BUS, &subordinate);
        KT_EXPECT_EQ(t, primary, sec->number);
        KT_EXPECT_EQ(t, secondary, want);
        KT_EXPECT_EQ(t, subordinate, (u8)child->busn_res.end);
    }
    pci_dev_put(bridge);

    KT_EXPECT(t, wait_indicator_on(port));
    pr_info("pcihp: card up in slot %d, ready for device_del\n", SLOT_NR);
    if (wait_card(port, false)) {
        ktest_fail(t, __FILE__, __LINE__, "bridge below %s still there after %u s", pci_name(port), WAIT_SECONDS);
        return;
    }
    KT_EXPECT(t, pci_find_bus(0, (int)want) == nullptr);
    pci_dev_put(port);
}

// A hot-added bridge on a bus whose bus-number range is all in use gets no
// bus: the edu behind the pci-bridge stands for it (only its bus and name
// are looked at before the refusal).
void add_bridge_without_bus_numbers(ktest *t)
{
    struct pci_dev *dev = nullptr;
    while ((dev = pci_get_device(EDU_VENDOR, EDU_DEVICE, dev)) != nullptr)
        if (!pci_is_root_bus(dev->bus))
            break;
    if (!dev) {
        ktest_fail(t, __FILE__, __LINE__, "no edu behind a bridge (boot with -device pci-bridge and an edu on it)");
        return;
    }
    KT_EXPECT_EQ(t, dev->bus->busn_res.start, dev->bus->busn_res.end);
    ktest_util::capture cap;
    KT_EXPECT_EQ(t, pci_hp_add_bridge(dev), -1);
    char want[80];
    snprintf(want, sizeof(want), "No bus number available for hot-added bridge %s", pci_name(dev));
    KT_EXPECT(t, strstr(cap.finish(), want) != nullptr);
    KT_EXPECT(t, dev->subordinate == nullptr);
    pci_dev_put(dev);
}

} // namespace

KTEST_SUITE(pci_hotplug, KTEST_CASE(button_twice_cancels), KTEST_CASE(add_and_remove));
KTEST_SUITE(pci_hotplug_bridge, KTEST_CASE(bridge_add_and_remove));
KTEST_SUITE(pci_hotplug_core, KTEST_CASE(registration_and_files), KTEST_CASE(control_file_writes),
            KTEST_CASE(configure_defaults), KTEST_CASE(add_bridge_without_bus_numbers));
